// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace KS
{

/** One row of a tool's option table: the names the option goes by, whether it takes a value, how
    it is read and how --help describes it. A tool's table is the one place that knows its
    options: the command line is walked by it and the options part of --help is printed from it
    (see KS::CommandLine).

    Threading: [any thread]; plain data. The reader writes into the settings it was made for. */
struct CommandLineOption
{
    enum class Value
    {
        none,     // a switch
        required, // "--name value" or "--name=value"
        optional  // the next argument is taken only when it is a whole positive number
    };

    /** Reads the option's value (empty for a switch, or an optional value left out). `name` is
        the option as given (short or long). False stops the walk, with the reason in `error`. */
    using Reader = std::function<bool (const juce::String& name, const juce::String& value, juce::String& error)>;

    juce::String longName;  // "--matrix"
    juce::String shortName; // "-m"; empty when there is none
    Value value = Value::none;
    juce::String valueName; // what --help shows after the names: "M", "[MS]"; empty for a switch
    Reader read;
    /** The description --help shows beside the names, its lines broken where they break on
        screen; empty: --help does not list the option on its own line. */
    juce::String help;
};

} // namespace KS

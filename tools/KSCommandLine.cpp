// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSCommandLine.h"

namespace KS
{

namespace
{
const CommandLineOption* findOption (const std::vector<CommandLineOption>& options, const juce::String& name)
{
    // The first option in list order whose long name, or non-empty short name, matches wins.
    for (const auto& option : options)
        if (name == option.longName || (option.shortName.isNotEmpty() && name == option.shortName))
            return &option;
    return nullptr;
}
} // namespace

bool CommandLine::walk (const juce::StringArray& args, const std::vector<CommandLineOption>& options,
                        juce::StringArray& given, juce::StringArray& positional, juce::String& error)
{
    for (int a = 0; a < args.size(); ++a)
    {
        auto name = args[a];
        juce::String value;
        // Arguments without a leading dash, and a lone "-", are kept in order as positional.
        if (! name.startsWith ("-") || name == "-")
        {
            positional.add (name);
            continue;
        }
        // Only long options take an attached value. "--gain=-3" splits into the name "--gain" and
        // the value "-3", while "-g=3" is looked up whole.
        const bool valueAttached = name.startsWith ("--") && name.contains ("=");
        if (valueAttached)
        {
            value = name.fromFirstOccurrenceOf ("=", false, false);
            name = name.upToFirstOccurrenceOf ("=", false, false);
        }
        const auto* option = findOption (options, name);
        if (option == nullptr)
        {
            error = "unknown option " + name;
            return false;
        }
        // A required value takes the next argument even if it starts with a dash, so "--gain -6"
        // works.
        if (! valueAttached && option->value == CommandLineOption::Value::required)
        {
            if (a + 1 >= args.size())
            {
                error = name + " needs a value";
                return false;
            }
            value = args[++a];
        }
        else if (! valueAttached && option->value == CommandLineOption::Value::optional && a + 1 < args.size())
        {
            int number = 0;
            if (positiveInteger (args[a + 1], number))
                value = args[++a];
        }
        // The long name is recorded even when the short form was typed. The read callback gets the
        // name as typed, and an empty value when none came.
        given.add (option->longName);
        if (! option->read (name, value, error))
            return false;
    }
    return true;
}

juce::String CommandLine::describe (const std::vector<CommandLineOption>& options)
{
    constexpr int helpColumn = 24;
    const auto indent = juce::String::repeatedString (" ", helpColumn);
    juce::String text;
    for (const auto& option : options)
    {
        // Options with no help text are left out of the listing.
        if (option.help.isEmpty())
            continue;
        // Four spaces stand in for a missing short name, so long names line up. For example, "
        // -g, --gain" and "      --fft" both start their long name at column 6.
        auto names = "  " + (option.shortName.isEmpty() ? juce::String ("    ") : option.shortName + ", ")
                     + option.longName;
        if (option.valueName.isNotEmpty())
            names << " " << option.valueName;
        // Names shorter than 24 columns are padded so the help starts at column 24. Longer names
        // put the help on the next line, indented to that column.
        text << (names.length() < helpColumn ? names.paddedRight (' ', helpColumn) : names + "\n" + indent);
        // Each further line of a multi-line help text is indented to the help column.
        text << option.help.replace ("\n", "\n" + indent) << "\n";
    }
    return text;
}

bool CommandLine::positiveInteger (const juce::String& text, int& value)
{
    const auto trimmed = text.trim();
    // Only plain digits after trimming are accepted, so signs and decimals fail. Nine digits at
    // most keep the value within int range. "007" gives 7, and "0" is rejected.
    if (trimmed.isEmpty() || ! trimmed.containsOnly ("0123456789") || trimmed.length() > 9
        || trimmed.getIntValue() < 1)
        return false;
    value = trimmed.getIntValue();
    return true;
}

bool CommandLine::decibels (const juce::String& text, float& value)
{
    const auto trimmed = text.trim();
    const auto digits = trimmed.trimCharactersAtStart ("+-");
    // At most one leading sign, then digits with at most one dot, are accepted. "-6.5" passes, but
    // "+-3" fails because two characters were stripped, and "1e3" fails on the letter.
    if (digits.isEmpty() || ! digits.containsOnly ("0123456789.") || digits.indexOfChar ('.') != digits.lastIndexOfChar ('.')
        || trimmed.length() - digits.length() > 1)
        return false;
    value = trimmed.getFloatValue();
    return true;
}

bool CommandLine::layout (const juce::String& text, Layout& value)
{
    if (text.equalsIgnoreCase ("multi"))
        value = Layout::multi;
    else if (text.equalsIgnoreCase ("diagonal"))
        value = Layout::diagonal;
    else
        return false;
    return true;
}

bool CommandLine::checkPluginSettings (int inputs, int outputs, Layout layout, int fftSize, float gainDb,
                                       juce::String& error)
{
    constexpr int maxChannels = 64;
    // A power of two has a single bit set, so n & (n - 1) is 0. For example, 2048 & 2047 = 0.
    const bool powerOfTwo = fftSize > 0 && (fftSize & (fftSize - 1)) == 0;
    // Only the upper bound on channel counts is checked here. The first failing check sets the
    // error, in this order.
    if (inputs > maxChannels)
        error = "--inputs must be 1 to 64";
    else if (outputs > maxChannels)
        error = "--outputs must be 1 to 64";
    else if (layout == Layout::diagonal && inputs > 0 && outputs > 0 && inputs != outputs)
        error = "the Diagonal mode needs as many outputs as inputs";
    else if (! powerOfTwo || fftSize < 1024 || fftSize > 8192)
        error = "--fft must be 1024, 2048, 4096 or 8192";
    else if (! (gainDb >= -24.0f && gainDb <= 24.0f))
        error = "--gain must be -24 to +24 dB";
    else
        return true;
    return false;
}

} // namespace KS

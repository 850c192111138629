// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace KS
{

/** The per-instance log: one juce::FileLogger per plug-in instance, in
    ${XDG_STATE_HOME:-$HOME/.local/state}/Kestrune, named
    "Kestrune_" + n + "_" + local time "%Y-%m-%d_%H-%M-%S" + ".log" (with "(2)", "(3)" ... before the
    extension when that name is taken). Lines end in CR LF; the framework's logger adds no prefix.
    Creating a log keeps only the newest `keptLogs` logs in the folder (the new one included).

    Threading: create() runs where the processor is constructed. The logger serialises writes
    with its own lock and reopens the file per message, so it must never be called from the
    audio thread. */
class LogFile
{
public:
    /** [any thread] The log folder: $XDG_STATE_HOME/Kestrune when that variable holds an absolute
        path, otherwise $HOME/.local/state/Kestrune. */
    static juce::File folder();

    /** [any thread] "Kestrune_" + n + "_". */
    static juce::String fileNameRoot (int instanceNumber);

    /** [any thread] "This is Kestrune version 1.0.3 - Build of <date> @ <time>". */
    static juce::String welcomeLine();

    /** [message thread] Creates the folder and the log of instance n (the banner is its first
        write), then prints "Log file in '<folder>/<root>.log" to standard output and
        "Created QDR engine" to standard error. A folder or file that cannot be created loses the
        messages silently. After logNewInstancesTo() the log is that file instead. */
    static std::shared_ptr<juce::FileLogger> create (int instanceNumber);

    /** [message thread] Instances created from now on append their log to `file` instead of a new
        file in folder(), for a tool that runs the processor and lets its user choose (the
        offline renderer's --log). An empty juce::File goes back to the log folder. */
    static void logNewInstancesTo (const juce::File& file);

    /** How many logs the folder keeps. */
    static constexpr int keptLogs = 100;

    /** [any thread] Deletes all but the newest keptLogs - 1 logs of the folder other than
        `current`, which is never deleted. */
    static void pruneOldLogs (const juce::File& directory, const juce::File& current);
};

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A program under test (or a server it needs) as a child process, for the suites that run real
// binaries: its standard output and error go to files, and it is killed if it still runs when
// the object goes.

#include <juce_core/juce_core.h>

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace KSTest
{

class ChildProcess
{
public:
    /** Starts argv[0] (searched on the PATH) with `environment` ("NAME=value") added to this
        process's, its output in `folder`/`stem`-stdout.txt and -stderr.txt. */
    ChildProcess (const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                  const juce::File& folder, const juce::String& stem);
    ~ChildProcess();

    bool started() const { return pid > 0; }
    void signal (int number) const;
    juce::String out() const { return outFile.loadFileAsString(); }
    juce::String err() const { return errFile.loadFileAsString(); }

    /** The exit status (128 + the signal that ended it), or -1 when it still runs after `timeout`. */
    int waitForExit (std::chrono::milliseconds timeout);
    bool running() { return waitForExit (std::chrono::milliseconds (0)) == -1; }

    /** Waits until standard error holds `text` `occurrences` times (true), or the process has
        ended or the time has run out (false). */
    bool waitForError (const juce::String& text, std::chrono::milliseconds timeout, int occurrences = 1);

private:
    juce::File outFile, errFile;
    pid_t pid = -1;
    bool finished = false;
    int exitCode = -1;
};

} // namespace KSTest

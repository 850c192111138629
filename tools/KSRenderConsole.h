// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

#include <cstdio>

namespace KS
{

/** kestrune-render's own lines: errors and warnings on standard error, the summary alone on
    standard output.

    The plug-in's processor writes console lines of its own ("Log file in ...", "Created QDR
    engine" and a copy of every log line) for the hosts it runs in. takeOverStandardStreams()
    keeps the renderer's standard output and error for the renderer and points the process's
    file descriptors 1 and 2 at /dev/null, so whatever else in the process writes there (the
    processor, JUCE, a library) stays off the user's console; the processor's log file still
    gets all of it.

    Threading: [one thread], the renderer's. */
class RenderConsole
{
public:
    RenderConsole() = default;
    ~RenderConsole();
    RenderConsole (const RenderConsole&) = delete;
    RenderConsole& operator= (const RenderConsole&) = delete;

    /** See the class comment. Call once, before the processor exists. */
    void takeOverStandardStreams();

    /** "kestrune-render: <text>" on standard error, also with `quiet`. */
    void error (const juce::String& text);
    /** "kestrune-render: warning: <text>", unless `quiet`. */
    void warning (const juce::String& text);
    /** "kestrune-render: <text>" on standard error, unless `quiet`: what the render does. */
    void note (const juce::String& text);
    /** The summary line on standard output, unless `quiet`. */
    void summary (const juce::String& text);
    /** Where the progress display goes; null with `quiet` or `progress` off. */
    std::FILE* progressStream() const { return quiet || ! progress ? nullptr : err; }

    bool quiet = false;
    bool progress = true;

private:
    void write (std::FILE* stream, const juce::String& line);

    std::FILE* out = stdout;
    std::FILE* err = stderr;
};

} // namespace KS

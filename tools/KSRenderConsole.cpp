// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSRenderConsole.h"

#include <fcntl.h>
#include <unistd.h>

namespace KS
{

namespace
{
/** A stdio stream of its own on a copy of `descriptor`, or `fallback` when there is none. */
std::FILE* copyOf (int descriptor, std::FILE* fallback)
{
    // The copy is the lowest free descriptor from 3 up, so it never lands on 0, 1 or 2, which
    // takeOverStandardStreams() redirects. It is close-on-exec.
    const int copy = fcntl (descriptor, F_DUPFD_CLOEXEC, 3);
    if (copy < 0)
        return fallback;
    auto* stream = fdopen (copy, "w");
    // When fdopen fails, the copy is closed so no descriptor is left open.
    if (stream == nullptr)
        ::close (copy);
    return stream != nullptr ? stream : fallback;
}
} // namespace

RenderConsole::~RenderConsole()
{
    // Only streams this object opened are closed; the stdout and stderr fallbacks are left alone.
    for (auto* stream : { out, err })
        if (stream != stdout && stream != stderr)
            std::fclose (stream);
}

void RenderConsole::takeOverStandardStreams()
{
    // Flushed first, so text already buffered reaches the console instead of /dev/null after the
    // redirect.
    std::fflush (stdout);
    std::fflush (stderr);
    out = copyOf (STDOUT_FILENO, stdout);
    err = copyOf (STDERR_FILENO, stderr);
    // If either copy failed, descriptors 1 and 2 are left as they are.
    if (out == stdout || err == stderr)
        return; // no copies: the renderer keeps sharing the streams

    // If /dev/null cannot be opened, the copies are used but the descriptors stay on the console.
    const int nowhere = ::open ("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nowhere < 0)
        return;
    // The stdio stdout and stderr now write to /dev/null, while `out` and `err` keep the console.
    dup2 (nowhere, STDOUT_FILENO);
    dup2 (nowhere, STDERR_FILENO);
    ::close (nowhere);
}

void RenderConsole::error (const juce::String& text)
{
    write (err, "kestrune-render: " + text);
}

void RenderConsole::warning (const juce::String& text)
{
    if (! quiet)
        write (err, "kestrune-render: warning: " + text);
}

void RenderConsole::note (const juce::String& text)
{
    if (! quiet)
        write (err, "kestrune-render: " + text);
}

void RenderConsole::summary (const juce::String& text)
{
    if (! quiet)
        write (out, text);
}

void RenderConsole::write (std::FILE* stream, const juce::String& line)
{
    std::fprintf (stream, "%s\n", line.toRawUTF8());
    // Each line is flushed at once, so it keeps its order with the progress display on the same
    // stream.
    std::fflush (stream);
}

} // namespace KS

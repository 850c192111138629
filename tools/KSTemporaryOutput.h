// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

#include <sys/types.h>

namespace KS
{

/** The output file of a render, written under a temporary name beside its target and renamed
    into place only when complete: a render that fails (a full disk, a damaged input, an
    interruption) leaves the target as it was and no partial file.

    The target is the file the output name leads to: an output name that is a symbolic link is
    followed, so the link keeps pointing at the new result. A target that exists keeps its
    permissions; a new one gets the usual 0666 less the umask.

    While a temporary file exists, SIGINT, SIGTERM and SIGHUP remove it before the process ends
    as they would have ended it, and SIGXFSZ is ignored so that a file-size limit shows as a
    write error.

    Threading: [one thread]; one instance per process at a time (the signal handlers know one
    temporary file). */
class TemporaryOutput
{
public:
    TemporaryOutput() = default;
    ~TemporaryOutput();
    TemporaryOutput (const TemporaryOutput&) = delete;
    TemporaryOutput& operator= (const TemporaryOutput&) = delete;

    /** Resolves the target of `path` and creates the temporary file in its folder. False, with
        the reason in `error`, when the folder is missing or not writable, the name is a folder
        or a link that leads nowhere. */
    bool create (const juce::String& path, juce::String& error);

    /** The temporary file's descriptor, open for reading and writing (-1 before create()). */
    int descriptor() const { return fd; }

    /** Flushes the temporary file to the disk, closes it and renames it onto the target. False,
        with the reason, when any step fails; the temporary file is removed then. */
    bool commit (juce::String& error);

    /** Closes and removes the temporary file; the target stays as it was. */
    void discard();

private:
    juce::String target;
    juce::String temporary;
    int fd = -1;
    mode_t mode = 0;
};

} // namespace KS

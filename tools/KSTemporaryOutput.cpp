// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSTemporaryOutput.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KS
{

namespace
{
// The temporary file a signal handler removes; `pendingPath` is written before `pending` is set.
char pendingPath[PATH_MAX + 64];
// Nonzero only while pendingPath names a temporary file this process created. Being volatile
// sig_atomic_t, the handler reads it as one whole value.
volatile std::sig_atomic_t pending = 0;

extern "C" void removeTemporaryAndEnd (int signalNumber)
{
    if (pending != 0)
        unlink (pendingPath);
    // SA_RESETHAND has restored the default action: raised again, it ends the process as it
    // would have without this handler, once the handler returns.
    raise (signalNumber);
}

void installSignalHandlers()
{
    // Installed once per process: every later instance shares pendingPath and pending, so the same
    // handlers serve it.
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    struct sigaction action
    {
    };
    action.sa_handler = removeTemporaryAndEnd;
    // Each handler runs at most once per signal; the default action is restored as it starts.
    action.sa_flags = SA_RESETHAND;
    sigemptyset (&action.sa_mask);
    for (int s : { SIGINT, SIGTERM, SIGHUP })
        sigaction (s, &action, nullptr);
    // Stays ignored for the rest of the process, also after the temporary file is gone.
    std::signal (SIGXFSZ, SIG_IGN);
}

juce::String systemError()
{
    // Reads errno as it stands, so it must come straight after the failing call, before anything
    // else can change it.
    return juce::String::fromUTF8 (std::strerror (errno));
}

/** The absolute, link-free name of `path` (which need not exist yet). Empty, with the reason, when
    its folder does not exist or the name leads nowhere. */
juce::String resolveTarget (const juce::String& path, mode_t& existingMode, bool& exists, juce::String& error)
{
    struct stat status
    {
    };
    // lstat rather than stat: a symbolic link to a missing file still counts as existing here, so
    // realpath failing below singles it out.
    exists = lstat (path.toRawUTF8(), &status) == 0;
    if (exists)
    {
        char* real = realpath (path.toRawUTF8(), nullptr);
        if (real == nullptr)
        {
            error = "'" + path + "' is a link to a missing file";
            return {};
        }
        const juce::String resolved = juce::String::fromUTF8 (real);
        std::free (real);
        if (stat (resolved.toRawUTF8(), &status) != 0 || ! S_ISREG (status.st_mode))
        {
            error = "'" + path + "' is not a regular file";
            return {};
        }
        // Keeps the permission bits together with setuid, setgid and sticky, for the fchmod on the
        // temporary file.
        existingMode = status.st_mode & 07777;
        return resolved;
    }

    const int slash = path.lastIndexOfChar ('/');
    // For 'out.wav' the folder is '.', for '/out.wav' it is '/', and for 'a/b.wav' it is 'a'. A
    // trailing slash leaves the name empty.
    const auto folder = slash < 0 ? juce::String (".") : slash == 0 ? juce::String ("/")
                                                                    : path.substring (0, slash);
    const auto name = path.substring (slash + 1);
    if (name.isEmpty() || name == "." || name == "..")
    {
        error = "'" + path + "' names a folder, not a file";
        return {};
    }
    char* real = realpath (folder.toRawUTF8(), nullptr);
    if (real == nullptr)
    {
        error = "the folder '" + folder + "': " + systemError();
        return {};
    }
    // Only the folder goes through realpath; the name is appended as given, since that file does
    // not exist yet.
    const juce::String resolved = juce::String::fromUTF8 (real) + "/" + name;
    std::free (real);
    return resolved;
}
} // namespace

TemporaryOutput::~TemporaryOutput()
{
    discard();
}

bool TemporaryOutput::create (const juce::String& path, juce::String& error)
{
    // Drops a temporary file left by an earlier create on this instance.
    discard();
    bool exists = false;
    target = resolveTarget (path, mode, exists, error);
    if (target.isEmpty())
        return false;
    if (! exists)
    {
        // umask can only be read by setting it, so it is restored at once; with a umask of 022 the
        // new file's mode is 0644.
        const mode_t mask = umask (0);
        umask (mask);
        mode = 0666 & ~mask;
    }

    installSignalHandlers();
    const auto folder = target.upToLastOccurrenceOf ("/", true, false);
    // For example '/data/.mix.wav.partial-XXXXXX': it sits in the target's own folder, so the
    // rename in commit stays within one file system.
    const auto pattern = folder + "." + target.fromLastOccurrenceOf ("/", false, false) + ".partial-XXXXXX";
    // The signal handler reads this fixed buffer, so the name must fit together with its
    // terminating NUL.
    if ((size_t) pattern.getNumBytesAsUTF8() >= sizeof (pendingPath))
    {
        error = "the name is too long";
        return false;
    }
    std::strcpy (pendingPath, pattern.toRawUTF8());
    // mkostemp writes the chosen name into pendingPath in place and creates the file exclusively.
    // O_CLOEXEC keeps the descriptor out of programs this process starts.
    fd = mkostemp (pendingPath, O_CLOEXEC);
    if (fd < 0)
    {
        error = "cannot create a file in '" + folder + "': " + systemError();
        return false;
    }
    temporary = juce::String::fromUTF8 (pendingPath);
    pending = 1;
    // mkostemp creates the file for its owner only; this gives it the target's existing mode, or
    // the umask-based one.
    if (fchmod (fd, mode) != 0)
    {
        error = "cannot set the permissions of '" + temporary + "': " + systemError();
        discard();
        return false;
    }
    return true;
}

bool TemporaryOutput::commit (juce::String& error)
{
    // The error text is built before discard, whose close and unlink could change errno.
    const auto fail = [&] (const juce::String& step) {
        error = step + ": " + systemError();
        discard();
        return false;
    };
    if (fd < 0)
    {
        error = "no output file";
        return false;
    }
    // On the disk before the name moves over, so that a crash leaves the old file or the new one.
    if (fsync (fd) != 0)
        return fail ("cannot write '" + temporary + "' to the disk");
    const int closing = ::close (fd);
    // Cleared before the result is checked, so that discard, reached through fail, does not close
    // it again.
    fd = -1;
    if (closing != 0)
        return fail ("cannot complete '" + temporary + "'");
    // rename replaces the target in one step. The target is the link-resolved path, so a link
    // given as the output name keeps pointing at the new file.
    if (rename (temporary.toRawUTF8(), target.toRawUTF8()) != 0)
        return fail ("cannot rename '" + temporary + "' to '" + target + "'");
    pending = 0;
    // Cleared so that a later discard or the destructor leaves the renamed file alone.
    temporary.clear();
    return true;
}

void TemporaryOutput::discard()
{
    if (fd >= 0)
        ::close (fd);
    fd = -1;
    if (temporary.isNotEmpty())
    {
        // Cleared before the unlink, so a signal from here on does not act on the name as well.
        pending = 0;
        unlink (temporary.toRawUTF8());
        temporary.clear();
    }
}

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#include "ChildProcess.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace KSTest
{

ChildProcess::ChildProcess (const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                            const juce::File& folder, const juce::String& stem)
    : outFile (folder.getChildFile (stem + "-stdout.txt")), errFile (folder.getChildFile (stem + "-stderr.txt"))
{
    // argv and env are copied and the pointer array built before fork, so the child has no
    // allocating work to do. execvp needs mutable strings and a null-terminated array.
    auto args = argv;
    std::vector<char*> argp;
    for (auto& a : args)
        argp.push_back (a.data());
    argp.push_back (nullptr);
    // putenv stores the pointer itself, so these strings must stay alive in the child until exec.
    auto env = environment;
    const auto outPath = outFile.getFullPathName().toStdString(), errPath = errFile.getFullPathName().toStdString();
    // A failed fork leaves pid at -1; started() then reports false and signal and the destructor
    // do nothing.
    pid = fork();
    if (pid == 0)
    {
        // Only async-signal-safe calls between fork and exec.
        dup2 (open (outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        dup2 (open (errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        for (auto& e : env)
            putenv (e.data());
        execvp (argp[0], argp.data());
        // Reached only if execvp fails: 127 is the shell's code for a command not found, and _exit
        // skips the atexit handlers and stdio buffers copied from the parent.
        _exit (127);
    }
}

ChildProcess::~ChildProcess()
{
    // Killed and reaped so no zombie is left; skipped once waitForExit has already reaped it,
    // since a pid cannot be waited for twice.
    if (pid > 0 && ! finished)
    {
        kill (pid, SIGKILL);
        waitpid (pid, nullptr, 0);
    }
}

void ChildProcess::signal (int number) const
{
    if (pid > 0)
        kill (pid, number);
}

// Polls with WNOHANG every 10 ms until reaped or past the deadline; a zero timeout amounts to one
// check, which running() relies on.
int ChildProcess::waitForExit (std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (! finished && pid > 0)
    {
        int status = 0;
        if (waitpid (pid, &status, WNOHANG) == pid)
        {
            finished = true;
            // A normal exit keeps its code; a signal gives 128 plus its number, so SIGKILL gives
            // 137.
            exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
        }
        else if (std::chrono::steady_clock::now() > deadline)
            return -1;
        else
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    // After reaping, later calls skip the loop and return the cached code; without a child this is
    // the initial -1.
    return exitCode;
}

bool ChildProcess::waitForError (const juce::String& text, std::chrono::milliseconds timeout, int occurrences)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        // The whole file is reread on each pass; matches may overlap because the search resumes
        // one character on, so "aa" counts twice in "aaa".
        const auto e = err();
        int found = 0;
        for (int at = e.indexOf (text); at >= 0; at = e.indexOf (at + 1, text))
            ++found;
        if (found >= occurrences)
            return true;
        // The count is checked before liveness, so text already in the file when the process ended
        // is still found.
        if (! running() || std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
}

} // namespace KSTest

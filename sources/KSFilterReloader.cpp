// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSFilterReloader.h"

#include "KSFilterChangeMessage.h"
#include "KSMatrixConf.h"

#include <pthread.h>
#include <sys/stat.h>

namespace KS
{

FilterReloader::FilterReloader() : juce::Thread ("KSFilterReloader") {}

FilterReloader::~FilterReloader()
{
    stop();
}

bool FilterReloader::setWatchedFile (const juce::File& file)
{
    if (isThreadRunning())
    {
        jassertfalse; // stop() first: the thread reads the path without a lock
        return false;
    }
    // Only a regular file: what the reloader hands on is opened by the loader, and a FIFO or a
    // device would be refused there at every poll.
    const auto fullPath = file.getFullPathName();
    struct stat info;
    if (fullPath.isEmpty() || ::stat (fullPath.toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode))
        return false;

    path = fullPath;
    lastModified = watchedTime (fullPath);
    return true;
}

void FilterReloader::setPeriod (int milliseconds)
{
    if (milliseconds > 0)
        period = milliseconds;
}

void FilterReloader::setSettleDelay (int milliseconds)
{
    settleDelay = juce::jmax (0, milliseconds);
}

bool FilterReloader::setRecipient (juce::MessageListener* listener)
{
    if (isThreadRunning())
    {
        jassertfalse; // stop() first: the thread reads the recipient without a lock
        return false;
    }
    recipient = listener;
    return true;
}

bool FilterReloader::start()
{
    if (recipient == nullptr)
        return false;
    if (! isThreadRunning())
    {
        wakeUp.reset();
        startThread();
    }
    return isThreadRunning();
}

void FilterReloader::stop()
{
    if (recipient == nullptr)
        return;

    signalThreadShouldExit();
    wakeUp.signal();
    waitForThreadToExit (-1);
    recipient = nullptr;
}

int64_t FilterReloader::modificationTime (const juce::String& fullPath)
{
    struct stat info;
    if (fullPath.isEmpty() || ::stat (fullPath.toRawUTF8(), &info) != 0)
        return 0;
    return (int64_t) info.st_mtime * 1000;
}

int64_t FilterReloader::watchedTime (const juce::String& fullPath)
{
    if (! MatrixConf::isConfPath (fullPath))
        return modificationTime (fullPath);
    // The conf read afresh each time: a file it names from now on is watched from now on.
    auto time = (uint64_t) modificationTime (fullPath);
    for (const auto& named : MatrixConf::filesNamedBy (fullPath))
        time = time * 1000003u + (uint64_t) modificationTime (named);
    return (int64_t) time;
}

bool FilterReloader::sleepOrExit (int milliseconds)
{
    wakeUp.wait (milliseconds);
    return threadShouldExit();
}

void FilterReloader::run()
{
    // Linux keeps at most 15 characters of a thread's name; JUCE's "KSFilterReloader" has 16.
    pthread_setname_np (pthread_self(), "KSReloader");
    const juce::String fullPath = juce::File (path).getFullPathName();

    while (! sleepOrExit (period))
    {
        // 1. The time before the settle delay becomes the new reference: a save during the
        //    delay in a later second is seen again at the next poll.
        const int64_t t = watchedTime (fullPath);
        if (t == lastModified)
            continue;

        // 2. Let the writer finish, then tell the recipient.
        if (sleepOrExit (settleDelay))
            return;
        lastModified = t;
        recipient->postMessage (new FilterChangeMessage (fullPath));
    }
}

} // namespace KS

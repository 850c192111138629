// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdint>

namespace KS
{

/** Watches the loaded matrix file and posts a KS::FilterChangeMessage with its full path to the
    recipient (the processor) when its modification time changes ("autoreload"). It never touches
    the engine: the recipient reloads on the message thread.

    The thread polls the file's modification time every `period` milliseconds, in whole seconds.
    After a change it waits `settleDelay` milliseconds before posting, so that a program still
    writing the file has finished. With the default settle delay of one second no save can be
    missed: a change seen at time t has a modification second S <= t, the message goes out at
    t + 1 s >= S + 1 s, so any later save within the same second S happened before the reload
    reads the file. Two saves within one second therefore give one message. A file that
    disappears (time 0) or reappears counts as a change too. A conf (KS::MatrixConf) is watched
    together with every sound file it names.

    Starting, the processor's sequence: stop(), setPeriod(), setWatchedFile(), setRecipient(),
    start().

    Threading: the control functions are [message thread] (any one thread at a time). `path`,
    `lastModified` and `recipient` are written only while the thread is stopped (the setters
    refuse otherwise) and read by the thread without a lock; `lastModified` is then the thread's
    own. `period` and `settleDelay` are atomic and may change at any time. The thread's waits are
    interruptible, so stop() returns as soon as a running stat() has finished. */
class FilterReloader : public juce::Thread
{
public:
    FilterReloader();
    /** Stops the thread. [message thread] */
    ~FilterReloader() override;

    /** Watches `file` when its full path is non-empty, exists and is not a directory; then
        lastModified is its current time (whole seconds x 1000, 0 when it cannot be read).
        Otherwise, or while the thread runs, keeps the previous file and returns false.
        [message thread] */
    bool setWatchedFile (const juce::File& file);

    /** A period > 0 ms replaces the polling period; 0 or less keeps the previous one (1000 ms on
        a new reloader). [any thread] */
    void setPeriod (int milliseconds);

    /** Wait between seeing a change and posting the message; 1000 ms by default. Negative values
        count as 0. [any thread] */
    void setSettleDelay (int milliseconds);

    /** Where change messages go. Refused (false) while the thread runs. [message thread] */
    bool setRecipient (juce::MessageListener* listener);

    /** Starts the thread if it is not running and a recipient is set; returns whether it runs.
        [message thread] */
    bool start();

    /** If a recipient is set: asks the thread to exit, blocks until it has ended, then clears
        the recipient. Without a recipient it does nothing and returns at once. A change found but
        not yet posted is dropped. [message thread] */
    void stop();

    juce::String getPath() const { return path; }
    int64_t getLastModified() const { return lastModified; }
    int getPeriod() const { return period.load(); }
    int getSettleDelay() const { return settleDelay.load(); }

    /** The file's modification time in whole seconds x 1000, or 0 when `fullPath` is empty or
        the file cannot be examined. [any thread] */
    static int64_t modificationTime (const juce::String& fullPath);

    /** modificationTime() of the file; for a conf, a value that changes whenever the conf or a
        sound file it names changes (or appears, or goes). [any thread] */
    static int64_t watchedTime (const juce::String& fullPath);

private:
    /** The thread body: poll, compare, settle, post. [worker thread] */
    void run() override;

    /** Waits up to `milliseconds`; true when the thread should exit. [worker thread] */
    bool sleepOrExit (int milliseconds);

    juce::String path;
    int64_t lastModified = 0;
    std::atomic<int> period { 1000 };
    std::atomic<int> settleDelay { 1000 };
    juce::MessageListener* recipient = nullptr;

    // Signalled by stop() so that the thread leaves a wait at once; reset by start() so that a
    // signal left from an earlier stop cannot shorten the next wait.
    juce::WaitableEvent wakeUp;
};

} // namespace KS

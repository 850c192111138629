// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <optional>

namespace KS
{

/** The thread on which the matrix control loads the files the user picks in the editor, the
    files the reloader saw change and the matrix of a restored project, so that the message thread goes on dispatching (the host's
    window stays alive) while a large file is read.

    One load at a time. A request made while a load runs waits; a newer request replaces the
    waiting one (the newest wins). A request also waits, without loading, while the free engine
    is busy (an earlier load still being switched in, or someone else writing into it), and is
    dropped if a newer one arrives meanwhile. A dropped request is never finished; every other one
    is, with the load's result, unless the thread is stopped first.

    Threading: request(), stop() and isBusy() [message thread]; the three callbacks [this thread]:
    `finished` hands the outcome over (the owner posts it to the message thread). */
class MatrixLoadThread : private juce::Thread
{
public:
    /** Who asked: the user's pick, the reloader (the file changed), a restored project. */
    enum class Origin
    {
        picked,
        reloaded,
        restored
    };

    struct Request
    {
        juce::String path;
        Origin origin = Origin::picked;
    };

    struct Callbacks
    {
        /** True while a load would be refused as busy. */
        std::function<bool()> freeEngineBusy;
        /** Loads the request; -1 when the free engine turned out busy after all (tried again). */
        std::function<int (const Request&)> load;
        std::function<void (const Request&, int result)> finished;
    };

    explicit MatrixLoadThread (Callbacks callbacks);
    /** Stops the thread (see stop()). */
    ~MatrixLoadThread() override;

    /** Loads `request` as soon as the running load (if any) has ended. */
    void request (const Request& request);

    /** Drops a waiting request and returns once the running load (if any) has ended; nothing is
        finished after this. The owner makes a running load end soon (Convolver::abandonLoads()). */
    void stop();

    /** True while a request waits or a load runs. */
    bool isBusy() const;

private:
    void run() override;
    bool takeWaiting (Request& request);
    bool hasWaiting() const;
    int loadWhenFree (const Request& request);

    Callbacks callbacks;
    juce::CriticalSection lock;
    std::optional<Request> waiting; // guarded by lock
    bool loading = false;           // guarded by lock
    bool stopped = false;           // message thread only

    JUCE_DECLARE_NON_COPYABLE (MatrixLoadThread)
};

} // namespace KS

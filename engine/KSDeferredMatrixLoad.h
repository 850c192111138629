// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace KS
{

/** The newest matrix load that could not run yet because the free engine was busy (another load
    running, or a loaded engine still waiting to be switched in). The convolver carries it out
    once the switch has completed; of several such requests the last one wins.

    Requests are ordered by a ticket the loader draws when a call arrives. A request is kept only
    if its ticket is newer than the one held, and a load that starts discards held requests with
    older tickets: so a request can be neither lost to nor overtaken by an older one, whichever
    threads the calls come from.

    Threading: [any thread] except the audio thread: a mutex guards the request. */
class DeferredMatrixLoad
{
public:
    struct Request
    {
        juce::String path;
        int inputs = -1;
        int outputs = -1;
        uint64_t ticket = 0;
    };

    /** A ticket for a call arriving now; later calls get larger tickets. */
    uint64_t drawTicket() noexcept { return ++lastTicket; }

    /** Keeps `request` unless a newer one is already held. */
    void store (const Request& request)
    {
        std::lock_guard<std::mutex> lock (mutex);
        if (! pending || request.ticket > held.ticket)
        {
            held = request;
            pending = true;
        }
    }

    /** Drops the held request if it is older than `ticket`: a load started with `ticket`
        supersedes it. */
    void discardOlderThan (uint64_t ticket)
    {
        std::lock_guard<std::mutex> lock (mutex);
        if (pending && held.ticket < ticket)
            pending = false;
    }

    /** Moves the held request into `request`; false when there is none. */
    bool take (Request& request)
    {
        std::lock_guard<std::mutex> lock (mutex);
        if (! pending)
            return false;
        request = held;
        pending = false;
        return true;
    }

    bool isPending() const
    {
        std::lock_guard<std::mutex> lock (mutex);
        return pending;
    }

private:
    std::atomic<uint64_t> lastTicket { 0 };
    mutable std::mutex mutex;
    Request held;
    bool pending = false;
};

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSBackgroundWorker.h"

#include "KSFilterMT.h"
#include "KSScopedFlushToZero.h"

namespace KS
{

std::atomic<int> BackgroundWorker::ms_nextId { 0 };

BackgroundWorker::BackgroundWorker (FilterMT& engine)
    : juce::Thread ("KSLevels_" + juce::String (ms_nextId.fetch_add (1))), owner (engine)
{
}

BackgroundWorker::~BackgroundWorker()
{
    stopThread (100);
}

void BackgroundWorker::setUp (const PartitionScheme& scheme)
{
    // Level 0's tail sums accumulate in place and need none.
    for (int l = 1; l < scheme.levelCount(); ++l)
    {
        const int n = 2 * scheme.level (l).size;
        if (scratch[(size_t) l].fft.size != n)
            scratch[(size_t) l].setUp (n);
    }
}

bool BackgroundWorker::startWorker()
{
    // The lowest real-time priority: above every normal thread of the system (a busy desktop
    // cannot starve it), below any audio thread and the engine's head workers.
    juce::Thread::RealtimeOptions options;
    options.priority = 0;
    realtime = startRealtimeThread (options);
    if (realtime)
        return true;
    return startThread (juce::Thread::Priority::low);
}

void BackgroundWorker::run()
{
    const ScopedFlushToZero noDenormals;
    // The epoch is read before looking for work, so a publication after that point is never
    // slept through (see KS::ConditionVariable).
    while (! threadShouldExit())
    {
        const uint32_t seen = owner.backgroundWake.epoch();
        owner.pool.followDispatcher (FilterWorkersPool::Follow::lowest, followedPriority);
        owner.runBackgroundJobs (scratch.data());
        if (threadShouldExit())
            return;
        owner.backgroundWake.wait (seen);
    }
}

} // namespace KS

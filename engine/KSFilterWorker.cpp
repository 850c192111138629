// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSFilterWorker.h"

#include "KSFilterMT.h"
#include "KSFilterWorkersPool.h"
#include "KSScopedFlushToZero.h"

#include <pthread.h>

namespace KS
{

std::atomic<int> FilterWorker::ms_nWorkerId { 0 };

namespace
{
int nextWorkerId() { return FilterWorker::ms_nWorkerId.fetch_add (1); }
} // namespace

FilterWorker::FilterWorker (FilterWorkersPool& ownerPool)
    : FilterWorker (ownerPool, nextWorkerId())
{
}

FilterWorker::FilterWorker (FilterWorkersPool& ownerPool, int id)
    : juce::Thread ("KSFilterWorker_" + juce::String (id)), workerId (id), pool (&ownerPool)
{
}

FilterWorker::~FilterWorker()
{
    // The pool stops its workers before it deletes them; this only covers a worker that was
    // never started or has already ended.
    stopThread (100);
}

void FilterWorker::create (FilterMT* engine)
{
    owner = engine;
    scratch.setUp (engine->fftSize);
}

bool FilterWorker::startWorker()
{
    // The lowest real-time priority until the first dispatch says where the audio thread runs
    // (FilterWorkersPool::followDispatcher): started higher, the first wake would preempt the
    // audio thread.
    juce::Thread::RealtimeOptions options;
    options.priority = 0;
    realtime = startRealtimeThread (options);
    if (realtime)
        return true;
    return startThread (juce::Thread::Priority::highest);
}

juce::String FilterWorker::osThreadName() const
{
    // Linux keeps at most 15 characters of a thread's name and refuses longer ones, so JUCE's
    // "KSFilterWorker_<n>" would leave the thread unnamed in top, perf and gdb.
    return ("KSWorker_" + juce::String (workerId)).substring (0, 15);
}

void FilterWorker::run()
{
    pthread_setname_np (pthread_self(), osThreadName().toRawUTF8());
    // Read the epoch before looking for jobs: a dispatch after this point changes the epoch, so
    // wait() returns at once and the next pass finds the jobs. No wake-up can be lost.
    const ScopedFlushToZero noDenormals;
    while (! threadShouldExit())
    {
        const uint32_t seen = pool->wakeUp.epoch();
        pool->followDispatcher (FilterWorkersPool::Follow::justBelow, followedPriority);
        pool->runJobs (scratch);
        if (threadShouldExit())
            return;
        pool->wakeUp.wait (seen);
    }
}

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSFilterWorkersPool.h"

#include "KSFilterMT.h"
#include "KSSpinWait.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <pthread.h>
#include <sched.h>

namespace KS
{

FilterWorkersPool::FilterWorkersPool() = default;

FilterWorkersPool::~FilterWorkersPool()
{
    if (count > 0)
        exit();
    deleteWorkers();
}

void FilterWorkersPool::deleteWorkers()
{
    workers.reset();
    count = 0;
}

void FilterWorkersPool::release()
{
    if (count > 0)
        exit();
    deleteWorkers();
    initialised = 0;
    pending.store (0);
    jobs.store (0);
}

void FilterWorkersPool::update()
{
    exit();
    jobs.store (0);

    const int wanted = owner != nullptr ? owner->numOutputs : 0;
    if (wanted != count || initialised == 0)
    {
        deleteWorkers();
        initialised = 1;
        if (wanted > 0)
        {
            workers = std::make_unique<std::unique_ptr<FilterWorker>[]> ((size_t) wanted);
            for (int w = 0; w < wanted; ++w)
                workers[w] = std::make_unique<FilterWorker> (*this);
        }
        count = wanted > 0 ? wanted : 0;
    }

    for (int w = 0; w < count; ++w)
        workers[w]->create (owner);
    pending.store (0);
}

void FilterWorkersPool::start()
{
    for (int w = 0; w < count; ++w)
        workers[w]->startWorker();
}

bool FilterWorkersPool::exit()
{
    for (int w = 0; w < count; ++w)
        workers[w]->signalThreadShouldExit();

    // Let jobs in flight finish: 2000 x 5 us at most.
    for (int tries = 0; tries < 2000 && pending.load() > 0; ++tries)
        std::this_thread::sleep_for (std::chrono::microseconds (5));

    // Until every worker has ended: a worker killed by force could die holding a lock, and one
    // still running would touch the engine freed next. A worker only finishes its job, so on a
    // loaded machine this takes longer, never forever.
    for (bool allEnded = count == 0; ! allEnded;)
    {
        wakeUp.broadcast();
        allEnded = true;
        for (int w = 0; w < count; ++w)
            allEnded = workers[w]->waitForThreadToExit (100) && allEnded;
    }
    return true;
}

int FilterWorkersPool::wakeCount() noexcept
{
    // More running workers than cores only adds context switches: the jobs are shared out by
    // fetch-and-subtract, so the woken workers take them all, and the audio thread completes
    // whatever is left when it needs the block.
    static const int cores = std::max (1, (int) std::thread::hardware_concurrency());
    return cores;
}

int FilterWorkersPool::callingThreadPriority() noexcept
{
    // sched_getscheduler / sched_getparam on the calling thread (pid 0) are plain system calls;
    // pthread_getschedparam would take the thread descriptor's lock.
    const int policy = sched_getscheduler (0) & ~SCHED_RESET_ON_FORK;
    if (policy != SCHED_FIFO && policy != SCHED_RR)
        return 0;
    sched_param param {};
    return sched_getparam (0, &param) == 0 ? std::max (param.sched_priority, 0) : 0;
}

void FilterWorkersPool::followDispatcher (Follow how, int& followed) const noexcept
{
    const int dispatcher = dispatcherPriority.load (std::memory_order_relaxed);
    if (dispatcher < 0 || dispatcher == followed)
        return;
    followed = dispatcher;
    // Just below a real-time dispatcher, a head worker lets it keep its core when it wakes the
    // worker and take it back when it needs its block.
    sched_param param {};
    if (dispatcher > 0)
        param.sched_priority = how == Follow::justBelow ? std::max (dispatcher - 1, 1) : 1;
    pthread_setschedparam (pthread_self(), dispatcher > 0 ? SCHED_RR : SCHED_OTHER, &param);
}

void FilterWorkersPool::dispatch() noexcept
{
    const int n = owner->numOutputs;
    // Before the release store of the jobs: a worker that takes a job has seen it.
    dispatcherPriority.store (callingThreadPriority(), std::memory_order_relaxed);
    pending.store (n, std::memory_order_relaxed);
    // Release: a thread that takes a job sees the frame, the history and the ring as the
    // audio thread left them before this store.
    jobs.store (n, std::memory_order_release);
    wakeUp.notify (std::min (n, wakeCount()));
}

void FilterWorkersPool::runJobs (JobScratch& scratch) noexcept
{
    for (;;)
    {
        const int j = jobs.fetch_sub (1, std::memory_order_acq_rel);
        if (j <= 0)
            return;
        owner->computeOutput (j - 1, scratch);
        pending.fetch_sub (1, std::memory_order_release);
    }
}

void FilterWorkersPool::complete (JobScratch& scratch) noexcept
{
    runJobs (scratch);
    spinThenSleepUntil ([this] { return pending.load (std::memory_order_acquire) <= 0; });
}

} // namespace KS

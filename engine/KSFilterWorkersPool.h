// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSConditionVariable.h"
#include "KSFilterWorker.h"
#include "KSJobScratch.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace KS
{

class FilterMT;

/** The worker threads of one engine, one per active output, and the hand-over of jobs.

    A dispatch publishes one job per output: `pending` = `jobs` = numOutputs, then wakes as many
    workers as there are cores through `wakeUp`. Any thread takes job j by fetch-and-subtract on `jobs` (outputs are taken from the
    highest index down, each by exactly one thread) and, when the output block is written,
    decrements `pending`. The audio thread completes a dispatch before it plays the block the
    dispatch writes: it takes the remaining jobs itself, then spins on `pending` for the jobs
    other threads are still finishing. A worker that sleeps through a broadcast therefore costs
    time, never output, and a dispatch completes even if no worker wakes at all.

    The workers never preempt the thread that dispatches them. Each dispatch records that thread's
    scheduling (`dispatcherPriority`), and the workers, when they wake, take the real-time
    priority one step below it (a normal priority when it is not a real-time thread). Woken
    above it, they would take every core of a small machine the moment the audio thread publishes
    a frame, and the host's callback would return only once the whole frame was computed: late,
    at host blocks shorter than the frame. Because a worker can then hold a job on the audio
    thread's own core, complete() spins only briefly before it sleeps in short steps.

    Threading: update(), start() and exit() [non-audio thread], while the engine is not
    dispatched; dispatch() and complete() [audio thread]; runJobs() [worker thread] and [audio
    thread]. dispatch(), complete() and runJobs() allocate nothing and take no lock; their system
    calls are the reads of the calling thread's scheduling, the futex wake of the broadcast when
    a worker sleeps, and short sleeps when a job held by a lower-priority worker is late. */
class FilterWorkersPool
{
public:
    FilterWorkersPool();
    ~FilterWorkersPool();

    FilterWorkersPool (const FilterWorkersPool&) = delete;
    FilterWorkersPool& operator= (const FilterWorkersPool&) = delete;

    /** Stops the workers; keeps them (and their names) when their number equals the owner's
        numOutputs, otherwise replaces them by numOutputs new ones with new numbers; configures
        them for the owner. The caller starts them. [non-audio thread] */
    void update();

    /** Starts every worker thread. [non-audio thread] */
    void start();

    /** Asks every worker to exit, lets pending jobs finish for at most 10 ms, wakes the workers
        and waits until every one has ended. Returns true. [non-audio thread] */
    bool exit();

    /** Stops and deletes every worker; the next update() makes new ones. [non-audio thread] */
    void release();

    /** Publishes one job per output of the frame the owner has prepared and wakes as many
        workers as there are cores (no more than there are jobs), after recording the calling
        thread's priority for them. The previous dispatch must be complete. [audio thread] */
    void dispatch() noexcept;

    /** Workers woken per dispatch: the number of cores. [any thread] */
    static int wakeCount() noexcept;

    /** Returns once every job of the last dispatch is done, taking remaining jobs itself with
        `scratch`; then spins, and sleeps in short steps if a worker's job is still not done.
        [audio thread] */
    void complete (JobScratch& scratch) noexcept;

    /** Takes and computes jobs until none is left. [worker thread] [audio thread] */
    void runJobs (JobScratch& scratch) noexcept;

    FilterMT* owner = nullptr;
    int64_t initialised = 0;
    int count = 0;
    std::unique_ptr<std::unique_ptr<FilterWorker>[]> workers;
    std::atomic<int> pending { 0 }; // jobs of the current dispatch not yet finished
    ConditionVariable wakeUp;
    std::atomic<int> jobs { 0 }; // jobs not yet taken; <= 0 when there are none

    /** The real-time priority of the thread that dispatched last (0: not a real-time thread;
        -1: no dispatch yet). Written by dispatch(), read by the workers when they wake. */
    std::atomic<int> dispatcherPriority { -1 };

    /** The real-time priority of the calling thread, 0 when it runs at a normal priority.
        Reads the thread's own scheduling (no lock). [any thread] */
    static int callingThreadPriority() noexcept;

    /** Where a worker goes under a real-time dispatcher: one step below it (the head workers),
        or the lowest real-time priority (the background workers). */
    enum class Follow
    {
        justBelow,
        lowest
    };

    /** Gives the calling worker thread the scheduling that goes with the last dispatcher, once
        per change (`followed` keeps the dispatcher priority it was last set for): under a
        real-time dispatcher the real-time priority `how` says, round robin; a normal priority
        under a normal one. A change the system refuses (raising a priority needs the permission
        to) leaves the thread as it is. [worker thread] */
    void followDispatcher (Follow how, int& followed) const noexcept;

private:
    void deleteWorkers();
};

} // namespace KS

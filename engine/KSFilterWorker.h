// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSJobScratch.h"

#include <juce_core/juce_core.h>

#include <atomic>

namespace KS
{

class FilterMT;
class FilterWorkersPool;

/** One worker thread of an engine's pool, named "KSFilterWorker_" + a process-wide number (the
    operating system, which takes 15 characters at most, sees "KSWorker_" + the number).

    It sleeps on the pool's wake-up epoch and, when woken, takes output jobs from the pool until
    none is left (KS::FilterWorkersPool::runJobs). A job computes one output block of the frame
    just completed (KS::FilterMT::computeOutput) with this worker's own scratch and FFT setup.

    Threading: constructed, configured (create) and started on a non-audio thread while the
    engine is not dispatched; run() is the [worker thread]. The job loop allocates nothing, takes
    no lock and logs nothing. */
class FilterWorker : public juce::Thread
{
public:
    explicit FilterWorker (FilterWorkersPool& ownerPool);
    ~FilterWorker() override;

    /** Binds the worker to its engine and sizes its scratch for the engine's FFT. [non-audio thread] */
    void create (FilterMT* engine);

    /** Starts the thread at the lowest real-time priority when the system allows it, otherwise
        at the highest normal priority. Once the pool is dispatched, the worker follows the
        dispatching thread instead (see KS::FilterWorkersPool). [non-audio thread] */
    bool startWorker();

    void run() override;

    /** Next worker number of the process; the first worker created gets 0. */
    static std::atomic<int> ms_nWorkerId;

    /** The name the operating system shows (top, perf, gdb). [any thread] */
    juce::String osThreadName() const;

    const int workerId;
    FilterMT* owner = nullptr;
    FilterWorkersPool* pool = nullptr;
    JobScratch scratch;
    bool realtime = false; // the thread was started at a real-time priority

private:
    FilterWorker (FilterWorkersPool& ownerPool, int id);
    int followedPriority = -1; // the dispatcher priority the thread's scheduling was set for
};

} // namespace KS

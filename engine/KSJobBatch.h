// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace KS
{

/** A set of independent jobs published at once and taken by any thread: job j is taken by
    exactly one thread (fetch-and-subtract on `remaining`, highest index first) and counted off
    `unfinished` when done. The batch is complete when `unfinished` reaches 0; only then may it be
    published again, which is what makes the fields below safe to reuse without a lock.

    `block` and `catchUp` describe what the batch computes; they are written before the release
    store of publish() and read by the threads that take its jobs.

    Threading: publish() by one thread (the audio thread) once the last publication is complete;
    take() and finish() [any thread]. Lock-free, allocation-free. */
class JobBatch
{
public:
    /** Makes `count` jobs available. The previous publication must be complete. */
    void publish (int count) noexcept
    {
        published = count;
        unfinished.store (count, std::memory_order_relaxed);
        remaining.store (count, std::memory_order_release);
    }

    /** Takes a job: its index, or -1 when none is left. */
    int take() noexcept
    {
        if (remaining.load (std::memory_order_relaxed) <= 0)
            return -1;
        const int j = remaining.fetch_sub (1, std::memory_order_acq_rel);
        return j > 0 ? j - 1 : -1;
    }

    /** Counts a taken job as done; true for the last one of the batch. */
    bool finish() noexcept { return unfinished.fetch_sub (1, std::memory_order_acq_rel) == 1; }

    bool isComplete() const noexcept { return unfinished.load (std::memory_order_acquire) <= 0; }
    bool hasJobs() const noexcept { return remaining.load (std::memory_order_relaxed) > 0; }

    /** Jobs of the last publication that some thread has taken. [the publishing thread] */
    int takenCount() const noexcept { return published - std::max (remaining.load (std::memory_order_relaxed), 0); }
    int publishedCount() const noexcept { return published; }

    /** Withdraws the jobs no thread has taken yet; jobs already running still finish. */
    void cancel() noexcept
    {
        const int left = remaining.exchange (0, std::memory_order_acq_rel);
        if (left > 0)
            unfinished.fetch_sub (left, std::memory_order_acq_rel);
    }

    /** Forgets an unfinished publication: only while no thread can take or run its jobs. */
    void reset() noexcept
    {
        published = 0;
        remaining.store (0, std::memory_order_relaxed);
        unfinished.store (0, std::memory_order_release);
    }

    int64_t block = 0; // frame or block number the jobs compute
    int catchUp = 1;   // blocks per input (input transforms at the start of a schedule)

private:
    int published = 0; // [the publishing thread]
    std::atomic<int> remaining { 0 };
    std::atomic<int> unfinished { 0 };
};

} // namespace KS

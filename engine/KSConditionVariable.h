// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <cstdint>

namespace KS
{

/** Wakes a pool of worker threads from the audio thread without a lock.

    A plain condition variable broadcast without its mutex loses the wake-up of any waiter that is
    between its last check and its wait, and a worker pool that then sleeps through a dispatch
    leaves a block without output. This one counts broadcasts in an epoch: a waiter passes the
    epoch it has seen and returns as soon as the epoch differs, so a broadcast can never be missed.
    It is built on a Linux futex.

    Threading: broadcast() and notify() [audio thread] takes no lock and allocates nothing; it makes one system
    call only when a thread is asleep. wait() [worker thread] blocks. */
class ConditionVariable
{
public:
    ConditionVariable() = default;
    ConditionVariable (const ConditionVariable&) = delete;
    ConditionVariable& operator= (const ConditionVariable&) = delete;

    /** The number of broadcasts so far. A waiter reads it before checking for work. */
    uint32_t epoch() const noexcept { return m_epoch.load (std::memory_order_acquire); }

    /** Blocks until the epoch differs from seenEpoch; returns the new epoch. Spurious returns
        are allowed: the caller re-checks its work. */
    uint32_t wait (uint32_t seenEpoch) noexcept;

    /** Advances the epoch and wakes every waiter. */
    void broadcast() noexcept;

    /** Advances the epoch and wakes at most `count` waiters; the others sleep on until a later
        wake-up, after which they see the new epoch. */
    void notify (int count) noexcept;

private:
    std::atomic<uint32_t> m_epoch { 0 };
    std::atomic<int> m_sleepers { 0 };
};

} // namespace KS

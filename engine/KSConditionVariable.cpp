// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSConditionVariable.h"

#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

static_assert (sizeof (std::atomic<uint32_t>) == sizeof (uint32_t),
               "the futex word must be a plain 32-bit integer");

namespace KS
{

namespace
{
long futex (std::atomic<uint32_t>& word, int op, uint32_t value) noexcept
{
    return syscall (SYS_futex, reinterpret_cast<uint32_t*> (&word), op, value, nullptr, nullptr, 0);
}
} // namespace

uint32_t ConditionVariable::wait (uint32_t seenEpoch) noexcept
{
    // Announce the sleeper before the last check: broadcast() bumps the epoch before it looks at
    // the sleeper count, so either the waiter sees the new epoch or the waker sees the sleeper.
    m_sleepers.fetch_add (1, std::memory_order_seq_cst);
    while (m_epoch.load (std::memory_order_seq_cst) == seenEpoch)
        futex (m_epoch, FUTEX_WAIT_PRIVATE, seenEpoch);
    m_sleepers.fetch_sub (1, std::memory_order_seq_cst);
    return m_epoch.load (std::memory_order_acquire);
}

void ConditionVariable::broadcast() noexcept
{
    notify (INT_MAX);
}

void ConditionVariable::notify (int count) noexcept
{
    m_epoch.fetch_add (1, std::memory_order_seq_cst);
    if (count > 0 && m_sleepers.load (std::memory_order_seq_cst) > 0)
        futex (m_epoch, FUTEX_WAKE_PRIVATE, (uint32_t) count);
}

} // namespace KS

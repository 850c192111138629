// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The test executables' replacement of the global operator new (linking AllocationCounter.cpp
// installs it): it counts the allocations made on the current thread while a
// ScopedAllocationCount lives, can make a chosen allocation of the current thread throw
// std::bad_alloc, and keeps the number of blocks the current thread has allocated and not yet
// freed. Everything is per thread, so the engine's workers and JUCE's threads never disturb a
// test's figures.

#include <cstddef>

namespace KSTest
{

class ScopedAllocationCount
{
public:
    ScopedAllocationCount();
    ~ScopedAllocationCount();
    ScopedAllocationCount (const ScopedAllocationCount&) = delete;
    ScopedAllocationCount& operator= (const ScopedAllocationCount&) = delete;

    /** Allocations on this thread since construction. */
    std::size_t count() const;

private:
    std::size_t m_start;
    bool m_wasCounting;
};

/** From now on the n-th allocation made on this thread (0: the next one) throws std::bad_alloc;
    n < 0 disarms. Also clears allocationFailureWasInjected(). */
void failAllocationOnThisThread (long n);

/** Whether the failure armed by failAllocationOnThisThread has been thrown. */
bool allocationFailureWasInjected();

/** Blocks this thread has allocated and not yet freed itself. */
long liveAllocationsOnThisThread();

} // namespace KSTest

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Counts heap allocations made on the current thread while a ScopedAllocationCount lives. Linking
// AllocationCounter.cpp replaces the global operator new of the test executable.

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

} // namespace KSTest

// SPDX-License-Identifier: GPL-3.0-or-later
#include "AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace
{
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
// Counted down by allocate: the allocation that finds it at 0 throws and leaves it at -1, which
// disarms it.
thread_local long allocationsBeforeFailure = -1; // < 0: not armed
thread_local bool injectedFailure = false;
// Raised on each successful allocation and lowered on each non-null release on this thread, so a
// block freed on another thread lowers that thread's figure instead.
thread_local long liveAllocations = 0;

// The injected failure is checked first, so it is neither counted nor live. Traced for n = 2: the
// first call sees 2, the second sees 1, the third sees 0 and throws.
void* allocate (std::size_t size, std::size_t alignment)
{
    if (allocationsBeforeFailure >= 0 && allocationsBeforeFailure-- == 0)
    {
        injectedFailure = true;
        throw std::bad_alloc();
    }
    if (counting)
        ++allocations;
    // malloc(0) may return null, which would look like exhaustion; one byte always gives a
    // distinct block.
    if (size == 0)
        size = 1;
    // Only over-aligned requests use aligned_alloc, whose size must be a multiple of the
    // alignment: 100 bytes at 64 become 128. malloc already aligns to max_align_t, and free
    // releases blocks from both.
    void* p = alignment > alignof (std::max_align_t)
                  ? std::aligned_alloc (alignment, (size + alignment - 1) / alignment * alignment)
                  : std::malloc (size);
    // Real exhaustion throws without setting injectedFailure.
    if (p == nullptr)
        throw std::bad_alloc();
    ++liveAllocations;
    return p;
}

// Any exception, the injected one included, becomes nullptr for the nothrow forms; alignment 0
// takes the malloc path.
void* allocateOrNull (std::size_t size, std::size_t alignment = 0) noexcept
{
    try
    {
        return allocate (size, alignment);
    }
    catch (...)
    {
        return nullptr;
    }
}

// Null is ignored so that deleting it does not lower the live count.
void release (void* p) noexcept
{
    if (p == nullptr)
        return;
    --liveAllocations;
    std::free (p);
}
} // namespace

// Every form of new goes through allocate, so counting and injection apply to all of them.
void* operator new (std::size_t size) { return allocate (size, 0); }
void* operator new[] (std::size_t size) { return allocate (size, 0); }
void* operator new (std::size_t size, std::align_val_t a) { return allocate (size, (std::size_t) a); }
void* operator new[] (std::size_t size, std::align_val_t a) { return allocate (size, (std::size_t) a); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull (size); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull (size); }
// The aligned forms without exceptions too: under the sanitizers the runtime's own would
// otherwise serve them, past the counting and the failure injection.
void* operator new (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return allocateOrNull (size, (std::size_t) a);
}
void* operator new[] (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return allocateOrNull (size, (std::size_t) a);
}
// Size and alignment are ignored: free releases blocks from malloc and from aligned_alloc alike.
void operator delete (void* p) noexcept { release (p); }
void operator delete[] (void* p) noexcept { release (p); }
void operator delete (void* p, std::size_t) noexcept { release (p); }
void operator delete[] (void* p, std::size_t) noexcept { release (p); }
void operator delete (void* p, std::align_val_t) noexcept { release (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { release (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { release (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { release (p); }

namespace KSTest
{

// The current total is kept as the base, and the previous flag is kept so that nested scopes end
// correctly.
ScopedAllocationCount::ScopedAllocationCount() : m_start (allocations), m_wasCounting (counting)
{
    counting = true;
}

ScopedAllocationCount::~ScopedAllocationCount()
{
    // Restoring the flag instead of clearing it keeps an enclosing scope counting.
    counting = m_wasCounting;
}

std::size_t ScopedAllocationCount::count() const
{
    return allocations - m_start;
}

void failAllocationOnThisThread (long n)
{
    allocationsBeforeFailure = n;
    injectedFailure = false;
}

bool allocationFailureWasInjected()
{
    return injectedFailure;
}

long liveAllocationsOnThisThread()
{
    return liveAllocations;
}

} // namespace KSTest

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace KS
{

/** Alignment of every sample row and spectrum the engine allocates: enough for AVX (32 bytes)
    and one cache line. */
constexpr std::size_t kSimdAlignment = 64;

/** Aligned array new that reports failure as std::bad_alloc. Through the form without exceptions:
    the sanitizers' allocators abort on a failed throwing new, but give null here (with
    allocator_may_return_null=1), so that a file too large for memory is refused under them too. */
inline void* alignedNewOrThrow (std::size_t bytes, std::size_t alignment)
{
    void* p = ::operator new[] (bytes, std::align_val_t (alignment), std::nothrow);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

/** Array new with SIMD alignment; the elements are value-initialised (zero for numbers).
    Throws std::bad_alloc like any array new. n == 0 gives null. */
template <typename T>
T* allocateAlignedArray (std::size_t n)
{
    if (n == 0)
        return nullptr;
    if (n > std::numeric_limits<std::size_t>::max() / sizeof (T))
        throw std::bad_array_new_length();
    auto* p = static_cast<T*> (alignedNewOrThrow (n * sizeof (T), kSimdAlignment));
    for (std::size_t i = 0; i < n; ++i)
        new (p + i) T();
    return p;
}

/** Releases an array of trivially destructible elements from allocateAlignedArray (null is fine). */
template <typename T>
void freeAlignedArray (T* p) noexcept
{
    if (p != nullptr)
        ::operator delete[] (p, std::align_val_t (kSimdAlignment));
}

/** Alignment of the large arrays: one transparent huge page. */
constexpr std::size_t kHugePageSize = 2 * 1024 * 1024;

/** Alignment of a large array of `bytes` bytes: one huge page from 2 MiB on, else the SIMD
    alignment. */
constexpr std::size_t largeArrayAlignment (std::size_t bytes) noexcept
{
    return bytes >= kHugePageSize ? kHugePageSize : kSimdAlignment;
}

/** Zeroed storage for an array that may reach many megabytes (partition spectra, input history).
    From 2 MiB on it is aligned to 2 MiB and, on Linux, marked for transparent huge pages: faulting in a gigabyte then costs one
    fault per 2 MiB instead of one per 4 KiB, which takes the load of a large matrix from seconds
    to a fraction of one. It comes from the aligned array new like every other engine array, so
    it fails the same way (std::bad_alloc). n == 0 gives null. Release with freeLargeArray and
    the same n. */
template <typename T>
T* allocateLargeArray (std::size_t n)
{
    static_assert (std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>,
                   "large arrays hold plain numbers");
    if (n == 0)
        return nullptr;
    if (n > (std::numeric_limits<std::size_t>::max() - kHugePageSize) / sizeof (T))
        throw std::bad_array_new_length();
    // Whole pages, so that the hint below covers the block exactly.
    const std::size_t alignment = largeArrayAlignment (n * sizeof (T));
    const std::size_t bytes = (n * sizeof (T) + alignment - 1) / alignment * alignment;
    void* p = alignedNewOrThrow (bytes, alignment);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (alignment == kHugePageSize)
        madvise (p, bytes, MADV_HUGEPAGE); // a hint: without huge pages the memory works all the same
#endif
    std::memset (p, 0, n * sizeof (T));
    return static_cast<T*> (p);
}

/** Releases an array of n elements from allocateLargeArray (null is fine). */
template <typename T>
void freeLargeArray (T* p, std::size_t n) noexcept
{
    if (p != nullptr)
        ::operator delete[] (p, std::align_val_t (largeArrayAlignment (n * sizeof (T))));
}

} // namespace KS

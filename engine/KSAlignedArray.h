// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <limits>
#include <new>

namespace KS
{

/** Alignment of every sample row and spectrum the engine allocates: enough for AVX (32 bytes)
    and one cache line. */
constexpr std::size_t kSimdAlignment = 64;

/** Array new with SIMD alignment; the elements are value-initialised (zero for numbers).
    Throws std::bad_alloc like any array new. n == 0 gives null. */
template <typename T>
T* allocateAlignedArray (std::size_t n)
{
    if (n == 0)
        return nullptr;
    if (n > std::numeric_limits<std::size_t>::max() / sizeof (T))
        throw std::bad_array_new_length();
    auto* p = static_cast<T*> (::operator new[] (n * sizeof (T), std::align_val_t (kSimdAlignment)));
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

} // namespace KS

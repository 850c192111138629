// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSAlignedArray.h"

#include <algorithm>
#include <utility>

namespace KS
{

/** A sized, SIMD-aligned array that owns its storage. Used with float and int.
    Threading: created and resized off the audio thread; its elements may be read and written on
    any thread that owns them at the time. */
template <typename T>
class ArrayOf
{
public:
    ArrayOf() = default;
    virtual ~ArrayOf() { release(); }

    ArrayOf (const ArrayOf&) = delete;
    ArrayOf& operator= (const ArrayOf&) = delete;

    /** Makes room for n elements (keeping the storage when n equals size), then zeroes all n.
        On std::bad_alloc the array is left empty. */
    virtual void create (unsigned long n)
    {
        if (n != size)
        {
            release();
            data = allocateAlignedArray<T> (n);
            size = n;
        }
        std::fill (data, data + size, T());
    }

    /** Makes it n elements long, keeping the first min(n, size) and zeroing the rest. The old
        storage goes only once the new one is there: on std::bad_alloc nothing has changed. */
    void resize (unsigned long n)
    {
        if (n == size)
            return;
        T* longer = allocateAlignedArray<T> (n);
        std::copy (data, data + std::min (n, size), longer);
        release();
        data = longer;
        size = n;
    }

    void swap (ArrayOf& other) noexcept
    {
        std::swap (data, other.data);
        std::swap (size, other.size);
    }

    T* data = nullptr;
    unsigned long size = 0;

protected:
    void release() noexcept
    {
        freeAlignedArray (data);
        data = nullptr;
        size = 0;
    }
};

} // namespace KS

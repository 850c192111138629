// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSAlignedArray.h"

#include <algorithm>
#include <utility>

namespace KS
{

/** rows x cols values in one contiguous, SIMD-aligned block, row-major: element (r, c) is
    data[r * cols + c]. Never copied. */
template <typename T>
class ArrayOfArrays
{
public:
    ArrayOfArrays() = default;
    virtual ~ArrayOfArrays() { freeAlignedArray (data); }

    ArrayOfArrays (const ArrayOfArrays&) = delete;
    ArrayOfArrays& operator= (const ArrayOfArrays&) = delete;

    /** Zeroes every element. */
    virtual void clear() { std::fill (data, data + rows * cols, T()); }

    /** Replaces the storage by rows x cols zeroed elements. */
    virtual void create (unsigned long newRows, unsigned long newCols)
    {
        destroy();
        data = allocateAlignedArray<T> (newRows * newCols);
        rows = newRows;
        cols = newCols;
        clear();
    }

    /** Frees the storage and zeroes every field. */
    virtual void destroy()
    {
        freeAlignedArray (data);
        data = nullptr;
        rows = 0;
        cols = 0;
    }

    T* row (unsigned long r) const noexcept { return data + r * cols; }

    void swap (ArrayOfArrays& other) noexcept
    {
        std::swap (data, other.data);
        std::swap (rows, other.rows);
        std::swap (cols, other.cols);
    }

    T* data = nullptr;
    unsigned long rows = 0;
    unsigned long cols = 0;
};

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSAlignedArray.h"
#include "KSvDSP.h"

namespace KS
{

/** A split-complex vector: re and im of `size` floats each, SIMD-aligned. The first two fields
    are the split pair, so the vector can be handed to the FFT routines as a DSPSplitComplex. */
class ComplexVector
{
public:
    ComplexVector() = default;
    ~ComplexVector() { release(); }

    ComplexVector (const ComplexVector&) = delete;
    ComplexVector& operator= (const ComplexVector&) = delete;

    /** Frees the old arrays, then allocates n zeroed values in each. [non-audio thread] */
    void setUp (unsigned long n)
    {
        release();
        re = allocateAlignedArray<float> (n);
        im = allocateAlignedArray<float> (n);
        size = n;
    }

    void clear() noexcept
    {
        for (unsigned long k = 0; k < size; ++k)
            re[k] = im[k] = 0.0f;
    }

    const DSPSplitComplex* split() const noexcept
    {
        return reinterpret_cast<const DSPSplitComplex*> (this);
    }

    float* re = nullptr;
    float* im = nullptr;
    unsigned long size = 0;

private:
    void release() noexcept
    {
        freeAlignedArray (re);
        freeAlignedArray (im);
        re = im = nullptr;
        size = 0;
    }
};

} // namespace KS

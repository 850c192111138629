// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSComplexVector.h"

namespace KS
{

/** `count` complex vectors of equal length, for example the partition spectra of one filter. */
class ArrayOfComplexVectors
{
public:
    ArrayOfComplexVectors() = default;
    ~ArrayOfComplexVectors() { delete[] vectors; }

    ArrayOfComplexVectors (const ArrayOfComplexVectors&) = delete;
    ArrayOfComplexVectors& operator= (const ArrayOfComplexVectors&) = delete;

    /** Frees every old vector, then allocates newCount vectors of n zeroed values. [non-audio thread] */
    void create (unsigned long newCount, unsigned long n)
    {
        delete[] vectors;
        vectors = nullptr;
        count = 0;
        vectors = new ComplexVector[newCount];
        count = newCount;
        for (unsigned long v = 0; v < count; ++v)
            vectors[v].setUp (n);
    }

    ComplexVector* vectors = nullptr;
    unsigned long count = 0;
};

} // namespace KS

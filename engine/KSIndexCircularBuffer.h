// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSArrayOf.h"

namespace KS
{

/** A permutation of 0 ... n-1 that the output ring rotates: entry k names the physical slot that
    holds the block k blocks ahead. */
class IndexCircularBuffer : public ArrayOf<int>
{
public:
    /** Identity order of n entries. */
    void create (unsigned long n) override
    {
        ArrayOf<int>::create (n);
        for (unsigned long i = 0; i < size; ++i)
            data[i] = (int) i;
    }
};

} // namespace KS

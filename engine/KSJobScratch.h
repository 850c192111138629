// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSAlignedArray.h"
#include "KSComplexVector.h"
#include "KSFftSpec.h"

namespace KS
{

/** What one thread needs to compute an output block: a spectrum accumulator of B bins, a
    time-domain buffer of N samples and an FFT setup of its own (a setup is used by one thread at
    a time). Every worker owns one, and each engine owns one for the audio thread, which takes
    jobs itself while it waits for a dispatch to complete.

    Threading: set up on a non-audio thread; then used by its one owning thread. */
class JobScratch
{
public:
    JobScratch() = default;
    ~JobScratch() { freeAlignedArray (time); }

    JobScratch (const JobScratch&) = delete;
    JobScratch& operator= (const JobScratch&) = delete;

    /** Sized for an FFT of n points. [non-audio thread] */
    void setUp (int n)
    {
        fft.setUp (n);
        acc.setUp ((unsigned long) n / 2);
        freeAlignedArray (time);
        time = allocateAlignedArray<float> ((size_t) n);
    }

    ComplexVector acc;
    FftSpec fft;
    float* time = nullptr;
};

} // namespace KS

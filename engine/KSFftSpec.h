// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSvDSP.h"

#include <cmath>
#include <cstdint>

namespace KS
{

/** Holder of one FFT setup. `size` is 2^log2n, or 0 (with log2n 0) when there is no setup.
    Threading: set up off the audio thread; the setup is then used by one thread at a time. */
class FftSpec
{
public:
    FftSpec() = default;
    ~FftSpec() { release(); }

    FftSpec (const FftSpec&) = delete;
    FftSpec& operator= (const FftSpec&) = delete;

    /** Replaces any old setup with one for n points. On failure size and log2n stay 0. */
    void setUp (int n)
    {
        release();
        if (n < 2)
            return;
        // log2 of n to the nearest integer, with ln 2 as a single-precision constant.
        log2n = (int64_t) (std::log ((double) n) / 0.6931471824645996 + 0.5);
        setup = vDSP_create_fftsetup ((vDSP_Length) log2n, kFFTRadix2);
        if (setup != nullptr)
            size = 1 << log2n;
        else
            log2n = 0;
    }

    void release() noexcept
    {
        if (log2n != 0)
            vDSP_destroy_fftsetup (setup);
        setup = nullptr;
        log2n = 0;
        size = 0;
    }

    int size = 0;
    FFTSetup setup = nullptr;
    int64_t log2n = 0;
};

} // namespace KS

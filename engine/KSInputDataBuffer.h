// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSArrayOfArrays.h"
#include "KSArrayOfComplexVectors.h"

namespace KS
{

/** Overlap-save input frames, one row of N samples per input: samples [0, N/2) hold the previous
    block and [N/2, N) the block being collected. `spectra` holds the packed spectrum of each
    input's latest complete frame.

    Threading: created off the audio thread; written by the audio thread; the spectra are read by
    the worker threads between two completed frames. */
class InputDataBuffer : public ArrayOfArrays<float>
{
public:
    /** rows = inputs, cols = fftSize, and one spectrum of fftSize/2 bins per input. */
    void create (unsigned long inputs, unsigned long fftSize) override
    {
        ArrayOfArrays<float>::create (inputs, fftSize);
        spectra.create (inputs, fftSize / 2);
    }

    /** Zeroes the samples and rewinds the write position. */
    void clear() override
    {
        ArrayOfArrays<float>::clear();
        writePos = 0;
        frameReady = false;
    }

    unsigned long writePos = 0; // next sample index in each row; in [N/2, N) between calls
    bool frameReady = false;    // a write reached the end of the rows
    ArrayOfComplexVectors spectra;
};

} // namespace KS

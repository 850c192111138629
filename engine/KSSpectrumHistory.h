// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSAlignedArray.h"
#include "KSvDSP.h"

#include <cstdint>

namespace KS
{

/** The frequency-domain delay line: the packed spectra of the last `capacity` input frames of
    every input, in one contiguous, SIMD-aligned block.

    Frame f lives in slot f mod capacity. A slot holds the spectra of all inputs one after the
    other, each as re[bins] followed by im[bins], so that a worker summing over the inputs of one
    partition streams the slot linearly:

        data[(slot * inputs + i) * 2 * bins + k]           re of bin k of input i
        data[(slot * inputs + i) * 2 * bins + bins + k]    im of bin k of input i

    Slots of frames that were never written hold zeros, which is exactly the silence before the
    stream (or before this buffer) started.

    Threading: created on a non-audio thread; written by the audio thread at each completed frame
    and read by the worker threads of the dispatch that follows. Never resized after create(). */
class SpectrumHistory
{
public:
    SpectrumHistory() = default;
    ~SpectrumHistory() { freeLargeArray (data, capacity * frameStride); }

    SpectrumHistory (const SpectrumHistory&) = delete;
    SpectrumHistory& operator= (const SpectrumHistory&) = delete;

    /** Room for `frames` frames of `numInputs` spectra of `numBins` bins, all zero. On
        std::bad_alloc nothing has changed. [non-audio thread] */
    void create (unsigned long frames, unsigned long numInputs, unsigned long numBins)
    {
        const unsigned long newCapacity = frames < 1 ? 1 : frames;
        const unsigned long newStride = numInputs * 2 * numBins;
        float* fresh = allocateLargeArray<float> (newCapacity * newStride);
        freeLargeArray (data, capacity * frameStride);
        data = fresh;
        capacity = newCapacity;
        inputs = numInputs;
        bins = numBins;
        frameStride = newStride;
    }

    /** The spectra of all inputs of frame f. [any thread] */
    float* frame (uint64_t f) const noexcept { return data + (unsigned long) (f % capacity) * frameStride; }

    /** Input i's spectrum of frame f. [any thread] */
    DSPSplitComplex spectrum (uint64_t f, unsigned long i) const noexcept
    {
        float* re = frame (f) + i * 2 * bins;
        return { re, re + bins };
    }

    unsigned long bytes() const noexcept { return capacity * frameStride * (unsigned long) sizeof (float); }

    float* data = nullptr;
    unsigned long capacity = 0;    // frames held
    unsigned long inputs = 0;
    unsigned long bins = 0;        // B = N/2
    unsigned long frameStride = 0; // floats per frame slot
};

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSAlignedArray.h"
#include "KSvDSP.h"

#include <cstdint>

namespace KS
{

/** The input side of the convolution: the packed spectra of every input's last `capacity`
    frames, in one contiguous, SIMD-aligned block. Each frame is transformed once, when it
    completes; every output job and both engines then multiply these same spectra with their
    filter blocks, frame f - p with filter block p.

    Frame f lives in slot f mod capacity. A slot holds the spectra of all inputs one after the
    other, each as re[bins] followed by im[bins], so that a job summing over the inputs of one
    filter block streams the slot linearly:

        data[(slot * inputs + i) * 2 * bins + k]           re of bin k of input i
        data[(slot * inputs + i) * 2 * bins + bins + k]    im of bin k of input i

    Slots never written hold zeros: a job that reaches back to a frame from before the stream
    began, or from before this buffer replaced a shorter one, multiplies silence.

    Threading: made by create() on a non-audio thread and never resized afterwards; the audio
    thread writes a slot when a frame completes, and the jobs of the dispatch that follows read
    it (on the workers or on the audio thread itself). */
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
    unsigned long bins = 0;        // half the FFT size
    unsigned long frameStride = 0; // floats per frame slot
};

} // namespace KS

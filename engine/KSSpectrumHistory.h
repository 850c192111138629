// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSAlignedArray.h"
#include "KSSpectrumPitch.h"
#include "KSvDSP.h"

#include <cstdint>
#include <cstring>

namespace KS
{

/** The input side of the convolution: the packed spectra of every input's last `capacity`
    frames, in one contiguous, SIMD-aligned block. Each frame is transformed once, when it
    completes; every output job and both engines then multiply these same spectra with their
    filter blocks, frame f - p with filter block p.

    Frame f is kept in slot f mod capacity. A slot holds every input's spectrum in input order,
    each stored as its real components then its imaginary components and spaced
    spectrumPitch (bins) floats apart (see spectrum()). A job summing over the inputs of one
    filter block reads the block front to back and the slot's spectra side by side.

    Slots never written hold zeros: a job that reaches back to a frame from before the stream
    began, or from before this buffer replaced a shorter one, multiplies silence.

    Beside the spectra it keeps the time-domain input of the last `ringFrames` frames: for each
    input, a ring of the `bins` new samples (half the FFT size) of each frame, frame f at position
    f mod ringFrames, the oldest overwritten first (see ringBlock()). The larger partition levels
    (KS::PartitionLevel) need the spectra of input blocks several frames long; their jobs copy
    those blocks from this ring and transform them with their own, larger FFT.

    Threading: made by create() on a non-audio thread and never resized afterwards; the audio
    thread writes a slot when a frame completes, and the jobs that follow read it (on the workers
    or on the audio thread itself). */
class SpectrumHistory
{
public:
    SpectrumHistory() = default;
    ~SpectrumHistory()
    {
        freeLargeArray (data, capacity * frameStride);
        freeLargeArray (ring, ringFloats());
    }

    SpectrumHistory (const SpectrumHistory&) = delete;
    SpectrumHistory& operator= (const SpectrumHistory&) = delete;

    /** Room for `frames` frames of `numInputs` spectra of `numBins` bins and for `ringLength`
        frames of time-domain input, all zero. On std::bad_alloc nothing has changed.
        [non-audio thread] */
    void create (unsigned long frames, unsigned long numInputs, unsigned long numBins,
                 unsigned long ringLength = 0)
    {
        const unsigned long newCapacity = frames < 1 ? 1 : frames;
        const unsigned long newStride = numInputs * spectrumPitch (numBins);
        float* fresh = allocateLargeArray<float> (newCapacity * newStride);
        float* freshRing = nullptr;
        try
        {
            freshRing = allocateLargeArray<float> (ringLength * numInputs * numBins);
        }
        catch (...)
        {
            freeLargeArray (fresh, newCapacity * newStride);
            throw;
        }
        freeLargeArray (data, capacity * frameStride);
        freeLargeArray (ring, ringFloats());
        data = fresh;
        ring = freshRing;
        capacity = newCapacity;
        inputs = numInputs;
        bins = numBins;
        frameStride = newStride;
        ringFrames = ringLength;
    }

    /** Where frame f's new block of input i goes in the ring. [audio thread] */
    float* ringBlock (uint64_t f, unsigned long i) const noexcept
    {
        return ring + (i * ringFrames + (unsigned long) (f % ringFrames)) * bins;
    }

    /** Copies `frames` consecutive blocks of input i from frame `first` on into dest; frames
        before the stream began (first < 0) are silence. Requires ringFrames > 0. [any thread] */
    void readBlocks (int64_t first, unsigned long frames, unsigned long i, float* dest) const noexcept
    {
        for (unsigned long k = 0; k < frames; ++k, dest += bins)
        {
            const int64_t f = first + (int64_t) k;
            if (f < 0)
                std::memset (dest, 0, sizeof (float) * bins);
            else
                std::memcpy (dest, ringBlock ((uint64_t) f, i), sizeof (float) * bins);
        }
    }

    /** The spectra of all inputs of frame f. [any thread] */
    float* frame (uint64_t f) const noexcept { return data + (unsigned long) (f % capacity) * frameStride; }

    /** Input i's spectrum of frame f. [any thread] */
    DSPSplitComplex spectrum (uint64_t f, unsigned long i) const noexcept
    {
        float* re = frame (f) + i * spectrumPitch (bins);
        return { re, re + bins };
    }

    unsigned long bytes() const noexcept
    {
        return (capacity * frameStride + ringFloats()) * (unsigned long) sizeof (float);
    }

    unsigned long ringFloats() const noexcept { return ringFrames * inputs * bins; }

    float* data = nullptr;         // `capacity` slots of every input's spectrum
    unsigned long capacity = 0;    // frames held
    unsigned long inputs = 0;      // input channels per slot
    unsigned long bins = 0;        // half the FFT size
    unsigned long frameStride = 0; // floats per frame slot
    float* ring = nullptr;         // per input, its last ringFrames blocks of `bins` samples
    unsigned long ringFrames = 0;  // frames of input the ring holds per input, `bins` samples each
};

} // namespace KS

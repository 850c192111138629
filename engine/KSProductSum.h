// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSLayout.h"
#include "KSvDSP.h"

namespace KS
{

/** Accumulates sum over pairs of X * H into a split-complex accumulator of `bins` bins, the
    spectra packed (re[bins] followed by im[bins]) as the engine stores them. Pairs are handed to
    the vector kernel a batch at a time, so that the accumulator is loaded and stored once per
    batch rather than once per pair.

    Threading: one instance per job, on the stack of the thread that runs it; allocation-free. */
class ProductSum
{
public:
    ProductSum (const DSPSplitComplex& accumulator, unsigned long numBins) noexcept
        : acc (accumulator), bins (numBins)
    {
    }

    ~ProductSum() { flush(); }

    ProductSum (const ProductSum&) = delete;
    ProductSum& operator= (const ProductSum&) = delete;

    void add (const float* x, const float* h) noexcept
    {
        xs[batched] = x;
        hs[batched] = h;
        any = true;
        if (++batched == kBatch)
            flush();
    }

    /** Adds the pairs still waiting; the accumulator is complete afterwards. */
    void flush() noexcept
    {
        if (batched > 0)
            packedMultiplyAccumulateSum (xs, hs, batched, acc, bins);
        batched = 0;
    }

    /** Adds the pairs of one partition of output o: X_i H(o, i) over the inputs i < inputs whose
        cell has data (Diagonal: input o only). x holds every input's spectrum of the frame, h the
        partition's block of o, both `pitch` floats apart per input (spectrumPitch). */
    template <typename Cells>
    void addPartition (const Cells& cells, int o, int inputs, const float* x, const float* h,
                       unsigned long pitch) noexcept
    {
        if (cells.layout == Layout::diagonal)
        {
            if (o < inputs && cells.cell (o, o)->hasData)
                add (x + (unsigned long) o * pitch, h);
            return;
        }
        for (int i = 0; i < inputs; ++i, x += pitch, h += pitch)
            if (cells.cell (o, i)->hasData)
                add (x, h);
    }

    /** At least one pair was added. */
    bool hasTerms() const noexcept { return any; }

private:
    static constexpr int kBatch = 8;
    const DSPSplitComplex acc;
    const unsigned long bins;
    const float* xs[kBatch] {};
    const float* hs[kBatch] {};
    int batched = 0;
    bool any = false;
};

} // namespace KS

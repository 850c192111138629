// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSLayout.h"
#include "KSvDSP.h"

namespace KS
{

/** Accumulates sum over pairs of X * H into a split-complex accumulator of `bins` bins: the input
    spectra packed (re[bins] followed by im[bins]) as the input histories store them, the filter
    spectra in the chunked layout of KS::ArrayOfFilters. Pairs are handed to the vector kernel a
    batch at a time, so that the accumulator is loaded and stored once per batch rather than once
    per pair.

    A full matrix's batch is a partition's inputs: where their filter spectra interleave their
    chunks (see filterChunkBins), the kernel reads them as one stream. A diagonal matrix's pairs
    are one per partition, each filter spectrum and input spectrum a stream of their own, and its
    batches stay small: the hardware follows a few streams well, and many badly.

    Threading: one instance per job, on the stack of the thread that runs it; allocation-free. */
class ProductSum
{
public:
    /** hChunkStride: the filter spectra's chunk stride (ArrayOfFilters::chunkStride). */
    ProductSum (const DSPSplitComplex& accumulator, unsigned long numBins, unsigned long hChunkStride) noexcept
        : acc (accumulator), bins (numBins), chunkStride (hChunkStride)
    {
    }

    ~ProductSum() { flush(); }

    ProductSum (const ProductSum&) = delete;
    ProductSum& operator= (const ProductSum&) = delete;

    void add (const float* x, const float* h, int batchLimit = kBatch) noexcept
    {
        xs[batched] = x;
        hs[batched] = h;
        any = true;
        if (++batched >= batchLimit)
            flush();
    }

    /** Adds the pairs still waiting; the accumulator is complete afterwards. */
    void flush() noexcept
    {
        if (batched > 0)
            packedMultiplyAccumulateSum (xs, hs, batched, chunkStride, acc, bins);
        batched = 0;
    }

    /** Adds the pairs of one partition of output o: X_i H(o, i) over the inputs i < inputs whose
        cell has data (Diagonal: input o only). x holds every input's spectrum of the frame,
        `pitch` floats apart (spectrumPitch); h is the partition's block of o (its first
        column), whose columns lie filterColumnFloats (bins) apart. */
    template <typename Cells>
    void addPartition (const Cells& cells, int o, int inputs, const float* x, const float* h,
                       unsigned long pitch) noexcept
    {
        if (cells.layout == Layout::diagonal)
        {
            if (o < inputs && cells.cell (o, o)->hasData)
                add (x + (unsigned long) o * pitch, h, kDiagonalBatch);
            return;
        }
        const unsigned long column = filterColumnFloats (bins);
        for (int i = 0; i < inputs; ++i, x += pitch, h += column)
            if (cells.cell (o, i)->hasData)
                add (x, h);
        flush();
    }

    /** At least one pair was added. */
    bool hasTerms() const noexcept { return any; }

private:
    // A partition of the largest matrix in one pass; diagonal pairs four at a time (see above).
    static constexpr int kBatch = 64;
    static constexpr int kDiagonalBatch = 4;
    const DSPSplitComplex acc;
    const unsigned long bins;
    const unsigned long chunkStride;
    const float* xs[kBatch] {};
    const float* hs[kBatch] {};
    int batched = 0;
    bool any = false;
};

} // namespace KS

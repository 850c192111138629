// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSAlignedArray.h"
#include "KSFilterMatrixCell.h"
#include "KSLayout.h"
#include "KSPartitionScheme.h"
#include "KSvDSP.h"

namespace KS
{

/** The filter matrix of an engine: rows (outputs) x cols (inputs) owned cells, cell (o, i) at
    index o * cols + i, and one contiguous, SIMD-aligned store for all partition spectra.

    The spectra follow the engine's partition scheme (KS::PartitionScheme): level l holds K_l
    partitions of S_l taps, each a spectrum of S_l bins (an FFT of 2 S_l points). Level after
    level, the store holds one block per output o and partition k (k after k, o after o): the
    spectra of every input of o (Diagonal: of input o only; off-diagonal cells have none), in the
    order a job computing output o streams them. Within a block the spectra interleave their
    chunks of w = filterChunkBins (S_l) bins (see packedToChunked): chunk c of every input, input
    after input, then chunk c + 1. A job summing a partition over its inputs then reads the block
    from start to end, one stream. Level 0 has S_0 = B, the engine's partition length.

    Threading: created and filled on a non-audio thread while the engine is not dispatched; read
    by the worker threads. */
class ArrayOfFilters
{
public:
    ArrayOfFilters() = default;
    ~ArrayOfFilters() { release(); }

    ArrayOfFilters (const ArrayOfFilters&) = delete;
    ArrayOfFilters& operator= (const ArrayOfFilters&) = delete;

    /** Replaces every cell by rows x cols new cells partitioned for `length` taps at FFT size
        fftSize (P = ceil(length / B), at least 1; B = 0 for length 0), with zeroed spectra in
        the given layout, and resets the gain to 1. [non-audio thread] */
    void create (int rows, int cols, unsigned long length, unsigned long fftSize, Layout layout = Layout::multi);

    /** Reallocates the zeroed spectrum store for the scheme's partitions and points every
        cell's count of level-0 spectra. The old store is freed first (two stores of a large
        matrix at once may not fit): on std::bad_alloc the matrix has no store, no cell claims
        spectra, and the sizes are 0. [non-audio thread] */
    void allocateSpectra (const PartitionScheme& partitioning);

    /** Frees the spectrum store; no cell has spectra any more. [non-audio thread] */
    void releaseSpectra() noexcept;

    /** The same for P uniform partitions of B bins. [non-audio thread] */
    void allocateSpectra (int partitions, unsigned long bins);

    FilterMatrixCell* cell (int o, int i) const noexcept { return cells[o * cols + i]; }

    /** The block of partition k of level l of output o: its first column, the spectrum of input
        0 (full matrix) or of input o (Diagonal). */
    float* levelBlock (int l, int o, int k) const noexcept
    {
        const auto& level = scheme.level (l);
        return store + levelStart[(size_t) l]
               + ((unsigned long) o * (unsigned long) level.count + (unsigned long) k)
                     * (unsigned long) inputsPerOutput() * filterSpectrumFloats ((unsigned long) level.size);
    }

    /** Level 0's partition p. */
    const float* partitionBlock (int o, int p) const noexcept { return levelBlock (0, o, p); }

    /** The spectrum of cell (o, i)'s partition k of level l, in the chunked layout with the
        level's chunkStride(). */
    float* cellSpectrum (int l, int o, int i, int k) const noexcept
    {
        const unsigned long column = layout == Layout::diagonal ? 0ul : (unsigned long) i;
        return levelBlock (l, o, k) + column * filterColumnFloats ((unsigned long) scheme.level (l).size);
    }

    /** Floats from one chunk of a spectrum of level l to its next. */
    unsigned long chunkStride (int l) const noexcept
    {
        return (unsigned long) inputsPerOutput() * filterColumnFloats ((unsigned long) scheme.level (l).size);
    }

    int inputsPerOutput() const noexcept { return layout == Layout::diagonal ? 1 : cols; }
    int cellCount() const noexcept { return rows * cols; }
    unsigned long spectrumBytes() const noexcept { return storeFloats * (unsigned long) sizeof (float); }

    FilterMatrixCell** cells = nullptr;
    int rows = 0; // outputs
    int cols = 0; // inputs
    float gain = 1.0f;
    Layout layout = Layout::multi;

    float* store = nullptr;
    unsigned long storeFloats = 0;
    int storePartitions = 0;     // level 0's partitions
    unsigned long storeBins = 0; // B
    PartitionScheme scheme;      // what the store holds
    std::array<unsigned long, PartitionScheme::kMaxLevels> levelStart {};

private:
    void release() noexcept;
};

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSAlignedArray.h"
#include "KSFilterMatrixCell.h"
#include "KSLayout.h"
#include "KSPartitionScheme.h"
#include "KSSpectrumPitch.h"

namespace KS
{

/** The filter matrix of an engine: rows (outputs) x cols (inputs) owned cells, cell (o, i) at
    index o * cols + i, and one contiguous, SIMD-aligned store for all partition spectra.

    The spectra follow the engine's partition scheme (KS::PartitionScheme): level l holds K_l
    partitions of S_l taps, each a spectrum of S_l bins (an FFT of 2 S_l points). Store layout,
    level after level, each in the order a job computing output o of that level streams it
    (for k, for i):
        full matrix:  spectrum (l, o, i, k) at start_l + ((o * K_l + k) * cols + i) * pitch_l
        Diagonal:     spectrum (l, o, o, k) at start_l + (o * K_l + k) * pitch_l; off-diagonal
                      cells have none
    Every spectrum is re[S] followed by im[S]; pitch_l = spectrumPitch (S_l) is 2 S_l, or a few
    cache lines more for long spectra, the same spacing as the input histories'. Level 0 has
    S_0 = B, the engine's partition length.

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
        cell's view (its level-0 spectra) into it. The old store is freed first (two stores of a
        large matrix at once may not fit): on std::bad_alloc the matrix has no store, no views
        and sizes of 0, never a view into freed memory. [non-audio thread] */
    void allocateSpectra (const PartitionScheme& partitioning);

    /** Frees the spectrum store; every cell's view is empty. [non-audio thread] */
    void releaseSpectra() noexcept;

    /** The same for P uniform partitions of B bins. [non-audio thread] */
    void allocateSpectra (int partitions, unsigned long bins);

    FilterMatrixCell* cell (int o, int i) const noexcept { return cells[o * cols + i]; }

    /** The spectra of partition k of level l of every input of output o (full matrix), or of
        input o (Diagonal): the block a job streams for that partition. */
    float* levelBlock (int l, int o, int k) const noexcept
    {
        const auto& level = scheme.level (l);
        return store + levelStart[(size_t) l]
               + ((unsigned long) o * (unsigned long) level.count + (unsigned long) k)
                     * (unsigned long) inputsPerOutput() * spectrumPitch ((unsigned long) level.size);
    }

    /** Level 0's partition p. */
    const float* partitionBlock (int o, int p) const noexcept { return levelBlock (0, o, p); }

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

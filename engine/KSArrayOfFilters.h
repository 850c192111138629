// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSAlignedArray.h"
#include "KSFilterMatrixCell.h"

namespace KS
{

/** The filter matrix of an engine: rows (outputs) x cols (inputs) owned cells, cell (o, i) at
    index o * cols + i, and one contiguous, SIMD-aligned store for all partition spectra.

    Store layout, in the order a worker computing output o streams it (for p, for i):
        full matrix:  spectrum (o, i, p) at ((o * P + p) * cols + i) * 2B
        Diagonal:     spectrum (o, o, p) at (o * P + p) * 2B; off-diagonal cells have none
    Every spectrum is re[B] followed by im[B].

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
    void create (int rows, int cols, unsigned long length, unsigned long fftSize, bool diagonal = false);

    /** Reallocates the zeroed spectrum store for P partitions of B bins and points every cell's
        view into it. The old store is freed first (two stores of a large matrix at once may not
        fit): on std::bad_alloc the matrix has no store, no views and sizes of 0, never a view
        into freed memory. [non-audio thread] */
    void allocateSpectra (int partitions, unsigned long bins);

    FilterMatrixCell* cell (int o, int i) const noexcept { return cells[o * cols + i]; }

    /** The spectra of partition p of every input of output o (full matrix), or of input o
        (Diagonal): the block a worker streams for that partition. */
    const float* partitionBlock (int o, int p) const noexcept
    {
        return store + ((unsigned long) o * (unsigned long) storePartitions + (unsigned long) p)
                           * (unsigned long) inputsPerOutput () * 2 * storeBins;
    }

    int inputsPerOutput() const noexcept { return diagonalLayout ? 1 : cols; }
    int cellCount() const noexcept { return rows * cols; }
    unsigned long spectrumBytes() const noexcept { return storeFloats * (unsigned long) sizeof (float); }

    FilterMatrixCell** cells = nullptr;
    int rows = 0;    // outputs
    int cols = 0;    // inputs
    float gain = 1.0f;
    bool diagonalLayout = false;

    float* store = nullptr;
    unsigned long storeFloats = 0;
    int storePartitions = 0;
    unsigned long storeBins = 0;

private:
    void release() noexcept;
};

} // namespace KS

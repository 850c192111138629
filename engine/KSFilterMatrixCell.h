// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSArrayOf.h"

namespace KS
{

/** One cell (row = output o, col = input i) of a filter matrix: the impulse response in the time
    domain and what the matrix's spectrum store holds for it.

    The spectra are not owned by the cell: they live in the matrix's contiguous store, laid out in
    the order in which a worker reads them (see KS::ArrayOfFilters::cellSpectrum). Spectrum p of
    level 0 is the packed forward spectrum of taps [p*B, p*B + B), times the matrix gain,
    zero-padded to N = 2B.

    Threading: written by the loader on a non-audio thread while the engine is free; read by the
    worker threads afterwards. */
class FilterMatrixCell
{
public:
    /** The cell's level-0 spectra in the store. */
    struct Spectra
    {
        unsigned long count = 0; // P, or 0 when the cell has no spectra (off-diagonal, Diagonal layout)
        unsigned long bins = 0;  // B
    };

    FilterMatrixCell (int rowIndex, int colIndex) : row (rowIndex), col (colIndex) {}

    FilterMatrixCell (const FilterMatrixCell&) = delete;
    FilterMatrixCell& operator= (const FilterMatrixCell&) = delete;

    int row = 0;                       // output index
    int col = 0;                       // input index
    ArrayOf<float> taps;               // impulse response; size is its length
    Spectra spectra;                   // what the matrix's spectrum store holds for it
    int numPartitions = 1;             // P
    unsigned long partitionLength = 0; // B, 0 until partitioned
    bool hasData = false;              // set by the loader when it has written taps
    bool tapsFromSpectra = false;      // taps released after the spectra were made
};

} // namespace KS

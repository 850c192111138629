// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSConvolver.h"
#include "KSMatrixCellSource.h"

namespace KS
{

/** The cells of the matrix an instance plays (the newest one handed to its engines), for the
    matrix view. Each cell's taps come back from the spectra that play (exact to float rounding),
    read with the convolver's load flag held for that one cell, so that a load, a rebuild or a
    diagonal copy never writes into an engine being read; they wait for at most one cell.

    The shape, layout and rate are those of the engine at construction. Once another matrix has
    become the newest (or the engines were rebuilt), readCell() refuses, and so it does while a
    load holds the flag: the reader stops and starts again later.

    Threading: a background thread (the view's job), never the audio thread; the convolver must
    outlive it. */
class PlayingMatrixCells : public MatrixCellSource
{
public:
    explicit PlayingMatrixCells (Convolver& convolver);

    /** False when no matrix could be looked at (no engines, or a load held the flag). */
    bool valid() const noexcept { return serial >= 0; }

    int outputs() const override { return rows; }
    int inputs() const override { return cols; }
    Layout layout() const override { return cellLayout; }
    double sampleRate() const override { return rate; }
    bool readCell (int output, int input, std::vector<float>& taps) override;

private:
    Convolver& convolver;
    ArrayOf<float> scratch;
    int64_t serial = -1;
    int rows = 0;
    int cols = 0;
    Layout cellLayout = Layout::multi;
    double rate = 0.0;
};

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSLayout.h"

#include <cstdint>
#include <vector>

namespace KS
{

/** Where a matrix picture reads its taps from: a matrix file, or the matrix an instance plays.
    Cells are read one at a time, so that a picture of a matrix of gigabytes never holds more
    than one cell's taps.

    Threading: the reader's thread (a background job); implementations say what they guard. */
class MatrixCellSource
{
public:
    virtual ~MatrixCellSource() = default;

    virtual int outputs() const = 0;
    virtual int inputs() const = 0;
    /** Layout::diagonal when only the cells (k, k) exist. */
    virtual Layout layout() const = 0;
    /** The rate the taps play at, in Hz. */
    virtual double sampleRate() const = 0;

    /** Replaces `taps` with cell (output, input)'s taps (empty for a cell without data). False
        when the source cannot give it any more (its matrix was replaced): the reader stops. */
    virtual bool readCell (int output, int input, std::vector<float>& taps) = 0;
};

} // namespace KS

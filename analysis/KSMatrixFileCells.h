// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSMatrixCellSource.h"
#include "KSMatrixFile.h"

namespace KS
{

/** The cells of a matrix file read into memory, laid out as the plug-in lays them out for a mode
    and a shape (KS::MatrixFile::layout): what the file holds, at the file's own rate. A cell the
    file cannot supply is silent.

    Threading: [any thread] that owns it; the file must outlive it. */
class MatrixFileCells : public MatrixCellSource
{
public:
    MatrixFileCells (const MatrixFile& file, int mode, int inputs, int outputs);

    int outputs() const override { return rows; }
    int inputs() const override { return cols; }
    bool diagonal() const override { return diagonalLayout; }
    double sampleRate() const override { return rate; }
    bool readCell (int output, int input, std::vector<float>& taps) override;

    /** Taps per cell. */
    int64_t length() const noexcept { return layout.length; }

private:
    MatrixFile::Layout layout;
    std::vector<const float*> sources; // row-major, null where the file supplies nothing
    int rows;
    int cols;
    bool diagonalLayout;
    double rate;
};

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSMatrixCellSource.h"
#include "KSMatrixFile.h"

namespace KS
{

/** The cells of a matrix file read into memory, laid out as the plug-in lays them out for a layout
    and a shape (KS::MatrixFile::cellMap): what the file holds, at the file's own rate. A cell the
    file cannot supply is silent.

    Threading: [any thread] that owns it; the file must outlive it. */
class MatrixFileCells : public MatrixCellSource
{
public:
    MatrixFileCells (const MatrixFile& file, Layout layout, int inputs, int outputs);

    int outputs() const override { return rows; }
    int inputs() const override { return cols; }
    Layout layout() const override { return cellLayout; }
    double sampleRate() const override { return rate; }
    bool readCell (int output, int input, std::vector<float>& taps) override;

    /** Taps per cell. */
    int64_t length() const noexcept { return cellMap.length; }

private:
    MatrixFile::CellMap cellMap;
    std::vector<const float*> sources; // row-major, null where the file supplies nothing
    int rows;
    int cols;
    Layout cellLayout;
    double rate;
};

} // namespace KS

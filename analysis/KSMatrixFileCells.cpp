// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSMatrixFileCells.h"

namespace KS
{

// Fills a row-major table of tap pointers from the cell map and skips any entry outside the
// requested shape. The pointers are held, not copied, so the file must stay alive.
MatrixFileCells::MatrixFileCells (const MatrixFile& file, Layout layout, int inputs, int outputs)
    : cellMap (file.cellMap (layout, inputs, outputs)),
      sources ((size_t) inputs * (size_t) outputs, nullptr),
      rows (outputs),
      cols (inputs),
      cellLayout (layout),
      rate ((double) file.sampleRate())
{
    for (const auto& source : cellMap.cells)
        if (source.row < rows && source.col < cols)
            sources[(size_t) (source.row * cols + source.col)] = source.samples;
}

bool MatrixFileCells::readCell (int output, int input, std::vector<float>& taps)
{
    // A cell without a source reads as cellMap.length zeros, so every cell has the same length.
    const float* samples = sources[(size_t) (output * cols + input)];
    if (samples == nullptr)
        taps.assign ((size_t) cellMap.length, 0.0f);
    else
        taps.assign (samples, samples + cellMap.length);
    return true;
}

} // namespace KS

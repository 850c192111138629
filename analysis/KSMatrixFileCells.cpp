// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSMatrixFileCells.h"

namespace KS
{

MatrixFileCells::MatrixFileCells (const MatrixFile& file, int mode, int inputs, int outputs)
    : layout (file.layout (mode, inputs, outputs)),
      sources ((size_t) inputs * (size_t) outputs, nullptr),
      rows (outputs),
      cols (inputs),
      diagonalLayout (mode != 0),
      rate ((double) file.sampleRate())
{
    for (const auto& source : layout.cells)
        if (source.row < rows && source.col < cols)
            sources[(size_t) (source.row * cols + source.col)] = source.samples;
}

bool MatrixFileCells::readCell (int output, int input, std::vector<float>& taps)
{
    const float* samples = sources[(size_t) (output * cols + input)];
    if (samples == nullptr)
        taps.assign ((size_t) layout.length, 0.0f);
    else
        taps.assign (samples, samples + layout.length);
    return true;
}

} // namespace KS

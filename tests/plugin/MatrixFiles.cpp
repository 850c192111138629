// SPDX-License-Identifier: GPL-3.0-or-later
#include "MatrixFiles.h"

#include "TestAudioFiles.h"

#include <sndfile.h>

namespace KSTest
{

namespace
{
constexpr int fileRate = 48000;
constexpr int floatWav = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
} // namespace

// Each output becomes one file channel holding its filters for input 0, then input 1, and so on,
// each `length` samples long. For example, with 2 outputs, 2 inputs and length 3, frame 4 is input
// 1, tap 1, and output o lands at index (1*3+1)*2+o = 8+o. The sizes come from `taps[0]` and
// `taps[0][0]`, so every cell must be that long.
bool writeMultiMatrixFile (const juce::File& file, const Matrix& taps, int sampleRate)
{
    const size_t outputs = taps.size();
    const size_t inputs = taps[0].size();
    const size_t length = taps[0][0].size();
    std::vector<float> interleaved (outputs * inputs * length);
    for (size_t o = 0; o < outputs; ++o)
        for (size_t i = 0; i < inputs; ++i)
            for (size_t k = 0; k < length; ++k)
                interleaved[(i * length + k) * outputs + o] = taps[o][i][k];
    return writeSoundFile (file, floatWav, (int) outputs, sampleRate, interleaved);
}

// Frame t of channel k is `taps[k][k][t]`, read only from the diagonal. Each row needs at least
// `taps.size()` cells of `taps[0][0]`'s length. The rate is fixed at `fileRate`.
bool writeDiagonalMatrixFile (const juce::File& file, const Matrix& taps)
{
    const size_t channels = taps.size();
    const size_t length = taps[0][0].size();
    std::vector<float> interleaved (channels * length);
    for (size_t k = 0; k < channels; ++k)
        for (size_t t = 0; t < length; ++t)
            interleaved[t * channels + k] = taps[k][k][t];
    return writeSoundFile (file, floatWav, (int) channels, fileRate, interleaved);
}

Matrix diagonalOf (const Matrix& taps)
{
    Matrix diagonal (taps.size(), std::vector<std::vector<float>> (taps[0].size()));
    // Stops at the first row too short to have a diagonal cell, so a non-square matrix keeps only
    // the cells that exist. Every other cell stays an empty vector.
    for (size_t k = 0; k < taps.size() && k < taps[k].size(); ++k)
        diagonal[k][k] = taps[k][k];
    return diagonal;
}

} // namespace KSTest

// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSPlayingMatrixCells.h"

namespace KS
{

PlayingMatrixCells::PlayingMatrixCells (Convolver& engines) : convolver (engines)
{
    convolver.readNewestMatrix ([this] (const Filter& engine, int64_t matrixSerial) {
        serial = matrixSerial;
        rows = juce::jmin (engine.numOutputs, engine.cells.rows);
        cols = juce::jmin (engine.numInputs, engine.cells.cols);
        cellLayout = engine.layout;
        // Before a host or device has run, the engines know no rate: the matrix's own (a file
        // is then taken at its rate) gives the view its time and frequency axes.
        rate = engine.sampleRate > 0 ? engine.sampleRate : convolver.loadedMatrixRate();
    });
}

bool PlayingMatrixCells::readCell (int output, int input, std::vector<float>& taps)
{
    bool same = false;
    convolver.readNewestMatrix ([&] (const Filter& engine, int64_t matrixSerial) {
        same = matrixSerial == serial;
        if (! same)
            return;
        engine.recoverCellTaps (*engine.cells.cell (output, input), scratch);
        taps.assign (scratch.data, scratch.data + scratch.size);
    });
    return same;
}

} // namespace KS

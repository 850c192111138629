// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSMatrixSummary.h"

#include <cmath>

namespace KS
{

// One pass sums the energy in double and tracks the peak. With no taps the peak stays 0, so the
// cell is silent.
MatrixSummary::Cell MatrixSummary::measure (const float* taps, size_t count)
{
    Cell result;
    result.present = true;
    result.length = (int64_t) count;
    for (size_t k = 0; k < count; ++k)
    {
        const double x = taps[k];
        result.energy += x * x;
        result.peak = std::max (result.peak, std::abs (taps[k]));
    }
    result.silent = ! (result.peak > kSilentPeak);
    if (result.silent)
        return result;

    // The threshold is peak × 10^(-60/20) = peak × 0.001, so a peak of 0.5 gives 0.0005. The peak
    // itself is above it, so the backward scan always stops at a sample.
    const float audibleLevel = result.peak * (float) std::pow (10.0, kAudibleDb / 20.0);
    for (size_t k = count; k-- > 0;)
        if (std::abs (taps[k]) > audibleLevel)
        {
            result.audibleLength = (int64_t) k + 1;
            break;
        }
    return result;
}

bool MatrixSummary::compute (MatrixCellSource& source, const std::atomic<bool>& cancel)
{
    rows = source.outputs();
    cols = source.inputs();
    cellLayout = source.layout();
    rate = source.sampleRate();
    // Reset to default cells, so off-diagonal cells in the diagonal layout stay not present. On
    // cancel or a refused read, the cells read so far are kept, findLoudest never runs, and the
    // loudest cell stays -1, -1.
    cells.assign ((size_t) rows * (size_t) cols, Cell {});
    loudestRow = loudestCol = -1;

    std::vector<float> taps;
    for (int o = 0; o < rows; ++o)
        for (int i = 0; i < cols; ++i)
        {
            if (cellLayout == Layout::diagonal && o != i)
                continue;
            // Cancel is checked before each cell's read, so it takes effect within one cell.
            if (cancel.load (std::memory_order_relaxed) || ! source.readCell (o, i, taps))
                return false;
            cells[(size_t) (o * cols + i)] = measure (taps.data(), taps.size());
        }
    findLoudest();
    return true;
}

void MatrixSummary::findLoudest()
{
    // The strict > keeps the first of equal cells in row-major order. A non-silent cell has a peak
    // above 1e-9 and so positive energy, which keeps `loudest` non-zero below.
    double loudest = 0.0;
    for (int o = 0; o < rows; ++o)
        for (int i = 0; i < cols; ++i)
        {
            const auto& c = cell (o, i);
            if (c.present && ! c.silent && c.energy > loudest)
            {
                loudest = c.energy;
                loudestRow = o;
                loudestCol = i;
            }
        }
    // The loudest cell gets 0 dB, and one with a quarter of its energy gets about -6.0 dB. Silent
    // and absent cells keep -infinity.
    for (auto& c : cells)
        if (c.present && ! c.silent && c.energy > 0.0)
            c.energyDb = 10.0 * std::log10 (c.energy / loudest);
}

const MatrixSummary::Cell& MatrixSummary::cell (int output, int input) const
{
    jassert (output >= 0 && output < rows && input >= 0 && input < cols);
    return cells[(size_t) (output * cols + input)];
}

juce::String MatrixSummary::describe (int output, int input, const juce::StringArray& inputNames,
                                      const juce::StringArray& outputNames) const
{
    // A JUCE StringArray returns an empty string for an out-of-range index, so missing names add
    // nothing.
    const auto named = [] (const juce::StringArray& names, int index) {
        return names[index].isEmpty() ? juce::String() : " (" + names[index] + ")";
    };
    const auto name = "out " + juce::String (output + 1) + named (outputNames, output) + ", in "
                      + juce::String (input + 1) + named (inputNames, input) + ": ";
    const auto& c = cell (output, input);
    if (! c.present)
        return name + "not in the diagonal layout";
    if (c.silent)
        return name + "silent";
    // Guards a zero rate. For example, 1200 samples at 48000 Hz give 25.0 ms.
    const double milliseconds = rate > 0.0 ? 1000.0 * (double) c.audibleLength / rate : 0.0;
    return name + "peak " + juce::String (20.0 * std::log10 ((double) c.peak), 1) + " dBFS, energy "
           + juce::String (c.energyDb, 1) + " dB, audible " + juce::String (c.audibleLength) + " samples ("
           + juce::String (milliseconds, 1) + " ms)";
}

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSMatrixCellSource.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <vector>

namespace KS
{

/** What a matrix picture shows of each cell: its peak, its energy (absolute and in dB relative to
    the loudest cell), whether it is silent, and the length of its audible part. In the
    "Diagonal" layout only the cells (k, k) belong to the matrix.

    Threading: compute() on a background thread (it reads the whole matrix); the result is plain
    data, read by whoever it is handed to afterwards. */
class MatrixSummary
{
public:
    struct Cell
    {
        bool present = false;                                       // part of the matrix (false off the diagonal in "Diagonal")
        bool silent = true;                                         // no sample above kSilentPeak (or no taps at all)
        float peak = 0.0f;                                          // largest |sample|
        double energy = 0.0;                                        // sum of squares
        double energyDb = -std::numeric_limits<double>::infinity(); // relative to the loudest cell
        int64_t audibleLength = 0;                                  // 1 + index of the last sample above kAudibleDb of the peak
        int64_t length = 0;                                         // taps held
    };

    /** A cell whose samples all stay below this (-180 dBFS) is silent: no float path carries
        anything meaningful there, and a file's quietest non-zero sample (24-bit) is far above. */
    static constexpr float kSilentPeak = 1.0e-9f;
    /** The audible part ends at the last sample above this, relative to the cell's peak. */
    static constexpr double kAudibleDb = -60.0;

    /** Reads every cell of `source`. Returns false, leaving a partial summary, when `cancel`
        was raised or the source stopped giving cells. */
    bool compute (MatrixCellSource& source, const std::atomic<bool>& cancel);

    /** The statistics of one cell's taps (energyDb left at -infinity). */
    static Cell measure (const float* taps, size_t count);

    const Cell& cell (int output, int input) const;
    int outputs() const noexcept { return rows; }
    int inputs() const noexcept { return cols; }
    Layout layout() const noexcept { return cellLayout; }
    double sampleRate() const noexcept { return rate; }
    /** The cell with the most energy; -1, -1 when every cell is silent. */
    int loudestOutput() const noexcept { return loudestRow; }
    int loudestInput() const noexcept { return loudestCol; }

    /** What the view shows for a cell under the mouse, numbered from 1 as the user counts:
        "out 2, in 3: peak -6.0 dBFS, energy -3.5 dB, audible 1200 samples (25.0 ms)", or
        "out 2, in 3: silent", or "out 2, in 3: not in the diagonal layout". Channels that
        have a name (a conf's /input/name and /output/name) show it: "out 2 (Sub), in 3 (Left): ...". */
    juce::String describe (int output, int input, const juce::StringArray& inputNames = {},
                           const juce::StringArray& outputNames = {}) const;

private:
    void findLoudest();

    std::vector<Cell> cells;
    int rows = 0;
    int cols = 0;
    Layout cellLayout = Layout::multi;
    double rate = 0.0;
    int loudestRow = -1;
    int loudestCol = -1;
};

} // namespace KS

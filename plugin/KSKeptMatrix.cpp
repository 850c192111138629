// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSKeptMatrix.h"

#include <utility>

namespace KS
{

namespace
{
void swapTaps (ArrayOf<float>& a, ArrayOf<float>& b) noexcept
{
    std::swap (a.data, b.data);
    std::swap (a.size, b.size);
}
} // namespace

void KeptMatrix::takeFrom (Filter& engine)
{
    // A loaded engine keeps its matrix as spectra only: its taps come back from them first.
    engine.recoverTaps();
    const int count = engine.cells.cellCount();
    taps = std::make_unique<ArrayOf<float>[]> ((size_t) count);
    hasDataFlags = std::make_unique<bool[]> ((size_t) count);
    rows = engine.cells.rows;
    cols = engine.cells.cols;

    for (int c = 0; c < count; ++c)
    {
        auto& cell = *engine.cells.cells[c];
        swapTaps (taps[(size_t) c], cell.taps);
        // Taps that could not be recovered (an engine that never held a filter) are no data.
        hasDataFlags[(size_t) c] = cell.hasData && taps[(size_t) c].size > 0;
        cell.hasData = false;
    }
}

bool KeptMatrix::giveTo (Filter& engine)
{
    bool given = false;
    for (int o = 0; o < rows && o < engine.cells.rows; ++o)
        for (int i = 0; i < cols && i < engine.cells.cols; ++i)
        {
            const auto c = (size_t) (o * cols + i);
            if (! hasDataFlags[c])
                continue;
            auto& cell = *engine.cells.cell (o, i);
            swapTaps (taps[c], cell.taps);
            cell.hasData = cell.taps.size > 0;
            given = given || cell.hasData;
        }

    taps.reset();
    hasDataFlags.reset();
    rows = cols = 0;
    return given;
}

bool KeptMatrix::hasData() const noexcept
{
    for (int c = 0; c < rows * cols; ++c)
        if (hasDataFlags[(size_t) c] && taps[(size_t) c].size > 0)
            return true;
    return false;
}

} // namespace KS

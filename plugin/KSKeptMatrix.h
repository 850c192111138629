// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSArrayOf.h"
#include "KSFilter.h"

#include <memory>

namespace KS
{

/** The taps of an engine's matrix, moved out of it so that they survive a rebuild of the engine
    pair, and moved into an engine of the new pair. The zero-latency change uses it to re-partition
    the matrix that plays for the new FFT size without reading its file again.

    Moving swaps each cell's tap array with one held here: nothing is copied, so a matrix of
    gigabytes costs no extra memory. Cells are matched by (output, input); a cell outside the
    receiving engine's shape is dropped, and a cell of that engine that gets nothing stays empty.

    Threading: [non-audio thread], while the audio thread is kept out and no worker of either
    engine is computing. */
class KeptMatrix
{
public:
    /** Takes the taps (recovered from the spectra where they were released) and has-data flags
        of every cell of `engine`; its cells are left empty. */
    void takeFrom (Filter& engine);

    /** Gives the held taps to `engine`'s cells (without computing spectra). Returns whether any
        cell received data. The matrix is empty afterwards. */
    bool giveTo (Filter& engine);

    /** True when at least one held cell has data. */
    bool hasData() const noexcept;

private:
    std::unique_ptr<ArrayOf<float>[]> taps;
    std::unique_ptr<bool[]> hasDataFlags;
    int rows = 0;
    int cols = 0;
};

} // namespace KS

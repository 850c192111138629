// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Matrix files for the processor tests, written with libsndfile (float WAV, 48 kHz) in the layouts
// the loader reads, from the same taps the reference convolves with.

#include "EngineDriver.h"

#include <juce_core/juce_core.h>

namespace KSTest
{

/** "Multi": channel o holds the filters of output o one after another, input 0 first (all cells
    of equal length). */
bool writeMultiMatrixFile (const juce::File& file, const Matrix& taps, int sampleRate = 48000);

/** Diagonal, multichannel: channel k holds filter (k, k). */
bool writeDiagonalMatrixFile (const juce::File& file, const Matrix& taps);

/** The diagonal of a matrix, the other cells empty. */
Matrix diagonalOf (const Matrix& taps);

} // namespace KSTest

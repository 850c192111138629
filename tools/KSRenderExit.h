// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace KS
{

/** Exit statuses of kestrune-render, distinct so that scripts can tell the failures apart. */
enum class RenderExit : int
{
    ok = 0,
    failed = 1,              // the plug-in did not take the settings or stayed busy
    usage = 2,               // a bad command line
    unreadableFile = 3,      // the input, the matrix or the state file is missing or cannot be read
    matrixNotLoaded = 4,     // the plug-in refused the matrix file
    tooFewInputChannels = 5, // the input has fewer channels than --inputs
    sampleRateMismatch = 6,  // rendered and written, but the matrix and the input rates differ
    cannotWriteOutput = 7    // the output file cannot be created or written
};

} // namespace KS

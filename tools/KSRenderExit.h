// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace KS
{

/** Exit statuses of kestrune-render, distinct so that scripts can tell the failures apart. Only
    `ok` leaves an output file; every other status leaves OUT as it was. */
enum class RenderExit : int
{
    ok = 0,
    failed = 1,              // the plug-in did not take the settings or stayed busy
    usage = 2,               // a bad command line, or files that cannot go together as given
    unreadableFile = 3,      // the input, the matrix or the state file is missing or cannot be read
    matrixNotLoaded = 4,     // the plug-in refused the matrix file
    tooFewInputChannels = 5, // the input lacks a channel that --inputs or --channels asks for
    sampleRateMismatch = 6,  // the matrix and the input rates differ: refused before rendering
    cannotWriteOutput = 7,   // the output (or the log) cannot be created or written
    damagedInput = 8,        // reading the input failed partway (a damaged or truncated file)
    nonFiniteOutput = 9      // the result holds NaN or infinity
};

} // namespace KS

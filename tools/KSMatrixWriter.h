// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSMatrixFile.h"
#include "KSMatrixFileOutput.h"
#include "KSRenderExit.h"
#include "KSRenderSettings.h"

namespace KS
{

class RenderConsole;

/** `kestrune-render --matrix M --write-matrix OUT`: the one-file "Multi" matrix that plays as M
    does, for any matrix the plug-in reads (a conf, a SOFA set, a one-to-one file), so that it
    can go where only that layout is taken.

    M is read as the plug-in reads it (KS::MatrixFile) with the cells of --mode for --inputs x
    --outputs; channel o of OUT holds output o's filters for input 1, 2, ... one after the other,
    a cell M leaves silent as zeros. The counts default to what M says of itself (a conf's size,
    a SOFA set's measurements, a recorded input count; a one-to-one file's channels), and OUT
    records its input count. OUT keeps M's sample rate (the plug-in resamples on load) and is
    written under a temporary name that takes its place only when complete.

    Threading: [one thread]; reads and writes files. */
class MatrixWriter
{
public:
    MatrixWriter (const RenderSettings& settings, RenderConsole& console);

    /** Writes the file and returns the exit status. */
    RenderExit run();

private:
    RenderExit checkNothingIsOverwritten() const;
    RenderExit read (MatrixFile& file);
    /** The inputs of M; 0 when neither the command line nor M says. */
    int inputsOf (const MatrixFile& file) const;
    RenderExit write (const MatrixFile& file, int inputs, int outputs);

    const RenderSettings& settings;
    RenderConsole& console;
    const juce::String matrixPath; // full path
    MatrixFileOutput output;
};

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSMatrixFileOutput.h"
#include "KSRenderExit.h"
#include "KSRenderSettings.h"

#include <vector>

namespace KS
{

class RenderConsole;
class SofaFile;

/** `kestrune-render --make-matrix OUT --sofa SET --layout "..."`: a matrix file for monitoring a
    loudspeaker layout over headphones, built from a SOFA set of any size (HRIR sets often hold
    hundreds of directions, more than the plug-in's 64 inputs).

    For each virtual loudspeaker i it takes the measurement of SET whose source direction is
    nearest (the smallest great-circle angle; the first such measurement on a tie), without
    interpolating between measurements. OUT is written in the "Multi" layout with one input per
    loudspeaker and one output per receiver: channel o holds receiver o's response to
    loudspeaker 0, 1, ... one after the other, so the plug-in loads cell (o, i) = receiver o of
    loudspeaker i's measurement. It keeps SET's sample rate (the plug-in resamples on load). The
    file records its input count in its comment (KS::RecordedInputs), so that a render or the
    plug-in that reads it with another count can say so.

    OUT is written under a temporary name and takes its place only when complete
    (KS::TemporaryOutput): an error leaves it as it was.

    Threading: [one thread]; reads and writes files. */
class MatrixMaker
{
public:
    MatrixMaker (const RenderSettings& settings, RenderConsole& console);

    /** Makes the file and returns the exit status. */
    RenderExit run();

    /** The great-circle angle between two directions, in degrees (0 to 180). */
    static double angleBetween (const RenderSettings::Direction& a, const RenderSettings::Direction& b);

private:
    struct Pick
    {
        int measurement = 0;
        RenderSettings::Direction measured;
        double degreesOff = 0.0;
    };

    RenderExit checkNothingIsOverwritten();
    RenderExit readSet (SofaFile& sofa);
    Pick nearestMeasurement (const SofaFile& sofa, const RenderSettings::Direction& direction) const;
    RenderExit write (const SofaFile& sofa, const std::vector<Pick>& picks);
    void recordInputs (int inputs);

    const RenderSettings& settings;
    RenderConsole& console;
    MatrixFileOutput output;
};

} // namespace KS

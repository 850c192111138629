// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSMatrixMaker.h"

#include "KSFileIdentity.h"
#include "KSMatrixFile.h"
#include "KSRenderConsole.h"
#include "KSSofaFile.h"

#include <cmath>

namespace KS
{

namespace
{
// Degrees in one radian: angleBetween divides by it to get radians for the trig calls and
// multiplies the atan2 result by it to return degrees.
constexpr double degreesPerRadian = 180.0 / 3.14159265358979323846;

/** "30, 0": a direction as the layout gives it, to a tenth of a degree. */
juce::String describe (const RenderSettings::Direction& direction)
{
    // Rounds to a tenth and drops the decimal when the tenth is whole. For example, 30.04 becomes
    // 300.4, rounds to 300 and gives 30.0, which equals its own rounding and prints as "30";
    // 12.345 becomes 123.45, rounds to 123 and prints as "12.3".
    const auto number = [] (double degrees) {
        const double tenths = std::round (degrees * 10.0) / 10.0;
        return tenths == std::round (tenths) ? juce::String ((int) tenths) : juce::String (tenths, 1);
    };
    return number (direction.azimuth) + ", " + number (direction.elevation);
}
} // namespace

// The output only holds the path, format and console here; nothing on disk is touched until
// write() opens it.
MatrixMaker::MatrixMaker (const RenderSettings& s, RenderConsole& c)
    : settings (s), console (c), output (s.makeMatrixPath, s.outputFormat, c)
{
}

RenderExit MatrixMaker::run()
{
    // The set lives here because readSet fills it and both nearestMeasurement and write read from
    // it afterwards.
    SofaFile sofa;
    // The identity check runs before the set is read, so a clash is reported without reading a
    // possibly large file first.
    if (const auto status = checkNothingIsOverwritten(); status != RenderExit::ok)
        return status;
    if (const auto status = readSet (sofa); status != RenderExit::ok)
        return status;

    // One pick per loudspeaker, in layout order. Pick i becomes input i of the matrix, so the
    // order of settings.loudspeakers fixes the input order of the file.
    std::vector<Pick> picks;
    for (const auto& direction : settings.loudspeakers)
        picks.push_back (nearestMeasurement (sofa, direction));
    for (size_t i = 0; i < picks.size(); ++i)
        console.summary ("kestrune-render: loudspeaker " + juce::String ((int) i + 1) + " (" + describe (settings.loudspeakers[i])
                         + ") -> measurement " + juce::String (picks[i].measurement + 1) + " ("
                         + describe (picks[i].measured) + "), " + juce::String (picks[i].degreesOff, 1)
                         + " degrees off");
    // This is only a warning: the impulse responses are still written, just without their separate
    // delays.
    if (sofa.hasDelays())
        console.warning ("'" + settings.sofaPath + "' keeps delays apart from its impulse responses (Data.Delay): "
                                                   "the matrix holds the impulse responses alone, without those delays");
    return write (sofa, picks);
}

RenderExit MatrixMaker::checkNothingIsOverwritten()
{
    // The output may not exist yet. A clash is reported only when both identities are present and
    // equal.
    const auto set = FileIdentity::of (settings.sofaPath), out = FileIdentity::of (settings.makeMatrixPath);
    if (set && out && *set == *out)
    {
        console.error ("the output '" + settings.makeMatrixPath + "' is the SOFA set '" + settings.sofaPath
                       + "' (the same file): it would overwrite the file it is made from");
        return RenderExit::usage;
    }
    return RenderExit::ok;
}

RenderExit MatrixMaker::readSet (SofaFile& sofa)
{
    if (! sofa.read (settings.sofaPath))
    {
        console.error ("cannot read the SOFA set '" + settings.sofaPath + "': " + sofa.errorText);
        return RenderExit::unreadableFile;
    }
    // Checked before canHold so the message names the plug-in's limit rather than a format's.
    if (sofa.receivers() > MatrixFile::maxSofaChannels)
    {
        console.error ("the SOFA set '" + settings.sofaPath + "' (" + sofa.description() + ") has more receivers than "
                                                                                           "the plug-in's 64 outputs");
        return RenderExit::usage;
    }
    juce::String error;
    // canHold judges the receiver count and the set's sample rate against the chosen format and
    // fills error with the reason.
    if (! settings.outputFormat.canHold (sofa.receivers(), sofa.sampleRate(), error))
    {
        console.error ("the output '" + settings.makeMatrixPath + "': " + error);
        return RenderExit::usage;
    }
    return RenderExit::ok;
}

void MatrixMaker::recordInputs (int inputs)
{
    // Without the record, a render or the plug-in takes the input count from elsewhere and
    // cannot tell when it is not this one.
    if (! output.recordInputs (inputs))
        console.warning ("'" + settings.makeMatrixPath + "' is a " + settings.outputFormat.description()
                         + " file, which keeps no comment: it does not record that it was made for "
                         + juce::String (inputs) + " inputs (a .wav, .rf64, .flac, .caf or .aiff file does)");
}

double MatrixMaker::angleBetween (const RenderSettings::Direction& a, const RenderSettings::Direction& b)
{
    // Maps a direction to a unit vector: (0, 0) gives (1, 0, 0), azimuth 90 gives (0, 1, 0) and
    // elevation 90 gives (0, 0, 1).
    const auto unit = [] (const RenderSettings::Direction& d, double v[3]) {
        const double azimuth = d.azimuth / degreesPerRadian, elevation = d.elevation / degreesPerRadian;
        v[0] = std::cos (elevation) * std::cos (azimuth);
        v[1] = std::cos (elevation) * std::sin (azimuth);
        v[2] = std::sin (elevation);
    };
    double u[3], v[3];
    unit (a, u);
    unit (b, v);
    // atan2 of |u x v| and u . v stays accurate for small and nearly opposite angles, where
    // acos of the dot product loses its digits.
    const double cross[3] = { u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0] };
    // The length of the cross product, which is never negative, so atan2 returns 0 to 180. For (0,
    // 0) against (90, 0), the cross product is (0, 0, 1) and the dot product is 0, so atan2 (1, 0)
    // gives 90 degrees.
    const double sine = std::sqrt (cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2]);
    return std::atan2 (sine, u[0] * v[0] + u[1] * v[1] + u[2] * v[2]) * degreesPerRadian;
}

MatrixMaker::Pick MatrixMaker::nearestMeasurement (const SofaFile& sofa, const RenderSettings::Direction& direction) const
{
    Pick best;
    // Starts above the largest possible angle (180), so the first measurement always replaces it.
    // The strict < below keeps the earliest measurement on a tie. With no measurements,
    // measurement 0 is returned with 181 degrees.
    best.degreesOff = 181.0;
    for (int m = 0; m < sofa.measurements(); ++m)
    {
        RenderSettings::Direction measured;
        sofa.sourceDirection (m, measured.azimuth, measured.elevation);
        const double angle = angleBetween (direction, measured);
        if (angle < best.degreesOff)
            best = { m, measured, angle };
    }
    return best;
}

RenderExit MatrixMaker::write (const SofaFile& sofa, const std::vector<Pick>& picks)
{
    const int receivers = sofa.receivers();
    const auto length = (int) sofa.length();
    // open() has already said on the console why it failed.
    if (! output.open (receivers, sofa.sampleRate()))
        return RenderExit::cannotWriteOutput;
    // The count goes into the file's comment before any frames, and a format without comments only
    // draws a warning; writing carries on.
    recordInputs ((int) picks.size());
    // One loudspeaker's filters at a time: channel o gets receiver o of its measurement.
    juce::AudioBuffer<float> filters (receivers, length);
    for (const auto& pick : picks)
    {
        for (int o = 0; o < receivers; ++o)
            filters.copyFrom (o, 0, sofa.impulseResponse (pick.measurement, o), length);
        // After a failed write, finish() still runs: it reports the kept reason and discards the
        // temporary file, leaving any existing OUT untouched.
        if (! output.write (filters, length))
            break;
    }
    // The label numbers receivers from 1 in each clipping warning.
    const auto written = output.finish (receivers, [] (int o) { return "receiver " + juce::String (o + 1) + "'s responses"; });
    if (written != RenderExit::ok)
        return written;
    console.summary ("kestrune-render: " + settings.makeMatrixPath + ": a Multi matrix of "
                     + juce::String ((int) picks.size()) + " inputs x " + juce::String (receivers) + " outputs of "
                     + juce::String (length) + " taps at " + juce::String (sofa.sampleRate()) + " Hz ("
                     + settings.outputFormat.description() + ") from " + sofa.description());
    return RenderExit::ok;
}

} // namespace KS

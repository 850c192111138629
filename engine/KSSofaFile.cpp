// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSSofaFile.h"

#include <mysofa.h>

#include <cmath>

namespace KS
{

void SofaFile::Free::operator() (MYSOFA_HRTF* h) const noexcept
{
    mysofa_free (h);
}

SofaFile::SofaFile() = default;
SofaFile::~SofaFile() = default;

bool SofaFile::isSofaPath (const juce::String& path)
{
    return path.endsWithIgnoreCase (".sofa");
}

bool SofaFile::read (const juce::String& path)
{
    hrtf.reset();
    m = r = rate = 0;
    n = 0;
    const auto fail = [this] (const juce::String& text) {
        hrtf.reset();
        errorText = text;
        return false;
    };

    // libmysofa reads regular files only as a whole: anything else (a FIFO) would block it.
    if (! juce::File (path).existsAsFile())
        return fail ("no such file");
    int error = MYSOFA_OK;
    hrtf.reset (mysofa_load (path.toRawUTF8(), &error));
    if (hrtf == nullptr || error != MYSOFA_OK)
        return fail ("not a SOFA file libmysofa can read (error " + juce::String (error) + ")");

    const auto& h = *hrtf;
    if (h.M == 0 || h.R == 0 || h.N == 0 || h.DataIR.values == nullptr
        || (uint64_t) h.DataIR.elements != (uint64_t) h.M * h.R * h.N)
        return fail ("no impulse responses (Data.IR)");
    const double samplingRate = h.DataSamplingRate.elements > 0 ? h.DataSamplingRate.values[0] : 0.0;
    if (! std::isfinite (samplingRate) || samplingRate < 1.0 || samplingRate > 1.0e7)
        return fail ("no usable sample rate (Data.SamplingRate)");
    if (h.SourcePosition.values == nullptr || h.SourcePosition.elements < 3 * h.M)
        return fail ("no source positions");

    // Directions in degrees, whatever coordinates the file keeps them in.
    mysofa_tospherical (hrtf.get());
    m = (int) h.M;
    r = (int) h.R;
    n = (int64_t) h.N;
    rate = (int) std::lround (samplingRate);
    const char* name = mysofa_getAttribute (h.attributes, const_cast<char*> ("SOFAConventions"));
    conventions = name != nullptr ? juce::String::fromUTF8 (name) : juce::String ("(no conventions)");
    return true;
}

const float* SofaFile::impulseResponse (int measurement, int receiver) const noexcept
{
    return hrtf->DataIR.values + ((int64_t) measurement * r + receiver) * n;
}

void SofaFile::sourceDirection (int measurement, double& azimuth, double& elevation) const noexcept
{
    const float* position = hrtf->SourcePosition.values + 3 * measurement;
    azimuth = std::remainder ((double) position[0], 360.0);
    elevation = position[1];
}

bool SofaFile::hasDelays() const noexcept
{
    const auto& delay = hrtf->DataDelay;
    for (unsigned int k = 0; delay.values != nullptr && k < delay.elements; ++k)
        if (delay.values[k] != 0.0f)
            return true;
    return false;
}

juce::String SofaFile::description() const
{
    return "SOFA " + conventions + ", " + juce::String (m) + " measurement" + (m == 1 ? "" : "s") + " x "
           + juce::String (r) + " receiver" + (r == 1 ? "" : "s");
}

} // namespace KS

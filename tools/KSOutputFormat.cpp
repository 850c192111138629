// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSOutputFormat.h"

#include <sndfile.h>

namespace KS
{

namespace
{
// One row per container: its file-name extensions, its display name and its libsndfile major
// format.
struct Container
{
    const char* extensions; // space-separated, lower case
    const char* name;
    int code;
};

// ".wav" and ".rf64" share the RF64 code and differ only by name. The name "WAV" is what sets the
// downgrade flag in choose().
const Container containers[] = {
    { "wav wave", "WAV", SF_FORMAT_RF64 },
    { "w64", "W64", SF_FORMAT_W64 },
    { "rf64", "RF64", SF_FORMAT_RF64 },
    { "flac", "FLAC", SF_FORMAT_FLAC },
    { "caf", "CAF", SF_FORMAT_CAF },
    { "aif aiff aifc", "AIFF", SF_FORMAT_AIFF },
};

// This limit is checked before libsndfile so the error can say what to change.
constexpr int flacMaxChannels = 8;
} // namespace

bool OutputFormat::choose (const juce::String& path, int bitsAsked, juce::String& error)
{
    // The extension without its dot, in lower case: "Mix.WAV" gives "wav". A name with no
    // extension gives an empty string, which matches no row.
    const auto extension = juce::File::createFileWithoutCheckingPath (path).getFileExtension().substring (1).toLowerCase();
    const Container* found = nullptr;
    // The extensions are distinct across rows, so at most one row matches.
    for (const auto& c : containers)
        if (extension.isNotEmpty() && juce::StringArray::fromTokens (c.extensions, false).contains (extension))
            found = &c;
    if (found == nullptr)
    {
        error = "cannot tell the output format from the name '" + path
                + "': end it in .wav, .w64, .rf64, .flac, .caf or .aiff";
        return false;
    }
    name = found->name;
    container = found->code;
    wav = name == "WAV";

    const bool flac = container == SF_FORMAT_FLAC;
    // An explicit width wins. Otherwise FLAC gets 24 and every other container gets defaultBits,
    // so "out.flac" gives 24 and "out.caf" gives 32.
    bits = bitsAsked != 0 ? bitsAsked : flac ? 24
                                             : defaultBits;
    switch (bits)
    {
        case 16: encoding = SF_FORMAT_PCM_16; break;
        case 24: encoding = SF_FORMAT_PCM_24; break;
        case 32: encoding = SF_FORMAT_FLOAT; break;
        case 64: encoding = SF_FORMAT_DOUBLE; break;
        default: error = "--bits must be 16, 24, 32 or 64"; return false;
    }
    // Only PCM 16 or 24 passes for FLAC. The 32 and 64 float encodings are refused here.
    if (flac && ! isInteger())
    {
        error = "FLAC holds 16 or 24 bits, not " + juce::String (bits) + " (--bits)";
        return false;
    }
    return true;
}

bool OutputFormat::canHold (int channels, int sampleRate, juce::String& error) const
{
    // FLAC's channel cap is tested before sf_format_check so the message can suggest fewer
    // outputs.
    if (container == SF_FORMAT_FLAC && channels > flacMaxChannels)
    {
        error = "FLAC holds at most " + juce::String (flacMaxChannels) + " channels, the render has "
                + juce::String (channels) + " outputs: choose another format or fewer --outputs";
        return false;
    }
    SF_INFO info {};
    info.channels = channels;
    info.samplerate = sampleRate;
    info.format = code();
    // sf_format_check returns nonzero when the combination of format, channels and rate is valid.
    if (sf_format_check (&info) != 0)
        return true;
    error = description() + " cannot hold " + juce::String (channels) + " channels at " + juce::String (sampleRate)
            + " Hz";
    return false;
}

bool OutputFormat::isInteger() const
{
    return encoding == SF_FORMAT_PCM_16 || encoding == SF_FORMAT_PCM_24;
}

uint64_t OutputFormat::maxDataBytes() const
{
    // AIFF counts its sizes in 32 bits; leave room for the header's chunks.
    constexpr uint64_t aiffLimit = 0xFFFFFFFFull - 64 * 1024;
    // The AIFF limit is 4294967295 − 65536 = 4294901759 bytes. Every other container is unbounded
    // here.
    return container == SF_FORMAT_AIFF ? aiffLimit : UINT64_MAX;
}

juce::String OutputFormat::description() const
{
    // Integer widths print bare, as in "AIFF, 16-bit"; float widths get " float", as in "CAF,
    // 64-bit float".
    return name + ", " + juce::String (bits) + "-bit" + (isInteger() ? "" : " float");
}

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace KS
{

/** The file format of a render, told by the output's extension and the sample width asked for:

        .wav .wave    WAV (RF64 when the result passes 4 GiB)
        .w64          Sony Wave64
        .rf64         RF64
        .flac         FLAC (16 or 24 bits, at most 8 channels)
        .caf          Core Audio Format
        .aif .aiff .aifc  AIFF (at most 4 GiB)

    Widths (--bits): 16 and 24 are integer PCM, 32 (the default) and 64 floating point; FLAC
    has no floating point and defaults to 24.

    Threading: [any thread]; plain data. */
class OutputFormat
{
public:
    /** The format for `path` with `bits` (0: the default width). False, with the reason in
        `error`, for an extension or a width it does not know or the container cannot hold. */
    bool choose (const juce::String& path, int bits, juce::String& error);

    /** False, with the reason, when the container cannot hold `channels` at `sampleRate`. */
    bool canHold (int channels, int sampleRate, juce::String& error) const;

    /** The libsndfile format code to open the file with. */
    int code() const { return container | encoding; }
    /** A WAV name: written as RF64 that libsndfile turns back into plain WAV on closing when
        the result fits in 4 GiB. */
    bool downgradesToWav() const { return wav; }
    /** Integer samples: louder than full scale is clipped. */
    bool isInteger() const;
    /** The largest result the container can hold, in bytes of sample data. */
    uint64_t maxDataBytes() const;
    /** Bytes per sample. */
    int bytesPerSample() const { return bits / 8; }

    /** "WAV, 32-bit float", "FLAC, 24-bit" and the like. */
    juce::String description() const;

    static constexpr int defaultBits = 32;

private:
    juce::String name;
    int container = 0;
    int encoding = 0;
    int bits = 0;
    bool wav = false;
};

} // namespace KS

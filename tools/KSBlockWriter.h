// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSOutputFormat.h"
#include "KSSoundFile.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <vector>

namespace KS
{

/** Writes the rendered result: the first channels of host blocks, interleaved into a file of a
    KS::OutputFormat, and on the way the peak of every channel and the first frame of each that
    is not a finite number (NaN or infinity, which a peak would hide). Integer formats clip what
    is louder than full scale.

    Threading: [any thread] that owns it; it writes the file. */
class BlockWriter
{
public:
    /** Starts a file of `format` on the open, empty file `descriptor` (which stays open: its
        owner closes it) for `channels` at `sampleRate`. False, with libsndfile's reason in
        `errorText`, when it cannot. */
    bool open (int descriptor, const OutputFormat& format, int channels, int sampleRate);

    /** Creates `path` (replacing a file of that name) in the format its extension names, with
        the default width, for files the tools write themselves (the demo and benchmark files). */
    bool open (const juce::String& path, int channels, int sampleRate);

    /** Records in the file that it is a matrix made for `inputs` (KS::RecordedInputs), before
        the first write. False when the format keeps no such record. */
    bool recordInputs (int inputs);

    /** Appends frames [offset, offset + frames) of the first channels of `block`. False when
        the file refuses them or the format cannot grow that large. */
    bool write (const juce::AudioBuffer<float>& block, int offset, int frames);

    /** Completes the file (its header); false when libsndfile reports an error on the way. */
    bool close();

    /** Largest |sample| written to `channel` among its finite samples. */
    float peak (int channel) const { return peaks[(size_t) channel]; }
    /** The first frame of `channel` that is not finite, or -1. */
    int64_t firstNonFinite (int channel) const { return nonFinite[(size_t) channel]; }
    /** Frames written so far. */
    int64_t frames() const { return written; }

    juce::String errorText;

private:
    bool start (const OutputFormat& format, int channels);

    SoundFile file;
    OutputFormat outputFormat;
    int channelCount = 0;
    int64_t written = 0;
    std::vector<float> interleaved;
    std::vector<float> peaks;
    std::vector<int64_t> nonFinite;
};

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSSoundFile.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <vector>

namespace KS
{

/** Writes the rendered result: the first channels of host blocks, interleaved into a 32-bit
    float file, and the peak of every channel on the way.

    The container is WAV while the result fits its 32-bit chunk sizes (4 GiB), Sony Wave64
    beyond: formatFor() decides from the length known before the first write.

    Threading: [any thread] that owns it; it writes the file. */
class BlockWriter
{
public:
    /** Creates `path` for `channels` channels at `sampleRate` and `totalFrames` frames to come.
        False, with libsndfile's reason in `errorText`, when it cannot. */
    bool open (const juce::String& path, int channels, int sampleRate, int64_t totalFrames);

    /** Appends frames [offset, offset + frames) of the first channels of `block`. False when
        the file refuses them. */
    bool write (const juce::AudioBuffer<float>& block, int offset, int frames);

    /** Closes the file; false when libsndfile reports an error on the way. */
    bool close();

    /** Largest |sample| written to `channel`. */
    float peak (int channel) const { return peaks[(size_t) channel]; }

    /** The libsndfile format of a float result of `frames` x `channels`: WAV up to what its
        32-bit RIFF size field can hold (the header included, with room for libsndfile's PEAK
        chunk), W64 beyond. */
    static int formatFor (int64_t frames, int channels);

    juce::String errorText;

private:
    SoundFile file;
    int channelCount = 0;
    std::vector<float> interleaved;
    std::vector<float> peaks;
};

} // namespace KS

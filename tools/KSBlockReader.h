// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSSoundFile.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

namespace KS
{

/** Feeds an audio file into host blocks: each read() de-interleaves the next frames of the file
    into the first channels of a block, and past the end of the file it delivers silence, as a
    host plays on after the last region. Only as much of the file is held as one block needs.

    Threading: [any thread] that owns it; it reads the file. */
class BlockReader
{
public:
    /** `file` must be open for reading and outlive the reader. */
    explicit BlockReader (SoundFile& file);

    /** Writes frames [0, frames) of channels [0, channels) of `block`: the next frames of the
        file, zeros past its end and in channels it does not have. Returns the frames that came
        from the file. */
    int read (juce::AudioBuffer<float>& block, int channels, int frames);

private:
    SoundFile& file;
    std::vector<float> interleaved;
};

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSSoundFile.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <vector>

namespace KS
{

/** Feeds an audio file into host blocks: each read() de-interleaves the next frames of chosen
    channels of the file into the first channels of a block, and past the end of the file it
    delivers silence, as a host plays on after the last region. Only as much of the file is held
    as one block needs.

    The end is where the data end, whatever the header announced (a stream on standard input
    announces no length or a false one): a read that delivers fewer frames than asked is the end,
    unless libsndfile reports an error, which makes it a damaged file.

    Threading: [any thread] that owns it; it reads the file. */
class BlockReader
{
public:
    /** `file` must be open for reading and outlive the reader. `channels`: the file's channels
        (from 0) that feed block channels 0, 1, ... */
    BlockReader (SoundFile& file, std::vector<int> channels);

    /** Writes frames [0, frames) of the first channels().size() channels of `block`: the next
        frames of the file, zeros past its end. Returns the frames that came from the file, or
        -1 when the read failed (then `errorText` says why and the block holds zeros past the
        frames that came). */
    int read (juce::AudioBuffer<float>& block, int frames);

    /** The data have ended (or failed). */
    bool ended() const { return atEnd; }
    /** Frames read from the file so far. */
    int64_t framesRead() const { return total; }

    /** Where the first sample that is not a finite number was, or -1. */
    int64_t firstNonFiniteFrame = -1;
    int firstNonFiniteChannel = -1; // the file's channel, from 0
    juce::String errorText;

private:
    void noteNonFinite (int fileChannel, int frame);

    SoundFile& file;
    const std::vector<int> channels;
    std::vector<float> interleaved;
    int64_t total = 0;
    bool atEnd = false;
};

} // namespace KS

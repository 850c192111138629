// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSBlockReader.h"

namespace KS
{

BlockReader::BlockReader (SoundFile& soundFile) : file (soundFile) {}

int BlockReader::read (juce::AudioBuffer<float>& block, int channels, int frames)
{
    const int fileChannels = juce::jmax (file.info.channels, 1);
    interleaved.resize ((size_t) fileChannels * (size_t) frames);
    const auto got = file.handle != nullptr && frames > 0
                         ? (int) sf_readf_float (file.handle, interleaved.data(), (sf_count_t) frames)
                         : 0;

    for (int c = 0; c < channels; ++c)
    {
        auto* out = block.getWritePointer (c);
        if (c < file.info.channels)
            for (int t = 0; t < got; ++t)
                out[t] = interleaved[(size_t) t * (size_t) fileChannels + (size_t) c];
        const int from = c < file.info.channels ? got : 0;
        juce::FloatVectorOperations::clear (out + from, frames - from);
    }
    return got;
}

} // namespace KS

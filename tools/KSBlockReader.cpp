// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSBlockReader.h"

#include <cmath>

namespace KS
{

BlockReader::BlockReader (SoundFile& soundFile, std::vector<int> chosen) : file (soundFile), channels (std::move (chosen)) {}

int BlockReader::read (juce::AudioBuffer<float>& block, int frames)
{
    // The stride is at least 1, so a header that reports no channels still leaves a usable buffer
    // size and index step.
    const int fileChannels = juce::jmax (file.info.channels, 1);
    interleaved.resize ((size_t) fileChannels * (size_t) frames);
    int got = 0;
    bool failed = false;
    if (! atEnd && file.handle != nullptr && frames > 0)
    {
        got = (int) sf_readf_float (file.handle, interleaved.data(), (sf_count_t) frames);
        // A short read marks the end even without an error, because a stream's header may announce
        // no length or a wrong one. Only an error reported by libsndfile turns the short read into
        // a failure.
        if (got < frames)
        {
            atEnd = true;
            if (sf_error (file.handle) != SF_ERR_NO_ERROR)
            {
                errorText = sf_strerror (file.handle);
                failed = true;
            }
        }
    }

    for (size_t k = 0; k < channels.size(); ++k)
    {
        auto* out = block.getWritePointer ((int) k);
        const auto c = (size_t) channels[k];
        for (int t = 0; t < got; ++t)
        {
            // The data are interleaved frame by frame: with 2 file channels, channel 1 of frame 3
            // sits at index 3 * 2 + 1 = 7.
            out[t] = interleaved[(size_t) t * (size_t) fileChannels + c];
            if (! std::isfinite (out[t]))
                noteNonFinite ((int) c, t);
        }
        // Everything past the delivered frames is zeroed. For example, with frames 512 and got
        // 100, 412 samples are cleared. After a failure or at the end, the block therefore ends in
        // silence.
        juce::FloatVectorOperations::clear (out + got, frames - got);
    }
    total += got;
    return failed ? -1 : got;
}

void BlockReader::noteNonFinite (int fileChannel, int frame)
{
    if (firstNonFiniteFrame >= 0)
        return;
    // The running total is updated only after the block is copied, so total + frame is the
    // sample's absolute frame in the file. Only the first non-finite sample is recorded.
    firstNonFiniteFrame = total + frame;
    firstNonFiniteChannel = fileChannel;
}

} // namespace KS

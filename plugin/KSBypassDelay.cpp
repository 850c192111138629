// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSBypassDelay.h"

namespace KS
{

// Resets the ring and its write position. step is how far the mix level moves per sample, so with
// rampSamples 480 a full crossfade takes 480 samples.
void BypassDelay::prepare (int channels, int maxBlockSize, int delaySamples, int rampSamples)
{
    channels = juce::jmax (0, channels);
    maxBlock = juce::jmax (1, maxBlockSize);
    delay = juce::jmax (0, delaySamples);
    line.setSize (channels, lineLength());
    line.clear();
    writePosition = 0;
    step = 1.0f / (float) juce::jmax (1, rampSamples);
}

// capture and mix do not check these limits themselves, so a block longer than the prepared
// maximum, or a line with no channels, must not reach them.
bool BypassDelay::canTake (const juce::AudioBuffer<float>& buffer) const noexcept
{
    return buffer.getNumSamples() <= maxBlock && line.getNumChannels() > 0;
}

// Writes the block at writePosition without advancing it; mix advances it afterwards. So for each
// block, capture must run before mix, with the same block length.
void BypassDelay::capture (const juce::AudioBuffer<float>& buffer) noexcept
{
    const int channels = juce::jmin (buffer.getNumChannels(), line.getNumChannels());
    for (int c = 0; c < channels; ++c)
        copyToLine (line.getWritePointer (c), writePosition, buffer.getReadPointer (c), buffer.getNumSamples());
}

void BypassDelay::mix (juce::AudioBuffer<float>& buffer, bool bypassed) noexcept
{
    const int channels = juce::jmin (buffer.getNumChannels(), line.getNumChannels());
    const int samples = buffer.getNumSamples();
    const float target = bypassed ? 1.0f : 0.0f;
    // The read starts delay samples behind the write position, wrapped: with a line of 1024,
    // writePosition 10 and delay 100, it starts at 934.
    const int readPosition = (writePosition + lineLength() - delay) % lineLength();

    if (mixLevel != target)
    {
        // Every channel starts from the same mixLevel, so all of them ramp alike; the level the
        // last channel reaches is kept.
        float level = mixLevel;
        for (int c = 0; c < channels; ++c)
            level = crossfade (buffer.getWritePointer (c), line.getReadPointer (c), readPosition, samples, mixLevel,
                               target);
        mixLevel = level;
    }
    else if (target == 1.0f)
    {
        // Fully bypassed, the delayed input replaces the output; at level 0 the output stays as
        // processed.
        for (int c = 0; c < channels; ++c)
            copyFromLine (buffer.getWritePointer (c), line.getReadPointer (c), readPosition, samples);
    }
    writePosition = (writePosition + samples) % lineLength();
}

void BypassDelay::copyToLine (float* ring, int position, const float* block, int samples) const noexcept
{
    // Splits the copy at the ring's end; the second copy is empty when the block doesn't wrap.
    const int first = juce::jmin (samples, lineLength() - position);
    juce::FloatVectorOperations::copy (ring + position, block, first);
    juce::FloatVectorOperations::copy (ring, block + first, samples - first);
}

void BypassDelay::copyFromLine (float* block, const float* ring, int position, int samples) const noexcept
{
    const int first = juce::jmin (samples, lineLength() - position);
    juce::FloatVectorOperations::copy (block, ring + position, first);
    juce::FloatVectorOperations::copy (block + first, ring, samples - first);
}

float BypassDelay::crossfade (float* out, const float* ring, int position, int samples, float level,
                              float target) const noexcept
{
    const int length = lineLength();
    for (int i = 0; i < samples; ++i)
    {
        // Clamping lands the level exactly on target, after which mix takes its steady branches.
        level = level < target ? juce::jmin (target, level + step) : juce::jmax (target, level - step);
        out[i] = (1.0f - level) * out[i] + level * ring[position];
        if (++position == length)
            position = 0;
    }
    return level;
}

} // namespace KS

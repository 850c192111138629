// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSBypassDelay.h"

namespace KS
{

void BypassDelay::prepare (int channels, int maxBlock, int delaySamples, int rampSamples)
{
    channels = juce::jmax (0, channels);
    delay = juce::jmax (0, delaySamples);
    captured.setSize (channels, juce::jmax (1, maxBlock));
    line.setSize (channels, juce::jmax (1, delay));
    captured.clear();
    line.clear();
    writePosition = 0;
    step = 1.0f / (float) juce::jmax (1, rampSamples);
}

bool BypassDelay::canTake (const juce::AudioBuffer<float>& buffer) const noexcept
{
    return buffer.getNumSamples() <= captured.getNumSamples() && captured.getNumChannels() > 0;
}

void BypassDelay::capture (const juce::AudioBuffer<float>& buffer) noexcept
{
    const int channels = juce::jmin (buffer.getNumChannels(), captured.getNumChannels());
    for (int c = 0; c < channels; ++c)
        juce::FloatVectorOperations::copy (captured.getWritePointer (c), buffer.getReadPointer (c),
                                           buffer.getNumSamples());
}

void BypassDelay::mix (juce::AudioBuffer<float>& buffer, bool bypassed) noexcept
{
    const int channels = juce::jmin (buffer.getNumChannels(), captured.getNumChannels());
    const int samples = buffer.getNumSamples();
    const float target = bypassed ? 1.0f : 0.0f;
    const float startLevel = mixLevel;
    float level = startLevel;

    for (int c = 0; c < channels; ++c)
    {
        const float* in = captured.getReadPointer (c);
        float* ring = line.getWritePointer (c);
        float* out = buffer.getWritePointer (c);
        int position = writePosition;
        level = startLevel;
        for (int i = 0; i < samples; ++i)
        {
            // Oldest sample out, newest in: `delay` samples between them.
            float delayed = in[i];
            if (delay > 0)
            {
                delayed = ring[position];
                ring[position] = in[i];
                if (++position == delay)
                    position = 0;
            }
            level = level < target ? juce::jmin (target, level + step) : juce::jmax (target, level - step);
            if (level != 0.0f)
                out[i] = (1.0f - level) * out[i] + level * delayed;
        }
    }
    if (delay > 0)
        writePosition = (int) ((writePosition + (int64_t) samples) % delay);
    if (channels > 0)
        mixLevel = level;
}

} // namespace KS

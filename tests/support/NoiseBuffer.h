// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Seeded white noise in [-1, 1) as a JUCE buffer, for the suites that feed a processor or a hosted
// plug-in (header-only: those suites each compile their own JUCE).

#include <juce_audio_basics/juce_audio_basics.h>

#include <random>

namespace KSTest
{

inline juce::AudioBuffer<float> noise (int channels, int samples, unsigned seed)
{
    std::mt19937 generator (seed);
    std::uniform_real_distribution<float> uniform (-1.0f, 1.0f);
    juce::AudioBuffer<float> buffer (channels, samples);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            buffer.setSample (c, i, uniform (generator));
    return buffer;
}

} // namespace KSTest

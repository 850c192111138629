// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace KS
{

/** juce::AudioParameterChoice that hosts may not automate: the channel counts, FFT size, layout and
    switches rebuild or rearrange the engines, which must never happen from an automation lane.

    Threading: as juce::AudioParameterChoice. */
class NoAutoParameterChoice : public juce::AudioParameterChoice
{
public:
    using juce::AudioParameterChoice::AudioParameterChoice;
    ~NoAutoParameterChoice() override = default;

    /** [any thread] */
    bool isAutomatable() const override { return false; }
};

} // namespace KS

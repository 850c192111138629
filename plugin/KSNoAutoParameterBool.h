// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace KS
{

/** juce::AudioParameterBool that hosts may not automate: the channel counts, FFT size, layout and
    switches rebuild or rearrange the engines, which must never happen from an automation lane.

    Threading: as juce::AudioParameterBool. */
class NoAutoParameterBool : public juce::AudioParameterBool
{
public:
    using juce::AudioParameterBool::AudioParameterBool;
    ~NoAutoParameterBool() override = default;

    /** [any thread] */
    bool isAutomatable() const override { return false; }
};

} // namespace KS

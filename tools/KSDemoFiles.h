// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace KS
{

/** The demo that `kestrune-render --make-demo DIR` writes, made entirely by code:

    - kestrune-demo-matrix.wav: a first-order Ambisonics-to-stereo decoder in the "Multi" layout,
      4 inputs (W, X, Y, Z) x 2 outputs (left, right): two virtual cardioids at +-30 degrees, each
      cell that decoder gain times a short room-like filter (a direct impulse and a decaying noise
      tail of about 40 ms, different for every cell). 2 channels x 4 x 2048 frames.
    - kestrune-demo-input.wav: 6 s of a first-order Ambisonics scene, 4 channels: a repeated
      sweep that circles the listener once.

    Both at 48000 Hz, 32-bit float. The levels are chosen so that the plug-in's output (4 x the
    convolution) peaks a few dB below full scale.

    Threading: [any thread]. */
class DemoFiles
{
public:
    static constexpr int sampleRate = 48000;
    static constexpr int inputs = 4;
    static constexpr int outputs = 2;
    static constexpr int filterLength = 2048;
    static constexpr double inputSeconds = 6.0;

    static juce::File matrixFile (const juce::File& directory);
    static juce::File inputFile (const juce::File& directory);

    /** Writes both files into `directory` (created if need be). False, with the reason in
        `error`, when they cannot be written. */
    static bool write (const juce::File& directory, juce::String& error);

    /** The matrix as the file holds it: channel o = output o, filters for W, X, Y, Z in turn. */
    static std::vector<std::vector<float>> matrixChannels();
    /** The input scene: channels W, X, Y, Z. */
    static std::vector<std::vector<float>> inputChannels();

private:
    static bool writeFloatWav (const juce::File& file, const std::vector<std::vector<float>>& channels,
                               juce::String& error);
};

} // namespace KS

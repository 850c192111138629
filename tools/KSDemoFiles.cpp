// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSDemoFiles.h"

#include "KSBlockWriter.h"
#include "KSNoise.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace KS
{

namespace
{
constexpr double pi = 3.14159265358979323846;

/** A direct impulse, then noise decaying by 60 dB over the filter (T60 = 2048 / 48000 s, about
    43 ms), a quarter of the direct level at its start. */
std::vector<float> roomFilter (uint64_t seed)
{
    std::vector<float> h ((size_t) DemoFiles::filterLength);
    Noise noise (seed);
    const double decayPerSample = std::log (1000.0) / DemoFiles::filterLength;
    h[0] = 1.0f;
    for (size_t t = 1; t < h.size(); ++t)
        h[t] = 0.25f * noise.next() * (float) std::exp (-decayPerSample * (double) t);
    return h;
}
} // namespace

juce::File DemoFiles::matrixFile (const juce::File& directory)
{
    return directory.getChildFile ("kestrune-demo-matrix.wav");
}

juce::File DemoFiles::inputFile (const juce::File& directory)
{
    return directory.getChildFile ("kestrune-demo-input.wav");
}

std::vector<std::vector<float>> DemoFiles::matrixChannels()
{
    // A virtual cardioid at azimuth a picks 0.5 * (sqrt(2) W + cos(a) X + sin(a) Y) from a
    // first-order signal with W = s / sqrt(2): 0.5 s (1 + cos(source - a)). Z is not heard. The
    // gains are scaled by 1/16 so that 4 x the convolution peaks about 6 dB below full scale.
    constexpr double scale = 1.0 / 16.0;
    const double speakerAzimuth[outputs] = { pi / 6.0, -pi / 6.0 }; // left +30, right -30 degrees
    std::vector<std::vector<float>> channels ((size_t) outputs, std::vector<float> ((size_t) (inputs * filterLength)));
    for (int o = 0; o < outputs; ++o)
    {
        const double a = speakerAzimuth[o];
        const double gains[inputs] = { scale * 0.5 * std::sqrt (2.0), scale * 0.5 * std::cos (a),
                                       scale * 0.5 * std::sin (a), 0.0 };
        for (int i = 0; i < inputs; ++i)
        {
            const auto h = roomFilter ((uint64_t) (o * inputs + i + 1));
            for (int t = 0; t < filterLength; ++t)
                channels[(size_t) o][(size_t) (i * filterLength + t)] = (float) (gains[i] * h[(size_t) t]);
        }
    }
    return channels;
}

std::vector<std::vector<float>> DemoFiles::inputChannels()
{
    // A logarithmic sweep from 200 Hz to 4 kHz, 0.5 s long, every 0.75 s, with 5 ms fades; the
    // source turns once around the listener (counter-clockwise from the front) over the scene.
    const int frames = (int) (inputSeconds * sampleRate);
    const double sweepSeconds = 0.5, period = 0.75, f0 = 200.0, f1 = 4000.0, fade = 0.005, level = 0.5;
    const double k = std::log (f1 / f0) / sweepSeconds;

    std::vector<std::vector<float>> channels ((size_t) inputs, std::vector<float> ((size_t) frames));
    for (int n = 0; n < frames; ++n)
    {
        const double time = (double) n / sampleRate;
        const double local = std::fmod (time, period);
        double s = 0.0;
        if (local < sweepSeconds)
        {
            const double phase = 2.0 * pi * f0 * (std::exp (k * local) - 1.0) / k;
            const double envelope = std::min ({ 1.0, local / fade, (sweepSeconds - local) / fade });
            s = level * envelope * std::sin (phase);
        }
        const double azimuth = 2.0 * pi * time / inputSeconds;
        channels[0][(size_t) n] = (float) (s / std::sqrt (2.0));
        channels[1][(size_t) n] = (float) (s * std::cos (azimuth));
        channels[2][(size_t) n] = (float) (s * std::sin (azimuth));
        channels[3][(size_t) n] = 0.0f;
    }
    return channels;
}

bool DemoFiles::write (const juce::File& directory, juce::String& error)
{
    if (! directory.createDirectory())
    {
        error = "cannot create the folder '" + directory.getFullPathName() + "'";
        return false;
    }
    return writeFloatWav (matrixFile (directory), matrixChannels(), error)
           && writeFloatWav (inputFile (directory), inputChannels(), error);
}

bool DemoFiles::writeFloatWav (const juce::File& file, const std::vector<std::vector<float>>& channels,
                               juce::String& error)
{
    const int frames = (int) channels.front().size();
    juce::AudioBuffer<float> buffer ((int) channels.size(), frames);
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        buffer.copyFrom (c, 0, channels[(size_t) c].data(), frames);

    BlockWriter writer;
    if (writer.open (file.getFullPathName(), buffer.getNumChannels(), sampleRate)
        && writer.write (buffer, 0, frames) && writer.close())
        return true;
    error = "cannot write '" + file.getFullPathName() + "': " + writer.errorText;
    return false;
}

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the files for timing the offline renderer on a large matrix (not a test):
//
//     build/bench/ks_render_bench_files DIR [INPUTS OUTPUTS TAPS SECONDS]
//     build/tools/kestrune-render --matrix DIR/bench-matrix.wav DIR/bench-input.wav DIR/out.wav
//
// Defaults: a 64 x 64 "Multi" matrix of 48000-tap filters (decaying noise, one per cell) and 10 s
// of 64-channel noise at 48000 Hz. The summary line of the render gives its real-time factor.
#include "KSBlockWriter.h"
#include "KSNoise.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace
{
constexpr int kRate = 48000;

/** Writes `frames` frames of `channels` channels, `fill(channel, frame)` each, in slices. */
template <typename Fill>
bool writeFile (const juce::File& file, int channels, int64_t frames, Fill&& fill)
{
    KS::BlockWriter writer;
    if (! writer.open (file.getFullPathName(), channels, kRate))
    {
        std::fprintf (stderr, "%s: %s\n", file.getFullPathName().toRawUTF8(), writer.errorText.toRawUTF8());
        return false;
    }
    constexpr int slice = 8192;
    juce::AudioBuffer<float> buffer (channels, slice);
    for (int64_t start = 0; start < frames; start += slice)
    {
        const int n = (int) std::min<int64_t> (slice, frames - start);
        for (int c = 0; c < channels; ++c)
            for (int t = 0; t < n; ++t)
                buffer.setSample (c, t, fill (c, start + t));
        if (! writer.write (buffer, 0, n))
            return false;
    }
    return writer.close();
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf (stderr, "usage: %s DIR [INPUTS OUTPUTS TAPS SECONDS]\n", argv[0]);
        return 2;
    }
    const juce::File directory = juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]);
    const int inputs = argc > 2 ? std::atoi (argv[2]) : 64;
    const int outputs = argc > 3 ? std::atoi (argv[3]) : 64;
    const int taps = argc > 4 ? std::atoi (argv[4]) : 48000;
    const double seconds = argc > 5 ? std::atof (argv[5]) : 10.0;
    directory.createDirectory();

    // Cell (o, i): noise decaying by 60 dB over the filter, scaled so that an output (the sum of
    // `inputs` cells, times the plug-in's 4) stays near full scale for full-scale noise inputs.
    const double decay = std::log (1000.0) / taps;
    const double scale = 1.0 / (4.0 * std::sqrt ((double) inputs * taps / (2.0 * std::log (1000.0))));
    const bool matrixWritten =
        writeFile (directory.getChildFile ("bench-matrix.wav"), outputs, (int64_t) inputs * taps,
                   [&] (int, int64_t frame) {
                       const int64_t t = frame % taps;
                       static thread_local KS::Noise noise (1);
                       return (float) (scale * noise.next() * std::exp (-decay * (double) t));
                   });
    const bool inputWritten = writeFile (directory.getChildFile ("bench-input.wav"), inputs,
                                         (int64_t) (seconds * kRate), [] (int, int64_t) {
                                             static thread_local KS::Noise noise (2);
                                             return 0.5f * noise.next();
                                         });
    if (! matrixWritten || ! inputWritten)
        return 1;
    std::printf ("wrote %s/bench-matrix.wav (%d inputs x %d outputs, %d taps) and bench-input.wav (%.1f s)\n",
                 directory.getFullPathName().toRawUTF8(), inputs, outputs, taps, seconds);
    return 0;
}

// SPDX-License-Identifier: GPL-3.0-or-later
// Loading a matrix file into the free engine (KS::Convolver::setFilterMatrix): read and
// de-interleave the file, write the cells, compute the partition spectra. Message-thread work;
// the figure says how long the panel waits and how much audio passes meanwhile.
// Run: build/bench/ks_matrix_load_bench
#include "KSConvolver.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <cmath>
#include <vector>

namespace
{
struct BenchProperties : KS::PropertiesBase
{
    int size = 2, fft = 2048;
    int inputs() const override { return size; }
    int outputs() const override { return size; }
    int fftSize() const override { return fft; }
    int samplesPerBlock() const override { return 512; }
    int sampleRate() const override { return 48000; }
    int mode() const override { return 0; }
    bool zeroLatency() const override { return false; }
    bool setFftSize (int n) override
    {
        fft = n;
        return true;
    }
};

/** A float WAV "Multi" matrix of size x size cells of `taps` taps: size channels of size * taps frames. */
juce::File writeMatrix (int size, int taps)
{
    const auto file = juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getChildFile ("kestrune-bench-" + juce::String (size) + "x" + juce::String (size) + "-"
                                         + juce::String (taps) + ".wav");
    SF_INFO info {};
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    info.channels = size;
    info.samplerate = 48000;
    SNDFILE* sf = sf_open (file.getFullPathName().toRawUTF8(), SFM_WRITE, &info);
    const size_t frames = (size_t) size * (size_t) taps;
    std::vector<float> frame ((size_t) size);
    for (size_t t = 0; t < frames; ++t)
    {
        for (int c = 0; c < size; ++c)
            frame[(size_t) c] = std::exp (-(float) (t % (size_t) taps) / 2000.0f) * std::sin (0.1f * (float) (t + (size_t) c));
        sf_writef_float (sf, frame.data(), 1);
    }
    sf_close (sf);
    return file;
}

// Each iteration loads into the free engine and then completes the switch by hand (the audio
// thread's part), so that the next load finds the free engine free.
void loadMatrix (benchmark::State& state)
{
    const int size = (int) state.range (0), taps = (int) state.range (1);
    BenchProperties props;
    props.size = size;
    KS::Convolver convolver;
    convolver.create (props);
    const auto file = writeMatrix (size, taps);

    for (auto _ : state)
    {
        if (convolver.setFilterMatrix (file.getFullPathName(), size, size) <= 0)
        {
            state.SkipWithError ("load failed");
            break;
        }
        convolver.activeIndex ^= 1;
        convolver.switchRequest.exchange (0);
    }
    state.counters["cells"] = size * size;
    state.counters["MB file"] = (double) file.getSize() / 1.0e6;
    file.deleteFile();
}
} // namespace

BENCHMARK (loadMatrix)
    ->Args ({ 2, 8192 })
    ->Args ({ 8, 8192 })
    ->Args ({ 16, 4096 })
    ->Args ({ 32, 2048 })
    ->Unit (benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();

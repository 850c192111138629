// SPDX-License-Identifier: GPL-3.0-or-later
// How long the processor keeps the host's audio out (silence) while it reconfigures: an engine
// rebuild for a new channel count, and the zero-latency change, which also re-partitions the
// playing matrix for the new FFT size. Each figure is one parameter change, measured around the
// call as a host thread makes it; the hold-off is nearly all of it.
// Run: build/bench/ks_reconfiguration_bench
#include "KSFftPlanner.h"
#include "PluginProcessor.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <vector>

namespace
{
constexpr int kBlock = 256;

/** A float WAV "Multi" matrix of size x size cells of `taps` taps. */
juce::File writeMatrix (int size, int taps)
{
    const auto file = juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getChildFile ("kestrune-reconfiguration-bench-" + juce::String (size) + "-" + juce::String (taps)
                                         + ".wav");
    SF_INFO info {};
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    info.channels = size;
    info.samplerate = 48000;
    SNDFILE* sf = sf_open (file.getFullPathName().toRawUTF8(), SFM_WRITE, &info);
    std::vector<float> frame ((size_t) size);
    for (int64_t t = 0; t < (int64_t) size * taps; ++t)
    {
        for (int c = 0; c < size; ++c)
            frame[(size_t) c] = std::exp (-(float) (t % taps) / 2000.0f) * std::sin (0.1f * (float) (t + c));
        sf_writef_float (sf, frame.data(), 1);
    }
    sf_close (sf);
    return file;
}

/** A prepared 64-channel instance with INS = OUTS = size at the given FFT list index. */
std::unique_ptr<KestruneAudioProcessor> makeInstance (int size, int fftIndex)
{
    auto processor = std::make_unique<KestruneAudioProcessor>();
    processor->setPlayConfigDetails (64, 64, 48000.0, kBlock);
    processor->prepareToPlay (48000.0, kBlock);
    processor->m_matrixControl.m_warningPresenter = nullptr;
    auto set = [] (juce::RangedAudioParameter* parameter, float value) {
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    };
    set (processor->m_properties.m_inputs, (float) size);
    set (processor->m_properties.m_outputs, (float) size);
    set (processor->m_properties.m_fftSize, (float) fftIndex);
    return processor;
}

/** Plays silent blocks until a requested switch and its crossfade are over (as the audio thread
    would). */
void settle (KestruneAudioProcessor& processor)
{
    juce::AudioBuffer<float> block (64, kBlock);
    juce::MidiBuffer midi;
    for (int played = 0; played < 10000 && processor.m_convolver.switchPending(); ++played)
    {
        block.clear();
        processor.processBlock (block, midi);
    }
}

void toggle (juce::RangedAudioParameter* parameter, float a, float b, bool& atA)
{
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (atA ? b : a));
    atA = ! atA;
}

// INS between size and size - 1: every change rebuilds both engines (empty matrices).
void channelRebuild (benchmark::State& state)
{
    const int size = (int) state.range (0), fftIndex = (int) state.range (1);
    auto processor = makeInstance (size, fftIndex);
    bool atSize = true;
    for (auto _ : state)
        toggle (processor->m_properties.m_inputs, (float) size, (float) (size - 1), atSize);
    state.SetLabel ("FFT " + std::to_string (1024 << fftIndex));
}

// Zero latency on and off with a matrix playing: rebuild plus the spectra of the whole matrix
// for N = 512 (zero latency at 256-sample blocks) or N = 8192.
void zeroLatencyRepartition (benchmark::State& state)
{
    const int size = (int) state.range (0), taps = (int) state.range (1);
    auto processor = makeInstance (size, 3);
    settle (*processor); // the FFT size change switched to its (empty) reloaded engine
    if (processor->loadMatrix (writeMatrix (size, taps).getFullPathName()) <= 0)
    {
        state.SkipWithError ("the matrix did not load");
        return;
    }
    settle (*processor);
    bool off = true;
    for (auto _ : state)
        toggle (processor->m_properties.m_zeroLatency, 0.0f, 1.0f, off);
    state.SetLabel (std::to_string (taps) + " taps per cell");
}

// The first rebuild to each FFT size this process has not used yet (arguments 1 ... 3: the
// "FFTSIZE" index; 4: zero latency, N = 2 x 256), as a user makes it a while after opening the
// plug-in: once the instance's background planning is over. Each size is new only once per
// process: one iteration each, in this order, on one instance. The time the background planning
// took from the instance's construction is the counter "planned_after_ms" (FFTW measuring every
// size without wisdom, or reading them from the wisdom file: run with XDG_CACHE_HOME set to an
// empty folder, then again, to see both).
void firstUseOfFftSize (benchmark::State& state)
{
    static double plannedAfterMs = 0.0;
    static const auto processor = [] {
        const auto start = std::chrono::steady_clock::now();
        auto instance = makeInstance (2, 0);
        KS::FftPlanner::instance().waitUntilIdle();
        plannedAfterMs = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
        return instance;
    }();
    state.counters["planned_after_ms"] = plannedAfterMs;
    const int change = (int) state.range (0);
    bool atA = true;
    for (auto _ : state)
    {
        if (change <= 3)
            processor->m_properties.m_fftSize->setValueNotifyingHost (
                processor->m_properties.m_fftSize->convertTo0to1 ((float) change));
        else
            toggle (processor->m_properties.m_zeroLatency, 0.0f, 1.0f, atA);
    }
    state.SetLabel (change <= 3 ? "FFT " + std::to_string (1024 << change) : "zero latency, FFT 512");
}
} // namespace

BENCHMARK (firstUseOfFftSize)->DenseRange (1, 4)->Iterations (1)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (channelRebuild)->ArgsProduct ({ { 2, 16, 64 }, { 0, 3 } })->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (zeroLatencyRepartition)
    ->Args ({ 2, 48000 })
    ->Args ({ 16, 48000 })
    ->Args ({ 64, 4800 })
    ->Unit (benchmark::kMillisecond)
    ->UseRealTime();

int main (int argc, char** argv)
{
    // The processor needs JUCE's message manager; this thread is its message thread.
    const juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

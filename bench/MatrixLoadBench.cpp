// SPDX-License-Identifier: GPL-3.0-or-later
// Loading a matrix file into the free engine (KS::Convolver::setFilterMatrix): read the file,
// compute the partition spectra into the store. The figure says how long the panel waits.
// Run: build/bench/ks_matrix_load_bench
//
// With --memory [SIZE TAPS] (default 64 48000; e.g. --memory 16 12000 for a quick run) it writes
// a float WAV "Multi" matrix of SIZE x SIZE cells of TAPS taps once into the temp folder, then
// prints, at FFT 2048 (--fft N for another size):
//   - the load time beside a floor measured in the same run: reading the file in chunks, the
//     partition FFTs of every cell on one thread, and one pass writing a fresh store;
//   - three loads into the convolver as the processor drives them (switch, then the switched-out
//     engine's matrix released): peak RSS during each and the steady RSS after it, against the
//     spectra of one engine (+ the input history). The first load's peak is what the offline
//     renderer, which loads once, holds at most beside its own buffers.
#include "EngineHandshakeTestAccess.h"
#include "KSAlignedArray.h"
#include "KSConvolver.h"
#include "KSFftSpec.h"
#include "KSPartitionScheme.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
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
    KS::Layout layout() const override { return KS::Layout::multi; }
    bool zeroLatency() const override { return false; }
    bool setFftSize (int n) override
    {
        fft = n;
        return true;
    }
};

juce::File matrixFileFor (int size, int taps)
{
    return juce::File::getSpecialLocation (juce::File::tempDirectory)
        .getChildFile ("kestrune-bench-" + juce::String (size) + "x" + juce::String (size) + "-" + juce::String (taps)
                       + ".wav");
}

/** A float WAV "Multi" matrix of size x size cells of `taps` taps: size channels of size * taps
    frames, written in slices. */
juce::File writeMatrix (int size, int taps)
{
    const auto file = matrixFileFor (size, taps);
    SF_INFO info {};
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    info.channels = size;
    info.samplerate = 48000;
    SNDFILE* sf = sf_open (file.getFullPathName().toRawUTF8(), SFM_WRITE, &info);
    const size_t frames = (size_t) size * (size_t) taps, slice = 4096;
    std::vector<float> block (slice * (size_t) size);
    for (size_t start = 0; start < frames; start += slice)
    {
        const size_t n = std::min (slice, frames - start);
        for (size_t t = 0; t < n; ++t)
            for (int c = 0; c < size; ++c)
                block[t * (size_t) size + (size_t) c] = std::exp (-(float) ((start + t) % (size_t) taps) / 2000.0f)
                                                        * std::sin (0.1f * (float) (start + t + (size_t) c));
        sf_writef_float (sf, block.data(), (sf_count_t) n);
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
        KS::EngineHandshakeTestAccess::switchAtOnce (convolver.handshake());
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

// ---------------------------------------------------------------------------------------------
// --memory: load time against its floor, and memory over three loads.
namespace
{
using Clock = std::chrono::steady_clock;

double secondsSince (Clock::time_point start)
{
    return std::chrono::duration<double> (Clock::now() - start).count();
}

/** A field of /proc/self/status in bytes ("VmRSS", "VmHWM"). */
double statusBytes (const char* field)
{
    std::ifstream status ("/proc/self/status");
    std::string line;
    const std::string key = std::string (field) + ":";
    while (std::getline (status, line))
        if (line.compare (0, key.size(), key) == 0)
            return std::stod (line.substr (key.size())) * 1024.0;
    return 0.0;
}

/** Restarts the peak (VmHWM) at the current RSS. */
void resetPeakRss()
{
    std::ofstream ("/proc/self/clear_refs") << "5";
}

double gb (double bytes)
{
    return bytes / 1.0e9;
}

/** Reads the whole file in chunks of frames x all channels, as a streaming loader must. */
double timeReadingTheFile (const juce::File& file)
{
    const auto start = Clock::now();
    SF_INFO info {};
    SNDFILE* sf = sf_open (file.getFullPathName().toRawUTF8(), SFM_READ, &info);
    std::vector<float> chunk ((size_t) 4096 * (size_t) info.channels);
    while (sf_readf_float (sf, chunk.data(), 4096) > 0)
        benchmark::DoNotOptimize (chunk.data());
    sf_close (sf);
    return secondsSince (start);
}

/** Every partition FFT of every cell, on one thread, from a frame kept in the cache. */
double timePartitionFfts (const KS::PartitionScheme& scheme, long cells)
{
    const auto start = Clock::now();
    for (int l = 0; l < scheme.levelCount(); ++l)
    {
        const auto& level = scheme.level (l);
        KS::FftSpec fft;
        fft.setUp (2 * level.size);
        std::vector<float> frame ((size_t) 2 * (size_t) level.size, 0.5f), spectrum ((size_t) 2 * (size_t) level.size);
        const KS::DSPSplitComplex packed { spectrum.data(), spectrum.data() + level.size };
        for (long n = 0; n < cells * level.count; ++n)
        {
            frame[(size_t) n % (size_t) level.size] = (float) n;
            KS::forwardRealToPacked (fft.setup, frame.data(), &packed);
        }
        benchmark::DoNotOptimize (spectrum.data());
    }
    return secondsSince (start);
}

/** One pass writing a freshly allocated store (its first touch). */
double timeWritingTheStore (unsigned long floats)
{
    const auto start = Clock::now();
    float* store = KS::allocateLargeArray<float> (floats);
    benchmark::DoNotOptimize (store);
    const double seconds = secondsSince (start);
    KS::freeLargeArray (store, floats);
    return seconds;
}

int memoryReport (int size, int taps, int fft)
{
    auto file = matrixFileFor (size, taps);
    if (! file.existsAsFile())
    {
        std::printf ("writing %s ...\n", file.getFullPathName().toRawUTF8());
        file = writeMatrix (size, taps);
    }
    timeReadingTheFile (file); // into the page cache
    std::printf ("%d x %d cells x %d taps, FFT %d, file %.0f MB\n", size, size, taps, fft, (double) file.getSize() / 1e6);

    BenchProperties props;
    props.size = size;
    props.fft = fft;
    KS::Convolver convolver;
    convolver.create (props);
    const double baseline = statusBytes ("VmRSS");

    // The floor. Its store pass is the first touch of fresh pages, which with the huge-page hint
    // may wait for the kernel to compact memory: measured here on pages never used (as the
    // second load, which needs a second store beside the playing one, meets them) and again
    // after the loads, on pages just given back (as the first and third loads meet them).
    // In a virtual machine that hands freed memory back to its host (a balloon driver reporting
    // free pages), memory left free for a few seconds is "never used" again: its first touch
    // waits for the host (about 1 GB/s here against 12 GB/s for memory the guest still holds),
    // and that, not the loader, is what a slow second load then measures. Touching a few GB just
    // before the run (and freeing them) shows the loads without it.
    const auto scheme = KS::PartitionScheme::choose (taps, fft / 2, (long) size * size, 2L * size);
    unsigned long storeFloats = 0;
    for (int l = 0; l < scheme.levelCount(); ++l)
        storeFloats += (unsigned long) size * size * (unsigned long) scheme.level (l).count * 2ul
                       * (unsigned long) scheme.level (l).size;
    const double read = timeReadingTheFile (file);
    const double ffts = timePartitionFfts (scheme, (long) size * size);
    const double coldStore = timeWritingTheStore (storeFloats);
    std::printf ("baseline RSS %.3f GB (engines built, no matrix)\n\n", gb (baseline));

    std::printf ("load  seconds  peak RSS GB  steady RSS GB  peak/spectra  steady/(spectra+history)\n");
    double loadSeconds[3] {}, spectra = 0.0, history = 0.0;
    for (int n = 1; n <= 3; ++n)
    {
        resetPeakRss();
        const auto start = Clock::now();
        if (convolver.setFilterMatrix (file.getFullPathName(), size, size) <= 0)
        {
            std::printf ("load %d failed\n", n);
            return 1;
        }
        const double seconds = secondsSince (start);
        // The audio thread's part of the switch, then the timer's release of the outgoing matrix.
        KS::EngineHandshakeTestAccess::switchAtOnce (convolver.handshake());
        convolver.releaseFreeEngineMatrix();
        const double peak = statusBytes ("VmHWM"), steady = statusBytes ("VmRSS");
        spectra = (double) convolver.activeEngine().cells.spectrumBytes();
        history = (double) convolver.historyBytes();
        loadSeconds[n - 1] = seconds;
        std::printf ("%4d  %7.2f  %11.3f  %13.3f  %12.2f  %24.2f\n", n, seconds, gb (peak), gb (steady),
                     peak / spectra, steady / (spectra + history));
    }
    std::printf ("spectra of one engine %.3f GB, input history %.3f GB\n\n", gb (spectra), gb (history));

    const double warmStore = timeWritingTheStore (storeFloats);
    const double floor = read + ffts + warmStore;
    std::printf ("floor %.3f s = read %.3f + %d partition FFTs %.3f (one thread, %d levels) + store pass %.3f"
                 " (on fresh pages: %.3f)\n",
                 floor, read, scheme.totalPartitions() * size * size, ffts, scheme.levelCount(), warmStore, coldStore);
    std::printf ("loads / floor: %.2f  %.2f (floor on fresh pages: %.2f)  %.2f\n", loadSeconds[0] / floor,
                 loadSeconds[1] / floor, loadSeconds[1] / (floor - warmStore + coldStore), loadSeconds[2] / floor);
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc >= 2 && std::strcmp (argv[1], "--memory") == 0)
    {
        int size = 64, taps = 48000, fft = 2048;
        int at = 2;
        if (argc >= 4 && argv[2][0] != '-')
        {
            size = std::atoi (argv[2]);
            taps = std::atoi (argv[3]);
            at = 4;
        }
        if (argc >= at + 2 && std::strcmp (argv[at], "--fft") == 0)
            fft = std::atoi (argv[at + 1]);
        return memoryReport (size, taps, fft);
    }
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

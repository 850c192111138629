// SPDX-License-Identifier: GPL-3.0-or-later
// Audio through every built format, loaded as a host loads it. A hosted plug-in has no call for
// loading a matrix; a host has its state: the test restores a state block naming a matrix file
// (written with libsndfile), the plug-in's timer loads it on the message loop, and the engine
// switches to it on the audio path while the host plays silence. Then:
// - a 64 x 64 identity matrix brings distinct signals on every input to the same-numbered output,
//   4 x as loud and B samples late: the channel order of every format's buses, the VST3
//   wrapper's four 16-channel buses included;
// - a small random matrix gives the double-precision direct-form reference.
#include "MessageThread.h"
#include "PluginHost.h"
#include "ReferenceDsp.h"
#include "TestAudioFiles.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdlib>
#include <thread>

using namespace KSTest;

namespace
{

constexpr int kChannels = 64;
constexpr int kBlock = 512;
constexpr int kLatency = 512; // B = N/2 at the default FFT size 1024
constexpr int kFftSize = 1024;

juce::AudioBuffer<float> noise (int channels, int samples, uint64_t seed)
{
    juce::AudioBuffer<float> buffer (channels, samples);
    for (int c = 0; c < channels; ++c)
    {
        const auto x = randomSignal ((size_t) samples, seed * 100 + (uint64_t) c);
        buffer.copyFrom (c, 0, x.data(), samples);
    }
    return buffer;
}

/** The plug-in's own state block: "VC2!", the length, the XML of its "PARAMETERS" tree and a
    zero byte (JUCE's binary XML). Parameters left out take their defaults; an empty path names
    no matrix. */
juce::MemoryBlock stateBlock (const juce::String& matrixPath, const std::vector<std::pair<const char*, int>>& parameters)
{
    juce::XmlElement tree ("PARAMETERS");
    tree.setAttribute ("MultiLastPath", matrixPath);
    for (const auto& [id, value] : parameters)
    {
        auto* parameter = tree.createNewChildElement ("PARAM");
        parameter->setAttribute ("id", id);
        parameter->setAttribute ("value", value);
    }
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (tree, block);
    return block;
}

juce::MemoryBlock stateNamingMatrix (int inputs, int outputs, const juce::File& matrix, bool zeroLatency = false)
{
    return stateBlock (matrix.getFullPathName(),
                       { { "INS", inputs }, { "OUTS", outputs }, { "ZeroLatency", zeroLatency ? 1 : 0 } });
}

/** The host's audio thread while the test restores states or changes parameters on the message
    thread: plays a different noise block each time through the instance (in place, as hosts
    do), block after block until stopped, and counts the blocks whose first `inputs` outputs
    are exactly their input (the dry signal), and those with a sample that is not finite. */
class RunningAudio
{
public:
    RunningAudio (juce::AudioPluginInstance& instance, int blockSize, int inputsToCompare)
        : plugin (instance), inputs (inputsToCompare), source (noise (kChannels, 16 * blockSize, 77)),
          buffer (kChannels, blockSize), thread ([this] { run(); })
    {
    }
    ~RunningAudio() { stop(); }

    void stop()
    {
        running = false;
        if (thread.joinable())
            thread.join();
    }

    std::atomic<int> blocks { 0 }, dryBlocks { 0 }, nonFiniteBlocks { 0 };

private:
    void run()
    {
        juce::MidiBuffer midi;
        const int length = buffer.getNumSamples();
        for (int start = 0; running; start = (start + length) % source.getNumSamples())
        {
            for (int c = 0; c < kChannels; ++c)
                buffer.copyFrom (c, 0, source, c, start, length);
            plugin.processBlock (buffer, midi);
            midi.clear();
            bool dry = inputs > 0, finite = true;
            for (int c = 0; c < kChannels; ++c)
                for (int t = 0; t < length; ++t)
                {
                    finite = finite && std::isfinite (buffer.getSample (c, t));
                    dry = dry && (c >= inputs || buffer.getSample (c, t) == source.getSample (c, start + t));
                }
            dryBlocks += dry ? 1 : 0;
            nonFiniteBlocks += finite ? 0 : 1;
            ++blocks;
            std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
    }

    juce::AudioPluginInstance& plugin;
    const int inputs;
    const juce::AudioBuffer<float> source;
    juce::AudioBuffer<float> buffer;
    std::atomic<bool> running { true };
    std::thread thread;
};

/** How many times the instances' logs hold `text` so far. */
int logged (const juce::String& text)
{
    const auto folder = juce::File (std::getenv ("XDG_STATE_HOME")).getChildFile ("Kestrune");
    int count = 0;
    for (const auto& log : folder.findChildFiles (juce::File::findFiles, false, "*.log"))
    {
        const auto contents = log.loadFileAsString();
        for (int at = contents.indexOf (text); at >= 0; at = contents.indexOf (at + 1, text))
            ++count;
    }
    return count;
}

/** How many matrix loads the instances' logs record so far ("matrix loaded in ..."). */
int matrixLoadsLogged()
{
    return logged ("matrix loaded in ");
}

/** A matrix file in the "Multi" layout: channel o holds taps[o][0], taps[o][1], ... in turn. */
void writeMultiMatrix (const juce::File& file, const std::vector<std::vector<std::vector<float>>>& taps)
{
    const size_t outputs = taps.size(), inputs = taps[0].size(), length = taps[0][0].size();
    std::vector<float> interleaved (outputs * inputs * length);
    for (size_t o = 0; o < outputs; ++o)
        for (size_t i = 0; i < inputs; ++i)
            for (size_t t = 0; t < length; ++t)
                interleaved[(i * length + t) * outputs + o] = taps[o][i][t];
    writeSoundFile (file, SF_FORMAT_WAV | SF_FORMAT_FLOAT, (int) outputs, 48000, interleaved);
}

/** taps[o][i]: a random filter of `length` taps for each output o and input i. */
std::vector<std::vector<std::vector<float>>> randomTaps (int inputs, int outputs, size_t length, uint64_t seed)
{
    std::vector<std::vector<std::vector<float>>> taps ((size_t) outputs);
    for (int o = 0; o < outputs; ++o)
        for (int i = 0; i < inputs; ++i)
            taps[(size_t) o].push_back (randomSignal (length, seed + (uint64_t) (o * inputs + i)));
    return taps;
}

std::vector<float> channel (const juce::AudioBuffer<float>& buffer, int c)
{
    return { buffer.getReadPointer (c), buffer.getReadPointer (c) + buffer.getNumSamples() };
}

class HostedAudio : public testing::TestWithParam<PluginFormat>
{
protected:
    void SetUp() override
    {
        plugin = loadPlugin (GetParam(), 48000.0, kBlock);
        ASSERT_NE (plugin.instance, nullptr) << plugin.error;
        onMessageThread ([&] {
            instance().enableAllBuses();
            instance().prepareToPlay (48000.0, kBlock);
        });
    }

    juce::AudioPluginInstance& instance() { return *plugin.instance; }

    /** Restores a state naming `matrix` for inputs x outputs and waits until the plug-in has
        loaded it. Then plays silence while the engine switches to it: the switch warms the new
        engine up over a few frames and the rebuild that the new channel counts caused fades the
        output in over half a second (24000 samples). */
    void loadMatrixThroughState (int inputs, int outputs, const juce::File& matrix, bool zeroLatency = false)
    {
        const int loadsBefore = matrixLoadsLogged();
        ASSERT_TRUE (onMessageThread ([&] {
            return restorePluginState (GetParam(), instance(), stateNamingMatrix (inputs, outputs, matrix, zeroLatency));
        }));
        ASSERT_TRUE (waitOnMessageThreadUntil ([&] { return matrixLoadsLogged() > loadsBefore; },
                                               std::chrono::seconds (10)))
            << "the restored state's matrix was never loaded";

        juce::AudioBuffer<float> silence (kChannels, 64 * kBlock);
        silence.clear();
        render (instance(), silence, kBlock);
    }

    /** Plays `input` in blocks of `blockSize` and checks each of the first `outputs` outputs
        against 4 x the direct-form convolution of the inputs with `taps`, `latency` samples late. */
    juce::AudioBuffer<float> expectReference (const std::vector<std::vector<std::vector<float>>>& taps, int blockSize,
                                              int latency, uint64_t seed)
    {
        const int outputs = (int) taps.size(), inputs = (int) taps[0].size();
        const auto input = noise (kChannels, 8 * juce::jmax (blockSize, kBlock), seed);
        const auto output = render (instance(), input, blockSize);
        for (int o = 0; o < outputs; ++o)
        {
            SCOPED_TRACE ("output " + std::to_string (o));
            std::vector<double> expected ((size_t) output.getNumSamples(), 0.0);
            double l1 = 0.0; // sum of |taps| feeding o: bounds the output for |x| <= 1
            for (int i = 0; i < inputs; ++i)
            {
                const auto conv = referenceLinearConvolution (channel (input, i), taps[(size_t) o][(size_t) i]);
                for (size_t t = (size_t) latency; t < expected.size(); ++t)
                    expected[t] += 4.0 * conv[t - (size_t) latency];
                for (float h : taps[(size_t) o][(size_t) i])
                    l1 += std::abs (h);
            }
            const auto actual = channel (output, o);
            double worst = 0.0;
            size_t at = 0;
            for (size_t t = 0; t < expected.size(); ++t)
                if (std::abs (actual[t] - expected[t]) > worst)
                {
                    worst = std::abs (actual[t] - expected[t]);
                    at = t;
                }
            EXPECT_LE (worst, fftTolerance (2 * latency) * 4.0 * l1) << "at sample " << at;
        }
        return output;
    }

    /** Suspend and resume with a new block size, as a host does (never a longer block than
        prepared: JUCE's VST3 client overruns its buffers then). */
    void resume (int blockSize)
    {
        onMessageThread ([&] {
            instance().releaseResources();
            instance().prepareToPlay (48000.0, blockSize);
        });
    }

    /** Hands the host's silence to the instance for a second, in blocks of `blockSize`, while its
        timer runs (a restored matrix is loaded, a rebuild's fade-in passes). */
    void playSilence (int blockSize)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
        juce::AudioBuffer<float> silence (kChannels, 48000);
        silence.clear();
        render (instance(), silence, blockSize);
    }

    /** Sets parameter `index` (host order) as the host's automation does, normalised. */
    void setParameter (int index, float normalised)
    {
        onMessageThread ([&] { instance().getParameters()[index]->setValueNotifyingHost (normalised); });
    }

    /** A scratch folder for the matrix files. */
    ScratchDirectory scratch;
    LoadedPlugin plugin;
};

std::string testNameOf (const testing::TestParamInfo<PluginFormat>& info)
{
    return formatName (info.param);
}

} // namespace

TEST_P (HostedAudio, IdentityMatrixKeepsEveryChannelInPlace)
{
    // Cell (o, i) = a unit impulse for o = i, silence otherwise; 16 taps each.
    constexpr size_t length = 16;
    std::vector<std::vector<std::vector<float>>> taps (
        kChannels, std::vector<std::vector<float>> (kChannels, std::vector<float> (length, 0.0f)));
    for (int k = 0; k < kChannels; ++k)
        taps[(size_t) k][(size_t) k][0] = 1.0f;
    const auto matrix = scratch.file ("identity.wav");
    writeMultiMatrix (matrix, taps);
    loadMatrixThroughState (kChannels, kChannels, matrix);

    const auto input = noise (kChannels, 6 * kBlock, 1);
    const auto output = render (instance(), input, kBlock);
    ASSERT_EQ (output.getNumChannels(), kChannels);
    EXPECT_EQ (instance().getLatencySamples(), kLatency);

    // Output o = 4 x input o, kLatency samples late. Input k != o leaking in, or channels
    // swapped, would be off by the full signal level.
    const double tolerance = fftTolerance (kFftSize) * 4.0;
    for (int o = 0; o < kChannels; ++o)
    {
        std::vector<double> expected ((size_t) output.getNumSamples(), 0.0);
        for (size_t t = kLatency; t < expected.size(); ++t)
            expected[t] = 4.0 * input.getSample (o, (int) t - kLatency);
        const auto actual = channel (output, o);
        double worst = 0.0;
        for (size_t t = 0; t < expected.size(); ++t)
            worst = std::max (worst, std::abs (actual[t] - expected[t]));
        EXPECT_LE (worst, tolerance) << "output " << o;
    }
}

TEST_P (HostedAudio, RandomMatrixGivesTheReference)
{
    // 3 inputs into 2 outputs, 700 taps per cell (two partitions of B = 512).
    const auto taps = randomTaps (3, 2, 700, 40);
    const auto matrix = scratch.file ("random.wav");
    writeMultiMatrix (matrix, taps);
    loadMatrixThroughState (3, 2, matrix);

    // Noise on every one of the 64 channels: the plug-in reads only the first 3.
    const auto output = expectReference (taps, kBlock, kLatency, 2);
    for (int c = 2; c < kChannels; ++c)
        ASSERT_EQ (output.getMagnitude (c, 0, output.getNumSamples()), 0.0f) << "channel " << c << " is silent";
}

TEST_P (HostedAudio, HostBlockSizeChangeKeepsTheMatrix)
{
    // Suspend, new block size, resume (the host's prepareToPlay): the matrix plays on, at the
    // latency the host is told. In zero-latency mode that is the new block.
    const struct
    {
        const char* name;
        bool zeroLatency;
        int block;
        int latency;
    } cases[] = {
        { "FFT 1024, 512 -> 256", false, 256, 512 },
        { "zero latency, 512 -> 1024", true, 1024, 1024 },
    };
    const auto taps = randomTaps (3, 2, 700, 50);
    const auto matrix = scratch.file ("random.wav");
    writeMultiMatrix (matrix, taps);
    for (const auto& test : cases)
    {
        SCOPED_TRACE (test.name);
        resume (kBlock);
        loadMatrixThroughState (3, 2, matrix, test.zeroLatency);
        playSilence (kBlock);
        resume (test.block);
        playSilence (test.block); // JUCE's LV2 host makes a new instance for a new block size
        expectReference (taps, test.block, test.latency, 51);
        EXPECT_EQ (instance().getLatencySamples(), test.latency);
    }
}

TEST_P (HostedAudio, RestoredFifoIsRefusedAndTheNextRestoreLoads)
{
    // A state naming a FIFO (nobody writing to it): opening it would block the host's message
    // thread for good. It is refused like any unreadable file, and the next restore loads.
    const UnfedFifo fifo (scratch.file ("fifo.wav"));
    const auto refusal = "Cannot load matrix " + fifo.file.getFullPathName() + ".";
    const int refusalsBefore = logged (refusal);
    ASSERT_TRUE (onMessageThread (
        [&] { return restorePluginState (GetParam(), instance(), stateNamingMatrix (2, 2, fifo.file)); }));
    ASSERT_TRUE (waitOnMessageThreadUntil ([&] { return logged (refusal) > refusalsBefore; }, std::chrono::seconds (10)));

    const auto taps = randomTaps (2, 2, 300, 52);
    const auto matrix = scratch.file ("random.wav");
    writeMultiMatrix (matrix, taps);
    loadMatrixThroughState (2, 2, matrix);
    expectReference (taps, kBlock, kLatency, 53);
    EXPECT_FALSE (fifo.readerWasReleased()) << "the FIFO was opened and blocked";
}

TEST_P (HostedAudio, BypassPassesTheInputDelayedByTheReportedLatency)
{
    // VST3's "Bypass" parameter and LV2's "enabled" port (which JUCE's host shows as "Bypass"):
    // the input comes out B samples late, as the processed signal does, after a 10 ms crossfade.
    if (GetParam() == PluginFormat::vst2)
        GTEST_SKIP() << "JUCE's VST 2.4 host has no bypass control";
    juce::AudioProcessorParameter* bypass = instance().getBypassParameter();
    for (auto* parameter : instance().getParameters())
        if (bypass == nullptr && parameter->getName (100) == "Bypass")
            bypass = parameter;
    ASSERT_NE (bypass, nullptr);

    const auto taps = randomTaps (3, 2, 700, 54);
    const auto matrix = scratch.file ("random.wav");
    writeMultiMatrix (matrix, taps);
    loadMatrixThroughState (3, 2, matrix);
    bypass->setValue (1.0f);

    const auto input = noise (kChannels, 8 * kBlock, 55);
    const auto output = render (instance(), input, kBlock);
    ASSERT_EQ (instance().getLatencySamples(), kLatency);
    const int faded = kLatency + 480; // the crossfade takes 480 samples at 48 kHz
    for (int c = 0; c < kChannels; ++c)
    {
        double worst = 0.0;
        for (int t = faded; t < output.getNumSamples(); ++t)
            worst = std::max (worst, (double) std::abs (output.getSample (c, t) - input.getSample (c, t - kLatency)));
        ASSERT_LE (worst, 1e-6) << "channel " << c;
    }
}

TEST_P (HostedAudio, SofaSetAndMatrixAtAnotherRateLoadAndPlay)
{
    // A SOFA set: cell (o, i) = receiver o of measurement i. The fixture's taps are
    // 0.5 sin (1 + 7 m + 3 r + 0.37 n) for measurement m, receiver r, sample n (see its script).
    const auto sofa = juce::File (KS_SOFA_FIXTURES).getChildFile ("general-3x4.sofa");
    std::vector<std::vector<std::vector<float>>> sofaTaps (4, std::vector<std::vector<float>> (3));
    for (int o = 0; o < 4; ++o)
        for (int i = 0; i < 3; ++i)
            for (int n = 0; n < 20; ++n)
                sofaTaps[(size_t) o][(size_t) i].push_back ((float) (0.5 * std::sin (1.0 + 7.0 * i + 3.0 * o + 0.37 * n)));
    loadMatrixThroughState (3, 4, sofa);
    expectReference (sofaTaps, kBlock, kLatency, 56);

    // A 44.1 kHz matrix of 10 ms delays in a 48 kHz host: resampled, each cell delays by 480
    // samples here (played at the file's rate it would be 441). A 1 kHz sine, once the
    // resampled impulse has passed, comes out 4 x as loud, kLatency + 480 samples late; soxr's
    // pass band is flat to far better than the tolerance.
    const auto delays = scratch.file ("delays-44k1.wav");
    std::vector<float> interleaved (2 * 2 * 1000, 0.0f);
    for (int o = 0; o < 2; ++o)
        interleaved[(size_t) ((o * 1000 + 441) * 2 + o)] = 1.0f; // Multi: input o's span in channel o
    ASSERT_TRUE (writeSoundFile (delays, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100, interleaved));
    const int resampledBefore = logged ("resampled from 44100 Hz to 48000 Hz");
    loadMatrixThroughState (2, 2, delays);
    EXPECT_GT (logged ("resampled from 44100 Hz to 48000 Hz"), resampledBefore);

    juce::AudioBuffer<float> sine (kChannels, 16 * kBlock);
    sine.clear();
    const double w = 2.0 * juce::MathConstants<double>::pi * 1000.0 / 48000.0;
    for (int c = 0; c < 2; ++c)
        for (int t = 0; t < sine.getNumSamples(); ++t)
            sine.setSample (c, t, (float) (0.25 * std::sin (w * t + c)));
    const auto output = render (instance(), sine, kBlock);
    const int delay = kLatency + 480;
    for (int c = 0; c < 2; ++c)
    {
        double worst = 0.0;
        for (int t = delay + 1000; t < output.getNumSamples(); ++t)
            worst = std::max (worst, std::abs (output.getSample (c, t) - 4.0 * 0.25 * std::sin (w * (t - delay) + c)));
        EXPECT_LE (worst, 1e-3) << "output " << c;
    }
}

TEST_P (HostedAudio, RestoreSequencesWithAudioRunningLeaveAPlayingInstance)
{
    // Presets, undo and A/B replayed one after another while the host plays: a matrix, then
    // states of another shape that name none, switching "Diagonal" and zero latency. Each
    // later state rebuilds or copies engines that hold no matrix. Then a matrix plays exactly.
    using Parameters = std::vector<std::pair<const char*, int>>;
    const auto threeWide = [] (int mode, int zeroLatency) {
        return Parameters { { "INS", 3 }, { "OUTS", 3 }, { "MODE", mode }, { "ZeroLatency", zeroLatency } };
    };
    const std::vector<std::pair<const char*, std::vector<Parameters>>> sequences {
        { "diagonal, zero latency, multi, diagonal, both off",
          { threeWide (1, 0), threeWide (1, 1), threeWide (0, 1), threeWide (1, 1), threeWide (0, 0), threeWide (1, 0) } },
        { "diagonal with zero latency toggled", { threeWide (1, 1), threeWide (1, 0), threeWide (1, 1) } },
    };
    const auto taps = randomTaps (2, 2, 300, 60);
    const auto matrix = scratch.file ("random.wav");
    writeMultiMatrix (matrix, taps);

    for (const auto& [name, states] : sequences)
    {
        SCOPED_TRACE (name);
        loadMatrixThroughState (2, 2, matrix);
        RunningAudio audio (instance(), kBlock, 0);
        for (const auto& parameters : states)
        {
            ASSERT_TRUE (onMessageThread ([&] { return restorePluginState (GetParam(), instance(), stateBlock ({}, parameters)); }));
            std::this_thread::sleep_for (std::chrono::milliseconds (300)); // the timer's deferred work
        }
        audio.stop();
        EXPECT_GT (audio.blocks.load(), 0);
        EXPECT_EQ (audio.nonFiniteBlocks.load(), 0);
    }
    loadMatrixThroughState (2, 2, matrix);
    expectReference (taps, kBlock, kLatency, 61);
}

TEST_P (HostedAudio, ChannelsGivenAsOutputOnlyAreSilentInputs)
{
    // 17 x 17 with the host giving 16 inputs and 64 outputs (Ardour's strict I/O with VST3
    // side-chain buses left unconnected). The host's buffer keeps the plug-in's previous output
    // on the output-only channels; reading them as input would feed the output back.
    // The VST 2.4 and LV2 builds have 64 inputs and 64 outputs whatever the host connects.
    if (GetParam() != PluginFormat::vst3)
        GTEST_SKIP() << "only VST3 buses can give the plug-in fewer inputs than outputs";
    constexpr int inputs = 16, size = 17;
    ASSERT_TRUE (onMessageThread ([&] {
        auto layout = instance().getBusesLayout();
        for (int bus = 1; bus < layout.inputBuses.size(); ++bus)
            layout.inputBuses.getReference (bus) = juce::AudioChannelSet::disabled();
        instance().releaseResources(); // a VST3 takes new buses only while inactive
        const bool accepted = instance().setBusesLayout (layout);
        instance().prepareToPlay (48000.0, kBlock);
        return accepted;
    }));
    ASSERT_EQ (instance().getTotalNumInputChannels(), inputs);
    ASSERT_EQ (instance().getTotalNumOutputChannels(), kChannels);

    const auto taps = randomTaps (size, size, 64, 62);
    const auto matrix = scratch.file ("seventeen.wav");
    writeMultiMatrix (matrix, taps);
    loadMatrixThroughState (size, size, matrix);

    // The host's loop: inputs copied in, the rest of the buffer as the last block left it.
    const auto input = noise (inputs, 12 * kBlock, 63);
    juce::AudioBuffer<float> output (size, input.getNumSamples()), block (kChannels, kBlock);
    block.clear();
    juce::MidiBuffer midi;
    for (int start = 0; start < input.getNumSamples(); start += kBlock)
    {
        for (int c = 0; c < inputs; ++c)
            block.copyFrom (c, 0, input, c, start, kBlock);
        instance().processBlock (block, midi);
        for (int o = 0; o < size; ++o)
            output.copyFrom (o, start, block, o, 0, kBlock);
    }

    for (int o = 0; o < size; ++o)
    {
        std::vector<double> expected ((size_t) output.getNumSamples(), 0.0);
        double l1 = 0.0;
        for (int i = 0; i < inputs; ++i)
        {
            const auto conv = referenceLinearConvolution (channel (input, i), taps[(size_t) o][(size_t) i]);
            for (size_t t = kLatency; t < expected.size(); ++t)
                expected[t] += 4.0 * conv[t - kLatency];
            for (float h : taps[(size_t) o][(size_t) i])
                l1 += std::abs (h);
        }
        double worst = 0.0;
        for (size_t t = 0; t < expected.size(); ++t)
            worst = std::max (worst, std::abs (output.getSample (o, (int) t) - expected[t]));
        EXPECT_LE (worst, fftTolerance (kFftSize) * 4.0 * (l1 + 1.0)) << "output " << o;
    }
}

TEST_P (HostedAudio, RebuildsWhileTheHostPlaysPassNoDryInput)
{
    // New FFT sizes (a rebuild and a reload each) and new input counts (a rebuild with empty
    // engines) while the host plays noise: no block may come out as the input itself.
    const auto taps = randomTaps (2, 2, 700, 64);
    const auto matrix = scratch.file ("random.wav");
    writeMultiMatrix (matrix, taps);
    loadMatrixThroughState (2, 2, matrix);

    constexpr int fftSizeIndex = 3, insIndex = 0;
    RunningAudio audio (instance(), kBlock, 2);
    for (const auto& [index, value] : { std::pair<int, float> { fftSizeIndex, 1.0f }, { fftSizeIndex, 0.0f }, { insIndex, 2.0f / 63.0f }, { fftSizeIndex, 1.0f / 3.0f }, { insIndex, 1.0f / 63.0f } })
    {
        setParameter (index, value);
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
    }
    audio.stop();
    EXPECT_GT (audio.blocks.load(), 20);
    EXPECT_EQ (audio.dryBlocks.load(), 0);
    EXPECT_EQ (audio.nonFiniteBlocks.load(), 0);
}

TEST_P (HostedAudio, AProjectsMovedMatrixIsFoundInTheFolderTheEditorScanned)
{
    // The editor, opened while a matrix of folder "now" plays, lists that folder. A project
    // restored afterwards names the same file in a folder that no longer exists: the file is
    // taken from the scanned folder and plays.
    const auto now = scratch.file ("now"), then = scratch.file ("then");
    ASSERT_TRUE (now.createDirectory());
    const auto taps = randomTaps (2, 2, 1100, 65); // long enough to be listed
    writeMultiMatrix (now.getChildFile ("decoder.wav"), taps);
    loadMatrixThroughState (2, 2, now.getChildFile ("decoder.wav"));

    ASSERT_TRUE (onMessageThread ([&] {
        auto* editor = instance().createEditorIfNeeded();
        if (editor == nullptr)
            return false;
        editor->addToDesktop (juce::ComponentPeer::windowHasTitleBar);
        editor->setVisible (true);
        return true;
    }));
    // The plug-in's own editor is attached, and lists its folder, asynchronously.
    EXPECT_TRUE (waitOnMessageThreadUntil (
        [&] {
            auto* editor = instance().getActiveEditor();
            return editor != nullptr && editor->isShowing() && editor->getWidth() > 100;
        },
        std::chrono::seconds (10)));
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    onMessageThread ([&] { delete instance().getActiveEditor(); });
    playSilence (kBlock); // the editor chose the listed file again when it opened: it switches in

    const auto missing = then.getChildFile ("decoder.wav").getFullPathName();
    const auto foundLine = "Matrix file not found: " + missing + "; found in " + now.getFullPathName();
    const int foundBefore = logged (foundLine);
    loadMatrixThroughState (2, 2, then.getChildFile ("decoder.wav"));
    EXPECT_EQ (logged (foundLine), foundBefore + 1);
    expectReference (taps, kBlock, kLatency, 66);
}

INSTANTIATE_TEST_SUITE_P (Formats, HostedAudio,
                          testing::Values (PluginFormat::vst2, PluginFormat::vst3, PluginFormat::lv2), testNameOf);

// SPDX-License-Identifier: GPL-3.0-or-later
// The audio processor with its real engines and the real JUCE message loop: silence before any
// matrix, the channels beyond "OUTS", the wet gain, the status latch and the FFT size request
// driven by the 100 ms timer, prepareToPlay, the latency the host is told, state round trips, and
// the audio thread's promises (no allocation, no log line). The test thread plays the host's audio
// thread; host calls other than processBlock go through the message thread.
#include "AllocationCounter.h"
#include "EngineDriver.h"
#include "EngineHandshakeTestAccess.h"
#include "NoiseBuffer.h"
#include "ProcessorFixture.h"
#include "ReferenceDsp.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>

using namespace KSTest;

namespace
{

constexpr auto kStatusBusy = KS::Status::engineBusy;
constexpr auto kStatusBlockTooLong = KS::Status::blockTooLong;

bool channelIsSilent (const juce::AudioBuffer<float>& buffer, int channel)
{
    const auto* samples = buffer.getReadPointer (channel);
    return std::all_of (samples, samples + buffer.getNumSamples(), [] (float s) { return s == 0.0f; });
}

void process (KestruneAudioProcessor& processor, juce::AudioBuffer<float>& buffer)
{
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);
}

void prepare (KestruneAudioProcessor& processor, double rate, int blockSize)
{
    onMessageThread ([&] { processor.prepareToPlay (rate, blockSize); });
}

/** What a successful matrix load does to the convolver: the engines are no longer muted. */
void unmute (KestruneAudioProcessor& processor)
{
    processor.m_convolver.handshake().unmute();
}

int engineId (KestruneAudioProcessor& processor, int index)
{
    return processor.m_convolver.engine (index).id;
}

juce::String logText (KestruneAudioProcessor& processor)
{
    return processor.m_logger->getLogFile().loadFileAsString();
}

int fftIndex (KestruneAudioProcessor& processor)
{
    const auto* fft = processor.m_properties.m_fftSize;
    return juce::roundToInt (fft->convertFrom0to1 (fft->getValue()));
}

} // namespace

TEST (Processor, SilentBeforeAnyMatrix)
{
    auto processor = makeProcessorWith64Channels();
    prepare (*processor, 48000.0, 512);
    for (unsigned block = 0; block < 8; ++block)
    {
        auto buffer = noise (64, 512, block);
        process (*processor, buffer);
        for (int channel = 0; channel < 64; ++channel)
            ASSERT_TRUE (channelIsSilent (buffer, channel)) << "block " << block << ", channel " << channel;
    }
    EXPECT_EQ (processor->m_status.load(), KS::Status::none);
    EXPECT_EQ (processor->m_convolver.handshake().samplesProcessed(), 0) << "muted blocks never reach the engine";
}

TEST (Processor, PlaysTheMatrixInPlaceAndClearsChannelsBeyondOutputs)
{
    // INS 2, OUTS 2 on a 64-channel host buffer with noise on every channel: outputs 0 and 1 are
    // 4 x the convolution of inputs 0 and 1 with the matrix, times the wet gain, B samples late;
    // the engine reads no other input, and channels 2 to 63 are cleared.
    constexpr int block = 256;
    constexpr float gainDb = 6.0f;
    auto processor = makeProcessorWith64Channels();
    prepare (*processor, 48000.0, block);
    onMessageThread ([&] { setParameter (processor->m_properties.m_wetGain, gainDb); });

    const auto taps = randomMatrix (2, 2, 700, 42);
    ASSERT_GT (onMessageThread ([&] { return loadMatrix (processor->m_convolver, taps); }), 0);
    // The switch to the loaded engine completes on the audio thread while it plays (silence here).
    const auto& convolver = processor->m_convolver;
    for (int calls = 0; convolver.switchPending(); ++calls)
    {
        ASSERT_LT (calls, 100) << "the switch never completed";
        juce::AudioBuffer<float> silence (64, block);
        silence.clear();
        process (*processor, silence);
    }

    constexpr int blocks = 12;
    const auto input = noise (64, blocks * block, 42);
    juce::AudioBuffer<float> output (64, blocks * block);
    for (int b = 0; b < blocks; ++b)
    {
        juce::AudioBuffer<float> buffer (64, block);
        for (int channel = 0; channel < 64; ++channel)
            buffer.copyFrom (channel, 0, input, channel, b * block, block);
        process (*processor, buffer);
        for (int channel = 0; channel < 64; ++channel)
            output.copyFrom (channel, b * block, buffer, channel, 0, block);
    }

    const double gain = std::pow (10.0, gainDb / 20.0);
    const std::vector<std::vector<float>> inputs {
        std::vector<float> (input.getReadPointer (0), input.getReadPointer (0) + blocks * block),
        std::vector<float> (input.getReadPointer (1), input.getReadPointer (1) + blocks * block)
    };
    const auto length = (size_t) (blocks * block);
    const auto expected = expectedOutput (inputs, taps, processor->getLatencySamples(), length, gain);
    for (int o = 0; o < 2; ++o)
    {
        const std::vector<float> actual (output.getReadPointer (o), output.getReadPointer (o) + length);
        const double tolerance = outputTolerance (taps, o, 1024, 1.0, gain);
        const auto deviation = maxDeviation (actual, expected[(size_t) o], 0, actual.size());
        EXPECT_LE (deviation.worst, tolerance) << "output " << o << " at sample " << deviation.at;
    }
    for (int channel = 2; channel < 64; ++channel)
        ASSERT_TRUE (channelIsSilent (output, channel)) << "channel " << channel;
    EXPECT_EQ (processor->m_status.load(), KS::Status::none);
}

TEST (Processor, OutputsTheEngineDidNotWritePlayNoDryInput)
{
    // "OUTS" raised to 4 while the host has suspended processing, so the engines keep 2 outputs:
    // the in-place buffer still holds the input on channels 2 and 3, which must not be played.
    auto processor = makeProcessorWith64Channels();
    prepare (*processor, 48000.0, 512);
    unmute (*processor);
    onMessageThread ([&] {
        processor->suspendProcessing (true);
        setParameter (processor->m_properties.m_outputs, 4);
        processor->suspendProcessing (false);
    });
    ASSERT_EQ (processor->m_convolver.activeEngine().numOutputs, 2);

    auto buffer = noise (64, 512, 21);
    process (*processor, buffer);
    for (int channel = 2; channel < 64; ++channel)
        ASSERT_TRUE (channelIsSilent (buffer, channel)) << "channel " << channel;
}

TEST (Processor, NarrowHostBufferIsSilencedNotOverrun)
{
    // Four engine inputs but a host buffer of two channels (a host that switched buses off): the
    // engine would read past the buffer's channels, so the block is played as silence.
    auto processor = makeProcessor();
    onMessageThread ([&] {
        setParameter (processor->m_properties.m_inputs, 4);
        processor->setPlayConfigDetails (2, 2, 48000.0, 256);
    });
    prepare (*processor, 48000.0, 256);
    ASSERT_EQ (processor->m_convolver.engine (0).numInputs, 4);
    unmute (*processor);

    auto buffer = noise (2, 256, 7);
    process (*processor, buffer);
    EXPECT_TRUE (channelIsSilent (buffer, 0));
    EXPECT_TRUE (channelIsSilent (buffer, 1));
}

TEST (Processor, WetGainFromDecibels)
{
    struct Case
    {
        float decibels;
        float linear;
        float tolerance;
    };
    // 10^(dB/20) in single precision: one rounding of the product and a few ulp in powf.
    const Case cases[] = {
        { 6.0f, 1.9952623f, 4 * FLT_EPSILON * 2.0f },
        { 0.0f, 1.0f, 0.0f }, // exactly 1: the engines' unity path stays bit-exact
        { -24.0f, 0.063095734f, 4 * FLT_EPSILON },
        { 24.0f, 15.848932f, 4 * FLT_EPSILON * 16.0f },
    };
    auto processor = makeProcessorWith64Channels();
    prepare (*processor, 48000.0, 512);
    unmute (*processor);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.decibels);
        onMessageThread ([&] { setParameter (processor->m_properties.m_wetGain, c.decibels); });
        auto buffer = noise (64, 512, 3);
        process (*processor, buffer);
        for (int engine = 0; engine < 2; ++engine)
            EXPECT_NEAR (processor->m_convolver.engine (engine).wetGain(), c.linear, c.tolerance);
    }
}

TEST (Processor, TooLongBlockRequestsLargerFftThenClearsStatus)
{
    auto processor = makeProcessorWith64Channels();
    prepare (*processor, 48000.0, 512);
    unmute (*processor);
    ASSERT_EQ (processor->m_properties.fftSize(), 1024);

    auto buffer = noise (64, 2048, 11);
    process (*processor, buffer);
    EXPECT_EQ (processor->m_status.load(), kStatusBlockTooLong);
    EXPECT_EQ (processor->m_requestedFftSize.load(), 4096);
    for (int channel = 0; channel < 64; ++channel)
        ASSERT_TRUE (channelIsSilent (buffer, channel)) << "a refused block is silent, channel " << channel;

    // Tick 1 selects "4096" and leaves the code on show; tick 2 clears it. The polls run on the
    // message thread between the timer's ticks, so the state between the two is seen.
    auto statusWhenSelected = KS::Status::none;
    bool issuedWhenSelected = false;
    ASSERT_TRUE (waitOnMessageThreadUntil (
        [&] {
            statusWhenSelected = processor->m_status.load();
            issuedWhenSelected = processor->m_fftSizeRequestIssued;
            return processor->m_properties.fftSize() == 4096;
        },
        std::chrono::seconds (5)));
    EXPECT_EQ (statusWhenSelected, kStatusBlockTooLong);
    EXPECT_TRUE (issuedWhenSelected);
    ASSERT_TRUE (
        waitOnMessageThreadUntil ([&] { return processor->m_status.load() == KS::Status::none; }, std::chrono::seconds (5)));
    EXPECT_FALSE (onMessageThread ([&] { return processor->m_fftSizeRequestIssued; }));
    EXPECT_EQ (processor->m_requestedFftSize.load(), 0);
    EXPECT_EQ (fftIndex (*processor), 2);
}

TEST (Processor, LatchedBusyStatusIsNeverReplaced)
{
    auto processor = makeProcessorWith64Channels();
    prepare (*processor, 48000.0, 512);
    unmute (*processor);

    // A call that finds another call inside the engine is refused with 20481 ...
    KS::EngineHandshakeTestAccess::setCallInside (processor->m_convolver.handshake(), true);
    auto buffer = noise (64, 512, 5);
    process (*processor, buffer);
    KS::EngineHandshakeTestAccess::setCallInside (processor->m_convolver.handshake(), false);
    ASSERT_EQ (processor->m_status.load(), kStatusBusy);

    // ... and the code stays: a later 20482 is not latched and asks for nothing.
    auto longBuffer = noise (64, 2048, 6);
    process (*processor, longBuffer);
    EXPECT_EQ (processor->m_convolver.handshake().status(), kStatusBlockTooLong);
    std::this_thread::sleep_for (std::chrono::milliseconds (350));
    drainMessageThread();
    EXPECT_EQ (processor->m_status.load(), kStatusBusy);
    EXPECT_EQ (fftIndex (*processor), 0);
}

TEST (Processor, PrepareToPlayRebuildsOnlyForANewBlockSize)
{
    auto processor = makeProcessorWith64Channels();
    KS::FftPlanner::instance().waitUntilIdle(); // the log's line on the FFT plans made ahead is in
    const int firstId = engineId (*processor, 0);
    const auto logBefore = logText (*processor);

    // The block size the engines have (512 by default): no new engines, whatever the rate; the
    // engines take the rate (it decides which frames are worth waking the workers for).
    prepare (*processor, 96000.0, 512);
    EXPECT_EQ (engineId (*processor, 0), firstId);
    EXPECT_EQ (logText (*processor), logBefore);
    EXPECT_EQ (processor->m_convolver.engine (0).sampleRate, 96000);
    EXPECT_EQ (processor->m_convolver.engine (1).sampleRate, 96000);

    // A new one is stored and the engines are rebuilt for it.
    prepare (*processor, 48000.0, 256);
    EXPECT_EQ (processor->m_properties.samplesPerBlock(), 256);
    EXPECT_NE (engineId (*processor, 0), firstId);
    EXPECT_EQ (processor->m_convolver.engine (0).samplesPerBlock(), 256);
    // The rebuild's line and, when the new zero-latency size was new to the process, the line on
    // the FFT plans made ahead (on the planner's thread: before or after it).
    KS::FftPlanner::instance().waitUntilIdle();
    const auto log = logText (*processor);
    ASSERT_TRUE (log.startsWith (logBefore)) << log;
    juce::StringArray added;
    added.addLines (log.substring (logBefore.length()).trimEnd());
    int planningLines = 0;
    for (int i = added.size(); --i >= 0;)
        if (added[i].matchesWildcard ("FFT plans for * sizes ready in * ms: *", false))
        {
            added.remove (i);
            ++planningLines;
        }
    EXPECT_LE (planningLines, 1);
    EXPECT_EQ (added, juce::StringArray ("Created new multi threaded filtering engine (FFT size: 1024)."));
}

TEST (Processor, ReportsTheEngineLatency)
{
    struct Case
    {
        const char* name;
        int fftIndex;
        bool zeroLatency;
        int blockSize;
        int latency;
    };
    const Case cases[] = {
        { "FFT 1024, block 256: B", 0, false, 256, 512 },
        { "FFT 4096, block 1024: B", 2, false, 1024, 2048 },
        { "zero latency, block 256: one block", 0, true, 256, 256 },
        { "zero latency, block 128: one block", 3, true, 128, 128 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto processor = makeProcessorWith64Channels();
        EXPECT_EQ (processor->getLatencySamples(), 512) << "fresh instance: FFT 1024";
        onMessageThread ([&] {
            setParameter (processor->m_properties.m_fftSize, (float) c.fftIndex);
            setParameter (processor->m_properties.m_zeroLatency, c.zeroLatency ? 1.0f : 0.0f);
        });
        prepare (*processor, 48000.0, c.blockSize);
        EXPECT_EQ (processor->getLatencySamples(), c.latency);
    }
}

TEST (Processor, StateRoundTripRestoresTreeAndRebuildsEngines)
{
    auto source = makeProcessorWith64Channels();
    prepare (*source, 48000.0, 256);
    juce::MemoryBlock state;
    onMessageThread ([&] {
        setParameter (source->m_properties.m_inputs, 3);
        source->m_properties.setLastSelectedPath (juce::File ("/m/matrix.wav"));
        source->getStateInformation (state);
    });

    auto target = makeProcessorWith64Channels();
    onMessageThread ([&] { target->setStateInformation (state.getData(), (int) state.getSize()); });
    EXPECT_EQ (target->m_properties.inputs(), 3);
    EXPECT_EQ (target->m_properties.samplesPerBlock(), 256);
    EXPECT_EQ (target->m_properties.lastSelectedPath(), "/m/matrix.wav");
    EXPECT_EQ (target->m_convolver.engine (0).samplesPerBlock(), 256) << "the engines follow the restored tree";
    EXPECT_EQ (target->m_convolver.engine (0).numInputs, 3);

    const char garbage[] = "not a state block";
    onMessageThread ([&] { target->setStateInformation (garbage, (int) sizeof (garbage)); });
    EXPECT_EQ (target->m_properties.inputs(), 3) << "invalid data changes nothing";
}

TEST (Processor, AudioThreadNeitherAllocatesNorLogs)
{
    auto processor = makeProcessorWith64Channels();
    prepare (*processor, 48000.0, 512);
    // Nothing runs on the message thread meanwhile (the timer would act on the status code).
    onMessageThread ([&] { processor->stopTimer(); });
    KS::FftPlanner::instance().waitUntilIdle(); // the log's line on the FFT plans made ahead is in
    const auto logBefore = logText (*processor);

    auto mutedBlock = noise (64, 512, 1);
    auto block = noise (64, 512, 2);
    auto longBlock = noise (64, 2048, 3);
    {
        ScopedAllocationCount allocations;
        process (*processor, mutedBlock);
        unmute (*processor);
        for (int i = 0; i < 8; ++i)
            process (*processor, block);
        // Automation of the gain arrives on the audio thread too (VST3 applies it in process()).
        setParameter (processor->m_properties.m_wetGain, 3.0f);
        process (*processor, block);
        process (*processor, longBlock);
        EXPECT_EQ (allocations.count(), 0u);
    }
    EXPECT_EQ (processor->m_status.load(), kStatusBlockTooLong);
    EXPECT_EQ (logText (*processor), logBefore);

    // The gain change made on the audio thread is logged by the timer, on the message thread.
    onMessageThread ([&] { processor->startTimer (100); });
    EXPECT_TRUE (waitOnMessageThreadUntil (
        [&] { return logText (*processor).contains ("Parameter 2 changed to 0.5625\r\n"); }, std::chrono::seconds (2)));
}

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSConvolver.h"
#include "KSFilterReloader.h"
#include "KSProperties.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>

/** The object a plug-in host drives: one per instance, created by the format wrappers (VST 2.4,
    VST3, LV2, Standalone). It owns the parameters and state tree, the convolver with its two
    engines and the instance's log. Each block goes through the active engine in place, with the
    wet gain and the processor's side of the engine-switch hand-shake; engine status codes are
    latched for the editor, and a block too long for the FFT size asks for a larger one.

    Buses: one input "Input" and one output "Output" (stereo by default, off until the wrapper
    enables them). The VST 2.4, LV2 and Standalone wrappers are built with a preferred channel
    configuration of 64 in / 64 out and give each bus 64 discrete channels. JUCE's VST3 client
    cannot present one 64-channel discrete bus, so under VST3 the processor declares four input and
    four output buses of 16 channels each, laid out as third-order Ambisonics (ACN 0..15): the only
    16-channel VST3 arrangement whose channel order JUCE passes through unchanged. Bus k carries
    channels 16k .. 16k + 15 of the engine, in order.

    Latency: the engine delays every block by B = N/2 samples (one host block in zero-latency
    mode). The processor reports exactly that to the host and updates it on every engine rebuild.

    Threading: processBlock runs on the host's audio thread; it allocates nothing, takes no lock of
    its own, logs nothing and never waits. It shares with the message thread only plain engine
    flags (the convolver's hand-shake) and the atomics m_inCallback, m_status and
    m_requestedFftSize. The 100 ms timer runs on the message thread for the whole life of the
    instance, so the audio thread never has to start it. prepareToPlay and the state calls run on
    whatever thread the host uses while its audio for this instance is stopped or held off. */
class KestruneAudioProcessor : public juce::AudioProcessor,
                               public juce::AudioProcessorParameter::Listener,
                               public juce::MessageListener,
                               public juce::Timer
{
public:
    /** [message thread] */
    KestruneAudioProcessor();
    /** [message thread] */
    ~KestruneAudioProcessor() override;

    /** [any thread] "Kestrune". */
    const juce::String getName() const override;

    /** [host thread, audio stopped] Stores a new block size and rebuilds the engines when they no
        longer match the properties. A block size equal to the stored one changes nothing. */
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    /** [host thread] Nothing to release: the engines stay built. */
    void releaseResources() override;
    /** [audio thread] */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;

    /** [message thread] */
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    /** [host thread] The framework's binary XML copy of the state tree ("PARAMETERS"). */
    void getStateInformation (juce::MemoryBlock& destData) override;
    /** [host thread] Replaces the state tree from such a block (a root tag of any case) and
        rebuilds the engines, with the audio callback held off, when they no longer match. Invalid
        data changes nothing. */
    void setStateInformation (const void* data, int sizeInBytes) override;

    /** [message thread] Part A: the restored matrix; part B: the FFT size request after 20482. */
    void timerCallback() override;

    /** [thread that changed the parameter, possibly the audio thread] */
    void parameterValueChanged (int parameterIndex, float newValue) override;
    /** [any thread] Nothing to do. */
    void parameterGestureChanged (int parameterIndex, bool gestureIsStarting) override;

    /** [message thread] */
    void handleMessage (const juce::Message& message) override;

    /** The latency the host is told: B, or one host block in zero-latency mode. [message thread] */
    int engineLatency() const;

    /** Parameters and state tree. */
    KS::Properties m_properties;
    /** Watches the loaded matrix file ("autoreload"); not started until a matrix is loaded with
        autoreload on. */
    KS::FilterReloader m_filterReloader;
    /** The engine pair and its hand-shake flags. Built at construction and on every rebuild. */
    KS::Convolver m_convolver;
    /** Written by the audio thread around the engine path; polled before a rebuild. */
    std::atomic<bool> m_inCallback { false };
    /** A restored state named a matrix file that the timer still has to load. */
    std::atomic<bool> m_matrixLoadPending { false };
    /** The zero-latency setting last applied. */
    bool m_zeroLatencyOn = false;
    /** Status code for the editor, 0 when there is nothing to report. The audio thread latches the
        engine's code only while this is 0; the timer clears 20482 two ticks later. */
    std::atomic<int> m_status { 0 };
    /** FFT size asked for after 20482: twice the offending block length. Audio thread writes it
        before m_status, the timer reads it after. */
    std::atomic<int> m_requestedFftSize { 0 };
    /** [message thread] The timer issued the FFT size request and clears the status next tick. */
    bool m_fftSizeRequestIssued = false;
    /** The instance's log, shared with the convolver and its engines. */
    std::shared_ptr<juce::FileLogger> m_logger;

    /** Numbers the instances' log files; taken and incremented once per construction. */
    static std::atomic<int> ms_instanceNumber;

private:
    static BusesProperties busesForWrapper (WrapperType wrapper);
    static float linearGain (float decibels);

    bool enginesMatchProperties() const;
    void rebuildEngines();
    void rebuildEnginesWithAudioHeldOff();
    void beginEngineSwitch();
    void finishEngineSwitch();
    void latchEngineStatus (int numSamples);
    void loadRestoredMatrix();
    void serviceFftSizeRequest();

    static constexpr int timerIntervalMs = 100;
    static constexpr int statusBlockTooLong = 20482;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KestruneAudioProcessor)
};

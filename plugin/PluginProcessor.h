// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSAudioHoldOff.h"
#include "KSBypassDelay.h"
#include "KSConvolver.h"
#include "KSMatrixControl.h"
#include "KSOverloadReport.h"
#include "KSProperties.h"
#include "KSReconfiguration.h"
#include "KSStateRestore.h"
#include "KSStatus.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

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

    The processor's parts, each with one job: KS::MatrixControl (which matrix plays: loads, the
    diagonal copy, autoreload), KS::Reconfiguration (engines rebuilt for new settings and host
    block sizes, with the audio callback held off) and KS::StateRestore (the host's saved state).
    The editor listens to the matrix control; the processor never calls the editor.

    Threading: processBlock runs on the host's audio thread; it allocates nothing, takes no lock of
    its own and logs nothing. It never waits for another thread's lock or for the message thread;
    it waits only for the engine's own work that is due and still running on a worker (a head job
    in flight, background work that is late, at a switch the outgoing engine's running jobs),
    spinning briefly and then sleeping in steps of 20 microseconds until it is done
    (KS::spinThenSleepUntil). It shares with the message thread only the
    convolver's hand-shake (KS::EngineHandshake), the audio hold-off, the atomics m_status and
    m_requestedFftSize, and the reconfiguration's note of the longest block. A parameter change
    that arrives on the audio thread (VST3 hosts apply parameter changes inside process()) is only
    noted there; the 100 ms timer handles it on the message thread. The timer runs on the message
    thread for the whole life of the instance, so the audio thread never has to start it.
    prepareToPlay, the state calls and parameter changes run on whatever thread the host uses. */
class KestruneAudioProcessor : public juce::AudioProcessor,
                               public juce::AudioProcessorParameter::Listener,
                               public juce::Timer
{
public:
    /** [message thread] */
    KestruneAudioProcessor();
    /** [message thread] */
    ~KestruneAudioProcessor() override;

    /** [any thread] "Kestrune". */
    const juce::String getName() const override;

    /** [host thread, audio stopped] Stores the host's block size and rate and rebuilds the engines
        when they no longer match, keeping the matrix that plays. The same settings as last time
        change nothing. Out of memory: no engines, silence, Status::outOfMemory and a log line. Matrix
        files are resampled to the host's rate on loading: when the rate changes, a matrix loaded
        at another rate is loaded again from its file (and crossfaded in). */
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    /** [host thread] Nothing to release: the engines stay built. */
    void releaseResources() override;
    /** [audio thread] */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    /** [audio thread] The host's bypass: the input delayed by the reported latency, crossfaded
        with the processed signal when bypass is switched. */
    void processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlockBypassed;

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

    /** [host thread] See KS::StateRestore. */
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    /** [message thread] Parameter changes noted on the audio thread, the zero-latency block
        follower, the matrix control's deferred work, the FFT size request after Status::blockTooLong and the
        overload report. */
    void timerCallback() override;

    /** [thread that changed the parameter] Reconfigures for "INS", "OUTS", "FFTSIZE", "MODE" and
        "ZeroLatency" and logs the change; on the audio thread it only notes the index for the
        timer. */
    void parameterValueChanged (int parameterIndex, float newValue) override;
    /** [any thread] Nothing to do. */
    void parameterGestureChanged (int parameterIndex, bool gestureIsStarting) override;

    /** [message thread] See KS::MatrixControl::loadMatrix. */
    int loadMatrix (juce::String path) { return m_matrixControl.loadMatrix (path); }
    /** [message thread] See KS::MatrixControl::startReloader. */
    void startReloader (juce::File& file) { m_matrixControl.startReloader (file); }

    /** [message thread] Clears a latched status code (and a pending FFT size request). */
    void resetStatus();

    /** Numbers the instances' log files; taken and incremented once per construction. */
    static std::atomic<int> ms_instanceNumber;

    /** Parameters and state tree. */
    KS::Properties m_properties;
    /** The instance's log, shared with the convolver, its engines and the processor's parts. */
    std::shared_ptr<juce::FileLogger> m_logger;
    /** The engine pair and its hand-shake flags. Built at construction and on every rebuild. */
    KS::Convolver m_convolver;
    KS::OverloadReport m_overloadReport;
    /** Keeps the audio callback out while a rebuild replaces the engines and the bypass. */
    KS::AudioHoldOff m_audioHoldOff;
    /** Audio callbacks so far (the editor tells the user when none come). */
    std::atomic<int64_t> m_callbacks { 0 };
    /** Status code for the editor, none when there is nothing to report. The audio thread latches
        the engine's code only while this is none; the timer clears Status::blockTooLong two ticks
        later. */
    std::atomic<KS::Status> m_status { KS::Status::none };
    /** FFT size asked for after Status::blockTooLong: twice the offending block length. Audio thread writes it
        before m_status, the timer reads it after. */
    std::atomic<int> m_requestedFftSize { 0 };
    /** [message thread] The timer issued the FFT size request and clears the status next tick. */
    bool m_fftSizeRequestIssued = false;

    /** The bypassed signal (sized by every engine rebuild, used by the audio thread). */
    KS::BypassDelay m_bypass;
    KS::MatrixControl m_matrixControl;
    KS::Reconfiguration m_reconfiguration;
    KS::StateRestore m_stateRestore;

private:
    static BusesProperties busesForWrapper (WrapperType wrapper);
    static float linearGain (float decibels);

    void log (const juce::String& message) const;
    void processWithBypass (juce::AudioBuffer<float>& buffer, bool bypassed);
    void processHeldOn (juce::AudioBuffer<float>& buffer, bool bypassed);
    void silenceChannelsWithoutInput (juce::AudioBuffer<float>& buffer) const noexcept;
    void processWet (juce::AudioBuffer<float>& buffer);
    void latchEngineStatus (int numSamples);
    void serviceFftSizeRequest();
    std::optional<bool> suspensionIfKnown();

    bool onAudioThread() const;
    void handleParameterChanges (uint32_t indexMask);
    void handleParameterChange (int parameterIndex, float newValue);

    static constexpr int timerIntervalMs = 100;

    /** The thread that last ran processBlock (written by it at the start of every block). */
    std::atomic<std::thread::id> m_audioThread {};
    /** Indices of parameters changed on the audio thread, for the timer (bit i = index i). */
    std::atomic<uint32_t> m_parameterChangesFromAudioThread { 0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KestruneAudioProcessor)
};

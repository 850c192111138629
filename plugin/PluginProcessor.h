// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSBypassDelay.h"
#include "KSConvolver.h"
#include "KSFilterReloader.h"
#include "KSOverloadReport.h"
#include "KSProperties.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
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

    Matrix control and reconfiguration: loadMatrix() loads a matrix file into the free engine and
    switches to it with a crossfade; a load that finds the free engine busy (another load running,
    or an earlier matrix still waiting to be switched in) is kept and carried out by the 100 ms
    timer once the switch has completed, the newest request winning. Changes of "INS", "OUTS" and
    "FFTSIZE" rebuild the engines with the audio callback held off (never during a processBlock);
    "MODE" to "Diagonal" crossfades to the diagonal of the current matrix; "ZeroLatency"
    re-partitions the matrix that plays for the new FFT size. Everything that writes into the
    engines from outside the audio thread (loads, rebuilds, the diagonal copy) first takes the
    convolver's load flag, so no two of them meet in the free engine. Failed loads show the
    warning "File Open Error..." / "Multichannel format unsupported." without blocking.

    Threading: processBlock runs on the host's audio thread; it allocates nothing, takes no lock of
    its own, logs nothing and never waits. It shares with the message thread only plain engine
    flags (the convolver's hand-shake) and the atomics m_inCallback, m_status and
    m_requestedFftSize. A parameter change that arrives on the audio thread (VST3 hosts apply
    parameter changes inside process()) is only noted there; the 100 ms timer handles it on the
    message thread. The timer runs on the message thread for the whole life of the instance, so
    the audio thread never has to start it. prepareToPlay, the state calls and parameter changes
    run on whatever thread the host uses. */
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

    /** [host thread, audio stopped] Stores the host's block size and rate and rebuilds the engines
        when they no longer match, keeping the matrix that plays. The same settings as last time
        change nothing. Out of memory: no engines, silence, status 20484 and a log line. Matrix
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

    /** [host thread] The state tree as a "VC2!" block (see KS::StateBlock). */
    void getStateInformation (juce::MemoryBlock& destData) override;
    /** [host thread] Restores a "VC2!" block: replaces the state tree (a root tag of any case),
        reconfigures for every changed parameter in index order, rebuilds the engines with the
        audio callback held off when they no longer match, and has the timer load the restored
        matrix file. A block that is refused changes nothing but that: the current matrix file is
        loaded again and the zero-latency state is taken from the current parameter. */
    void setStateInformation (const void* data, int sizeInBytes) override;

    /** [message thread] Parameter changes noted on the audio thread, then part A (the restored
        matrix), the deferred matrix load and diagonal copy, and part B (the FFT size request
        after 20482). */
    void timerCallback() override;

    /** [thread that changed the parameter] Reconfigures for "INS", "OUTS", "FFTSIZE", "MODE" and
        "ZeroLatency" and logs the change; on the audio thread it only notes the index for the
        timer. */
    void parameterValueChanged (int parameterIndex, float newValue) override;
    /** [any thread] Nothing to do. */
    void parameterGestureChanged (int parameterIndex, bool gestureIsStarting) override;

    /** [message thread] A KS::FilterChangeMessage from the reloader: loads the file again. With
        the plug-in's editor open, the panel's status line says "Reloading filter..." until the
        load succeeds, and then shows the new filter length. */
    void handleMessage (const juce::Message& message) override;

    /** [message thread] Loads the matrix file at `path` (a full path) into the free engine with
        the current "INS" and "OUTS", and requests the switch to it. Returns the engine's id; -1
        when the free engine is busy (the load is kept and carried out by the timer); 0 when the
        file does not load, after which the warning is shown and the last path stays as it was.
        Unless it failed, the path becomes the mode's last selected path and, with
        "FilterAutoreload" on, the reloader watches it. */
    int loadMatrix (juce::String path);

    /** [message thread] (Re)starts the reloader on `file` with the period "FilterAutoreloadPeriod"
        (kept when absent or not positive). A file that is missing or a directory leaves the
        reloader on its previous file. */
    void startReloader (juce::File& file);

    /** [message thread] Clears a latched status code (and a pending FFT size request). */
    void resetStatus();

    /** The latency the host is told: B, or one host block in zero-latency mode. [message thread] */
    int engineLatency() const;

    /** Parameters and state tree. */
    KS::Properties m_properties;
    /** Watches the loaded matrix file ("autoreload"); not started until a matrix is loaded with
        autoreload on. */
    KS::FilterReloader m_filterReloader;
    /** The engine pair and its hand-shake flags. Built at construction and on every rebuild. */
    KS::Convolver m_convolver;
    KS::OverloadReport m_overloadReport;
    /** Written by the audio thread around the engine path; polled before a rebuild. */
    std::atomic<bool> m_inCallback { false };
    /** A restored state named a matrix file that the timer still has to load. */
    std::atomic<bool> m_matrixLoadPending { false };
    /** The zero-latency setting last applied (written by the reconfiguration and the restore). */
    std::atomic<bool> m_zeroLatencyOn { false };
    /** The engines could not be built for lack of memory: no engines, silent output, until the next
        rebuild succeeds. */
    static constexpr int statusOutOfMemory = 20484;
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

    /** Shows a warning to the user; called on the message thread, with a title and a text. The
        default shows JUCE's asynchronous alert box (nothing without a display). Tests and
        headless tools replace it. [message thread, set before use] */
    std::function<void (const juce::String& title, const juce::String& text)> m_warningPresenter;

    /** Numbers the instances' log files; taken and incremented once per construction. */
    static std::atomic<int> ms_instanceNumber;

private:
    static BusesProperties busesForWrapper (WrapperType wrapper);
    static float linearGain (float decibels);
    static void showWarningBox (const juce::String& title, const juce::String& text);

    void log (const juce::String& message) const;
    void warnMatrixNotLoaded (const juce::String& path);

    bool enginesMatchProperties() const;
    void rebuildEngines();
    void rebuildOrReportNoMemory (const std::function<void()>& rebuild);
    void reportNoMemoryForEngines();
    void adoptHostSettings (double sampleRate, int samplesPerBlock);
    void resetEngineSwitch();
    void startMuteCountdown();
    void acquireLoadFlag();
    void releaseLoadFlag();
    bool withAudioHeldOff (const std::function<void()>& change);
    void updateLatency();

    void processWithBypass (juce::AudioBuffer<float>& buffer, bool bypassed);
    void processWet (juce::AudioBuffer<float>& buffer);
    void latchEngineStatus (int numSamples);
    void noteBlockLength (int numSamples);
    void followHostBlock();
    void forgetObservedBlocks();
    static int zeroLatencyBlockFor (int hostBlock);

    void loadRestoredMatrix();
    void followAutoreloadParameter();
    void runDeferredMatrixWork();
    void serviceFftSizeRequest();

    bool onAudioThread() const;
    void handleParameterChanges (uint32_t indexMask);
    void handleParameterChange (int parameterIndex, float newValue);
    void rebuildForNewConfiguration();
    void reloadAfterFftSizeChange();
    void reloadForHostRate (int rate);
    /** The current matrix file into the free engine without changing the last path or the
        reloader; a busy load is kept for the timer, a failed one warned about. */
    void loadMatrixAgain (const juce::String& path);
    void modeChanged();
    bool copyDiagonalIntoFreeEngine();
    void zeroLatencyChanged();
    void rebuildKeepingMatrix (bool fadeIn);

    juce::ValueTree restorableTree (const juce::XmlElement& element) const;
    void replaceStateAndReconfigure (const juce::ValueTree& restored);

    static constexpr int timerIntervalMs = 100;
    static constexpr int maxChannels = 64;
    static constexpr int statusBlockTooLong = 20482;
    // Ticks of shorter blocks before zero latency rebuilds for them (one second).
    static constexpr int ticksBeforeShrinking = 10;
    static constexpr int reconfiguredParameters = 6; // "INS" ... "ZeroLatency", indices 0 to 5

    /** The bypassed signal (sized by every engine rebuild, used by the audio thread). */
    KS::BypassDelay m_bypass;
    /** What the host last gave prepareToPlay (0 before it did). */
    std::atomic<int> m_preparedBlock { 0 };
    std::atomic<double> m_preparedRate { 0.0 };
    /** The longest block since the timer's last tick (audio thread writes, timer exchanges). */
    std::atomic<int> m_largestBlockSinceTick { 0 };
    /** [message thread] The longest block over the ticks counted so far (zero latency only). */
    int m_observedBlock = 0;
    int m_observedTicks = 0;

    /** The thread that last ran processBlock (written by it at the start of every block). */
    std::atomic<std::thread::id> m_audioThread {};
    /** Indices of parameters changed on the audio thread, for the timer (bit i = index i). */
    std::atomic<uint32_t> m_parameterChangesFromAudioThread { 0 };
    /** The thread replacing the state tree: its parameter notifications are handled afterwards,
        in index order. */
    std::atomic<std::thread::id> m_restoringThread {};
    /** "FilterAutoreload" changed off the message thread; the timer starts or stops the reloader. */
    std::atomic<bool> m_autoreloadChanged { false };
    /** "Diagonal" was selected while the free engine was busy; the timer copies the diagonal. */
    std::atomic<bool> m_diagonalCopyPending { false };
    /** The path of the newest load that had to wait, for its warning (loads and the FFT size
        reload may come from different threads). */
    juce::String m_deferredPath;
    juce::CriticalSection m_deferredPathLock;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KestruneAudioProcessor)
};

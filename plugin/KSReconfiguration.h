// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSAudioHoldOff.h"
#include "KSBypassDelay.h"
#include "KSConvolver.h"
#include "KSFftPlanner.h"
#include "KSMatrixControl.h"
#include "KSProperties.h"
#include "KSStatus.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <memory>

namespace KS
{

/** Keeps the engines the shape the settings and the host ask for. Changes of "INS", "OUTS" and
    "FFTSIZE" rebuild both engines empty; the host's block size and rate, a zero-latency change
    and the blocks a zero-latency host really sends rebuild them keeping the matrix that plays,
    re-partitioned for the new sizes. Every rebuild happens with the audio callback held off (never
    during a processBlock) and the convolver's load flag held; the host is told the new latency
    afterwards. Out of memory: no engines, silent output, Status::outOfMemory and a log line, until the
    next rebuild succeeds and brings the matrix back.

    Threading: rebuilds run on whatever thread changed the setting (the host's for prepareToPlay
    and restores, the message thread for the timer's work), never on the audio thread. The audio
    thread only calls noteBlockLength(). The FFT sizes are planned ahead at construction and when
    the host prepares (after any rebuild), on KS::FftPlanner's background thread, which also
    writes the log's line on them once they are planned; the destructor withdraws that line. */
class Reconfiguration
{
public:
    /** `audioHoldOff` keeps the processor's audio callback out while a rebuild runs. `status` is
        the processor's status code for the editor. */
    Reconfiguration (juce::AudioProcessor& processor, Properties& properties, Convolver& convolver,
                     MatrixControl& matrixControl, BypassDelay& bypass, AudioHoldOff& audioHoldOff,
                     std::atomic<Status>& status, std::shared_ptr<juce::FileLogger> logger);

    /** Withdraws the log line on the FFT plans made ahead, waiting when it is being written. */
    ~Reconfiguration();

    /** [host thread, audio stopped] Adopts the host's block size and rate and rebuilds when the
        engines no longer match, keeping the matrix. The same settings as last time change nothing.
        A new rate loads a matrix kept at another rate again from its file. */
    void prepare (double sampleRate, int samplesPerBlock);

    /** The first engines, at construction. */
    void buildInitialEngines();

    /** "INS", "OUTS" or "FFTSIZE" changed: both engines afresh with empty matrices when they no
        longer match, then half a second of attenuated output. */
    void rebuildForNewConfiguration();

    /** A restored state: rebuilds (empty) only when the engines no longer match it. */
    void rebuildIfMismatched();

    /** "ZeroLatency" changed: re-partitions the matrix that plays for the new FFT size. */
    void zeroLatencyChanged();

    /** [message thread, timer] Zero latency plays with B = the host's block: a longer block than
        B rebuilds at once, blocks that stay shorter for a second rebuild for the shorter one. */
    void followHostBlock (bool processingSuspended);

    /** [audio thread] Notes the length of a block for followHostBlock(). */
    void noteBlockLength (int numSamples) noexcept;

    /** The zero-latency setting last applied. [any thread] */
    bool zeroLatencyApplied() const { return m_zeroLatencyOn.load(); }
    /** A restore notes the setting it applied itself. [host thread] */
    void noteZeroLatencyApplied (bool on) { m_zeroLatencyOn.store (on); }

    /** True once the host has prepared the instance (its block size and rate are then the host's). */
    bool hostHasPrepared() const { return m_preparedBlock.load() > 0; }

    /** The log line on the FFT plans made ahead for one request, e.g. "FFT plans for 9 sizes
        ready in 1234 ms: 5 measured, 4 from the wisdom file (wisdom file /home/me/.cache/Kestrune/
        fftw-wisdom-float)". */
    static juce::String planningLogLine (const FftPlanner::Report& report, const std::string& wisdomFile);

private:
    void log (const juce::String& message) const;
    bool enginesExist();
    bool enginesMatchProperties() const;
    void planFftSizesAhead();
    void rebuildEngines();
    void rebuildKeepingMatrix (bool fadeIn);
    void rebuildOrReportNoMemory (const std::function<void()>& rebuild);
    void reportNoMemoryForEngines();
    void adoptHostSettings (double sampleRate, int samplesPerBlock);
    void reloadForHostRate (int rate);
    void resetEngineSwitch();
    void startMuteCountdown();
    bool withAudioHeldOff (const std::function<void()>& change);
    void updateLatency();
    void forgetObservedBlocks();
    static int zeroLatencyBlockFor (int hostBlock);

    static constexpr int maxChannels = 64;
    // Ticks of shorter blocks before zero latency rebuilds for them (one second of the timer).
    static constexpr int ticksBeforeShrinking = 10;

    juce::AudioProcessor& processor;
    Properties& properties;
    Convolver& convolver;
    MatrixControl& matrixControl;
    BypassDelay& bypass;
    AudioHoldOff& audioHoldOff;
    std::atomic<Status>& status;
    std::shared_ptr<juce::FileLogger> logger;

    /** The zero-latency setting last applied (written by the reconfiguration and the restore). */
    std::atomic<bool> m_zeroLatencyOn { false };
    /** What the host last gave prepareToPlay (0 before it did). */
    std::atomic<int> m_preparedBlock { 0 };
    std::atomic<double> m_preparedRate { 0.0 };
    /** The longest block since the timer's last tick (audio thread writes, timer exchanges). */
    std::atomic<int> m_largestBlockSinceTick { 0 };
    /** The planner's ticket for the log line of the last sizes planned ahead (0: none). A newer
        request withdraws the older one's line; the destructor withdraws the last. */
    std::atomic<FftPlanner::Ticket> m_planningTicket { 0 };
    /** [message thread] The longest block over the ticks counted so far (zero latency only). */
    int m_observedBlock = 0;
    int m_observedTicks = 0;

    JUCE_DECLARE_NON_COPYABLE (Reconfiguration)
};

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSReconfiguration.h"

#include "KSKeptMatrix.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <thread>

namespace KS
{

Reconfiguration::Reconfiguration (juce::AudioProcessor& p, Properties& props, Convolver& c, MatrixControl& control,
                                  BypassDelay& b, AudioHoldOff& holdOff, std::atomic<Status>& statusCode,
                                  std::shared_ptr<juce::FileLogger> log)
    : processor (p),
      properties (props),
      convolver (c),
      matrixControl (control),
      bypass (b),
      audioHoldOff (holdOff),
      status (statusCode),
      logger (std::move (log))
{
}

Reconfiguration::~Reconfiguration()
{
    // The planner outlives the instance: no line into this instance's log once it is gone.
    FftPlanner::instance().withdraw (m_planningTicket.exchange (0));
}

void Reconfiguration::log (const juce::String& message) const
{
    if (logger != nullptr)
        logger->logMessage (message);
}

void Reconfiguration::buildInitialEngines()
{
    rebuildOrReportNoMemory ([this] { rebuildEngines(); });
    updateLatency();
    planFftSizesAhead();
}

void Reconfiguration::planFftSizesAhead()
{
    // FFTW measures a size the first time the process uses it, which takes a good part of a
    // second without wisdom: done in the background now, a later rebuild that holds the audio
    // off finds the plans made (or waits for its own size only). Asked for after a rebuild, which
    // plans what it needs itself, at its own priority, not behind the background thread's idle
    // one. The engines' size and those of their longer partitions first, then the rest of the
    // listed sizes, the zero-latency one and the longer partitions of any of them. The log says
    // how long it took when there was something to plan, on the planner's thread; the destructor
    // withdraws that before the logger goes.
    auto& planner = FftPlanner::instance();
    const auto sizes = FftPlanner::sizesToPlanAhead (Filter::fftSizeFor (properties),
                                                     Filter::zeroLatencyFftSize (properties.samplesPerBlock()));
    const auto ticket = planner.planInBackground (sizes, [this] (const FftPlanner::Report& report) {
        // Sizes all made before (another instance's, a host preparing again) are not worth a line.
        if (report.alreadyMade < report.sizes)
            log (planningLogLine (report, FftPlanner::wisdomFilePath()));
    });
    // The earlier request's line would only tell part of the story.
    planner.withdraw (m_planningTicket.exchange (ticket));
}

juce::String Reconfiguration::planningLogLine (const FftPlanner::Report& report, const std::string& wisdomFile)
{
    juce::StringArray parts;
    if (report.measured > 0)
        parts.add (juce::String (report.measured) + " measured");
    if (report.fromWisdom > 0)
        parts.add (juce::String (report.fromWisdom) + " from the wisdom file");
    if (report.alreadyMade > 0)
        parts.add (juce::String (report.alreadyMade) + " made before");
    if (report.failed > 0)
        parts.add (juce::String (report.failed) + " FFTW could not plan");
    return "FFT plans for " + juce::String (report.sizes) + " sizes ready in " + juce::String ((juce::int64) report.milliseconds)
           + " ms: " + parts.joinIntoString (", ") + " ("
           + (wisdomFile.empty() ? juce::String ("no wisdom file") : "wisdom file " + juce::String (wisdomFile)) + ")";
}

void Reconfiguration::updateLatency()
{
    // Read with the load flag held (another thread's rebuild may be replacing the engines), told
    // outside it: the host may call back into the processor when it hears of it.
    convolver.acquireLoadFlag();
    const int latency = convolver.latencySamples();
    convolver.releaseLoadFlag();
    processor.setLatencySamples (latency);
}

bool Reconfiguration::enginesExist()
{
    // Looked at with the load flag held (a rebuild on another thread may be replacing them), but
    // without waiting for a load: whoever holds the flag leaves engines behind (only running out
    // of memory does not, and the next rebuild recovers from that).
    if (! convolver.tryAcquireLoadFlag())
        return true;
    const bool exist = convolver.hasEngines();
    convolver.releaseLoadFlag();
    return exist;
}

bool Reconfiguration::enginesMatchProperties() const
{
    if (! convolver.hasEngines())
        return false;
    // The FFT size the engines are built with: in zero-latency mode twice the block, not the
    // "FFTSIZE" entry, which would otherwise never match there.
    const auto& engine = convolver.activeEngine();
    return convolver.nominalBlockLength() == properties.samplesPerBlock()
           && engine.numInputs == properties.inputs()
           && engine.numOutputs == properties.activeOutputs()
           && engine.fftSize == Filter::fftSizeFor (properties);
}

void Reconfiguration::rebuildEngines()
{
    convolver.create (properties);
    resetEngineSwitch();
    // The bypassed signal keeps the new latency; 10 ms crossfades when bypass is switched.
    const int latency = convolver.latencySamples();
    const int rate = properties.sampleRate() > 0 ? properties.sampleRate() : 48000;
    bypass.prepare (maxChannels, juce::jmax (latency, properties.samplesPerBlock()), latency, rate / 100);
}

void Reconfiguration::resetEngineSwitch()
{
    // Both engines are new: a switch that was pending refers to neither of them.
    convolver.handshake().cancelSwitch();
}

void Reconfiguration::startMuteCountdown()
{
    // Half a second of audio at 1e-6: the rate truncated, then halved with truncation.
    convolver.handshake().startMuteCountdown ((int) processor.getSampleRate() / 2);
}

bool Reconfiguration::withAudioHeldOff (const std::function<void()>& change)
{
    // No load may write into an engine that is about to be replaced (a load arriving now is kept
    // and carried out by the timer afterwards).
    convolver.acquireLoadFlag();

    // Suspended by the host: nothing is done, not even later. (The framework writes the flag
    // under the callback lock.)
    bool suspended = false;
    {
        const juce::ScopedLock lock (processor.getCallbackLock());
        suspended = processor.isSuspended();
    }
    if (suspended)
    {
        convolver.releaseLoadFlag();
        return false;
    }

    // The audio callback is held off by the processor's own means, not by the framework's
    // suspension (see KS::AudioHoldOff).
    audioHoldOff.holdOff();

    rebuildOrReportNoMemory (change);

    audioHoldOff.release();
    convolver.releaseLoadFlag();
    return true;
}

void Reconfiguration::rebuildOrReportNoMemory (const std::function<void()>& rebuild)
{
    const bool recovering = ! convolver.hasEngines();
    try
    {
        rebuild();
        // The matrix that was lost with the engines comes back with them (the timer loads it).
        if (recovering && convolver.hasEngines() && properties.lastSelectedPath().isNotEmpty())
            matrixControl.loadRestoredMatrixLater();
    }
    catch (const std::bad_alloc&)
    {
        reportNoMemoryForEngines();
        return;
    }
    auto expected = Status::outOfMemory;
    status.compare_exchange_strong (expected, Status::none);
}

void Reconfiguration::reportNoMemoryForEngines()
{
    // A half-built pair must not be played: without engines every block is silent, the host
    // carries on, and the next rebuild starts from scratch. The matrix path stays stored.
    convolver.discardEngines();
    resetEngineSwitch();
    status.store (Status::outOfMemory);
    log ("Cannot build the filtering engines: not enough memory.");
}

//==============================================================================
void Reconfiguration::prepare (double sampleRate, int samplesPerBlock)
{
    // The same host settings again (hosts prepare at every resume) change nothing; in particular
    // a zero-latency engine that follows the blocks the host really sends stays as it is.
    if (samplesPerBlock == m_preparedBlock.load() && sampleRate == m_preparedRate.load() && enginesExist())
        return;
    m_preparedBlock.store (samplesPerBlock);
    m_preparedRate.store (sampleRate);

    // Nothing may escape into the host: without memory the instance stays, silent, and says why.
    try
    {
        adoptHostSettings (sampleRate, samplesPerBlock);
    }
    catch (const std::bad_alloc&)
    {
        reportNoMemoryForEngines();
    }
}

void Reconfiguration::adoptHostSettings (double sampleRate, int samplesPerBlock)
{
    if (samplesPerBlock > 0)
        properties.setStateProperty (propertySamplesPerBlock, samplesPerBlock);
    if (sampleRate > 0.0)
        properties.setStateProperty (propertySamplerate, (double) (float) sampleRate);
    forgetObservedBlocks();

    // The host's audio is stopped here; a matrix load on the message thread is not. A rebuild the
    // host causes keeps the matrix that plays, re-partitioned for the new sizes.
    bool rebuild = false;
    {
        struct HeldLoadFlag
        {
            explicit HeldLoadFlag (Convolver& c) : owner (c) { owner.acquireLoadFlag(); }
            ~HeldLoadFlag() { owner.releaseLoadFlag(); }
            Convolver& owner;
        } held (convolver);
        rebuild = ! enginesMatchProperties();
        if (rebuild)
            rebuildOrReportNoMemory ([this] { rebuildKeepingMatrix (false); });
        else if (convolver.hasEngines())
            for (int e = 0; e < 2; ++e) // the rate alone needs no new engines
                convolver.engine (e).sampleRate = properties.sampleRate();
    }
    if (rebuild)
        updateLatency();
    planFftSizesAhead(); // the zero-latency size follows the block

    const int rate = sampleRate > 0.0 && sampleRate < 1.0e7 ? (int) std::lround (sampleRate) : 0;
    const int previousRate = convolver.setHostSampleRate (rate);
    if (rate > 0 && rate != previousRate)
        reloadForHostRate (rate);
}

void Reconfiguration::reloadForHostRate (int rate)
{
    // A matrix at another rate would play every filter stretched or squeezed: its file is read
    // again and resampled to the new rate, and the usual crossfade takes it in.
    const int matrixRate = convolver.loadedMatrixRate();
    const auto path = properties.lastSelectedPath();
    if (matrixRate == 0 || matrixRate == rate || path.isEmpty())
        return;
    log ("Host sample rate now " + juce::String (rate) + " Hz, the matrix is at " + juce::String (matrixRate)
         + " Hz: loading it again");
    matrixControl.loadMatrixAgain (path);
}

//==============================================================================
void Reconfiguration::rebuildForNewConfiguration()
{
    const bool held = withAudioHeldOff ([this] {
        if (! enginesMatchProperties())
            rebuildEngines();
        startMuteCountdown();
    });
    if (held)
        updateLatency();
}

void Reconfiguration::rebuildIfMismatched()
{
    if (! enginesMatchProperties() && withAudioHeldOff ([this] {
            if (! enginesMatchProperties())
                rebuildEngines();
        }))
        updateLatency();
}

void Reconfiguration::zeroLatencyChanged()
{
    const bool on = properties.m_zeroLatency->getValue() >= 0.5f;
    const int newFftSize = Filter::fftSizeFor (properties);
    // The setting already applied (a restore notes it) rebuilds nothing.
    if (on == m_zeroLatencyOn.load())
        return;
    log ("Requested zeroLatency " + juce::String (on ? "on" : "off") + " (fftSize -> " + juce::String (newFftSize)
         + ")");
    if (withAudioHeldOff ([this] { rebuildKeepingMatrix (true); }))
        updateLatency();
    m_zeroLatencyOn.store (on);
}

void Reconfiguration::rebuildKeepingMatrix (bool fadeIn)
{
    // The matrix that plays, or is about to: the free engine's while a switch to it is pending,
    // else the active engine's, else whatever the free engine holds. A matrix with silent cells
    // (the diagonal of a "Diagonal" copy) counts as well.
    KeptMatrix kept;
    if (convolver.hasEngines())
    {
        auto& active = convolver.activeEngine();
        auto& free = convolver.freeEngine();
        // a. Workers may still be finishing the last jobs of either engine (poll, no sleep).
        for (auto* engine : { &active, &free })
            while (! engine->isIdle())
                std::this_thread::yield();

        KeptMatrix fromFree;
        fromFree.takeFrom (free);
        kept.takeFrom (active);
        const bool freeIsNewer = convolver.handshake().switchRequested();
        if ((freeIsNewer && fromFree.hasData()) || (! kept.hasData() && fromFree.hasData()))
            std::swap (kept, fromFree);
    }

    // The new pair, then the kept taps into the engine at the active index, partitioned for the
    // new FFT size with no crossfade. Without a matrix to keep, the new pair starts empty (and a
    // later load plays at the new latency).
    rebuildEngines();
    if (convolver.hasEngines() && kept.giveTo (convolver.activeEngine()))
    {
        convolver.activeEngine().alignAndStoreDFTs (1.0f);
        convolver.createSharedHistory();
        convolver.handshake().unmute();
        matrixControl.announceNewMatrix();
    }
    if (fadeIn)
        startMuteCountdown();
}

//==============================================================================
void Reconfiguration::noteBlockLength (int numSamples) noexcept
{
    // The audio thread alone writes it; the timer takes it with an exchange.
    if (numSamples > m_largestBlockSinceTick.load (std::memory_order_relaxed))
        m_largestBlockSinceTick.store (numSamples, std::memory_order_relaxed);
}

void Reconfiguration::forgetObservedBlocks()
{
    m_largestBlockSinceTick.store (0, std::memory_order_relaxed);
    m_observedBlock = 0;
    m_observedTicks = 0;
}

int Reconfiguration::zeroLatencyBlockFor (int hostBlock)
{
    // B = N/2 with N the smallest power of two of at least twice the block.
    int latency = 1;
    while (latency < hostBlock && latency < Filter::kMaxFftSize / 2)
        latency *= 2;
    return latency;
}

void Reconfiguration::followHostBlock (bool processingSuspended)
{
    // Hosts may send blocks other than the one they prepared (longer after a buffer change without
    // a new prepareToPlay, or always shorter when they prepare with their largest block): a longer
    // one is refused by the engine, so the engines are rebuilt for it at once.
    if (! m_zeroLatencyOn.load() || processingSuspended)
    {
        forgetObservedBlocks();
        return;
    }
    // The engines are looked at with the load flag held (a rebuild on the host's thread replaces
    // them under it); while someone else holds it, the blocks are looked at next tick.
    if (! convolver.tryAcquireLoadFlag())
        return;
    const int latency = convolver.hasEngines() ? convolver.latencySamples() : 0;
    convolver.releaseLoadFlag();

    const int largest = m_largestBlockSinceTick.exchange (0, std::memory_order_relaxed);
    if (latency == 0)
    {
        forgetObservedBlocks();
        return;
    }
    if (largest <= 0)
        return;
    m_observedBlock = juce::jmax (m_observedBlock, largest);
    ++m_observedTicks;

    const int wanted = zeroLatencyBlockFor (m_observedBlock);
    const bool grow = wanted > latency;
    const bool shrink = m_observedTicks >= ticksBeforeShrinking && wanted < latency;
    const int block = m_observedBlock;
    if (m_observedTicks >= ticksBeforeShrinking || grow)
        forgetObservedBlocks();
    if (! grow && ! shrink)
        return;

    log ("The host sends blocks of " + juce::String (block) + " samples: zero-latency engines rebuilt for them.");
    properties.setStateProperty (propertySamplesPerBlock, block);
    if (withAudioHeldOff ([this] { rebuildKeepingMatrix (true); }))
        updateLatency();
}

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#include "PluginProcessor.h"

#include "KSFilterChangeMessage.h"
#include "KSKeptMatrix.h"
#include "PluginEditor.h"
#include "KSLogFile.h"
#include "KSStateBlock.h"

#include <array>
#include <cmath>
#include <new>
#include <thread>


std::atomic<int> KestruneAudioProcessor::ms_instanceNumber { 0 };

namespace
{
constexpr int vst3BusCount = 4;
constexpr int vst3ChannelsPerBus = 16; // third-order Ambisonics, ACN 0..15

const juce::Identifier stateType ("PARAMETERS");
const juce::Identifier paramType ("PARAM");
const juce::Identifier paramId ("id");
const juce::Identifier paramValue ("value");

// A restored "SamplesPerBlock" sizes the engines (zero latency: N = 2 x block, and an empty 64 x 64
// pair allocates 64 x 64 x N floats per engine), so one outside [1, this] is not taken over: the
// instance keeps its own, and the host's next prepareToPlay sets the real one anyway.
constexpr int largestPlausibleBlock = 8192;

enum ParameterIndex
{
    insIndex = 0,
    outsIndex = 1,
    wetGainIndex = 2,
    fftSizeIndex = 3,
    modeIndex = 4,
    zeroLatencyIndex = 5,
    autoreloadIndex = 6
};

// The editor's panel, reached only while the plug-in's own editor is open: the panel calls
// loadMatrix and friends, and these are the two places where the processor calls back.
void panelShowReloading (juce::AudioProcessorEditor* editor, const juce::String& text)
{
    if (auto* own = dynamic_cast<KestruneAudioProcessorEditor*> (editor); own != nullptr && own->panel != nullptr)
        own->panel->pushOnStatusLabel (text);
}

void panelShowReloaded (juce::AudioProcessorEditor* editor, int filterLength)
{
    if (auto* own = dynamic_cast<KestruneAudioProcessorEditor*> (editor); own != nullptr && own->panel != nullptr)
    {
        own->panel->cellsizeTbox->setText (juce::String (filterLength));
        own->panel->popStatusLabel();
    }
}

juce::File fileFromPath (const juce::String& path)
{
    // juce::File wants an absolute path; a relative one is taken from the working directory.
    return juce::File::isAbsolutePath (path) ? juce::File (path)
                                             : juce::File::getCurrentWorkingDirectory().getChildFile (path);
}
} // namespace

KestruneAudioProcessor::BusesProperties KestruneAudioProcessor::busesForWrapper (WrapperType wrapper)
{
    if (wrapper == wrapperType_VST3)
    {
        BusesProperties buses;
        for (int bus = 0; bus < vst3BusCount; ++bus)
        {
            const auto range = juce::String (bus * vst3ChannelsPerBus + 1) + "-"
                               + juce::String ((bus + 1) * vst3ChannelsPerBus);
            // Buses 2 to 4 start switched off: hosts such as Ardour take the extra buses of a VST3
            // for side-chains and feed them the plug-in's own previous output (feedback without
            // bound). A host that switches them on gets all 64 channels.
            const bool onByDefault = bus == 0;
            buses = buses.withInput ("Input " + range, juce::AudioChannelSet::ambisonic (3), onByDefault)
                        .withOutput ("Output " + range, juce::AudioChannelSet::ambisonic (3), onByDefault);
        }
        return buses;
    }
    return BusesProperties()
        .withInput ("Input", juce::AudioChannelSet::stereo(), false)
        .withOutput ("Output", juce::AudioChannelSet::stereo(), false);
}

KestruneAudioProcessor::KestruneAudioProcessor()
    : juce::AudioProcessor (busesForWrapper (juce::PluginHostType::getPluginLoadedAs())),
      m_properties (*this),
      m_warningPresenter (showWarningBox)
{
    m_logger = KS::LogFile::create (ms_instanceNumber.fetch_add (1));
    m_convolver.logger = m_logger;

    for (auto* parameter : { m_properties.m_inputs, m_properties.m_outputs, m_properties.m_wetGain,
                             m_properties.m_mode, m_properties.m_fftSize, m_properties.m_zeroLatency,
                             m_properties.m_filterAutoreload })
        parameter->addListener (this);

    // The rate is still 0 here; the property keeps what the processor had at construction.
    m_properties.setStateProperty (KS::propertySamplerate, (double) (float) getSampleRate());
    rebuildOrReportNoMemory ([this] { rebuildEngines(); });
    updateLatency();

    // The timer runs for the life of the instance. Starting it from the audio thread (when a block
    // is too long) would take the timer list's lock and may allocate; an idle tick costs nothing.
    startTimer (timerIntervalMs);
}

KestruneAudioProcessor::~KestruneAudioProcessor()
{
    stopTimer();
    // Ends the reloader's thread if it was started; a reloader never started returns at once.
    m_filterReloader.stop();
    for (auto* parameter : { m_properties.m_inputs, m_properties.m_outputs, m_properties.m_wetGain,
                             m_properties.m_mode, m_properties.m_fftSize, m_properties.m_zeroLatency,
                             m_properties.m_filterAutoreload })
        parameter->removeListener (this);
    // The convolver and its engines hold further references; the log closes with the last one.
    m_logger.reset();
}

const juce::String KestruneAudioProcessor::getName() const
{
    return JucePlugin_Name;
}

//==============================================================================
void KestruneAudioProcessor::log (const juce::String& message) const
{
    if (m_logger != nullptr)
        m_logger->logMessage (message);
}

void KestruneAudioProcessor::showWarningBox (const juce::String& title, const juce::String& text)
{
    // Without a display (a headless host or tool) there is nowhere to show it; the log has it.
    if (juce::Desktop::getInstance().getDisplays().displays.isEmpty())
        return;
    juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, title, text);
}

void KestruneAudioProcessor::warnMatrixNotLoaded (const juce::String& path)
{
    log ("Cannot load matrix " + path + ".");
    // Posted, never shown in place: the caller may be a host thread, and a modal box would block
    // it (and the host's audio with it, when the host waits for that thread).
    auto presenter = m_warningPresenter;
    juce::MessageManager::callAsync ([presenter] {
        if (presenter)
            presenter ("File Open Error...", "Multichannel format unsupported.");
    });
}

//==============================================================================
int KestruneAudioProcessor::engineLatency() const
{
    return m_convolver.latencySamples();
}

void KestruneAudioProcessor::updateLatency()
{
    // Outside any hold-off: the host may call back into the processor when it hears of it.
    setLatencySamples (engineLatency());
}

bool KestruneAudioProcessor::enginesMatchProperties() const
{
    if (! m_convolver.hasEngines())
        return false;
    // The FFT size the engines are built with: in zero-latency mode twice the block, not the
    // "FFTSIZE" entry, which would otherwise never match there.
    const auto& engine = m_convolver.activeEngine();
    return m_convolver.nominalBlockLength == m_properties.samplesPerBlock()
           && engine.numInputs == m_properties.inputs()
           && engine.numOutputs == m_properties.activeOutputs()
           && engine.fftSize == KS::Filter::fftSizeFor (m_properties);
}

void KestruneAudioProcessor::rebuildEngines()
{
    m_convolver.create (m_properties);
    resetEngineSwitch();
    // The bypassed signal keeps the new latency; 10 ms crossfades when bypass is switched.
    const int latency = m_convolver.latencySamples();
    const int rate = m_properties.sampleRate() > 0 ? m_properties.sampleRate() : 48000;
    m_bypass.prepare (maxChannels, juce::jmax (latency, m_properties.samplesPerBlock()), latency, rate / 100);
}

void KestruneAudioProcessor::resetEngineSwitch()
{
    // Both engines are new: a switch that was pending refers to neither of them.
    m_convolver.switchRequest.exchange (0);
    m_convolver.switchAcknowledged = false;
    m_convolver.crossfadePending = false;
    m_convolver.switchReady = false;
    m_convolver.clearIncomingRing = false;
}

void KestruneAudioProcessor::startMuteCountdown()
{
    // Half a second of audio at 1e-6: the rate truncated, then halved with truncation.
    m_convolver.muteCountdown = (int) getSampleRate() / 2;
}

void KestruneAudioProcessor::acquireLoadFlag()
{
    // The convolver's load flag keeps loads, rebuilds and the diagonal copy apart. A load holds
    // it for as long as reading its file takes; nothing that holds it waits for this thread.
    while (m_convolver.loadInProgress.exchange (1) != 0)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
}

void KestruneAudioProcessor::releaseLoadFlag()
{
    m_convolver.loadInProgress.exchange (0);
}

bool KestruneAudioProcessor::withAudioHeldOff (const std::function<void()>& change)
{
    // 0. No load may write into an engine that is about to be replaced (a load arriving now is
    //    kept and carried out by the timer afterwards).
    acquireLoadFlag();

    // 1. Let the callback leave the engine.
    while (m_inCallback.load())
        std::this_thread::sleep_for (std::chrono::microseconds (2));

    // 2. Suspended by the host or by another reconfiguration: nothing is done, not even later.
    if (isSuspended())
    {
        releaseLoadFlag();
        return false;
    }

    // 3. Sets the framework's flag under the callback lock: a callback that slipped in after step
    //    1 is finished before this returns, and no later one reaches processBlock.
    suspendProcessing (true);

    // 4.
    rebuildOrReportNoMemory (change);

    // 6.
    releaseLoadFlag();
    suspendProcessing (false);
    return true;
}

void KestruneAudioProcessor::rebuildOrReportNoMemory (const std::function<void()>& rebuild)
{
    const bool recovering = ! m_convolver.hasEngines();
    try
    {
        rebuild();
        // The matrix that was lost with the engines comes back with them (the timer loads it).
        if (recovering && m_convolver.hasEngines() && m_properties.lastSelectedPath().isNotEmpty())
            m_matrixLoadPending.store (true);
    }
    catch (const std::bad_alloc&)
    {
        reportNoMemoryForEngines();
        return;
    }
    int expected = statusOutOfMemory;
    m_status.compare_exchange_strong (expected, 0);
}

void KestruneAudioProcessor::reportNoMemoryForEngines()
{
    // A half-built pair must not be played: without engines every block is silent, the host
    // carries on, and the next rebuild starts from scratch. The matrix path stays stored.
    m_convolver.engines.reset();
    resetEngineSwitch();
    m_status.store (statusOutOfMemory);
    log ("Cannot build the filtering engines: not enough memory.");
}

//==============================================================================
void KestruneAudioProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    // The same host settings again (hosts prepare at every resume) change nothing; in particular
    // a zero-latency engine that follows the blocks the host really sends stays as it is.
    if (samplesPerBlock == m_preparedBlock.load() && sampleRate == m_preparedRate.load() && m_convolver.hasEngines())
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

void KestruneAudioProcessor::adoptHostSettings (double sampleRate, int samplesPerBlock)
{
    if (samplesPerBlock > 0)
        m_properties.setStateProperty (KS::propertySamplesPerBlock, samplesPerBlock);
    if (sampleRate > 0.0)
        m_properties.setStateProperty (KS::propertySamplerate, (double) (float) sampleRate);
    forgetObservedBlocks();

    // The host's audio is stopped here; a matrix load on the message thread is not. A rebuild the
    // host causes keeps the matrix that plays, re-partitioned for the new sizes.
    bool rebuild = false;
    {
        struct HeldLoadFlag
        {
            explicit HeldLoadFlag (KestruneAudioProcessor& p) : owner (p) { owner.acquireLoadFlag(); }
            ~HeldLoadFlag() { owner.releaseLoadFlag(); }
            KestruneAudioProcessor& owner;
        } held (*this);
        rebuild = ! enginesMatchProperties();
        if (rebuild)
            rebuildOrReportNoMemory ([this] { rebuildKeepingMatrix (false); });
        else if (m_convolver.hasEngines())
            for (int e = 0; e < 2; ++e) // the rate alone needs no new engines
                m_convolver.engines[e].sampleRate = m_properties.sampleRate();
    }
    if (rebuild)
        updateLatency();

    const int rate = sampleRate > 0.0 && sampleRate < 1.0e7 ? (int) std::lround (sampleRate) : 0;
    const int previousRate = m_convolver.hostSampleRate.exchange (rate);
    if (rate > 0 && rate != previousRate)
        reloadForHostRate (rate);
}

void KestruneAudioProcessor::reloadForHostRate (int rate)
{
    // A matrix at another rate would play every filter stretched or squeezed: its file is read
    // again and resampled to the new rate, and the usual crossfade takes it in.
    const int matrixRate = m_convolver.loadedMatrixRate.load();
    const auto path = m_properties.lastSelectedPath();
    if (matrixRate == 0 || matrixRate == rate || path.isEmpty())
        return;
    log ("Host sample rate now " + juce::String (rate) + " Hz, the matrix is at " + juce::String (matrixRate)
         + " Hz: loading it again");
    loadMatrixAgain (path);
}

void KestruneAudioProcessor::releaseResources() {}

float KestruneAudioProcessor::linearGain (float decibels)
{
    return decibels > -100.0f ? std::pow (10.0f, 0.05f * decibels) : 0.0f;
}

void KestruneAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    processWithBypass (buffer, false);
}

void KestruneAudioProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    processWithBypass (buffer, true);
}

void KestruneAudioProcessor::processWithBypass (juce::AudioBuffer<float>& buffer, bool bypassed)
{
    // 1. Flush-to-zero and denormals-are-zero (MXCSR 0x8040) for the whole block, engine included.
    juce::ScopedNoDenormals noDenormals;
    // Parameter changes made on this thread are handed to the timer (see parameterValueChanged).
    m_audioThread.store (std::this_thread::get_id(), std::memory_order_relaxed);

    // The engine keeps running while bypassed, so that it is ready when bypass ends; the input,
    // delayed by the latency, is faded in over it (and out again).
    const bool dryPath = m_bypass.canTake (buffer);
    if (dryPath)
        m_bypass.capture (buffer);
    processWet (buffer);
    if (dryPath)
        m_bypass.mix (buffer, bypassed);
}

void KestruneAudioProcessor::processWet (juce::AudioBuffer<float>& buffer)
{
    // 2. No engines or no matrix yet: silence. (The block length still counts: in zero-latency
    //    mode the engines follow what the host really sends.)
    noteBlockLength (buffer.getNumSamples());
    if (! m_convolver.hasEngines() || m_convolver.muted.load())
    {
        buffer.clear();
        return;
    }

    // A host buffer narrower than the engine (a bus switched off) would make the engine read and
    // write past its channels: play silence instead.
    const auto& engine = m_convolver.activeEngine();
    if (buffer.getNumChannels() < juce::jmax (engine.numInputs, engine.numOutputs))
    {
        buffer.clear();
        return;
    }

    // 3.
    m_inCallback.store (true);
    // 4. Marks the buffer as not clear.
    float* const* channels = buffer.getArrayOfWritePointers();
    // 5.
    const int totalOutputs = juce::jmin (getTotalNumOutputChannels(), buffer.getNumChannels());
    const int outputs = m_properties.outputs();
    const int inputs = m_properties.inputs();
    const int numSamples = buffer.getNumSamples();
    // 6.
    const auto* wetGain = m_properties.m_wetGain;
    const float gain = linearGain (wetGain->convertFrom0to1 (wetGain->getValue()));
    m_convolver.engines[0].wetGain = gain;
    m_convolver.engines[1].wetGain = gain;
    // 7.
    m_convolver.sampleCounter += numSamples;
    // 8.
    m_convolver.beginSwitch();
    // 9. In place: the engine copies every input before it writes an output.
    m_convolver.activeEngine().process (const_cast<const float**> (channels), inputs,
                                        const_cast<float**> (channels), outputs, numSamples);
    // 10.
    m_convolver.finishSwitch();
    // 11. Every channel the engine did not write. Beyond "OUTS", and also beyond the engine's own
    //     outputs: between a change of "OUTS" and the rebuild it causes, those channels would
    //     otherwise play the dry input that the in-place buffer still holds.
    const int firstUnwritten = juce::jmin (outputs, engine.numOutputs);
    for (int channel = firstUnwritten; channel < totalOutputs; ++channel)
        juce::FloatVectorOperations::clear (channels[channel], numSamples);
    // 12.
    latchEngineStatus (numSamples);
    // 13.
    m_inCallback.store (false);
}

void KestruneAudioProcessor::noteBlockLength (int numSamples)
{
    // This thread alone writes it; the timer takes it with an exchange.
    if (numSamples > m_largestBlockSinceTick.load (std::memory_order_relaxed))
        m_largestBlockSinceTick.store (numSamples, std::memory_order_relaxed);
}

void KestruneAudioProcessor::latchEngineStatus (int numSamples)
{
    if (m_status.load (std::memory_order_relaxed) != 0)
        return;

    const int engineStatus = m_convolver.status;
    if (engineStatus == 0)
        return;

    // 2n is the smallest FFT size whose half holds the block; the timer asks for it.
    if (engineStatus == statusBlockTooLong)
        m_requestedFftSize.store (2 * numSamples, std::memory_order_relaxed);
    m_status.store (engineStatus, std::memory_order_release);
}

//==============================================================================
void KestruneAudioProcessor::timerCallback()
{
    handleParameterChanges (m_parameterChangesFromAudioThread.exchange (0));
    followHostBlock();
    loadRestoredMatrix();
    if (m_autoreloadChanged.exchange (false))
        followAutoreloadParameter();
    runDeferredMatrixWork();
    serviceFftSizeRequest();
    // The matrix of the engine that was switched out can no longer be heard: its memory goes.
    if (! m_matrixLoadPending.load() && ! m_diagonalCopyPending.load())
        m_convolver.releaseFreeEngineMatrix();
    m_overloadReport.poll (m_convolver.lateBackgroundWork.load(), m_logger);
}

void KestruneAudioProcessor::loadRestoredMatrix()
{
    // Part A. (The timer keeps running: it also serves deferred loads and the FFT size request.)
    if (! m_matrixLoadPending.load() || isSuspended())
        return;

    const auto path = m_properties.lastSelectedPath();
    loadMatrix (path);
    m_matrixLoadPending.store (false);
    if (m_properties.m_filterAutoreload->getValue() >= 0.5f)
    {
        auto file = fileFromPath (path);
        startReloader (file);
    }
}

void KestruneAudioProcessor::runDeferredMatrixWork()
{
    // A load that found the free engine busy, once the switch that kept it busy has completed.
    if (m_convolver.hasDeferredMatrix() && m_convolver.loadDeferredMatrix() == 0)
    {
        const juce::ScopedLock lock (m_deferredPathLock);
        warnMatrixNotLoaded (m_deferredPath);
    }

    // "Diagonal" selected while the free engine was busy.
    if (m_diagonalCopyPending.load() && copyDiagonalIntoFreeEngine())
        m_diagonalCopyPending.store (false);
}

void KestruneAudioProcessor::serviceFftSizeRequest()
{
    // Tick 1 after a 20482 asks for the larger FFT size; tick 2 clears the status.
    if (m_fftSizeRequestIssued)
    {
        m_fftSizeRequestIssued = false;
        m_requestedFftSize.store (0, std::memory_order_relaxed);
        m_status.store (0, std::memory_order_relaxed);
        return;
    }

    if (m_status.load (std::memory_order_acquire) == statusBlockTooLong)
    {
        m_fftSizeRequestIssued = true;
        // In zero-latency mode the "FFTSIZE" entry is not used: followHostBlock() has rebuilt for
        // the longer block. Below the smallest size nothing is selected; the result says only that.
        if (! m_zeroLatencyOn.load())
            m_properties.setFftSize (m_requestedFftSize.load (std::memory_order_relaxed));
    }
}

void KestruneAudioProcessor::forgetObservedBlocks()
{
    m_largestBlockSinceTick.store (0, std::memory_order_relaxed);
    m_observedBlock = 0;
    m_observedTicks = 0;
}

int KestruneAudioProcessor::zeroLatencyBlockFor (int hostBlock)
{
    // B = N/2 with N the smallest power of two of at least twice the block.
    int latency = 1;
    while (latency < hostBlock && latency < KS::Filter::kMaxFftSize / 2)
        latency *= 2;
    return latency;
}

void KestruneAudioProcessor::followHostBlock()
{
    // Zero latency plays with B = the host's block. Hosts may send blocks other than the one they
    // prepared (longer after a buffer change without a new prepareToPlay, or always shorter when
    // they prepare with their largest block): a longer one is refused by the engine, so the
    // engines are rebuilt for it at once; blocks that stay shorter than B for a whole second make
    // them rebuild for the shorter latency.
    const int largest = m_largestBlockSinceTick.exchange (0, std::memory_order_relaxed);
    if (! m_zeroLatencyOn.load() || ! m_convolver.hasEngines() || isSuspended())
    {
        forgetObservedBlocks();
        return;
    }
    if (largest <= 0)
        return;
    m_observedBlock = juce::jmax (m_observedBlock, largest);
    ++m_observedTicks;

    const int latency = m_convolver.latencySamples();
    const int wanted = zeroLatencyBlockFor (m_observedBlock);
    const bool grow = wanted > latency;
    const bool shrink = m_observedTicks >= ticksBeforeShrinking && wanted < latency;
    const int block = m_observedBlock;
    if (m_observedTicks >= ticksBeforeShrinking || grow)
        forgetObservedBlocks();
    if (! grow && ! shrink)
        return;

    log ("The host sends blocks of " + juce::String (block) + " samples: zero-latency engines rebuilt for them.");
    m_properties.setStateProperty (KS::propertySamplesPerBlock, block);
    if (withAudioHeldOff ([this] { rebuildKeepingMatrix (true); }))
        updateLatency();
}

void KestruneAudioProcessor::resetStatus()
{
    m_fftSizeRequestIssued = false;
    m_requestedFftSize.store (0, std::memory_order_relaxed);
    m_status.store (0, std::memory_order_relaxed);
}

//==============================================================================
int KestruneAudioProcessor::loadMatrix (juce::String path)
{
    // 1.
    const int result = m_convolver.setFilterMatrix (path, m_properties.inputs(), m_properties.outputs());

    // 2. -1: the load is kept and will happen once the free engine is free.
    if (result != 0)
    {
        if (result < 0)
        {
            const juce::ScopedLock lock (m_deferredPathLock);
            m_deferredPath = path;
        }
        auto file = fileFromPath (path);
        m_properties.setLastSelectedPath (file);
        if (m_properties.m_filterAutoreload->getValue() >= 0.5f)
            startReloader (file);
    }
    // 3.
    else
    {
        warnMatrixNotLoaded (path);
    }
    // 4.
    return result;
}

void KestruneAudioProcessor::startReloader (juce::File& file)
{
    // 1.
    log ("Starting filter reloader...");
    // 2. The reloader keeps its settings only while stopped.
    m_filterReloader.stop();
    // 3.
    const juce::var period = m_properties.stateProperty (KS::propertyFilterAutoreloadPeriod);
    m_filterReloader.setPeriod (period.isVoid() ? 1000 : (int) period);
    // 4. A missing file or a directory keeps the previous one.
    m_filterReloader.setWatchedFile (file);
    // 5.
    m_filterReloader.setRecipient (this);
    m_filterReloader.start();
}

void KestruneAudioProcessor::followAutoreloadParameter()
{
    // "FilterAutoreload" set by anyone (the panel's box, a host, a restored state) starts or stops
    // the watcher; the panel asks the user for a period only on a click of its own.
    if (m_properties.m_filterAutoreload->getValue() < 0.5f)
    {
        if (m_filterReloader.isThreadRunning())
        {
            log ("Stopping reloader");
            m_filterReloader.stop();
        }
        return;
    }
    // A restored matrix is still to be loaded: its load starts the watcher.
    const auto path = m_properties.lastSelectedPath();
    if (m_matrixLoadPending.load() || path.isEmpty())
        return;
    auto file = fileFromPath (path);
    if (! m_filterReloader.isThreadRunning() || m_filterReloader.getPath() != file.getFullPathName())
        startReloader (file);
}

void KestruneAudioProcessor::handleMessage (const juce::Message& message)
{
    const auto* change = dynamic_cast<const KS::FilterChangeMessage*> (&message);
    if (change == nullptr)
        return;

    // 1.
    if (auto* editor = getActiveEditor())
    {
        panelShowReloading (editor, "Reloading filter...");
        log ("Reloading filter...");
    }

    // 2.
    const int result = loadMatrix (change->path);

    // 3. The filter length of the engine that received the matrix (taps per cell after
    //    alignment); the status line keeps "Reloading filter..." when the load did not happen.
    auto* editor = getActiveEditor();
    if (editor == nullptr || result <= 0 || ! m_convolver.hasEngines())
        return;
    for (int e = 0; e < 2; ++e)
        if (m_convolver.engines[e].id == result)
            panelShowReloaded (editor, m_convolver.engines[e].filterLength);
    log ("Filter reloaded.");
}

//==============================================================================
bool KestruneAudioProcessor::onAudioThread() const
{
    // An offline host may run everything on its message thread; the timer is there anyway.
    return m_audioThread.load (std::memory_order_relaxed) == std::this_thread::get_id()
           && ! juce::MessageManager::existsAndIsCurrentThread();
}

void KestruneAudioProcessor::parameterValueChanged (int parameterIndex, float newValue)
{
    // The reloader is controlled on the message thread: at once from there, else by the timer
    // (a restore included).
    if (parameterIndex == autoreloadIndex)
    {
        if (juce::MessageManager::existsAndIsCurrentThread() && m_restoringThread.load() != std::this_thread::get_id())
            followAutoreloadParameter();
        else
            m_autoreloadChanged.store (true);
        return;
    }

    // During a restore the changes are handled once the whole tree is in, in index order.
    if (m_restoringThread.load() == std::this_thread::get_id())
        return;

    // On the audio thread (VST3 hosts apply parameter changes inside process()) nothing may be
    // rebuilt, allocated or logged: the timer handles the change on the message thread.
    if (onAudioThread())
    {
        if (juce::isPositiveAndBelow (parameterIndex, 32))
            m_parameterChangesFromAudioThread.fetch_or (1u << parameterIndex);
        return;
    }

    handleParameterChange (parameterIndex, newValue);
}

void KestruneAudioProcessor::parameterGestureChanged (int, bool) {}

void KestruneAudioProcessor::handleParameterChanges (uint32_t indexMask)
{
    const auto& parameters = getParameters();
    for (int index = 0; index < parameters.size() && indexMask != 0; ++index, indexMask >>= 1)
        if ((indexMask & 1u) != 0)
            handleParameterChange (index, parameters[index]->getValue());
}

void KestruneAudioProcessor::handleParameterChange (int parameterIndex, float newValue)
{
    switch (parameterIndex)
    {
        case insIndex:
            log ("Requested new inputs -> " + juce::String (m_properties.inputs()));
            rebuildForNewConfiguration();
            break;
        case outsIndex:
            log ("Requested new outputs -> " + juce::String (m_properties.outputs()));
            rebuildForNewConfiguration();
            break;
        case fftSizeIndex:
            log ("Requested new fftSize -> " + juce::String (m_properties.fftSize()));
            rebuildForNewConfiguration();
            reloadAfterFftSizeChange();
            break;
        case modeIndex:
            modeChanged();
            break;
        case zeroLatencyIndex:
            zeroLatencyChanged();
            break;
        default:
            log ("Parameter " + juce::String (parameterIndex) + " changed to " + juce::String ((double) newValue));
            break;
    }
}

void KestruneAudioProcessor::rebuildForNewConfiguration()
{
    // The engine rebuild: both engines afresh with empty matrices when the configuration no
    // longer matches, then half a second of attenuated output.
    const bool held = withAudioHeldOff ([this] {
        if (! enginesMatchProperties())
            rebuildEngines();
        startMuteCountdown();
    });
    if (held)
        updateLatency();
}

void KestruneAudioProcessor::reloadAfterFftSizeChange()
{
    // Also when the rebuild was skipped. An empty last path prepares the free engine again.
    loadMatrixAgain (m_properties.lastSelectedPath());
}

void KestruneAudioProcessor::loadMatrixAgain (const juce::String& path)
{
    const int result = m_convolver.setFilterMatrix (path, m_properties.inputs(), m_properties.outputs());
    if (result < 0)
    {
        const juce::ScopedLock lock (m_deferredPathLock);
        m_deferredPath = path;
    }
    else if (result == 0)
    {
        warnMatrixNotLoaded (path);
    }
}

void KestruneAudioProcessor::modeChanged()
{
    const int mode = m_properties.mode();

    // 1. "Diagonal" needs a square matrix: back to "Multi", which runs this again for mode 0.
    if (mode == 1 && m_properties.inputs() != m_properties.outputs())
    {
        auto* parameter = m_properties.m_mode;
        const float multi = parameter->convertTo0to1 (0.0f);
        parameter->setValue (multi);
        parameter->sendValueChangedMessageToListeners (multi);
        return;
    }

    // The engines may be replaced meanwhile by a rebuild or a restore on another thread, which
    // holds the load flag while it does so.
    acquireLoadFlag();
    if (! m_convolver.hasEngines())
    {
        releaseLoadFlag();
        return;
    }
    auto& active = m_convolver.activeEngine();
    auto& free = m_convolver.freeEngine();

    // 2. The matrices stay as they are; the next load uses the new layout.
    // 3. Engines that are not square (their rebuild was skipped) keep theirs.
    if (mode != 1 || active.numInputs != active.numOutputs)
    {
        if (mode != 1)
            active.mode = free.mode = mode;
        releaseLoadFlag();
        log ("New mode selected -> " + juce::String (mode));
        return;
    }

    // 4. Crossfade to the diagonal of the current matrix. The copy writes into the free engine,
    //    so it waits like a load for a running load or a pending switch (the timer retries).
    active.mode = free.mode = 1;
    releaseLoadFlag();
    if (! copyDiagonalIntoFreeEngine())
        m_diagonalCopyPending.store (true);
    log ("New mode selected -> " + juce::String (mode));
}

bool KestruneAudioProcessor::copyDiagonalIntoFreeEngine()
{
    // The free engine is busy while a load runs or a loaded engine waits to be switched in (up to
    // the end of its crossfade, which still reads the outgoing, already free engine). The engines
    // themselves are only looked at with the flag held: a rebuild or restore may replace them.
    if (m_convolver.loadInProgress.exchange (1) != 0)
        return false;
    // Before any load the active engine holds nothing to copy; switching would only unmute.
    if (! m_convolver.hasEngines() || m_convolver.muted.load())
    {
        releaseLoadFlag();
        return true;
    }
    if (m_convolver.switchPending())
    {
        releaseLoadFlag();
        return false;
    }

    try
    {
        m_convolver.waitUntilFreeEngineIdle();
        auto& active = m_convolver.activeEngine();
        auto& free = m_convolver.freeEngine();

        // Every cell of the free engine empty ...
        free.releaseMatrix();
        // ... then cell (k, k) of the active engine into cell (k, k) of the free one, recovered
        // from the spectra that play. The active engine's spectra are only read.
        const int rows = juce::jmin (active.cells.rows, free.cells.rows);
        const int cols = juce::jmin (active.cells.cols, free.cells.cols);
        for (int k = 0; k < active.numInputs && k < rows && k < cols; ++k)
        {
            auto& target = *free.cells.cell (k, k);
            active.recoverCellTaps (*active.cells.cell (k, k), target.taps);
            target.hasData = true;
        }
        // Spectra with unit gain and the switch request.
        m_convolver.commitFreeEngine (1.0f);
    }
    catch (const std::bad_alloc&)
    {
        log ("Cannot copy the diagonal of the matrix: not enough memory.");
    }
    releaseLoadFlag();
    return true;
}

void KestruneAudioProcessor::zeroLatencyChanged()
{
    // 1.
    const bool on = m_properties.m_zeroLatency->getValue() >= 0.5f;
    const int newFftSize = KS::Filter::fftSizeFor (m_properties);
    // 2.
    if (on == m_zeroLatencyOn.load())
        return;
    // 3.
    log ("Requested zeroLatency " + juce::String (on ? "on" : "off") + " (fftSize -> " + juce::String (newFftSize)
         + ")");
    // 4.
    if (withAudioHeldOff ([this] { rebuildKeepingMatrix (true); }))
        updateLatency();
    // 5.
    m_zeroLatencyOn.store (on);
}

void KestruneAudioProcessor::rebuildKeepingMatrix (bool fadeIn)
{
    // The matrix that plays, or is about to: the free engine's while a switch to it is pending,
    // else the active engine's, else whatever the free engine holds. A matrix with silent cells
    // (the diagonal of a "Diagonal" copy) counts as well.
    KS::KeptMatrix kept;
    if (m_convolver.hasEngines())
    {
        auto& active = m_convolver.activeEngine();
        auto& free = m_convolver.freeEngine();
        // a. Workers may still be finishing the last jobs of either engine (poll, no sleep).
        for (auto* engine : { &active, &free })
            while (! engine->isIdle())
                std::this_thread::yield();

        KS::KeptMatrix fromFree;
        fromFree.takeFrom (free);
        kept.takeFrom (active);
        const bool freeIsNewer = m_convolver.switchRequest.load() != 0;
        if ((freeIsNewer && fromFree.hasData()) || (! kept.hasData() && fromFree.hasData()))
            std::swap (kept, fromFree);
    }

    // The new pair, then the kept taps into the engine at the active index, partitioned for the
    // new FFT size with no crossfade. Without a matrix to keep, the new pair starts empty (and a
    // later load plays at the new latency).
    rebuildEngines();
    if (m_convolver.hasEngines() && kept.giveTo (m_convolver.activeEngine()))
    {
        m_convolver.activeEngine().alignAndStoreDFTs (1.0f);
        m_convolver.createSharedHistory();
    }
    if (fadeIn)
        startMuteCountdown();
}

//==============================================================================
bool KestruneAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    if (wrapperType != wrapperType_VST3)
        return true;

    // VST3: every bus third-order Ambisonics, the one arrangement JUCE's client passes through in
    // channel order (named layouts are reordered to VST3 speaker order, discrete ones mis-mapped).
    // The host may switch off any bus but the first.
    const auto busSupported = [] (const juce::AudioChannelSet& set, int index) {
        return set == juce::AudioChannelSet::ambisonic (3) || (index > 0 && set.isDisabled());
    };
    for (int bus = 0; bus < layouts.inputBuses.size(); ++bus)
        if (! busSupported (layouts.inputBuses[bus], bus))
            return false;
    for (int bus = 0; bus < layouts.outputBuses.size(); ++bus)
        if (! busSupported (layouts.outputBuses[bus], bus))
            return false;
    return true;
}

double KestruneAudioProcessor::getTailLengthSeconds() const
{
    return 0.0;
}

bool KestruneAudioProcessor::acceptsMidi() const
{
    return false;
}

bool KestruneAudioProcessor::producesMidi() const
{
    return false;
}

bool KestruneAudioProcessor::isMidiEffect() const
{
    return false;
}

juce::AudioProcessorEditor* KestruneAudioProcessor::createEditor()
{
    return new KestruneAudioProcessorEditor (*this);
}

bool KestruneAudioProcessor::hasEditor() const
{
    return true;
}

int KestruneAudioProcessor::getNumPrograms()
{
    return 1;
}

int KestruneAudioProcessor::getCurrentProgram()
{
    return 0;
}

void KestruneAudioProcessor::setCurrentProgram (int) {}

const juce::String KestruneAudioProcessor::getProgramName (int)
{
    // The one program has a name: hosts list it (LV2 as a preset, which needs a label).
    return "Default";
}

void KestruneAudioProcessor::changeProgramName (int, const juce::String&) {}

//==============================================================================
void KestruneAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    // 1. The copy has the current parameter values in its children. 2.-4. "VC2!" + text.
    if (const auto xml = m_properties.copyState().createXml())
        KS::StateBlock::write (*xml, destData);
}

void KestruneAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // 1.
    const auto element = KS::StateBlock::read (data, sizeInBytes);

    // 2.
    if (element != nullptr && element->getTagName().equalsIgnoreCase (stateType.toString()))
    {
        // a.
        replaceStateAndReconfigure (restorableTree (*element));
        // b. Also this rebuild keeps the audio callback out.
        if (! enginesMatchProperties() && withAudioHeldOff ([this] {
                if (! enginesMatchProperties())
                    rebuildEngines();
            }))
            updateLatency();
    }

    // 3. The timer loads it once processing is not suspended.
    if (m_properties.lastSelectedPath().isNotEmpty())
        m_matrixLoadPending.store (true);

    // 4.
    m_zeroLatencyOn.store (m_properties.m_zeroLatency->getValue() >= 0.5f);
}

juce::ValueTree KestruneAudioProcessor::restorableTree (const juce::XmlElement& element) const
{
    // The tree as the element has it, under the type "PARAMETERS" whatever the tag's case.
    const auto parsed = juce::ValueTree::fromXml (element);
    juce::ValueTree tree (stateType);
    tree.copyPropertiesFrom (parsed, nullptr);
    for (const auto& child : parsed)
        tree.appendChild (child.createCopy(), nullptr);

    // A value that is not a number (NaN converts to no parameter value at all) gives the default,
    // as a missing one does; infinities and values out of range are clamped by the parameters.
    for (auto child : tree)
        if (child.hasType (paramType) && child.hasProperty (paramValue)
            && ! std::isfinite ((double) child.getProperty (paramValue)))
            child.removeProperty (paramValue, nullptr);

    // A parameter the tree does not name goes back to its default.
    for (auto* parameter : getParameters())
    {
        const auto* ranged = dynamic_cast<const juce::RangedAudioParameter*> (parameter);
        if (ranged == nullptr || tree.getChildWithProperty (paramId, ranged->paramID).isValid())
            continue;
        juce::ValueTree child (paramType);
        child.setProperty (paramId, ranged->paramID, nullptr);
        child.setProperty (paramValue, ranged->convertFrom0to1 (ranged->getDefaultValue()), nullptr);
        tree.appendChild (child, nullptr);
    }

    // Block size and rate describe the host, not the project: once the host has prepared the
    // instance they stay what it said (a state saved elsewhere, or one without them, would size
    // the engines for a block the host does not send). Before that, a saved block size sizes the
    // first engines, unless it is absurd.
    const bool prepared = m_preparedBlock.load() > 0;
    const juce::var block = tree.getProperty (KS::propertySamplesPerBlock);
    const double restoredBlock = block.isVoid() ? 1.0 : (double) block;
    const bool keepCurrentBlock = prepared || ! (restoredBlock >= 1.0 && restoredBlock <= (double) largestPlausibleBlock);
    for (const auto* name : { &KS::propertySamplesPerBlock, &KS::propertySamplerate })
    {
        if (name == &KS::propertySamplerate && ! prepared)
            continue;
        if (name == &KS::propertySamplesPerBlock && ! keepCurrentBlock)
            continue;
        const juce::var current = m_properties.stateProperty (*name);
        if (current.isVoid())
            tree.removeProperty (*name, nullptr);
        else
            tree.setProperty (*name, current, nullptr);
    }
    return tree;
}

void KestruneAudioProcessor::replaceStateAndReconfigure (const juce::ValueTree& restored)
{
    // The framework notifies each changed parameter while it replaces the tree, in the tree's
    // child order. The handlers run afterwards instead, in index order ("INS", "OUTS", "WGAIN",
    // "FFTSIZE", "MODE", "ZeroLatency"), each seeing the whole restored tree: a changed FFT size
    // reloads the restored path of the restored mode.
    const auto& parameters = getParameters();
    std::array<float, reconfiguredParameters> before {};
    for (int index = 0; index < reconfiguredParameters; ++index)
        before[(size_t) index] = parameters[index]->getValue();

    m_restoringThread.store (std::this_thread::get_id());
    m_properties.replaceState (restored);
    m_restoringThread.store (std::thread::id());

    for (int index = 0; index < reconfiguredParameters; ++index)
    {
        const float value = parameters[index]->getValue();
        if (value != before[(size_t) index])
            handleParameterChange (index, value);
    }
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new KestruneAudioProcessor();
}

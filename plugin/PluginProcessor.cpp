// SPDX-License-Identifier: GPL-3.0-or-later
#include "PluginProcessor.h"

#include "PluginEditor.h"
#include "KSLogFile.h"

#include <cmath>
#include <thread>

std::atomic<int> KestruneAudioProcessor::ms_instanceNumber { 0 };

namespace
{
constexpr int vst3BusCount = 4;
constexpr int vst3ChannelsPerBus = 16; // third-order Ambisonics, ACN 0..15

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
            // Buses 2 to 4 start switched off; a host that switches them on gets all 64 channels.
            // Hosts such as Ardour offer the extra input buses as side-chain pins, connected
            // only when the user connects them: until then the processor hears silence there.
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
      m_logger (KS::LogFile::create (ms_instanceNumber.fetch_add (1))),
      m_matrixControl (m_properties, m_convolver, m_logger),
      m_reconfiguration (*this, m_properties, m_convolver, m_matrixControl, m_bypass, m_audioHoldOff, m_status,
                         m_logger),
      m_stateRestore (*this, m_properties, m_reconfiguration, m_matrixControl,
                      [this] (int index, float value) { handleParameterChange (index, value); })
{
    m_convolver.logger = m_logger;

    for (auto* parameter : { m_properties.m_inputs, m_properties.m_outputs, m_properties.m_wetGain,
                             m_properties.m_mode, m_properties.m_fftSize, m_properties.m_zeroLatency,
                             m_properties.m_filterAutoreload })
        parameter->addListener (this);

    // The rate is still 0 here; the property keeps what the processor had at construction.
    m_properties.setStateProperty (KS::propertySamplerate, (double) (float) getSampleRate());
    m_reconfiguration.buildInitialEngines();

    // The timer runs for the life of the instance. Starting it from the audio thread (when a block
    // is too long) would take the timer list's lock and may allocate; an idle tick costs nothing.
    startTimer (timerIntervalMs);
}

KestruneAudioProcessor::~KestruneAudioProcessor()
{
    stopTimer();
    for (auto* parameter : { m_properties.m_inputs, m_properties.m_outputs, m_properties.m_wetGain,
                             m_properties.m_mode, m_properties.m_fftSize, m_properties.m_zeroLatency,
                             m_properties.m_filterAutoreload })
        parameter->removeListener (this);
}

const juce::String KestruneAudioProcessor::getName() const
{
    return JucePlugin_Name;
}

void KestruneAudioProcessor::log (const juce::String& message) const
{
    if (m_logger != nullptr)
        m_logger->logMessage (message);
}

//==============================================================================
void KestruneAudioProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    m_reconfiguration.prepare (sampleRate, samplesPerBlock);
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
    // Flush-to-zero and denormals-are-zero (MXCSR 0x8040) for the whole block, engine included.
    juce::ScopedNoDenormals noDenormals;
    // Parameter changes made on this thread are handed to the timer (see parameterValueChanged).
    m_audioThread.store (std::this_thread::get_id(), std::memory_order_relaxed);

    // Announced before the hold-off is read (see KS::AudioHoldOff): while a rebuild replaces the
    // engines and the bypass, the block is silence.
    m_audioHoldOff.enterCallback();
    m_callbacks.fetch_add (1, std::memory_order_relaxed);
    if (m_audioHoldOff.isHeldOff())
        buffer.clear();
    else
        processHeldOn (buffer, bypassed);
    m_audioHoldOff.leaveCallback();
}

void KestruneAudioProcessor::processHeldOn (juce::AudioBuffer<float>& buffer, bool bypassed)
{
    // Channels the host gave as outputs only hold whatever the framework left in them (in JUCE's
    // clients, this plug-in's own output of the previous block): they are no input.
    silenceChannelsWithoutInput (buffer);

    // The engine keeps running while bypassed, so that it is ready when bypass ends; the input,
    // delayed by the latency, is faded in over it (and out again).
    const bool dryPath = m_bypass.canTake (buffer);
    if (dryPath)
        m_bypass.capture (buffer);
    processWet (buffer);
    if (dryPath)
        m_bypass.mix (buffer, bypassed);
}

void KestruneAudioProcessor::silenceChannelsWithoutInput (juce::AudioBuffer<float>& buffer) const noexcept
{
    const int channels = buffer.getNumChannels();
    for (int channel = juce::jmax (getTotalNumInputChannels(), 0); channel < channels; ++channel)
        juce::FloatVectorOperations::clear (buffer.getWritePointer (channel), buffer.getNumSamples());
}

void KestruneAudioProcessor::processWet (juce::AudioBuffer<float>& buffer)
{
    // No engines or no matrix yet: silence. (The block length still counts: in zero-latency mode
    // the engines follow what the host really sends.)
    m_reconfiguration.noteBlockLength (buffer.getNumSamples());
    if (! m_convolver.hasEngines() || m_convolver.handshake().isMuted())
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

    // Taking the write pointers marks the buffer as not clear.
    float* const* channels = buffer.getArrayOfWritePointers();
    const int totalOutputs = juce::jmin (getTotalNumOutputChannels(), buffer.getNumChannels());
    const int outputs = m_properties.outputs();
    const int inputs = m_properties.inputs();
    const int numSamples = buffer.getNumSamples();
    // Both engines play at the gain: the incoming one too, during a crossfade.
    const auto* wetGain = m_properties.m_wetGain;
    const float gain = linearGain (wetGain->convertFrom0to1 (wetGain->getValue()));
    m_convolver.setWetGain (gain);
    m_convolver.handshake().countSamples (numSamples);
    m_convolver.beginSwitch();
    // In place: the engine copies every input before it writes an output.
    m_convolver.activeEngine().process (const_cast<const float**> (channels), inputs,
                                        const_cast<float**> (channels), outputs, numSamples);
    m_convolver.finishSwitch();
    // Every channel the engine did not write is cleared. Beyond "OUTS", and also beyond the
    // engine's own outputs: between a change of "OUTS" and the rebuild it causes, those channels
    // would otherwise play the dry input that the in-place buffer still holds.
    const int firstUnwritten = juce::jmin (outputs, engine.numOutputs);
    for (int channel = firstUnwritten; channel < totalOutputs; ++channel)
        juce::FloatVectorOperations::clear (channels[channel], numSamples);
    latchEngineStatus (numSamples);
}

void KestruneAudioProcessor::latchEngineStatus (int numSamples)
{
    if (m_status.load (std::memory_order_relaxed) != KS::Status::none)
        return;

    const auto engineStatus = m_convolver.handshake().status();
    if (engineStatus == KS::Status::none)
        return;

    // 2n is the smallest FFT size whose half holds the block; the timer asks for it.
    if (engineStatus == KS::Status::blockTooLong)
        m_requestedFftSize.store (2 * numSamples, std::memory_order_relaxed);
    m_status.store (engineStatus, std::memory_order_release);
}

//==============================================================================
void KestruneAudioProcessor::timerCallback()
{
    handleParameterChanges (m_parameterChangesFromAudioThread.exchange (0));
    const auto suspension = suspensionIfKnown();
    if (suspension.has_value())
        m_reconfiguration.followHostBlock (*suspension);
    m_matrixControl.runDeferredWork (suspension.value_or (true));
    serviceFftSizeRequest();
    m_overloadReport.poll (m_convolver.lateBackgroundWork(), m_logger);
}

std::optional<bool> KestruneAudioProcessor::suspensionIfKnown()
{
    // The framework writes its suspension flag under the callback lock (from a reconfiguration
    // or the host, on their threads), so it is read there too, without waiting: while a callback
    // or a suspension holds the lock the answer waits for a later tick.
    const juce::ScopedTryLock lock (getCallbackLock());
    if (! lock.isLocked())
        return std::nullopt;
    return isSuspended() || m_audioHoldOff.isHeldOff();
}

void KestruneAudioProcessor::serviceFftSizeRequest()
{
    // Tick 1 after a block too long asks for the larger FFT size; tick 2 clears the status.
    if (m_fftSizeRequestIssued)
    {
        m_fftSizeRequestIssued = false;
        m_requestedFftSize.store (0, std::memory_order_relaxed);
        m_status.store (KS::Status::none, std::memory_order_relaxed);
        return;
    }

    if (m_status.load (std::memory_order_acquire) == KS::Status::blockTooLong)
    {
        m_fftSizeRequestIssued = true;
        // In zero-latency mode the "FFTSIZE" entry is not used: followHostBlock() has rebuilt for
        // the longer block. Below the smallest size nothing is selected; the result says only that.
        if (! m_reconfiguration.zeroLatencyApplied())
            m_properties.setFftSize (m_requestedFftSize.load (std::memory_order_relaxed));
    }
}

void KestruneAudioProcessor::resetStatus()
{
    m_fftSizeRequestIssued = false;
    m_requestedFftSize.store (0, std::memory_order_relaxed);
    m_status.store (KS::Status::none, std::memory_order_relaxed);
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
        if (juce::MessageManager::existsAndIsCurrentThread() && ! m_stateRestore.isRestoringOnThisThread())
            m_matrixControl.followAutoreloadParameter();
        else
            m_matrixControl.followAutoreloadParameterLater();
        return;
    }

    // During a restore the changes are handled once the whole tree is in, in index order.
    if (m_stateRestore.isRestoringOnThisThread())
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
            m_reconfiguration.rebuildForNewConfiguration();
            break;
        case outsIndex:
            log ("Requested new outputs -> " + juce::String (m_properties.outputs()));
            m_reconfiguration.rebuildForNewConfiguration();
            break;
        case fftSizeIndex:
            log ("Requested new fftSize -> " + juce::String (m_properties.fftSize()));
            m_reconfiguration.rebuildForNewConfiguration();
            // Also when the rebuild was skipped. An empty last path prepares the free engine again.
            m_matrixControl.loadMatrixAgain (m_properties.lastSelectedPath());
            break;
        case modeIndex:
            m_matrixControl.modeChanged();
            break;
        case zeroLatencyIndex:
            m_reconfiguration.zeroLatencyChanged();
            break;
        default:
            log ("Parameter " + juce::String (parameterIndex) + " changed to " + juce::String ((double) newValue));
            break;
    }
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
    m_stateRestore.save (destData);
}

void KestruneAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    m_stateRestore.restore (data, sizeInBytes);
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new KestruneAudioProcessor();
}

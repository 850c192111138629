// SPDX-License-Identifier: GPL-3.0-or-later
#include "PluginProcessor.h"

#include "KSLogFile.h"

#include <cmath>
#include <thread>

std::atomic<int> KestruneAudioProcessor::ms_instanceNumber { 0 };

namespace
{
constexpr int vst3BusCount = 4;
constexpr int vst3ChannelsPerBus = 16; // third-order Ambisonics, ACN 0..15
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
            buses = buses.withInput ("Input " + range, juce::AudioChannelSet::ambisonic (3), true)
                        .withOutput ("Output " + range, juce::AudioChannelSet::ambisonic (3), true);
        }
        return buses;
    }
    return BusesProperties()
        .withInput ("Input", juce::AudioChannelSet::stereo(), false)
        .withOutput ("Output", juce::AudioChannelSet::stereo(), false);
}

KestruneAudioProcessor::KestruneAudioProcessor()
    : juce::AudioProcessor (busesForWrapper (juce::PluginHostType::getPluginLoadedAs())),
      m_properties (*this)
{
    m_logger = KS::LogFile::create (ms_instanceNumber.fetch_add (1));
    m_convolver.logger = m_logger;

    for (auto* parameter : { m_properties.m_inputs, m_properties.m_outputs, m_properties.m_wetGain,
                             m_properties.m_mode, m_properties.m_fftSize, m_properties.m_zeroLatency })
        parameter->addListener (this);

    // The rate is still 0 here; the property keeps what the processor had at construction.
    m_properties.m_parameters.state.setProperty (KS::propertySamplerate, (double) (float) getSampleRate(),
                                                 nullptr);
    rebuildEngines();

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
                             m_properties.m_mode, m_properties.m_fftSize, m_properties.m_zeroLatency })
        parameter->removeListener (this);
    // The convolver and its engines hold further references; the log closes with the last one.
    m_logger.reset();
}

const juce::String KestruneAudioProcessor::getName() const
{
    return JucePlugin_Name;
}

//==============================================================================
int KestruneAudioProcessor::engineLatency() const
{
    return m_convolver.latencySamples();
}

bool KestruneAudioProcessor::enginesMatchProperties() const
{
    const auto& engine = m_convolver.activeEngine();
    return engine.samplesPerBlock == m_properties.samplesPerBlock()
           && engine.numInputs == m_properties.inputs()
           && engine.numOutputs == m_properties.activeOutputs()
           && engine.fftSize == m_properties.fftSize();
}

void KestruneAudioProcessor::rebuildEngines()
{
    m_convolver.create (m_properties);
    setLatencySamples (engineLatency());
}

void KestruneAudioProcessor::rebuildEnginesWithAudioHeldOff()
{
    // The host may call this while its audio runs: wait for the callback to leave the engine, then
    // keep it out with the framework's suspend flag (taken under the callback lock).
    while (m_inCallback.load())
        std::this_thread::sleep_for (std::chrono::microseconds (2));

    if (isSuspended())
        return;

    suspendProcessing (true);
    rebuildEngines();
    suspendProcessing (false);
}

//==============================================================================
void KestruneAudioProcessor::prepareToPlay (double, int samplesPerBlock)
{
    if (samplesPerBlock == m_properties.samplesPerBlock())
        return;

    m_properties.m_parameters.state.setProperty (KS::propertySamplesPerBlock, samplesPerBlock, nullptr);
    if (! enginesMatchProperties())
        rebuildEngines();
}

void KestruneAudioProcessor::releaseResources() {}

float KestruneAudioProcessor::linearGain (float decibels)
{
    return decibels > -100.0f ? std::pow (10.0f, 0.05f * decibels) : 0.0f;
}

void KestruneAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // 1. Flush-to-zero and denormals-are-zero (MXCSR 0x8040) for the whole block, engine included.
    juce::ScopedNoDenormals noDenormals;

    // 2. No engines or no matrix yet: silence.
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
    beginEngineSwitch();
    // 9. In place: the engine copies every input before it writes an output.
    m_convolver.activeEngine().process (const_cast<const float**> (channels), inputs,
                                        const_cast<float**> (channels), outputs, numSamples);
    // 10.
    finishEngineSwitch();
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

void KestruneAudioProcessor::beginEngineSwitch()
{
    if (m_convolver.switchRequest.load() == 1 && ! m_convolver.switchAcknowledged)
    {
        m_convolver.crossfadePending = true;
        m_convolver.switchReady = false;
        m_convolver.clearIncomingRing = true;
        m_convolver.switchAcknowledged = true;
        auto& engine = m_convolver.activeEngine();
        engine.warmupBlocks = engine.filterLength / juce::jmax (1, engine.samplesPerBlock);
    }
}

void KestruneAudioProcessor::finishEngineSwitch()
{
    if (m_convolver.switchRequest.load() == 1 && m_convolver.switchReady)
    {
        m_convolver.activeIndex ^= 1;
        m_convolver.switchAcknowledged = false;
        m_convolver.switchRequest.exchange (0);
    }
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
    loadRestoredMatrix();
    serviceFftSizeRequest();
}

void KestruneAudioProcessor::loadRestoredMatrix()
{
    if (! m_matrixLoadPending.load() || isSuspended())
        return;

    // Hook for the restored matrix: nothing sets m_matrixLoadPending until saved state restores a
    // matrix path. Loading it (loadMatrix on lastSelectedPath(), then the reloader when
    // "FilterAutoreload" is on) arrives with matrix control, and with it the call of the
    // convolver's loadDeferredMatrix() for loads that found the free engine busy.
    m_matrixLoadPending.store (false);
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
        // Below the smallest size nothing is selected; the result says only that.
        m_properties.setFftSize (m_requestedFftSize.load (std::memory_order_relaxed));
    }
}

//==============================================================================
void KestruneAudioProcessor::parameterValueChanged (int, float)
{
    // Reconfiguration (rebuilding the engines for "INS", "OUTS", "FFTSIZE", rearranging them for
    // "MODE" and "ZeroLatency") arrives with matrix control. Until then a change only takes effect
    // at the next engine build. Nothing is logged here: hosts may change parameters on the audio
    // thread (VST3 applies automation inside process()).
}

void KestruneAudioProcessor::parameterGestureChanged (int, bool) {}

void KestruneAudioProcessor::handleMessage (const juce::Message&)
{
    // The reloader's change messages are handled with matrix control; nothing posts them yet.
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
    // The generic parameter editor stands in until the plug-in's own panel exists.
    return new juce::GenericAudioProcessorEditor (*this);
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
    return {};
}

void KestruneAudioProcessor::changeProgramName (int, const juce::String&) {}

//==============================================================================
void KestruneAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    if (const auto xml = m_properties.m_parameters.copyState().createXml())
        copyXmlToBinary (*xml, destData);
}

void KestruneAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // The framework's copy of the tree for now: parameters and named properties come back, and
    // the engines follow a restored block size or channel count. Loading the restored matrix file
    // and the zero-latency state arrive with saved-state handling.
    const auto xml = getXmlFromBinary (data, sizeInBytes);
    if (xml == nullptr
        || ! xml->getTagName().equalsIgnoreCase (m_properties.m_parameters.state.getType().toString()))
        return;

    m_properties.m_parameters.replaceState (juce::ValueTree::fromXml (*xml));
    if (! enginesMatchProperties())
        rebuildEnginesWithAudioHeldOff();
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new KestruneAudioProcessor();
}

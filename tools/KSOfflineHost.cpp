// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSOfflineHost.h"

#include "KSStateBlock.h"

#include <algorithm>

namespace KS
{

namespace
{
/** The FFT size the engines are built with: in zero-latency mode the smallest power of two of at
    least twice the host block, otherwise the one chosen. */
int engineFftSize (const OfflineHost::Configuration& c)
{
    if (! c.zeroLatency)
        return c.fftSize;
    int n = 2;
    while (n < 2 * c.blockSize)
        n *= 2;
    return n;
}

/** Sets the value of the "PARAM" child with this id in a saved "PARAMETERS" tree. */
void setSavedParameter (juce::XmlElement& tree, const juce::String& id, double value)
{
    auto* parameter = tree.getChildByAttribute ("id", id);
    if (parameter == nullptr)
    {
        parameter = tree.createNewChildElement ("PARAM");
        parameter->setAttribute ("id", id);
    }
    parameter->setAttribute ("value", value);
}
} // namespace

OfflineHost::OfflineHost (const Configuration& c)
    : configuration (c), plugin (std::make_unique<KestruneAudioProcessor>()), silence (channels, c.blockSize)
{
    // As the VST 2.4 client before the host sees the plug-in: both buses on, 64 channels each.
    plugin->setPlayConfigDetails (channels, channels, c.sampleRate, c.blockSize);
    plugin->setNonRealtime (true);
    plugin->prepareToPlay (c.sampleRate, c.blockSize);
    applySettings (*plugin, configuration);
}

OfflineHost::~OfflineHost()
{
    plugin->releaseResources();
}

OfflineHost::Configuration OfflineHost::configurationOf (const PluginSettings& settings, const juce::MemoryBlock& savedState)
{
    Configuration configuration;
    configuration.inputs = settings.inputs;
    configuration.outputs = settings.outputs;
    configuration.layout = settings.layout;
    configuration.fftSize = settings.fftSize;
    configuration.zeroLatency = settings.zeroLatency;
    configuration.gainDb = settings.gainDb;
    // JUCE copies a block with memcpy even when it is empty (a null source): only a real state.
    if (savedState.getSize() > 0)
        configuration.savedState = savedState;
    return configuration;
}

void OfflineHost::applySettings (KestruneAudioProcessor& processor, const Configuration& configuration)
{
    // The saved state of the prepared instance (it holds the block size), or the one given, with
    // the render's parameter values and block size, restored as a host restores a project.
    juce::MemoryBlock state = configuration.savedState;
    if (state.isEmpty())
        processor.getStateInformation (state);
    auto tree = StateBlock::read (state.getData(), (int) state.getSize());
    if (tree == nullptr)
        return;
    tree->setAttribute ("SamplesPerBlock", configuration.blockSize);

    const auto* fftChoice = static_cast<const juce::AudioParameterChoice*> (processor.m_properties.m_fftSize);
    setSavedParameter (*tree, "INS", configuration.inputs);
    setSavedParameter (*tree, "OUTS", configuration.outputs);
    setSavedParameter (*tree, "WGAIN", configuration.gainDb);
    setSavedParameter (*tree, "FFTSIZE", fftChoice->choices.indexOf (juce::String (configuration.fftSize)));
    setSavedParameter (*tree, "MODE", layoutIndex (configuration.layout));
    setSavedParameter (*tree, "ZeroLatency", configuration.zeroLatency ? 1 : 0);
    setSavedParameter (*tree, "FilterAutoreload", configuration.autoreloadMs > 0 ? 1 : 0);
    if (configuration.autoreloadMs > 0)
        tree->setAttribute ("FilterAutoreloadPeriod", configuration.autoreloadMs);

    juce::MemoryBlock restored;
    StateBlock::write (*tree, restored);
    processor.setStateInformation (restored.getData(), (int) restored.getSize());
}

bool OfflineHost::ready() const
{
    const auto& convolver = plugin->m_convolver;
    if (! convolver.hasEngines())
        return false;
    const auto& properties = plugin->m_properties;
    const auto& engine = convolver.activeEngine();
    return properties.inputs() == configuration.inputs && properties.outputs() == configuration.outputs
           && engine.numInputs == configuration.inputs && engine.numOutputs == configuration.outputs
           && engine.layout == configuration.layout && engine.fftSize == engineFftSize (configuration)
           && engine.samplesPerBlock() == configuration.blockSize;
}

int OfflineHost::loadMatrix (const juce::String& path)
{
    // The processor defers a load that finds its free engine busy (a switch still pending, for
    // instance after a restore reloaded the engines). Waiting for the engines to be idle first
    // lets this load run at once; should it be deferred all the same, the next request replaces
    // the deferred one.
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        if (! playSilenceUntilIdle())
            return -1;
        // As the editor loads a file: into the free engine with the INS and OUTS in force.
        const int result = plugin->loadMatrix (path);
        if (result == 0)
            return 0;
        if (result > 0)
            return playSilenceUntilIdle() && ! plugin->m_convolver.handshake().isMuted() ? result : -1;
    }
    return -1;
}

bool OfflineHost::busy() const
{
    const auto& convolver = plugin->m_convolver;
    return convolver.loadRunning() || convolver.switchPending() || convolver.handshake().mutedSamplesLeft() > 0;
}

bool OfflineHost::playSilenceUntilIdle()
{
    auto& convolver = plugin->m_convolver;
    if (! convolver.hasEngines())
        return false;

    // The longest wait: the warm-up of a switch, which counts down the outgoing engine's
    // filterLength / d frames of B samples, then the crossfade block; and the fade-in of a
    // rebuild, half a second. Past that (with room to spare) the plug-in is stuck.
    const int d = configuration.blockSize;
    const int64_t longestFilter = std::max (convolver.engine (0).filterLength, convolver.engine (1).filterLength);
    const int64_t partition = std::max (convolver.engine (0).partitionLength, convolver.engine (1).partitionLength);
    const int64_t limit = (longestFilter / d + 4) * partition * 2 + (int64_t) configuration.sampleRate + 4 * d;

    for (int64_t played = 0; busy(); played += d)
    {
        // Muted, the processor clears every block without calling the engine: nothing pending
        // can complete then, and a rebuild's fade-in only starts with the first matrix.
        if (convolver.handshake().isMuted())
            return ! convolver.handshake().switchRequested() && ! convolver.loadRunning();
        if (played > limit)
            return false;
        silence.clear();
        process (silence);
    }
    return true;
}

void OfflineHost::process (juce::AudioBuffer<float>& block)
{
    // As the plug-in clients call it: under the processor's callback lock, and silence instead
    // while the processor has suspended itself (a rebuild).
    const juce::ScopedLock lock (plugin->getCallbackLock());
    if (plugin->isSuspended())
    {
        block.clear();
        return;
    }
    plugin->processBlock (block, midi);
    midi.clear();
}

int OfflineHost::latency() const
{
    return plugin->getLatencySamples();
}

int OfflineHost::filterLength() const
{
    return plugin->m_convolver.hasEngines() ? plugin->m_convolver.activeEngine().filterLength : 0;
}

} // namespace KS

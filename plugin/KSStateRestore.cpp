// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSStateRestore.h"

#include "KSStateBlock.h"

#include <array>
#include <cmath>

namespace KS
{

namespace
{
const juce::Identifier stateType ("PARAMETERS");
const juce::Identifier paramType ("PARAM");
const juce::Identifier paramId ("id");
const juce::Identifier paramValue ("value");

// A restored "SamplesPerBlock" sizes the engines (zero latency: N = 2 x block, and an empty 64 x 64
// pair allocates 64 x 64 x N floats per engine), so one outside [1, this] is not taken over: the
// instance keeps its own, and the host's next prepareToPlay sets the real one anyway.
constexpr int largestPlausibleBlock = 8192;
} // namespace

StateRestore::StateRestore (juce::AudioProcessor& p, Properties& props, Reconfiguration& r, MatrixControl& m,
                            std::function<void (int, float)> handler)
    : processor (p), properties (props), reconfiguration (r), matrixControl (m), handleParameterChange (std::move (handler))
{
}

void StateRestore::save (juce::MemoryBlock& destData) const
{
    // The copy has the current parameter values in its children; the block is "VC2!" + its text.
    if (const auto xml = properties.copyState().createXml())
        StateBlock::write (*xml, destData);
}

void StateRestore::restore (const void* data, int sizeInBytes)
{
    // Only a state of this plug-in replaces the settings; the matrix path and the zero-latency
    // setting below are taken up either way.
    const auto element = StateBlock::read (data, sizeInBytes);
    if (element != nullptr && element->getTagName().equalsIgnoreCase (stateType.toString()))
    {
        replaceStateAndReconfigure (restorableTree (*element));
        // Also this rebuild keeps the audio callback out.
        reconfiguration.rebuildIfMismatched();
    }

    // The timer loads the matrix once processing is not suspended.
    if (properties.lastSelectedPath().isNotEmpty())
        matrixControl.loadRestoredMatrixLater();

    reconfiguration.noteZeroLatencyApplied (properties.m_zeroLatency->getValue() >= 0.5f);
}

juce::ValueTree StateRestore::restorableTree (const juce::XmlElement& element) const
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
    for (auto* parameter : processor.getParameters())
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
    const bool prepared = reconfiguration.hostHasPrepared();
    const juce::var block = tree.getProperty (propertySamplesPerBlock);
    const double restoredBlock = block.isVoid() ? 1.0 : (double) block;
    const bool keepCurrentBlock = prepared || ! (restoredBlock >= 1.0 && restoredBlock <= (double) largestPlausibleBlock);
    for (const auto* name : { &propertySamplesPerBlock, &propertySamplerate })
    {
        if (name == &propertySamplerate && ! prepared)
            continue;
        if (name == &propertySamplesPerBlock && ! keepCurrentBlock)
            continue;
        const juce::var current = properties.stateProperty (*name);
        if (current.isVoid())
            tree.removeProperty (*name, nullptr);
        else
            tree.setProperty (*name, current, nullptr);
    }
    return tree;
}

void StateRestore::replaceStateAndReconfigure (const juce::ValueTree& restored)
{
    // The framework notifies each changed parameter while it replaces the tree, in the tree's
    // child order. The handlers run afterwards instead, in index order ("INS", "OUTS", "WGAIN",
    // "FFTSIZE", "MODE", "ZeroLatency"), each seeing the whole restored tree: a changed FFT size
    // reloads the restored path of the restored mode.
    const auto& parameters = processor.getParameters();
    std::array<float, reconfiguredParameters> before {};
    for (int index = 0; index < reconfiguredParameters; ++index)
        before[(size_t) index] = parameters[index]->getValue();

    m_restoringThread.store (std::this_thread::get_id());
    properties.replaceState (restored);
    m_restoringThread.store (std::thread::id());

    for (int index = 0; index < reconfiguredParameters; ++index)
    {
        const float value = parameters[index]->getValue();
        if (value != before[(size_t) index])
            handleParameterChange (index, value);
    }
}

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSPropertiesBase.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace KS
{

// Named properties of the state tree's root. Internal linkage on purpose: every translation unit
// that includes this header gets its own copy, so there is no static-initialisation order to get
// wrong between files.
static const juce::Identifier propertyMultiLastPath ("MultiLastPath");
static const juce::Identifier propertyDiagonalLastPath ("OneToOneLastPath");
static const juce::Identifier propertySamplesPerBlock ("SamplesPerBlock");
static const juce::Identifier propertySamplerate ("SampleRate");
static const juce::Identifier propertyZeroLatency ("ZeroLatency");
static const juce::Identifier propertyFilterAutoreloadPeriod ("FilterAutoreloadPeriod");
// Declared for the saved-state vocabulary; nothing reads or writes them.
static const juce::Identifier propertyMonoLastPath ("MonoLastPath");
static const juce::Identifier propertyMultiLastSelected ("MultiLastSelected");
static const juce::Identifier propertyMonoFilesList ("MonoFilesList");
static const juce::Identifier propertyMultiFilesList ("MultiFilesList");
static const juce::Identifier propertyDropDownList ("DropDownList");
static const juce::Identifier propertyGuiSize ("GuiSize");
static const juce::Identifier propertyFilterAutoreload ("FilterAutoreload");

/** The plug-in's seven parameters and its persistent state tree, and the engine's configuration
    view answered from them.

    Host index order: 0 "INS", 1 "OUTS", 2 "WGAIN", 3 "FFTSIZE", 4 "MODE", 5 "ZeroLatency",
    6 "FilterAutoreload". Only "WGAIN" is automatable. The FFT list ("FFTSIZE" choices) is
    2b, 4b, ... up to the first entry >= 8192, with b the processor's block size at construction
    (512 when still 0, which is always the case in practice: "1024" ... "8192").

    Threading: inputs(), outputs(), activeOutputs() and layout() are plain parameter reads and run on
    the audio thread. Everything else runs on the message thread or the thread on which the host
    prepares or restores the processor. The host may restore or save a state on its own thread
    while the message thread's timer stores a loaded path, so every access to the tree's own
    properties and its replacement go through the calls below, which take one lock (never on the
    audio thread). */
class Properties : public PropertiesBase
{
public:
    /** [message thread] Must run inside the processor's constructor, after its framework bases,
        so that the parameters exist before the host asks for them. */
    explicit Properties (juce::AudioProcessor& processor);
    ~Properties() override = default;

    /** [any thread] "INS" rounded. */
    int inputs() const override;
    /** [any thread] "OUTS" rounded. */
    int outputs() const override;
    /** [any thread] The size written in the selected FFT list entry; 0 for an index outside it. */
    int fftSize() const override;
    /** [message thread] "SamplesPerBlock" of the state tree, 512 when absent. */
    int samplesPerBlock() const override;
    /** [message thread] "SampleRate" of the state tree truncated, 48000 when absent. */
    int sampleRate() const override;
    /** [any thread] "MODE" rounded: 0 "Multi", 1 "Diagonal". */
    Layout layout() const override;
    /** [any thread] The user's switch, the "ZeroLatency" parameter. */
    bool zeroLatency() const override;

    /** [message thread] Selects the FFT list entry for n: the first entry of at least n, the last
        one when n is above them all. Returns false (and changes nothing) for n below the smallest.
        The parameter is set and its listeners notified when the index it asks for differs from the
        current one; an n beyond the list asks for an index past the end, which the parameter clamps
        to "8192" and still announces. */
    bool setFftSize (int n) override;

    /** [message thread] The last matrix file of the current layout; empty when none was stored. */
    juce::String lastSelectedPath() const;
    /** [message thread] Stores file's full path as the last matrix file of the current layout. */
    void setLastSelectedPath (const juce::File& file);
    /** [any non-audio thread] A property of the tree's root; void when absent. */
    juce::var stateProperty (const juce::Identifier& name) const;
    /** [any non-audio thread] Sets a property of the tree's root. */
    void setStateProperty (const juce::Identifier& name, const juce::var& value);
    /** [any non-audio thread] The tree with the current parameter values, as a copy. */
    juce::ValueTree copyState();
    /** [any non-audio thread] Replaces the tree; the parameters take its values (and notify their
        listeners on this thread). */
    void replaceState (const juce::ValueTree& tree);

    /** [message thread] Where to start browsing: the last path up to its last "/", the home
        directory when that is empty; a path without any "/" is returned as it is. */
    juce::String lastDirectory() const;

    /** The parameters and the persistent tree (type "PARAMETERS"). */
    juce::AudioProcessorValueTreeState m_parameters;

    juce::RangedAudioParameter* m_inputs = nullptr;
    juce::RangedAudioParameter* m_outputs = nullptr;
    juce::RangedAudioParameter* m_mode = nullptr;
    juce::RangedAudioParameter* m_fftSize = nullptr;
    juce::RangedAudioParameter* m_zeroLatency = nullptr;
    juce::RangedAudioParameter* m_wetGain = nullptr;
    juce::RangedAudioParameter* m_filterAutoreload = nullptr;

private:
    /** Guards the tree's root (its property array is reallocated by a write) and its replacement. */
    mutable juce::CriticalSection m_stateLock;

    static juce::StringArray makeFftList (int blockSize);
    static juce::AudioProcessorValueTreeState::ParameterLayout makeLayout (const juce::StringArray& fftList);
    static int roundedIndex (const juce::RangedAudioParameter* parameter);
    const juce::Identifier& lastPathProperty() const;
};

} // namespace KS

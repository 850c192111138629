// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSPluginSettings.h"
#include "PluginProcessor.h"

#include <cstdint>
#include <memory>

namespace KS
{

/** A plug-in host cut down to an offline render: it owns one KestruneAudioProcessor and drives it
    the way the plug-in formats' hosts do. Construction creates the processor, turns both buses on
    with 64 channels each (as the VST 2.4 client does), prepares it for the host block and
    applies the settings as a host restores a saved state. loadMatrix() loads a matrix file as the
    editor does, and plays silence until the matrix has been switched in: the engine crossfades
    to a new matrix on the audio path, and the first crossfade starts from the silence of the
    empty engine, so audio that arrived before the switch would come out faded or not at all.
    After that, process() plays one host block in place.

    Threading: everything on the thread that created JUCE's message manager. That thread is the
    processor's message thread and also plays its audio thread (processBlock) between the other
    calls, as an offline render in a host does. Nothing here runs the message loop: the
    processor's timer and its asynchronous messages are not needed for a render. */
class OfflineHost
{
public:
    struct Configuration
    {
        int inputs = 2;
        int outputs = 2;
        Layout layout = Layout::multi;
        int fftSize = 1024;
        bool zeroLatency = false;
        float gainDb = 0.0f;
        int blockSize = 512;
        double sampleRate = 48000.0;
        /** Autoreload: the polling period in milliseconds, 0 for off. */
        int autoreloadMs = 0;
        /** A saved state to restore (as a host keeps it), under the settings above; empty: the
            fresh instance's own. */
        juce::MemoryBlock savedState;
    };

    /** The plug-in settings a tool was given, with its saved state (empty: none). */
    static Configuration configurationOf (const PluginSettings& settings, const juce::MemoryBlock& savedState);

    /** [message thread] Gives a prepared processor the configuration's settings the way a host
        restores a project: its saved state (or the one in the configuration) with the
        configuration's parameter values, block size and autoreload, restored. A live host uses
        it too. */
    static void applySettings (KestruneAudioProcessor& processor, const Configuration& configuration);

    static constexpr int channels = 64;

    /** [message thread] Creates, prepares and configures the processor. ready() says whether the
        engines took the configuration. */
    explicit OfflineHost (const Configuration& configuration);
    /** [message thread] */
    ~OfflineHost();

    /** The engines match the configuration: channel counts, layout, FFT size and host block. */
    bool ready() const;

    /** [message thread] Loads the matrix file and plays silence until it is the active one and
        any fade-in of a rebuild is over. Returns the processor's result: 0 when the file does not
        load, -1 when the plug-in stayed busy, otherwise the id of the engine that holds it. */
    int loadMatrix (const juce::String& path);

    /** One host block through the processor, in place: channels [0, inputs) are the input,
        channels [0, outputs) the output afterwards. The block has `channels` channels and at
        most blockSize samples. [message thread, playing the audio thread] */
    void process (juce::AudioBuffer<float>& block);

    /** The latency the plug-in reports to its host, in samples. */
    int latency() const;
    /** Taps per filter of the active matrix (after loadMatrix()). */
    int filterLength() const;

    KestruneAudioProcessor& processor() { return *plugin; }

private:
    bool playSilenceUntilIdle();
    bool busy() const;

    const Configuration configuration;
    std::unique_ptr<KestruneAudioProcessor> plugin;
    juce::AudioBuffer<float> silence;
    juce::MidiBuffer midi;
};

} // namespace KS

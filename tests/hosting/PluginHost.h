// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Loads the built plug-in binaries through JUCE's own hosting code, as a host does, and plays
// audio through a loaded instance. Shared by the hosting tests; the audio tests of the matrix
// files build on render().

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <ostream>
#include <string>

namespace KSTest
{

enum class PluginFormat
{
    vst2,
    vst3,
    lv2
};

std::string formatName (PluginFormat format);

/** Lets GoogleTest name parameterised cases after the format. */
inline void PrintTo (PluginFormat format, std::ostream* os)
{
    *os << formatName (format);
}

/** Where the build put the binary, as the format's scanner wants it: the VST 2.4 .so, the VST3
    bundle, or the LV2 plug-in URI (its bundle's folder is added to the LV2 search path). */
juce::String pluginIdentifier (PluginFormat format);

/** A loaded instance with the format object that made it (which outlives it). Destroying it
    destroys both on the message thread, as hosts do. */
struct LoadedPlugin
{
    LoadedPlugin() = default;
    LoadedPlugin (LoadedPlugin&&) = default;
    LoadedPlugin& operator= (LoadedPlugin&&) = default;
    ~LoadedPlugin();

    std::unique_ptr<juce::AudioPluginFormat> format;
    juce::PluginDescription description;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    juce::String error;
};

/** Scans the built binary of one format and instantiates it. Call from a thread other than the
    message thread; the scanning and the instantiation run on the message thread. */
LoadedPlugin loadPlugin (PluginFormat format, double sampleRate, int blockSize);

/** Hands the plug-in its own state block (what its getStateInformation writes) through the
    format's state interface, as a host restoring a project does: the VST 2.4 chunk, the VST3
    component state, the LV2 state property (JUCE's base64 text of the block). False when the
    format refuses it. Call on the message thread. */
bool restorePluginState (PluginFormat format, juce::AudioPluginInstance& instance, const juce::MemoryBlock& state);

/** Plays input through the instance in blocks of blockSize samples (the last one may be shorter)
    and returns what comes out of its output channels. The instance must be prepared for
    blockSize. Runs on the calling thread, which plays the host's audio thread. */
juce::AudioBuffer<float> render (juce::AudioPluginInstance& instance, const juce::AudioBuffer<float>& input,
                                 int blockSize);

} // namespace KSTest

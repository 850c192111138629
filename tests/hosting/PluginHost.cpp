// SPDX-License-Identifier: GPL-3.0-or-later
#include "PluginHost.h"

#include "MessageThread.h"

namespace KSTest
{

std::string formatName (PluginFormat format)
{
    switch (format)
    {
        case PluginFormat::vst2:
            return "VST2";
        case PluginFormat::vst3:
            return "VST3";
        case PluginFormat::lv2:
            return "LV2";
    }
    return "?";
}

juce::String pluginIdentifier (PluginFormat format)
{
    switch (format)
    {
        case PluginFormat::vst2:
            return KS_VST2_PLUGIN;
        case PluginFormat::vst3:
            return KS_VST3_BUNDLE;
        case PluginFormat::lv2:
            return KS_LV2_URI;
    }
    return {};
}

namespace
{

std::unique_ptr<juce::AudioPluginFormat> makeFormat (PluginFormat format)
{
    switch (format)
    {
        case PluginFormat::vst2:
            return std::make_unique<juce::VSTPluginFormat>();
        case PluginFormat::vst3:
            return std::make_unique<juce::VST3PluginFormat>();
        case PluginFormat::lv2:
        {
            auto lv2 = std::make_unique<juce::LV2PluginFormat>();
            lv2->searchPathsForPlugins (juce::FileSearchPath (KS_LV2_BUNDLE_FOLDER), false, false);
            return lv2;
        }
    }
    return {};
}

} // namespace

LoadedPlugin::~LoadedPlugin()
{
    if (instance != nullptr || format != nullptr)
        onMessageThread ([this] {
            instance.reset();
            format.reset();
        });
}

LoadedPlugin loadPlugin (PluginFormat format, double sampleRate, int blockSize)
{
    LoadedPlugin loaded;
    juce::OwnedArray<juce::PluginDescription> found;
    onMessageThread ([&] {
        loaded.format = makeFormat (format);
        loaded.format->findAllTypesForFile (found, pluginIdentifier (format));
    });
    if (found.isEmpty())
    {
        loaded.error = "no plug-in found in " + pluginIdentifier (format);
        return loaded;
    }

    loaded.description = *found.getFirst();
    loaded.instance = loaded.format->createInstanceFromDescription (loaded.description, sampleRate, blockSize,
                                                                    loaded.error);
    return loaded;
}

juce::AudioBuffer<float> render (juce::AudioPluginInstance& instance, const juce::AudioBuffer<float>& input,
                                 int blockSize)
{
    const int ins = instance.getTotalNumInputChannels();
    const int outs = instance.getTotalNumOutputChannels();
    const int samples = input.getNumSamples();
    juce::AudioBuffer<float> output (outs, samples);
    juce::AudioBuffer<float> block (juce::jmax (ins, outs), blockSize);
    juce::MidiBuffer midi;

    for (int start = 0; start < samples; start += blockSize)
    {
        const int length = juce::jmin (blockSize, samples - start);
        block.setSize (block.getNumChannels(), length, false, false, true);
        block.clear();
        for (int channel = 0; channel < juce::jmin (ins, input.getNumChannels()); ++channel)
            block.copyFrom (channel, 0, input, channel, start, length);
        instance.processBlock (block, midi);
        midi.clear();
        for (int channel = 0; channel < outs; ++channel)
            output.copyFrom (channel, start, block, channel, 0, length);
    }
    return output;
}

} // namespace KSTest

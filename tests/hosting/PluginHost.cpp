// SPDX-License-Identifier: GPL-3.0-or-later
#include "PluginHost.h"

#include "MessageThread.h"

namespace KSTest
{

// Gives the name PrintTo prints for GoogleTest parameterised cases; "?" is reached only by a value
// outside the three enumerators.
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

// Each format maps to the build-defined macro for its binary; an unlisted value yields an empty
// string.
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

// Creates the JUCE hosting format object for the requested format, or null for a value outside the
// enumerators.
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
            // The bundle folder is searched non-recursively here so that the URI later passed to
            // findAllTypesForFile can be resolved among that folder's bundles.
            lv2->searchPathsForPlugins (juce::FileSearchPath (KS_LV2_BUNDLE_FOLDER), false, false);
            return lv2;
        }
    }
    return {};
}

} // namespace

LoadedPlugin::~LoadedPlugin()
{
    // A moved-from or empty LoadedPlugin has both pointers null and skips the message-thread round
    // trip. The instance is reset before the format because the format object made it and must
    // outlive it.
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
    // Only scanning is wrapped here; the lambda captures by reference and writes loaded.format and
    // found.
    onMessageThread ([&] {
        loaded.format = makeFormat (format);
        loaded.format->findAllTypesForFile (found, pluginIdentifier (format));
    });
    // The format object is still kept in loaded, so the destructor releases it on the message
    // thread even on this early return.
    if (found.isEmpty())
    {
        loaded.error = "no plug-in found in " + pluginIdentifier (format);
        return loaded;
    }

    // Only the first description is used, and it is copied because found is destroyed on return.
    // On failure JUCE leaves instance null and fills loaded.error.
    loaded.description = *found.getFirst();
    loaded.instance = loaded.format->createInstanceFromDescription (loaded.description, sampleRate, blockSize,
                                                                    loaded.error);
    return loaded;
}

namespace
{

/** JUCE's VST3 host keeps an instance's state as XML ("VST3PluginState") holding the component's
    state in base64; JUCE's VST3 client hands that component state to the processor as it is. */
juce::MemoryBlock vst3HostState (const juce::MemoryBlock& pluginState)
{
    juce::XmlElement state ("VST3PluginState");
    state.createNewChildElement ("IComponent")->addTextElement (pluginState.toBase64Encoding());
    juce::MemoryBlock block;
    // copyXmlToBinary wraps the XML in JUCE's binary XML header, the form the VST3 host instance's
    // setStateInformation reads back.
    juce::AudioProcessor::copyXmlToBinary (state, block);
    return block;
}

/** JUCE's LV2 host keeps an instance's state as a Turtle preset; JUCE's LV2 client stores the
    processor's block in it as the string property "<URI>:StateString". The instance's own preset
    with that string replaced. */
juce::String lv2HostState (juce::AudioPluginInstance& instance, const juce::MemoryBlock& pluginState)
{
    juce::MemoryBlock saved;
    // The instance's current preset is read first so that every other property in it survives the
    // replacement.
    instance.getStateInformation (saved);
    const auto turtle = saved.toString();
    // The needle ends with the opening quote, so valueStart lands on the first character of the
    // old base64 value.
    const auto property = juce::String ("<") + KS_LV2_URI + ":StateString> \"";
    const int start = turtle.indexOf (property);
    // An empty result makes restorePluginState report false.
    if (start < 0)
        return {};
    const int valueStart = start + property.length();
    // Base64 text contains no quote character, so the next quote closes the value. For example, in
    // `<URI:StateString> "AAAA" ;` only AAAA is replaced, because substring (valueEnd) keeps the
    // closing quote.
    const int valueEnd = turtle.indexOfChar (valueStart, '"');
    return turtle.substring (0, valueStart) + pluginState.toBase64Encoding() + turtle.substring (valueEnd);
}

} // namespace

bool restorePluginState (PluginFormat format, juce::AudioPluginInstance& instance, const juce::MemoryBlock& state)
{
    switch (format)
    {
        case PluginFormat::vst2:
            // Passing false selects the bank chunk, the same kind that getChunkData (..., false)
            // returns.
            return juce::VSTPluginFormat::setChunkData (&instance, state.getData(), (int) state.getSize(), false);
        case PluginFormat::vst3:
        {
            const auto block = vst3HostState (state);
            instance.setStateInformation (block.getData(), (int) block.getSize());
            // setStateInformation returns nothing, so this path always reports success.
            return true;
        }
        case PluginFormat::lv2:
        {
            const auto turtle = lv2HostState (instance, state);
            if (turtle.isEmpty())
                return false;
            // The size is the UTF-8 byte count, not the character count.
            instance.setStateInformation (turtle.toRawUTF8(), (int) turtle.getNumBytesAsUTF8());
            return true;
        }
    }
    return false;
}

juce::AudioBuffer<float> render (juce::AudioPluginInstance& instance, const juce::AudioBuffer<float>& input,
                                 int blockSize)
{
    const int ins = instance.getTotalNumInputChannels();
    const int outs = instance.getTotalNumOutputChannels();
    const int samples = input.getNumSamples();
    juce::AudioBuffer<float> output (outs, samples);
    // processBlock works in place on one buffer, so the buffer needs as many channels as the
    // larger of the input and output counts.
    juce::AudioBuffer<float> block (juce::jmax (ins, outs), blockSize);
    juce::MidiBuffer midi;

    for (int start = 0; start < samples; start += blockSize)
    {
        // For example, 1000 samples at blockSize 256 play as 256, 256, 256 and then 232.
        const int length = juce::jmin (blockSize, samples - start);
        // Shrinking with avoidReallocating keeps the allocation made for the full block size.
        block.setSize (block.getNumChannels(), length, false, false, true);
        // Clearing leaves output-only channels, and inputs the source lacks, silent. Input
        // channels beyond the instance's inputs are ignored.
        block.clear();
        for (int channel = 0; channel < juce::jmin (ins, input.getNumChannels()); ++channel)
            block.copyFrom (channel, 0, input, channel, start, length);
        instance.processBlock (block, midi);
        // Clearing the MIDI buffer discards anything the plug-in wrote into it, so each block
        // starts with no events.
        midi.clear();
        for (int channel = 0; channel < outs; ++channel)
            output.copyFrom (channel, start, block, channel, 0, length);
    }
    return output;
}

} // namespace KSTest

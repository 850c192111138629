// SPDX-License-Identifier: GPL-3.0-or-later
// The parameters, the FFT list, the state tree's properties and the configuration view, on the
// properties of a real processor. Bodies run on the message thread, where the editor and the
// timer use them, so the tree never races the framework's own flush of parameter values.
#include "ProcessorFixture.h"

#include <gtest/gtest.h>

using namespace KSTest;

namespace
{

// Row n is compared with host parameter n, so the table's order is itself part of what is
// asserted.
struct ParameterRow
{
    const char* id;
    const char* name;
    const char* label;
    // Compared with `isAutomatable()`: only "WGAIN" is true.
    bool automatable;
};

// Host index order.
const ParameterRow parameterTable[] = {
    { "INS", "Inputs", "Ins:", false },
    { "OUTS", "Outputs", "Outs:", false },
    { "WGAIN", "Output Gain", "", true },
    { "FFTSIZE", "FFT:", "", false },
    { "MODE", "Mode", "", false },
    { "ZeroLatency", "Enables zero-latency", "", false },
    { "FilterAutoreload", "Autoreload current matrix", "", false },
};

/** Counts change notifications of one parameter, both to its listeners and to the host's. */
struct ChangeCounter : juce::AudioProcessorParameter::Listener, juce::AudioProcessorListener
{
    // `audioProcessorParameterChanged` is called for any parameter of the processor, so host
    // notifications are filtered by this index. `parameterValueChanged` comes only from the
    // parameter the counter is added to, so it needs no filter.
    int parameterIndex;
    int toListeners = 0;
    int toHost = 0;

    explicit ChangeCounter (int index) : parameterIndex (index) {}
    void parameterValueChanged (int, float) override { ++toListeners; }
    void parameterGestureChanged (int, bool) override {}
    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float) override
    {
        toHost += index == parameterIndex ? 1 : 0;
    }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
};

// The fallback `lastDirectory()` is expected to give when a stored path has no usable directory
// part.
juce::String homeDirectory()
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName();
}

} // namespace

TEST (Properties, FreshInstanceDefaults)
{
    auto processor = makeProcessor();
    onMessageThread ([&] {
        const auto& properties = processor->m_properties;
        // An ASSERT inside the lambda returns only from the lambda, so a failure here skips the
        // checks below it but does not end the test.
        const auto* fft = dynamic_cast<juce::AudioParameterChoice*> (properties.m_fftSize);
        ASSERT_NE (fft, nullptr);
        EXPECT_EQ (fft->choices, juce::StringArray ("1024", "2048", "4096", "8192"));
        // Index 0 of the choice list; the size is 1024 shifted left by the index.
        EXPECT_EQ (properties.fftSize(), 1024);
        EXPECT_EQ (properties.inputs(), 2);
        EXPECT_EQ (properties.outputs(), 2);
        EXPECT_EQ (properties.activeOutputs(), 2);
        EXPECT_EQ (properties.layout(), KS::Layout::multi);
        EXPECT_FALSE (properties.zeroLatency());
        EXPECT_EQ (properties.samplesPerBlock(), 512) << "until prepareToPlay stores a block size";
        // The tree property exists but holds 0, unlike the absent case, which reads as 48000.
        EXPECT_EQ (properties.sampleRate(), 0) << "the rate stored during construction is still 0";
        EXPECT_EQ (properties.lastSelectedPath(), "");
        EXPECT_EQ (properties.lastDirectory(), homeDirectory());
        EXPECT_EQ (properties.m_parameters.state.getType().toString(), "PARAMETERS");
    });
}

TEST (Properties, SevenParametersInHostOrderOnlyGainAutomatable)
{
    auto processor = makeProcessor();
    const auto& parameters = processor->getParameters();
    ASSERT_EQ (parameters.size(), (int) std::size (parameterTable));
    for (int index = 0; index < parameters.size(); ++index)
    {
        const auto& row = parameterTable[index];
        SCOPED_TRACE (row.id);
        const auto* parameter = dynamic_cast<juce::RangedAudioParameter*> (parameters[index]);
        ASSERT_NE (parameter, nullptr);
        EXPECT_EQ (parameter->getParameterID(), row.id);
        EXPECT_EQ (parameter->getName (100), row.name);
        EXPECT_EQ (parameter->getLabel(), row.label);
        EXPECT_EQ (parameter->isAutomatable(), row.automatable);
        // The reported index must equal the table position, which is also the host's order.
        EXPECT_EQ (parameter->getParameterIndex(), index);
    }
    const auto* gain = processor->m_properties.m_wetGain;
    EXPECT_EQ (gain->getNormalisableRange().start, -24.0f);
    EXPECT_EQ (gain->getNormalisableRange().end, 24.0f);
    // The default normalised value maps back to 0 dB, the middle of the -24 to 24 range.
    EXPECT_EQ (gain->convertFrom0to1 (gain->getDefaultValue()), 0.0f);
}

TEST (Properties, ViewFollowsParametersAndTree)
{
    auto processor = makeProcessor();
    onMessageThread ([&] {
        auto& properties = processor->m_properties;
        // Mode 1 reads back as the diagonal layout, which needs equal input and output counts,
        // hence 7 and 7.
        setParameter (properties.m_inputs, 7); // square: the processor accepts "Diagonal"
        setParameter (properties.m_outputs, 7);
        setParameter (properties.m_mode, 1);
        setParameter (properties.m_zeroLatency, 1);
        properties.m_parameters.state.setProperty (KS::propertySamplesPerBlock, 256, nullptr);
        // Stored as a double; `sampleRate()` truncates it, so 44100.9 reads as 44100.
        properties.m_parameters.state.setProperty (KS::propertySamplerate, 44100.9, nullptr);
        EXPECT_EQ (properties.inputs(), 7);
        EXPECT_EQ (properties.outputs(), 7);
        EXPECT_EQ (properties.activeOutputs(), 7);
        EXPECT_EQ (properties.layout(), KS::Layout::diagonal);
        EXPECT_TRUE (properties.zeroLatency()) << "the user's switch is the ZeroLatency parameter";
        EXPECT_EQ (properties.samplesPerBlock(), 256);
        EXPECT_EQ (properties.sampleRate(), 44100) << "a stored double is truncated";

        // Without the property, `sampleRate()` falls back to 48000.
        properties.m_parameters.state.removeProperty (KS::propertySamplerate, nullptr);
        EXPECT_EQ (properties.sampleRate(), 48000) << "absent";
    });
}

TEST (Properties, SetFftSize)
{
    // `startIndex` is the choice selected before the call, `request` the size passed to
    // `setFftSize`, `accepted` its result, `index` the choice after it, and `notified` whether
    // exactly one change reached the listeners and the host.
    struct Case
    {
        int startIndex;
        int request;
        bool accepted;
        int index;
        bool notified;
    };
    // Sizes below 1024 are refused. Otherwise the first entry of at least the request is chosen,
    // capped at 8192; for example, 3000 gives 4096, index 2. A request that matches the current
    // entry is silent, but any request above 8192 is announced even when index 3 is already
    // selected.
    const Case cases[] = {
        { 0, 512, false, 0, false }, // below the smallest size
        { 0, 1024, true, 0, false }, // already selected: nobody hears about it
        { 0, 2048, true, 1, true },
        { 0, 3000, true, 2, true }, // not 1024·2^k: the next larger entry, 4096
        { 2, 1500, true, 1, true }, // 2048 is the first entry of at least 1500
        { 1, 1025, true, 1, false },
        { 0, 8192, true, 3, true },
        { 0, 16384, true, 3, true }, // beyond the list: the last entry
        { 3, 16384, true, 3, true }, // still set and announced when it is already selected
        { 3, 12000, true, 3, true },
        { 0, 1 << 30, true, 3, true },
    };

    auto processor = makeProcessor();
    for (const auto& c : cases)
    {
        SCOPED_TRACE ("start index " + std::to_string (c.startIndex) + ", request "
                      + std::to_string (c.request));
        onMessageThread ([&] {
            auto& properties = processor->m_properties;
            // Set before the counter is attached, so moving to the start index is not counted.
            setParameter (properties.m_fftSize, (float) c.startIndex);

            ChangeCounter counter (properties.m_fftSize->getParameterIndex());
            properties.m_fftSize->addListener (&counter);
            processor->addListener (&counter);
            EXPECT_EQ (properties.setFftSize (c.request), c.accepted);
            // Removed before the counter, a local, goes out of scope at the end of the lambda, so
            // neither the parameter nor the processor keeps a pointer to it.
            processor->removeListener (&counter);
            properties.m_fftSize->removeListener (&counter);

            const auto* fft = properties.m_fftSize;
            EXPECT_EQ (juce::roundToInt (fft->convertFrom0to1 (fft->getValue())), c.index);
            // For example, index 2 gives 1024 << 2 = 4096.
            EXPECT_EQ (properties.fftSize(), 1024 << c.index);
            EXPECT_EQ (counter.toListeners, c.notified ? 1 : 0);
            EXPECT_EQ (counter.toHost, c.notified ? 1 : 0);
        });
    }
}

TEST (Properties, LastPathPerLayoutAndLastDirectory)
{
    auto processor = makeProcessor();
    onMessageThread ([&] {
        auto& properties = processor->m_properties;
        // Stored under the "multi" property because mode is still 0 here.
        properties.setLastSelectedPath (juce::File ("/m/multi.wav"));
        setParameter (properties.m_mode, 1);
        // With mode 1, `lastSelectedPath()` reads the diagonal property, which is still unset.
        EXPECT_EQ (properties.lastSelectedPath(), "") << "Diagonal has its own path";
        properties.setLastSelectedPath (juce::File ("/d/diagonal.wav"));
        EXPECT_EQ (properties.m_parameters.state[KS::propertyDiagonalLastPath].toString(), "/d/diagonal.wav");
        EXPECT_EQ (properties.m_parameters.state[KS::propertyMultiLastPath].toString(), "/m/multi.wav");
        setParameter (properties.m_mode, 0);
        EXPECT_EQ (properties.lastSelectedPath(), "/m/multi.wav");
    });

    struct Case
    {
        const char* lastPath;
        juce::String directory;
    };
    // The directory is the text before the last "/". An empty path, or one whose only "/" is its
    // first character, falls back to the home directory, and a path without "/" comes back
    // unchanged.
    const Case cases[] = {
        { "/a/b/c.wav", "/a/b" },
        { "/c.wav", homeDirectory() }, // the last "/" is the first character
        { "c.wav", "c.wav" },          // no "/" at all: the path as it is
        { "", homeDirectory() },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.lastPath);
        onMessageThread ([&] {
            auto& properties = processor->m_properties;
            // Written through the tree, as a restored state can hold any text.
            properties.m_parameters.state.setProperty (KS::propertyMultiLastPath, c.lastPath, nullptr);
            // Mode was set back to 0 above, so the multi path written here is the one
            // `lastDirectory()` works from.
            EXPECT_EQ (properties.lastDirectory(), c.directory);
        });
    }
}

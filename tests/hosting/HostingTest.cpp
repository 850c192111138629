// SPDX-License-Identifier: GPL-3.0-or-later
// The built VST 2.4, VST3 and LV2 binaries loaded through JUCE's hosting code, as a host loads
// them: identity, parameters, suspend/resume with block-size changes, silence before any matrix,
// the latency, and the editor under a real (virtual) X display with a window manager.
#include "MessageThread.h"
#include "NoiseBuffer.h"
#include "PluginHost.h"

#include <pluginterfaces/vst2.x/aeffectx.h>

#include <gtest/gtest.h>

#include <random>

using namespace KSTest;

namespace
{

constexpr int kChannels = 64;
constexpr int kLatencyAtFft1024 = 512; // B = N/2

// The plug-in's parameters in host index order.
const juce::StringArray parameterNames { "Inputs", "Outputs", "Output Gain", "FFT:", "Mode",
                                         "Enables zero-latency", "Autoreload current matrix" };

int firstLoudChannel (const juce::AudioBuffer<float>& buffer)
{
    for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
        if (buffer.getMagnitude (channel, 0, buffer.getNumSamples()) != 0.0f)
            return channel;
    return -1;
}

juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& instance, const juce::String& name)
{
    for (auto* parameter : instance.getParameters())
        if (parameter->getName (100) == name)
            return parameter;
    return nullptr;
}

class Hosting : public testing::TestWithParam<PluginFormat>
{
protected:
    void SetUp() override
    {
        plugin = loadPlugin (GetParam(), 48000.0, 512);
        ASSERT_NE (plugin.instance, nullptr) << plugin.error;
    }

    juce::AudioPluginInstance& instance() { return *plugin.instance; }

    /** As a host resumes an instance: buses on (LV2 hosts decide that), then prepare. */
    void prepare (double rate, int blockSize)
    {
        onMessageThread ([&] {
            instance().enableAllBuses();
            instance().prepareToPlay (rate, blockSize);
        });
    }

    void release()
    {
        onMessageThread ([&] { instance().releaseResources(); });
    }

    LoadedPlugin plugin;
};

std::string testNameOf (const testing::TestParamInfo<PluginFormat>& info)
{
    return formatName (info.param);
}

} // namespace

TEST_P (Hosting, IdentityAsTheHostSeesIt)
{
    const auto& d = plugin.description;
    EXPECT_EQ (d.name, "Kestrune");
    EXPECT_EQ (instance().getName(), "Kestrune");
    EXPECT_EQ (d.manufacturerName, "Orvak");
    EXPECT_FALSE (d.isInstrument);
    // VST3: the first of the four buses each way is on until the host switches on the others.
    const int described = GetParam() == PluginFormat::vst3 ? 16 : kChannels;
    EXPECT_EQ (d.numInputChannels, described);
    EXPECT_EQ (d.numOutputChannels, described);
    EXPECT_FALSE (instance().acceptsMidi());
    EXPECT_FALSE (instance().producesMidi());
    EXPECT_EQ (instance().getTailLengthSeconds(), 0.0);
    EXPECT_TRUE (onMessageThread ([&] { return instance().hasEditor(); }));

    prepare (48000.0, 512);
    EXPECT_EQ (instance().getTotalNumInputChannels(), kChannels);
    EXPECT_EQ (instance().getTotalNumOutputChannels(), kChannels);

    switch (GetParam())
    {
        case PluginFormat::vst2:
            // JUCE's host prints the VST 2.4 vendor version 65539 (0x010003) in four parts.
            EXPECT_EQ (d.version, "1.0.3.0");
            EXPECT_EQ (d.category, "Effect");
            EXPECT_EQ (d.uniqueId, 0x4b737472) << "the four-character code 'Kstr'";
            EXPECT_EQ (instance().getNumPrograms(), 1);
            break;
        case PluginFormat::vst3:
            EXPECT_EQ (d.version, "1.0.3");
            EXPECT_EQ (d.category, "Fx");
            // JUCE's VST3 client publishes a program list only for more than one program.
            EXPECT_EQ (instance().getNumPrograms(), 0);
            break;
        case PluginFormat::lv2:
            EXPECT_EQ (instance().getNumPrograms(), 1);
            break;
    }
}

TEST_P (Hosting, SevenParametersWithNamesAndSetGet)
{
    const auto& parameters = instance().getParameters();
    if (GetParam() == PluginFormat::lv2)
    {
        // LV2 parameters have no index: JUCE's host lists them by URI. It shows the client's
        // "Enabled" port as "Bypass", and LV2 has no notion of automatable.
        juce::StringArray names;
        for (auto* parameter : parameters)
            names.add (parameter->getName (100));
        names.removeString ("Bypass");
        names.sort (false);
        auto expected = parameterNames;
        expected.sort (false);
        EXPECT_EQ (names, expected);
    }
    else
    {
        // JUCE's VST3 client adds a bypass parameter after the plug-in's seven.
        ASSERT_EQ (parameters.size(), GetParam() == PluginFormat::vst3 ? 8 : 7);
        for (int index = 0; index < parameterNames.size(); ++index)
        {
            SCOPED_TRACE (index);
            EXPECT_EQ (parameters[index]->getName (100), parameterNames[index]);
            EXPECT_EQ (parameters[index]->isAutomatable(), index == 2) << "only the output gain";
        }
    }

    auto* gain = findParameter (instance(), "Output Gain");
    ASSERT_NE (gain, nullptr);
    EXPECT_FLOAT_EQ (gain->getValue(), 0.5f) << "0 dB in -24 .. +24";
    gain->setValue (0.75f);
    EXPECT_FLOAT_EQ (gain->getValue(), 0.75f);
    EXPECT_FLOAT_EQ (gain->getCurrentValueAsText().getFloatValue(), 12.0f) << "the plug-in's text: +12 dB";
    EXPECT_EQ (findParameter (instance(), "FFT:")->getCurrentValueAsText(), "1024");
}

TEST_P (Hosting, SuspendResumeWithBlockSizeChangesStaysSilentBeforeAnyMatrix)
{
    struct Step
    {
        double rate;
        int blockSize;
    };
    // Resumes with growing and shrinking blocks, rate changes, and a block longer than half the
    // default FFT (which the engine refuses: silence all the same).
    const Step steps[] = {
        { 48000.0, 512 },
        { 44100.0, 256 },
        { 48000.0, 64 },
        { 96000.0, 1024 },
        { 48000.0, 512 },
    };
    unsigned seed = 0;
    for (const auto& step : steps)
    {
        SCOPED_TRACE ("block " + std::to_string (step.blockSize) + " at " + std::to_string (step.rate));
        prepare (step.rate, step.blockSize);
        const auto input = noise (kChannels, 4 * step.blockSize + 7, ++seed);
        const auto output = render (instance(), input, step.blockSize);
        ASSERT_EQ (output.getNumChannels(), kChannels);
        EXPECT_EQ (firstLoudChannel (output), -1) << "every output channel is silent";
        // LV2 reports the latency through a control port that the host reads after each run.
        EXPECT_EQ (instance().getLatencySamples(), kLatencyAtFft1024);
        release();
    }
}

TEST_P (Hosting, EditorOpensAndCloses)
{
    prepare (48000.0, 512);
    const bool created = onMessageThread ([&] {
        auto* editor = instance().createEditorIfNeeded();
        if (editor == nullptr)
            return false;
        editor->setTopLeftPosition (40, 40);
        editor->addToDesktop (juce::ComponentPeer::windowHasTitleBar);
        editor->setVisible (true);
        return true;
    });
    ASSERT_TRUE (created);

    // The plug-in's own window is attached asynchronously; the host window then takes the size
    // the plug-in's editor asks for (the generic editor: a few hundred pixels each way).
    juce::Rectangle<int> bounds;
    EXPECT_TRUE (waitOnMessageThreadUntil (
        [&] {
            auto* editor = instance().getActiveEditor();
            bounds = editor != nullptr ? editor->getBounds() : juce::Rectangle<int>();
            return editor != nullptr && editor->isShowing() && bounds.getWidth() > 100
                   && bounds.getHeight() > 100;
        },
        std::chrono::seconds (10)))
        << "editor bounds " << bounds.toString();

    onMessageThread ([&] { delete instance().getActiveEditor(); });
    EXPECT_EQ (onMessageThread ([&] { return instance().getActiveEditor(); }), nullptr);

    // Still alive and silent after its window has gone.
    EXPECT_EQ (firstLoudChannel (render (instance(), noise (kChannels, 1024, 9), 512)), -1);
}

INSTANTIATE_TEST_SUITE_P (Formats, Hosting,
                          testing::Values (PluginFormat::vst2, PluginFormat::vst3, PluginFormat::lv2),
                          testNameOf);

TEST (HostingVst2, EffectAsTheHostSeesIt)
{
    // The plug-in's identity table, read from the effect and its dispatcher directly.
    auto plugin = loadPlugin (PluginFormat::vst2, 48000.0, 512);
    ASSERT_NE (plugin.instance, nullptr) << plugin.error;
    struct EffectOf : juce::ExtensionsVisitor
    {
        void visitVSTClient (const VSTClient& client) override
        {
            effect = static_cast<AEffect*> (client.getAEffectPtr());
        }
        AEffect* effect = nullptr;
    } visitor;
    plugin.instance->getExtensions (visitor);
    auto* effect = visitor.effect;
    ASSERT_NE (effect, nullptr);
    const auto dispatch = [effect] (int opcode, void* ptr = nullptr) {
        return effect->dispatcher (effect, opcode, 0, 0, ptr, 0.0f);
    };
    const auto text = [&] (int opcode) {
        char buffer[256] = {};
        dispatch (opcode, buffer);
        return std::string (buffer);
    };

    EXPECT_EQ (effect->uniqueID, 0x4b737472);
    EXPECT_EQ (effect->version, 65539);
    EXPECT_EQ (dispatch (effGetVendorVersion), 65539);
    EXPECT_EQ (dispatch (effGetVstVersion), 2400);
    EXPECT_EQ (dispatch (effGetPlugCategory), kPlugCategEffect);
    EXPECT_EQ (text (effGetEffectName), "Kestrune");
    EXPECT_EQ (text (effGetProductString), "Kestrune");
    EXPECT_EQ (text (effGetVendorString), "Orvak");
    EXPECT_EQ (effect->numInputs, kChannels);
    EXPECT_EQ (effect->numOutputs, kChannels);
    EXPECT_EQ (effect->numPrograms, 1);
    EXPECT_EQ (effect->numParams, 7);
    for (const auto flag :
         { effFlagsHasEditor, effFlagsCanReplacing, effFlagsProgramChunks, effFlagsNoSoundInStop })
        EXPECT_NE (effect->flags & flag, 0) << "flag " << flag;
    EXPECT_EQ (effect->flags & effFlagsIsSynth, 0);
    // The delay the plug-in really applies, B = 512 at the default FFT size (0 in the original
    // table, which left hosts misaligned by B).
    EXPECT_EQ (effect->initialDelay, kLatencyAtFft1024);
}

TEST (HostingVst3, BusesTwoToFourAreOffUntilTheHostSwitchesThemOn)
{
    // Hosts that take a VST3's extra buses for side-chains (Ardour) fed the plug-in its own
    // previous output through them: 17 x 17 and above grew without bound. Off by default, those
    // hosts get the first 16 channels; a host that switches them on gets all 64.
    auto plugin = loadPlugin (PluginFormat::vst3, 48000.0, 512);
    ASSERT_NE (plugin.instance, nullptr) << plugin.error;
    auto& instance = *plugin.instance;
    for (const bool isInput : { true, false })
    {
        ASSERT_EQ (instance.getBusCount (isInput), 4);
        EXPECT_TRUE (instance.getBus (isInput, 0)->isEnabled());
        for (int bus = 1; bus < 4; ++bus)
            EXPECT_FALSE (instance.getBus (isInput, bus)->isEnabled()) << (isInput ? "input " : "output ") << bus;
    }
    EXPECT_EQ (instance.getTotalNumInputChannels(), 16);
    EXPECT_EQ (instance.getTotalNumOutputChannels(), 16);
    onMessageThread ([&] { instance.enableAllBuses(); });
    EXPECT_EQ (instance.getTotalNumInputChannels(), kChannels);
    EXPECT_EQ (instance.getTotalNumOutputChannels(), kChannels);
}

TEST (HostingVst3, FourThirdOrderAmbisonicBusesEachWay)
{
    // JUCE's VST3 client cannot present a 64-channel discrete bus. The plug-in offers four
    // 16-channel buses instead, each the VST3 arrangement kAmbi3rdOrderACN, whose speakers run
    // ACN 0..15 in index order on both sides of the interface. The host reading that arrangement
    // back as ambisonic(3) on every bus shows that bus k carries channels 16k .. 16k + 15 in order.
    auto plugin = loadPlugin (PluginFormat::vst3, 48000.0, 512);
    ASSERT_NE (plugin.instance, nullptr) << plugin.error;
    onMessageThread ([&] { plugin.instance->enableAllBuses(); });
    const auto layout = plugin.instance->getBusesLayout();
    for (const auto* buses : { &layout.inputBuses, &layout.outputBuses })
    {
        ASSERT_EQ (buses->size(), 4);
        for (const auto& bus : *buses)
            EXPECT_EQ (bus, juce::AudioChannelSet::ambisonic (3)) << bus.getDescription();
    }

    // A host asking for another arrangement (here stereo on the first bus each way) is refused:
    // only the Ambisonic one passes every channel through in order.
    auto stereo = layout;
    stereo.inputBuses.getReference (0) = juce::AudioChannelSet::stereo();
    stereo.outputBuses.getReference (0) = juce::AudioChannelSet::stereo();
    EXPECT_FALSE (onMessageThread ([&] { return plugin.instance->setBusesLayout (stereo); }));
    EXPECT_EQ (plugin.instance->getBusesLayout(), layout);
}

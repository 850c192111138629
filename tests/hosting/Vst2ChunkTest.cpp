// SPDX-License-Identifier: GPL-3.0-or-later
// The saved state as a VST 2.4 host keeps it: the plug-in's chunk (effGetChunk / effSetChunk
// through JUCE's hosting code) naming a matrix file. The built binary restores it, loads the file
// through its own timer, plays it (checked against the double-precision reference), and hands the
// same bytes back.
#include "MessageThread.h"
#include "PluginHost.h"
#include "ReferenceDsp.h"
#include "TestAudioFiles.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cfloat>
#include <cstring>

using namespace KSTest;

namespace
{
constexpr int kBlock = 256;
constexpr double kRate = 48000.0;
constexpr int kTaps = 700;

/** The "VC2!" block around one line of XML, as the plug-in writes its state. */
juce::MemoryBlock vc2Block (const juce::XmlElement& xml)
{
    const auto text = xml.toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
    const auto bytes = (uint32_t) text.getNumBytesAsUTF8();
    juce::MemoryBlock block;
    block.append ("VC2!", 4);
    block.append (&bytes, 4);
    block.append (text.toRawUTF8(), bytes);
    block.append ("", 1);
    return block;
}
} // namespace

TEST (HostingVst2, ChunkNamingAMatrixFilePlaysItAndComesBackByteIdentical)
{
    auto plugin = loadPlugin (PluginFormat::vst2, kRate, kBlock);
    ASSERT_NE (plugin.instance, nullptr) << plugin.error;
    auto& instance = *plugin.instance;
    onMessageThread ([&] {
        instance.enableAllBuses();
        instance.prepareToPlay (kRate, kBlock);
    });

    // A 2 x 2 "Multi" matrix: channel o holds h(o, 0) then h(o, 1).
    ScratchDirectory files;
    const auto matrixFile = files.file ("matrix.wav");
    std::vector<std::vector<float>> taps; // taps[o * 2 + i]
    for (int cell = 0; cell < 4; ++cell)
        taps.push_back (randomSignal (kTaps, 60 + (uint64_t) cell));
    std::vector<float> interleaved (2 * 2 * kTaps);
    for (int o = 0; o < 2; ++o)
        for (int i = 0; i < 2; ++i)
            for (int k = 0; k < kTaps; ++k)
                interleaved[(size_t) ((i * kTaps + k) * 2 + o)] = taps[(size_t) (o * 2 + i)][(size_t) k];
    ASSERT_TRUE (writeSoundFile (matrixFile, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, interleaved));

    // The plug-in's own chunk, naming the file.
    juce::MemoryBlock chunk;
    ASSERT_TRUE (juce::VSTPluginFormat::getChunkData (&instance, chunk, false));
    ASSERT_GT (chunk.getSize(), 9u);
    ASSERT_EQ (std::memcmp (chunk.getData(), "VC2!", 4), 0);
    auto xml = juce::parseXML (juce::String::fromUTF8 (static_cast<const char*> (chunk.getData()) + 8,
                                                       (int) chunk.getSize() - 9));
    ASSERT_NE (xml, nullptr);
    xml->setAttribute ("MultiLastPath", matrixFile.getFullPathName());
    const auto state = vc2Block (*xml);
    ASSERT_TRUE (juce::VSTPluginFormat::setChunkData (&instance, state.getData(), (int) state.getSize(), false));

    // The plug-in's timer loads the file (100 ms); the switch to it completes while audio plays.
    const juce::AudioBuffer<float> silence (64, kBlock * 8);
    for (int round = 0; round < 20; ++round)
    {
        render (instance, silence, kBlock);
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }

    const int length = 24 * kBlock;
    juce::AudioBuffer<float> input (64, length);
    input.clear();
    std::vector<std::vector<float>> x;
    for (int i = 0; i < 2; ++i)
    {
        x.push_back (randomSignal ((size_t) length, 70 + (uint64_t) i));
        input.copyFrom (i, 0, x.back().data(), length);
    }
    const auto output = render (instance, input, kBlock);

    // 4 x sum_i x_i * h(o, i), B = 512 samples late; 8 eps log2(N) 4 |h|_1 bounds the round-off.
    const int latency = instance.getLatencySamples();
    EXPECT_EQ (latency, 512);
    for (int o = 0; o < 2; ++o)
    {
        std::vector<double> expected ((size_t) length, 0.0);
        double l1 = 0.0;
        for (int i = 0; i < 2; ++i)
        {
            const auto& h = taps[(size_t) (o * 2 + i)];
            const auto y = referenceLinearConvolution (x[(size_t) i], h);
            for (int t = latency; t < length; ++t)
                expected[(size_t) t] += 4.0 * y[(size_t) (t - latency)];
            for (float v : h)
                l1 += std::fabs ((double) v);
        }
        const double tolerance = 8.0 * FLT_EPSILON * std::log2 (1024.0) * 4.0 * l1;
        for (int t = 0; t < length; ++t)
            ASSERT_NEAR (output.getSample (o, t), expected[(size_t) t], tolerance) << "output " << o << ", sample " << t;
    }
    for (int channel = 2; channel < 64; ++channel)
        ASSERT_EQ (output.getMagnitude (channel, 0, length), 0.0f) << "channel " << channel;

    juce::MemoryBlock again;
    ASSERT_TRUE (juce::VSTPluginFormat::getChunkData (&instance, again, false));
    EXPECT_EQ (again, state);
}

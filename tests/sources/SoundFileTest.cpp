// SPDX-License-Identifier: GPL-3.0-or-later
// KS::SoundFile over real files written with libsndfile, and the format names.
#include "KSSoundFile.h"
#include "ReferenceDsp.h"
#include "TestAudioFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <new>

using KS::SoundFile;

namespace
{
struct FileCase
{
    const char* name;
    int format;
    double quantum; // one step of the encoding: the largest error a round trip may add
    const char* description;
};

// 0.9 keeps every value inside the integer encodings' range, so the only error is rounding.
std::vector<float> testSignal (int channels, int frames)
{
    auto x = KSTest::randomSignal ((size_t) (channels * frames), 7);
    for (auto& v : x)
        v *= 0.9f;
    return x;
}

class SoundFileTest : public testing::Test
{
protected:
    juce::File write (const char* name, int format, int channels, int frames, int rate = 48000)
    {
        auto f = scratch.file (name);
        KSTest::writeSoundFile (f, format, channels, rate, testSignal (channels, frames));
        return f;
    }

    KSTest::ScratchDirectory scratch;
};
} // namespace

TEST_F (SoundFileTest, ReadsEveryFormatTheMatrixFilesUse)
{
    const FileCase cases[] = {
        { "wav16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1.0 / 32768, "Microsoft WAV  16 bit" },
        { "wav24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1.0 / 8388608, "Microsoft WAV  24 bit" },
        { "wavf.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.0, "Microsoft WAV  32 bit float" },
        { "w64.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, 1.0 / 32768,
          "Sonic Foundry's 64 bit RIFF/WAV  16 bit" },
        { "caf.caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT, 0.0, "Core Audio File format  32 bit float" },
    };
    const int channels = 3, frames = 1000;
    const auto expected = testSignal (channels, frames);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto path = write (c.name, c.format, channels, frames, 44100);
        SoundFile sf;
        sf.open (path.getFullPathName().toRawUTF8(), SFM_READ);
        ASSERT_NE (sf.handle, nullptr) << sf.errorText;
        EXPECT_EQ (sf.file, path);
        EXPECT_EQ (sf.info.frames, frames);
        EXPECT_EQ (sf.info.channels, channels);
        EXPECT_EQ (sf.info.samplerate, 44100);
        EXPECT_EQ (sf.info.format, c.format);
        EXPECT_EQ (KS::formatDescription (sf.info.format), c.description);

        const float* data = sf.read();
        EXPECT_EQ (sf.length, frames);
        ASSERT_EQ (sf.samples.size, (unsigned long) (channels * frames));
        double worst = 0.0;
        for (size_t i = 0; i < expected.size(); ++i)
            worst = std::max (worst, std::abs ((double) data[i] - expected[i]));
        // libsndfile writes with a scale of 2^(b-1) - 1 and reads with 2^(b-1): a round trip
        // shrinks a value by one step at full scale, plus half a step of rounding.
        EXPECT_LE (worst, 1.5 * c.quantum) << "interleaving or scaling is off";
        sf.close();
        EXPECT_EQ (sf.handle, nullptr);
    }
}

TEST_F (SoundFileTest, LengthSelectsTheSpanAndAShortReadLeavesZeros)
{
    const auto path = write ("span.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 100);
    const auto expected = testSignal (2, 100);
    SoundFile sf;
    sf.open (path.getFullPathName().toRawUTF8(), SFM_READ);
    ASSERT_NE (sf.handle, nullptr);

    sf.length = 10;
    sf.read();
    ASSERT_EQ (sf.samples.size, 20u);
    EXPECT_EQ (std::memcmp (sf.samples.data, expected.data(), 20 * sizeof (float)), 0);

    // Reopen and ask for more frames than the file holds: the tail stays zero.
    sf.open (path.getFullPathName().toRawUTF8(), SFM_READ);
    sf.length = 130;
    sf.read();
    ASSERT_EQ (sf.samples.size, 260u);
    EXPECT_EQ (std::memcmp (sf.samples.data, expected.data(), 200 * sizeof (float)), 0);
    for (unsigned long i = 200; i < 260; ++i)
        ASSERT_EQ (sf.samples.data[i], 0.0f) << "index " << i;
}

TEST_F (SoundFileTest, SecondOpenResetsLengthSoTheWholeSecondFileIsRead)
{
    const auto first = write ("first.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 50);
    const auto second = write ("second.caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT, 2, 120);
    SoundFile sf;
    sf.open (first.getFullPathName().toRawUTF8(), SFM_READ);
    sf.length = 10;
    sf.read();

    sf.open (second.getFullPathName().toRawUTF8(), SFM_READ);
    ASSERT_NE (sf.handle, nullptr);
    EXPECT_EQ (sf.length, 0);
    EXPECT_EQ (sf.file, second);
    sf.read();
    EXPECT_EQ (sf.length, 120);
    EXPECT_EQ (sf.samples.size, 240u);
}

TEST_F (SoundFileTest, AFlacFileThatDoesNotSayItsLengthIsCountedToItsRealEnd)
{
    // libsndfile reports such a file as of the largest count there is.
    const auto path = write ("unknown.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2, 5000);
    ASSERT_TRUE (KSTest::forgetFlacLength (path));
    SoundFile sf;
    sf.open (path.getFullPathName().toRawUTF8(), SFM_READ);
    ASSERT_NE (sf.handle, nullptr) << sf.errorText;
    EXPECT_EQ (sf.info.frames, 5000);

    // From its first frame on, as if it had said so.
    const auto expected = testSignal (2, 5000);
    const float* data = sf.read();
    ASSERT_EQ (sf.samples.size, 10000u);
    double worst = 0.0;
    for (size_t i = 0; i < expected.size(); ++i)
        worst = std::max (worst, std::abs ((double) data[i] - expected[i]));
    EXPECT_LE (worst, 1.5 / 8388608);
    EXPECT_TRUE (sf.shortfall().isEmpty());
}

TEST_F (SoundFileTest, DataThatEndsBeforeItsHeaderSaysIsNamedAndReadAsFarAsItGoes)
{
    struct Case
    {
        const char* name;
        int format;
        int64_t cut; // bytes cut off the end: 100 frames of 2 float channels
        int64_t framesThere;
        const char* shortfall;
    };
    const Case cases[] = {
        { "cut.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 800, 900, "its data ends 800 bytes before its header says" },
        { "cut.w64", SF_FORMAT_W64 | SF_FORMAT_FLOAT, 800, 900, "its data ends 800 bytes before its header says" },
        { "cut.aiff", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 800, 900, "its data ends 800 bytes before its header says" },
        { "whole.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0, 1000, "" },
    };
    const auto expected = testSignal (2, 1000);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto path = write (c.name, c.format, 2, 1000);
        if (c.cut > 0)
        {
            ASSERT_TRUE (KSTest::cutShort (path, c.cut));
        }
        SoundFile sf;
        sf.open (path.getFullPathName().toRawUTF8(), SFM_READ);
        ASSERT_NE (sf.handle, nullptr) << sf.errorText;
        EXPECT_EQ (sf.info.frames, c.framesThere);
        EXPECT_EQ (sf.shortfall(), c.shortfall);
        sf.read();
        ASSERT_EQ (sf.samples.size, (unsigned long) (2 * c.framesThere));
        EXPECT_EQ (std::memcmp (sf.samples.data, expected.data(), sizeof (float) * (size_t) (2 * c.framesThere)), 0);
    }

    // A FLAC file keeps its length in its first block: cut short, it says so, and its frames
    // cannot all be decoded. How many can is libFLAC's business.
    const auto flac = scratch.file ("cut.flac");
    auto noise = KSTest::randomSignal (2 * 5000, 3); // does not compress: the cut falls into frames
    for (auto& v : noise)
        v *= 0.9f;
    ASSERT_TRUE (KSTest::writeSoundFile (flac, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2, 48000, noise));
    ASSERT_TRUE (KSTest::cutShort (flac, flac.getSize() / 3));
    SoundFile sf;
    sf.open (flac.getFullPathName().toRawUTF8(), SFM_READ);
    ASSERT_NE (sf.handle, nullptr) << sf.errorText;
    EXPECT_EQ (sf.info.frames, 5000);
    sf.read();
    EXPECT_TRUE (sf.shortfall().startsWith ("only ")) << sf.shortfall();
    EXPECT_TRUE (sf.shortfall().endsWith (" of the 5000 frames its header announces could be read")) << sf.shortfall();
}

TEST_F (SoundFileTest, FileWithoutFramesReadsNothing)
{
    const auto path = write ("empty.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 0);
    SoundFile sf;
    sf.open (path.getFullPathName().toRawUTF8(), SFM_READ);
    ASSERT_NE (sf.handle, nullptr) << sf.errorText;
    EXPECT_EQ (sf.info.frames, 0);
    EXPECT_EQ (sf.read(), nullptr);
    EXPECT_EQ (sf.samples.size, 0u);
    EXPECT_EQ (sf.length, 0);
}

TEST_F (SoundFileTest, FailedOpenFillsErrorTextAndKeepsThePreviousFile)
{
    const auto good = write ("good.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 10);
    const auto notAudio = scratch.file ("notes.wav");
    notAudio.replaceWithText ("this is not a RIFF file");
    // A FIFO nobody writes to (and a device) is refused at once: opening it for reading would
    // block the caller, the host's message thread in the plug-in, until someone writes.
    const KSTest::UnfedFifo fifo (scratch.file ("fifo.wav"));
    const juce::File failures[] = { scratch.file ("missing.wav"), notAudio, scratch.directory, fifo.file,
                                    juce::File ("/dev/zero") };

    for (const auto& bad : failures)
    {
        SCOPED_TRACE (bad.getFullPathName());
        SoundFile sf;
        sf.open (good.getFullPathName().toRawUTF8(), SFM_READ);
        ASSERT_NE (sf.handle, nullptr);

        sf.open (bad.getFullPathName().toRawUTF8(), SFM_READ);
        EXPECT_EQ (sf.handle, nullptr);
        EXPECT_EQ (sf.file, good);
        // "<library text> [<error number>]" with a real text and a non-zero number.
        const juce::String text (sf.errorText);
        EXPECT_TRUE (text.matchesWildcard ("?* [*]", false)) << text;
        EXPECT_NE (text.fromLastOccurrenceOf ("[", false, false).getIntValue(), 0) << text;
        EXPECT_EQ (sf.read(), sf.samples.data) << "reading without a stream must be harmless";
    }
    EXPECT_FALSE (fifo.readerWasReleased()) << "the FIFO was opened and blocked";
}

TEST_F (SoundFileTest, ImpossibleBufferThrowsBadAllocAndLeavesTheObjectUsable)
{
    const auto path = write ("big.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 64);
    SoundFile sf;
    sf.open (path.getFullPathName().toRawUTF8(), SFM_READ);
    ASSERT_NE (sf.handle, nullptr);

    // 2^62 frames x 2 channels x 4 bytes overflows size_t; 2^42 frames is 32 TiB.
    for (int64_t length : { int64_t (1) << 62, int64_t (1) << 42 })
    {
        sf.length = length;
        EXPECT_THROW (sf.read(), std::bad_alloc) << "length " << length;
        EXPECT_EQ (sf.samples.data, nullptr);
    }

    sf.length = 64;
    EXPECT_NE (sf.read(), nullptr);
    EXPECT_EQ (sf.samples.size, 128u);
}

TEST (FormatDescription, NamesContainerAndEncoding)
{
    const struct
    {
        int format;
        const char* text;
    } cases[] = {
        { SF_FORMAT_WAV | SF_FORMAT_PCM_24, "Microsoft WAV  24 bit" },
        { SF_FORMAT_AIFF | SF_FORMAT_PCM_U8, "Apple/SGI AIFF  8 bit unsigned" },
        { SF_FORMAT_VOC | SF_FORMAT_PCM_S8, "VOC files  8 bit" },
        { SF_FORMAT_IRCAM | SF_FORMAT_PCM_32, "Berkeley/IRCAM/CARL  32 bit" },
        { SF_FORMAT_RF64 | SF_FORMAT_DOUBLE, "RF64 WAV file  64 bit float" }, // last index, 33
        { 0x090002, "Unknown 16 bit" },                                       // a gap in the table
        { 0x230002, "Unknown 16 bit" },                                       // index 34
        { SF_FORMAT_WAV | 0x0010, "Microsoft WAV  ??" },
        { SF_FORMAT_WAV | SF_FORMAT_PCM_16 | SF_ENDIAN_BIG, "Unknown 16 bit" },
        { SF_FORMAT_WAV | SF_FORMAT_FLOAT | SF_ENDIAN_LITTLE, "Unknown 32 bit float" },
        { SF_FORMAT_PCM_16, "Unknown 16 bit" }, // no container
        { 0, "Unknown ??" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (KS::formatDescription (c.format), c.text) << std::hex << "format 0x" << c.format;
}

// SPDX-License-Identifier: GPL-3.0-or-later
// KS::RecordedInputs over real files whose comments were written with libsndfile.
#include "KSRecordedInputs.h"
#include "TestAudioFiles.h"

#include <gtest/gtest.h>

namespace
{
// Channels times frames zero samples, interleaved: 2 channels of 64 frames gives 128 floats.
std::vector<float> silence (int channels, int frames)
{
    return std::vector<float> ((size_t) (channels * frames), 0.0f);
}
} // namespace

TEST (RecordedInputs, ReadsTheCountFromTheCommentAndNothingElse)
{
    KSTest::ScratchDirectory scratch;
    struct Case
    {
        // A null comment makes writeSoundFile get no comment text, and SCOPED_TRACE below prints a
        // placeholder, since streaming a null char pointer is undefined.
        const char* comment; // null: the file has none
        int inputs;
    };
    // A count is expected only after "kestrune inputs=" somewhere in the text and only from 1 to
    // 64; 65, 0, an empty value, 4000, the bare "inputs=4", a foreign comment and no comment all
    // read as 0.
    const Case cases[] = {
        { "kestrune inputs=4", 4 },
        { "kestrune inputs=64", 64 },
        { "room 2, seat 3; kestrune inputs=12 (measured 2025)", 12 },
        { "kestrune inputs=65", 0 },
        { "kestrune inputs=0", 0 },
        { "kestrune inputs=", 0 },
        { "kestrune inputs=4000", 0 },
        { "inputs=4", 0 },
        { "a comment of someone else's", 0 },
        { nullptr, 0 },
    };
    // Every case writes to the same path, two channels of 64 silent frames at 48000 Hz, so only
    // the comment differs from case to case.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.comment != nullptr ? c.comment : "no comment");
        const auto file = scratch.file ("matrix.wav");
        ASSERT_TRUE (KSTest::writeSoundFile (file, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, silence (2, 64), c.comment));
        EXPECT_EQ (KS::RecordedInputs::ofFile (file.getFullPathName()), c.inputs);
    }
    // A missing file, a directory and an empty path must all give 0 rather than fail.
    EXPECT_EQ (KS::RecordedInputs::ofFile (scratch.file ("missing.wav").getFullPathName()), 0);
    EXPECT_EQ (KS::RecordedInputs::ofFile (scratch.directory.getFullPathName()), 0);
    EXPECT_EQ (KS::RecordedInputs::ofFile ({}), 0);
}

TEST (RecordedInputs, WhatIsWrittenIsReadBackInEveryFormatThatKeepsComments)
{
    KSTest::ScratchDirectory scratch;
    // FLAC is paired with 24-bit PCM because libsndfile has no float encoding for FLAC.
    const std::pair<const char*, int> formats[] = { { "m.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT },
                                                    { "m.rf64", SF_FORMAT_RF64 | SF_FORMAT_FLOAT },
                                                    { "m.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24 },
                                                    { "m.caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT },
                                                    { "m.aiff", SF_FORMAT_AIFF | SF_FORMAT_FLOAT } };
    for (const auto& [name, format] : formats)
    {
        SCOPED_TRACE (name);
        // Zeroed first: for SFM_WRITE libsndfile takes the format, channel count and rate from
        // here.
        SF_INFO info {};
        info.format = format;
        info.channels = 2;
        info.samplerate = 48000;
        const auto path = scratch.file (name).getFullPathName();
        SNDFILE* file = sf_open (path.toRawUTF8(), SFM_WRITE, &info);
        ASSERT_NE (file, nullptr);
        // The count is written on the open handle before any frames; ofFile later reads it back by
        // path only after sf_close has finished the file.
        EXPECT_TRUE (KS::RecordedInputs::write (file, 7));
        const auto frames = silence (2, 64);
        sf_writef_float (file, frames.data(), 64);
        sf_close (file);
        EXPECT_EQ (KS::RecordedInputs::ofFile (path), 7);
    }
}

// SPDX-License-Identifier: GPL-3.0-or-later
#include "TestAudioFiles.h"

#include <gtest/gtest.h>
#include <sndfile.h>

namespace KSTest
{

bool writeSoundFile (const juce::File& file, int format, int channels, int sampleRate,
                     const std::vector<float>& interleaved)
{
    SF_INFO info {};
    info.format = format;
    info.channels = channels;
    info.samplerate = sampleRate;
    SNDFILE* sf = sf_open (file.getFullPathName().toRawUTF8(), SFM_WRITE, &info);
    if (sf == nullptr)
    {
        ADD_FAILURE() << "libsndfile cannot write " << file.getFullPathName() << ": "
                      << sf_strerror (nullptr);
        return false;
    }
    const sf_count_t frames = (sf_count_t) interleaved.size() / channels;
    const sf_count_t written = frames > 0 ? sf_writef_float (sf, interleaved.data(), frames) : 0;
    sf_close (sf);
    EXPECT_EQ (written, frames);
    return written == frames;
}

ScratchDirectory::ScratchDirectory()
    : directory (juce::File::getSpecialLocation (juce::File::tempDirectory)
                     .getNonexistentChildFile ("kestrune-test", ""))
{
    directory.createDirectory();
}

ScratchDirectory::~ScratchDirectory()
{
    directory.deleteRecursively();
}

} // namespace KSTest

// SPDX-License-Identifier: GPL-3.0-or-later
#include "TestAudioFiles.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KSTest
{

std::vector<float> interleave (const std::vector<std::vector<float>>& channels)
{
    // Needs at least one channel, and every channel at least as long as the first. Sample t of
    // channel c lands at t * C + c; with 2 channels, t = 3 and c = 1 give index 7.
    std::vector<float> out (channels.size() * channels.front().size());
    for (size_t t = 0; t < channels.front().size(); ++t)
        for (size_t c = 0; c < channels.size(); ++c)
            out[t * channels.size() + c] = channels[c][t];
    return out;
}

bool writeSoundFile (const juce::File& file, int format, int channels, int sampleRate,
                     const std::vector<float>& interleaved, const char* comment)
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
    // The comment must be set before any frames are written; on failure the file is closed before
    // the test is failed.
    if (comment != nullptr && sf_set_string (sf, SF_STR_COMMENT, comment) != 0)
    {
        sf_close (sf);
        ADD_FAILURE() << "libsndfile cannot write a comment into " << file.getFullPathName();
        return false;
    }
    // A trailing partial frame is dropped, and with no frames at all libsndfile's write is not
    // called.
    const sf_count_t frames = (sf_count_t) interleaved.size() / channels;
    const sf_count_t written = frames > 0 ? sf_writef_float (sf, interleaved.data(), frames) : 0;
    sf_close (sf);
    EXPECT_EQ (written, frames);
    return written == frames;
}

bool forgetFlacLength (const juce::File& file)
{
    juce::MemoryBlock bytes;
    // 42 bytes are the marker, the block header and the 34-byte STREAMINFO block.
    if (! file.loadFileAsData (bytes) || bytes.getSize() < 42 || std::memcmp (bytes.getData(), "fLaC", 4) != 0)
    {
        ADD_FAILURE() << file.getFullPathName() << " is not a FLAC file";
        return false;
    }
    // "fLaC", the block header (4 bytes), then STREAMINFO: block sizes (4), frame sizes (6),
    // then rate (20 bits), channels (3), bits (5) and the total (36) in bytes 18 to 25.
    auto* data = static_cast<uint8_t*> (bytes.getData());
    // The 36-bit total starts in the low nibble of byte 21; the high nibble belongs to the
    // bits-per-sample field and is kept.
    data[21] &= 0xF0;
    std::memset (data + 22, 0, 4);
    return file.replaceWithData (bytes.getData(), bytes.getSize());
}

bool cutShort (const juce::File& file, int64_t bytes)
{
    juce::MemoryBlock whole;
    if (! file.loadFileAsData (whole) || (int64_t) whole.getSize() <= bytes)
    {
        ADD_FAILURE() << "cannot cut " << bytes << " bytes off " << file.getFullPathName();
        return false;
    }
    // The file is rewritten in place without its last `bytes` bytes; a file not longer than that
    // fails the test instead.
    return file.replaceWithData (whole.getData(), whole.getSize() - (size_t) bytes);
}

bool writePatched (const juce::File& from, const juce::File& to, std::initializer_list<WordPatch> patches)
{
    juce::MemoryBlock bytes;
    if (! from.loadFileAsData (bytes))
    {
        ADD_FAILURE() << "cannot read " << from.getFullPathName();
        return false;
    }
    auto* data = static_cast<char*> (bytes.getData());
    bool asExpected = true;
    // Every patch is checked and reported before anything is written; a patch reaching past the
    // end compares 0 with `was` and is not applied.
    for (const auto& patch : patches)
    {
        uint64_t word = 0;
        if (patch.at + 8 <= bytes.getSize())
            std::memcpy (&word, data + patch.at, 8);
        EXPECT_EQ (word, patch.was) << from.getFileName() << " has changed at byte " << patch.at;
        asExpected = asExpected && word == patch.was;
        if (patch.at + 8 <= bytes.getSize())
            std::memcpy (data + patch.at, &patch.now, 8);
    }
    // `to` is written only when every word matched.
    return asExpected && to.replaceWithData (bytes.getData(), bytes.getSize());
}

bool writeOneTapMatrixFile (const juce::File& file, const std::vector<std::vector<float>>& levels, size_t tapsPerCell)
{
    const size_t outputs = levels.size(), inputs = levels.front().size();
    // Inputs follow one another along time and outputs are the channels: cell (o, i) spans frames
    // i * tapsPerCell onward in channel o. tapsPerCell must exceed 7 for the tap to stay inside
    // its cell; with 16 taps and 2 outputs, cell (0, 1) puts its level at frame 23, index 46.
    std::vector<float> interleaved (inputs * tapsPerCell * outputs, 0.0f);
    for (size_t o = 0; o < outputs; ++o)
        for (size_t i = 0; i < inputs; ++i)
            interleaved[(i * tapsPerCell + 7) * outputs + o] = levels[o][i];
    return writeSoundFile (file, SF_FORMAT_WAV | SF_FORMAT_FLOAT, (int) outputs, 48000, interleaved);
}

SoundFileContents readSoundFile (const juce::File& file)
{
    SoundFileContents contents;
    SF_INFO info {};
    SNDFILE* sf = sf_open (file.getFullPathName().toRawUTF8(), SFM_READ, &info);
    if (sf == nullptr)
    {
        ADD_FAILURE() << "libsndfile cannot read " << file.getFullPathName() << ": " << sf_strerror (nullptr);
        return contents;
    }
    // The buffer is zero-filled, so after a short read the unread tail stays silent while the test
    // is marked failed.
    std::vector<float> interleaved ((size_t) info.frames * (size_t) info.channels);
    const sf_count_t got = sf_readf_float (sf, interleaved.data(), info.frames);
    sf_close (sf);
    EXPECT_EQ (got, info.frames);

    contents.channels = info.channels;
    contents.sampleRate = info.samplerate;
    contents.format = info.format;
    // Deinterleaves: sample t of channel c comes from index t * channels + c.
    contents.samples.assign ((size_t) info.channels, std::vector<float> ((size_t) info.frames));
    for (size_t t = 0; t < (size_t) info.frames; ++t)
        for (size_t c = 0; c < (size_t) info.channels; ++c)
            contents.samples[c][t] = interleaved[t * (size_t) info.channels + c];
    return contents;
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

UnfedFifo::UnfedFifo (const juce::File& path) : file (path)
{
    EXPECT_EQ (::mkfifo (path.getFullPathName().toRawUTF8(), 0600), 0) << path.getFullPathName();
    watchdog = std::thread ([this] {
        // Opening the write end releases a blocked reader, so the watchdog waits first: code that
        // refuses the FIFO has long since done so. A writer that opens without blocking succeeds
        // only while a reader holds the FIFO open (blocked in open(), typically).
        const auto start = std::chrono::steady_clock::now();
        while (! stopping.load())
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
            // Nothing is opened during the first three seconds, so a reader blocked only briefly
            // is never released by the watchdog.
            if (std::chrono::steady_clock::now() - start < std::chrono::seconds (3))
                continue;
            // A non-blocking open for writing fails while no reader holds the FIFO, so this
            // succeeds only when a reader is waiting. The loop keeps polling every 50 ms until the
            // destructor stops it, so a reader that opens again later is released too.
            const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
            {
                released.store (true);
                ::close (fd); // end of file for the reader
            }
        }
    });
}

UnfedFifo::~UnfedFifo()
{
    // The watchdog is stopped and joined before the FIFO is removed, so it never opens the path
    // after deletion.
    stopping.store (true);
    watchdog.join();
    file.deleteFile();
}

} // namespace KSTest

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Real audio files for the tests, written with libsndfile directly (not through the code under
// test), in a scratch directory that each fixture owns.

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <thread>
#include <vector>

namespace KSTest
{

/** Channels of equal length as frames x channels floats, as sound files hold them. */
std::vector<float> interleave (const std::vector<std::vector<float>>& channels);

/** Writes `interleaved` (frames x channels floats) as a sound file of the given libsndfile format
    code, with `comment` as its comment string when one is given. Returns false (and fails the
    current test) when libsndfile refuses. */
bool writeSoundFile (const juce::File& file, int format, int channels, int sampleRate,
                     const std::vector<float>& interleaved, const char* comment = nullptr);

/** A "Multi" matrix file (float WAV, 48 kHz) of levels.size() outputs x levels[0].size() inputs
    and `tapsPerCell` taps per cell, cell (o, i) holding one tap of levels[o][i] at tap 7 (0: a
    silent cell), so that each cell's energy relative to the others is known. */
bool writeOneTapMatrixFile (const juce::File& file, const std::vector<std::vector<float>>& levels, size_t tapsPerCell);

/** Clears the total length in the STREAMINFO of a FLAC file (36 bits at bytes 21 to 25; 0 means
    "unknown", which the format allows and a streaming encoder writes). */
bool forgetFlacLength (const juce::File& file);

/** Cuts the last `bytes` bytes off a file, as a copy or a download that stopped early leaves it:
    its header still promises them. */
bool cutShort (const juce::File& file, int64_t bytes);

/** An 8-byte little-endian word of a file, to be changed from `was` to `now`. */
struct WordPatch
{
    size_t at;
    uint64_t was;
    uint64_t now;
};

/** Writes `from` with `patches` applied as `to`. Fails the current test where a word is not
    `was`: a fixture that was regenerated has moved its words. */
bool writePatched (const juce::File& from, const juce::File& to, std::initializer_list<WordPatch> patches);

/** A sound file read back with libsndfile: its description and one vector per channel. */
struct SoundFileContents
{
    int channels = 0;
    int sampleRate = 0;
    int format = 0;
    std::vector<std::vector<float>> samples;
    size_t frames() const { return samples.empty() ? 0 : samples.front().size(); }
};

/** Reads the whole file; channels == 0 (and the current test fails) when libsndfile cannot. */
SoundFileContents readSoundFile (const juce::File& file);

/** Tap n of receiver r of measurement m in the SOFA fixtures of tests/fixtures/sofa (written by
    make-sofa-fixtures.py there, with the same formula). */
inline float sofaTestTap (int m, int r, int n)
{
    return (float) (0.5 * std::sin (1.0 + 7.0 * m + 3.0 * r + 0.37 * n));
}

/** A fresh, empty directory under the system's temp folder, removed again by the destructor. */
class ScratchDirectory
{
public:
    ScratchDirectory();
    ~ScratchDirectory();
    juce::File file (const juce::String& name) const { return directory.getChildFile (name); }

    const juce::File directory;
};

/** A FIFO that nobody writes to, named like a matrix file: opening it for reading blocks until a
    writer comes. So that code which does block fails a test instead of hanging it, a watchdog
    opens the FIFO for writing (which releases a blocked reader) from three seconds after its
    creation on; readerWasReleased() then says so. Removed by the destructor. */
class UnfedFifo
{
public:
    explicit UnfedFifo (const juce::File& path);
    ~UnfedFifo();
    bool readerWasReleased() const { return released.load(); }

    const juce::File file;

private:
    std::atomic<bool> stopping { false };
    std::atomic<bool> released { false };
    std::thread watchdog;
};

} // namespace KSTest

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Real audio files for the tests, written with libsndfile directly (not through the code under
// test), in a scratch directory that each fixture owns.

#include <juce_core/juce_core.h>

#include <vector>

namespace KSTest
{

/** Writes `interleaved` (frames x channels floats) as a sound file of the given libsndfile format
    code. Returns false (and fails the current test) when libsndfile refuses. */
bool writeSoundFile (const juce::File& file, int format, int channels, int sampleRate,
                     const std::vector<float>& interleaved);

/** A fresh, empty directory under the system's temp folder, removed again by the destructor. */
class ScratchDirectory
{
public:
    ScratchDirectory();
    ~ScratchDirectory();
    juce::File file (const juce::String& name) const { return directory.getChildFile (name); }

    const juce::File directory;
};

} // namespace KSTest

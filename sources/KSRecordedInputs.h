// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>
#include <sndfile.h>

namespace KS
{

/** The input count a matrix file says it was made for. A "Multi" file holds each output's
    filters one after the other, and nothing in its audio says how many there are: read with
    another count, every filter is cut in the wrong places and still plays. Files that the tools
    write carry the count in the file's comment ("kestrune inputs=4": RIFF INFO in WAV and RF64,
    a Vorbis comment in FLAC, CAF and AIFF annotations), which libsndfile reads and writes; W64
    keeps no comment. A comment that says something else, or no count from 1 to 64, records
    nothing.

    Threading: [any thread]; no state. */
class RecordedInputs
{
public:
    /** The comment that records `inputs`. */
    static juce::String comment (int inputs);

    /** Records `inputs` in `file`, open for writing and before any audio is written (FLAC writes
        its comments ahead of the audio). False when its format keeps no comment. */
    static bool write (SNDFILE* file, int inputs);

    /** The count that the open `file` records; 0 when it records none. */
    static int read (SNDFILE* file);

    /** The same for the sound file at `path`; 0 also when it cannot be opened (a SOFA set, a
        missing file). Opens only regular files. */
    static int ofFile (const juce::String& path);

    static constexpr int maxInputs = 64;
};

} // namespace KS

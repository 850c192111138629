// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSArrayOf.h"

#include <juce_core/juce_core.h>
#include <sndfile.h>

#include <cstdint>

namespace KS
{

/** One libsndfile stream: its description, the error text of a failed open, and an interleaved
    float buffer that read() fills. The plug-in's only door to audio files; objects live on the
    caller's stack for one operation (a matrix load, a directory scan).

    Calling order: construct (everything zero, no stream) -> optionally set `info` (writing) or
    `length` (reading a shorter span) -> open() -> read() -> close() or destruction. open() may be
    called again; it closes the previous stream first.

    Threading: [any thread] that owns the object; never on the audio thread (it opens files and
    allocates). libsndfile's error text after a failed open is library-wide, so two threads that
    fail at the same moment may see each other's text. */
class SoundFile
{
public:
    SoundFile();
    ~SoundFile();

    SoundFile (const SoundFile&) = delete;
    SoundFile& operator= (const SoundFile&) = delete;

    /** Opens `path` with libsndfile's SFM_READ or SFM_WRITE. Success is `handle` != nullptr; on
        failure `errorText` holds "<library text> [<library error number>]" and `file` keeps its
        previous value. For reading, `info` is filled by the library; for writing, the caller
        fills it first. Unless regularFilesOnly is cleared, only regular files are read: a FIFO,
        device or socket is refused at once ("Not a regular file") instead of blocking the caller.

        A regular file that does not say how long it is (a FLAC stream may leave its length out;
        libsndfile then reports the largest count there is) is read through once here, and
        `info.frames` is the count found. A file whose header promises more data than the file
        holds is marked (see shortfall()). [any thread] */
    void open (const char* path, int mode);

    /** Reads `length` frames (0: the whole file, and `length` becomes the frame count) into
        `samples`, interleaved, integer encodings scaled to [-1, 1]. The buffer is zeroed first,
        so frames the file does not deliver stay 0. A file with no frames or no channels, a
        negative `length` or no open stream allocates nothing and reads nothing. Returns
        samples.data.

        Throws std::bad_alloc when channels x length floats cannot be allocated (a huge file, or
        a length whose byte count overflows): callers that read untrusted files catch it. The
        object stays usable and `samples` is then empty. [any thread] */
    float* read();

    /** Closes the stream if one is open; `length` goes back to 0. `samples` is kept. [any thread] */
    void close();

    /** Empty, or how the file's data ends before its header says: "its data ends 20000 bytes
        before its header says" (found on opening: libsndfile then reports only the frames that
        are there) or "only 7500 of the 10000 frames its header announces could be read" (found by read():
        the rest stays zero). [any thread] */
    juce::String shortfall() const;
    /** Bytes the header promises beyond the end of the file; 0 when it keeps its word. */
    int64_t bytesMissing = 0;
    /** Frames read() asked for that the stream did not deliver. */
    int64_t framesMissing = 0;

    SF_INFO info;              // stream description: frames, samplerate, channels, format, ...
    SNDFILE* handle = nullptr; // the open stream, null when none
    juce::File file;           // absolute path of the last file opened successfully
    ArrayOf<float> samples;    // interleaved frames filled by read()
    int64_t length = 0;        // frames read() reads; 0 = the whole file
    char errorText[256];       // text of the last failed open
    // Cleared only by a tool that reads a stream on purpose ("-" for standard input, a pipe):
    // the plug-in must never block on a path it was handed.
    bool regularFilesOnly = true;

private:
    bool reserveBuffer();
    SNDFILE* openRegularFileForReading (const char* path);
    bool countFramesOfUnknownLength();
    void findBytesMissing();
    void closeDescriptor();

    int descriptor = -1; // the file read through `handle`, closed after it
};

/** The readable name of a libsndfile format code: the container's name followed directly by the
    encoding's, e.g. "Microsoft WAV " + " 24 bit". Codes the tables do not know give "Unknown" for
    the container (also when an endianness flag is set) and " ??" for the encoding. [any thread] */
juce::String formatDescription (int format);

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace KS
{

/** A filter matrix described cell by cell in a text file in jconvolver's format (".conf"), as
    the established Linux convolvers keep them: which sound file and channel each cell reads,
    with a gain, a delay, an offset and a length. Numbers of inputs, outputs and channels count
    from 1.

        /cd PATH                                  folder of the file names that follow
        /convolver/new INS OUTS PARTITION MAXLEN [DENSITY]
        /impulse/read IN OUT GAIN DELAY OFFSET LENGTH CHANNEL FILE
        /impulse/dirac IN OUT GAIN DELAY
        /impulse/copy IN OUT FROM_IN FROM_OUT
        /input/name N NAME [PORT]
        /output/name N NAME [PORT]

    Relative paths are taken from the conf's own folder (never the working directory), so a conf
    means the same wherever it is loaded from. /convolver/new comes before any response; its
    partition, length and density are hints for another engine and are only noted. Several
    responses on one cell add; a copy takes its source's response as it stands at the end of the
    file. DELAY, OFFSET and LENGTH count the file's own samples (LENGTH 0: to the end of the
    file); all files named must share one rate, which is the matrix's.

    Nothing in a conf runs anything: the files it names are read as matrix files are (regular
    files only, links followed). A conf with any error gives no matrix: errorText then says
    "decoder.conf:12: ir.wav has 4 channels, channel 5 asked for".

    Threading: [any thread] that owns the object, never the audio thread (reads files,
    allocates). */
class MatrixConf
{
public:
    /** A name ending in ".conf" (any case). */
    static bool isConfPath (const juce::String& path);

    /** Reads the conf and, with `withSamples`, the responses it names; without, only the files'
        headers (enough to check the conf and to know its size and length). False, with the
        reason in errorText and no matrix, on any error. Throws std::bad_alloc when the
        responses do not fit in memory. */
    bool read (const juce::String& path, bool withSamples = true);

    /** The full paths of the sound files a conf names, as far as it can be read; nothing is
        opened but the conf. For a watcher that follows every file a matrix comes from. */
    static juce::StringArray filesNamedBy (const juce::String& path);

    int inputs() const noexcept { return numInputs; }
    int outputs() const noexcept { return numOutputs; }
    /** The rate of the files named; 0 when the conf names none (unit impulses only). */
    int sampleRate() const noexcept { return rate; }
    /** Taps of the longest cell: the matrix's filter length. */
    int64_t length() const noexcept { return longest; }
    /** /impulse/read, /impulse/dirac and /impulse/copy lines. */
    int responses() const noexcept { return numResponses; }
    /** The taps of cell (output, input), counted from 0; empty for a cell the conf leaves silent
        and after a read without samples. */
    const std::vector<float>& cell (int output, int input) const;
    /** Names of inputs and outputs (index from 0), empty where the conf gives none; the port a
        name would be connected to, likewise. */
    juce::StringArray inputNames, outputNames, inputPorts, outputPorts;
    /** What the log should say about a conf that loads (hints not used, short files). */
    juce::StringArray notes;
    /** The full paths of the files named, each once, in the order first named. */
    juce::StringArray files;
    juce::String errorText;

    static constexpr int maxChannels = 64;
    static constexpr int maxResponses = 4096;
    /** The longest filter the engine takes (as MatrixFile::maxResampledLength). */
    static constexpr int64_t maxLength = int64_t (1) << 22;
    /** A conf is a few lines per cell; anything larger is not one. */
    static constexpr int64_t maxBytes = 4 << 20;

private:
    /** One /impulse/copy, resolved once the whole file is read. */
    struct Copy
    {
        int line, to, from; // cells, row-major
    };

    /** How much of the files named is read: their names only, their headers, their samples. */
    enum class Reading
    {
        names,
        headers,
        samples
    };

    bool readAs (const juce::String& path, Reading depth);
    bool fail (int line, const juce::String& text);
    bool parse (const juce::String& text);
    bool command (const juce::String& line);
    bool newMatrix (const juce::StringArray& args);
    bool changeFolder (const juce::String& path);
    bool readResponse (const juce::StringArray& args, const juce::String& fileName);
    bool diracResponse (const juce::StringArray& args);
    bool copyResponse (const juce::StringArray& args);
    bool name (const juce::StringArray& args, bool input);
    bool cellOf (const juce::String& in, const juce::String& out, int& index);
    bool countResponse (int64_t length);
    /** Makes cell `index` at least `length` taps long. */
    void extendCell (int index, int64_t length);
    /** Adds gain x taps[k x stride] to the cell's taps from `at` on (samples only). */
    void addTaps (int index, int64_t at, const float* taps, int64_t count, int stride, float gain);
    bool resolveCopies();
    bool resolve (int index, std::vector<int>& state);
    void clear();

    std::vector<std::vector<float>> cells; // row-major: output * inputs + input
    std::vector<int64_t> cellLengths;
    std::vector<Copy> copies;
    int numInputs = 0, numOutputs = 0, rate = 0, numResponses = 0;
    int64_t longest = 0;

    // While reading: the conf's name for messages, its folder, the folder of file names, the
    // line being read and the file that set the rate.
    juce::String confName, rateSetBy;
    juce::File confFolder, folder;
    int lineNumber = 0;
    Reading reading = Reading::samples;
};

} // namespace KS

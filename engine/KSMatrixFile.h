// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSArrayOfArrays.h"
#include "KSLayout.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace KS
{

/** A filter matrix file held in memory, one row per channel, and the rule that says which samples
    go into which (output, input) cell for a layout (its cell map). The matrix loader
    (KS::Convolver::setFilterMatrix) reads a file through this and copies the cells it names into
    the free engine.

    Layouts, with `inputs` and `outputs` the matrix shape to fill and L the taps per cell:
    - "Multi": L = frames / inputs (the remainder is ignored); cell (o, i) gets channel o,
      samples [i*L, i*L + L).
    - "Diagonal", file of 2 or more channels: L = frames; cell (k, k) gets channel k.
    - "Diagonal", single-channel file: L = frames / inputs; cell (k, k) gets samples [k*L, k*L + L).
    A cell the file cannot supply (its channel or its span does not exist) is named silent: the
    loader gives it L zeros, so nothing of an earlier matrix survives there.

    A SOFA file (".sofa", see KS::SofaFile) is read as the "Multi" file of its set: one row per
    receiver, holding that receiver's response to measurement 0, 1, ... one after the other, so
    that with inputs = measurements cell (o, i) is receiver o of measurement i. Sets of more than
    64 measurements or receivers are refused.

    A conf (".conf", see KS::MatrixConf) is read as the "Multi" file of its matrix, and it knows
    its own number of inputs: cell (o, i) of the conf goes to cell (o, i) whatever shape is
    asked for (cells outside the conf are silent), and "Diagonal" takes its diagonal.

    Threading: [message thread] (or whichever thread loads); allocates, reads files. */
class MatrixFile
{
public:
    /** Where the taps of one cell come from: `channel` and the frame `offset` of its first tap
        (channel -1 for a silent cell), and `samples`, the file's taps held in memory (null for a
        silent cell and for a map made by plan()). */
    struct CellSource
    {
        int row;
        int col;
        const float* samples;
        int channel = -1;
        int64_t offset = 0;
    };

    /** The cells a layout names for one shape, and where each one's taps come from. */
    struct CellMap
    {
        int64_t length = 0;            // L, taps per cell
        std::vector<CellSource> cells; // every cell the layout names, row-major
        int silentCells = 0;           // cells named but not supplied by the file
    };

    /** Reads the whole file and de-interleaves it. False when it cannot be opened or is at a
        rate no audio file uses; then `errorText` holds the reason. A file whose data ends before
        its header says is read as far as it goes, and `shortfall` says so. Throws
        std::bad_alloc when the file does not fit in memory (it is held twice while being
        de-interleaved). A conf that names no sound file (unit impulses only) plays at `hostRate`
        (48000 Hz while that is unknown). */
    bool read (const juce::String& path, int hostRate = 0);

    /** The rates of audio files (sound files and SOFA sets alike). A file "at 1 Hz" would be
        resampled to the host's rate as millions of taps per filter. */
    static constexpr int minSampleRate = 1000;
    static constexpr int maxSampleRate = 768000;
    /** The most taps a filter may have once resampled to the host's rate: 4194304, 87 s at
        48 kHz, longer than any room's response. */
    static constexpr int64_t maxResampledLength = int64_t (1) << 22;

    /** Empty when a file at `fileRate` whose filters have `length` taps can play at `hostRate`
        (0: at its own rate); otherwise why not, e.g. "its sample rate of 7 Hz is not one of audio
        files (1000 to 768000 Hz)". [any thread] */
    static juce::String rateProblem (int fileRate, int64_t length, int hostRate);

    /** The most measurements or receivers of a SOFA set taken as a matrix: the plug-in's channels. */
    static constexpr int maxSofaChannels = 64;

    /** The cells that `layout` names for an `inputs` x `outputs` matrix; inputs must be > 0. */
    CellMap cellMap (Layout layout, int inputs, int outputs) const;

    /** The same for a file of `channels` x `frames` that is not held in memory (a loader that
        streams it): every source has its channel and offset, none has samples. */
    static CellMap plan (Layout layout, int inputs, int outputs, int channels, int64_t frames);

    /** The index of the first NaN or infinity in x[0 .. n), or n. */
    static int64_t firstNonFinite (const float* x, int64_t n) noexcept;

    /** A tap that is NaN or infinite: its cell, its index in the cell, and where it is in the file. */
    struct NonFiniteTap
    {
        int row;       // output
        int col;       // input
        int64_t index; // tap within the cell
        int channel;   // of the file
        int64_t frame; // of the file
    };

    /** The first NaN or infinite tap of the cells of `cellMap` inside a `rows` x `cols` matrix
        (cells in row-major order, then taps in order); nullopt when every tap is finite. One
        such tap would make every output its cell feeds NaN for as long as the matrix plays. */
    std::optional<NonFiniteTap> firstNonFiniteTap (const CellMap& cellMap, int rows, int cols) const noexcept;

    /** A name the matrix is read whole from rather than streamed: a SOFA set or a conf. */
    static bool isWholeMatrixPath (const juce::String& path);

    int channels() const noexcept { return (int) data.rows; }
    /** The file's sample rate in Hz. */
    int sampleRate() const noexcept { return rate; }
    int64_t frames() const noexcept { return (int64_t) data.cols; }
    juce::String errorText;
    /** Empty, or how the file's data ends before its header says (KS::SoundFile::shortfall). */
    juce::String shortfall;
    /** The inputs of a matrix that says how many it has (a conf); 0 for one that does not. */
    int matrixInputs = 0;
    /** What the log should say about a matrix that loads (a conf's hints that are not used). */
    juce::StringArray notes;

private:
    bool readSofa (const juce::String& path);
    bool readConf (const juce::String& path, int hostRate);
    CellMap confCellMap (Layout layout, int inputs, int outputs) const;
    /** Refuses (false, the reason in errorText, nothing held) a rate no audio file uses. */
    bool rateIsAudio();
    const float* span (int channel, int64_t offset, int64_t length) const noexcept;

    ArrayOfArrays<float> data; // rows = channels, cols = frames
    int rate = 0;
};

} // namespace KS

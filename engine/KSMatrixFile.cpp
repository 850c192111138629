// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSMatrixFile.h"

#include "KSMatrixConf.h"
#include "KSMatrixResampler.h"
#include "KSSofaFile.h"
#include "KSSoundFile.h"
#include "KSvDSP.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace KS
{

// Compile-time checks that MatrixConf's longest filter and most channels equal this class's
// resampling and SOFA limits, so changing one side alone fails the build.
static_assert (MatrixConf::maxLength == MatrixFile::maxResampledLength);
static_assert (MatrixConf::maxChannels == MatrixFile::maxSofaChannels);

bool MatrixFile::isWholeMatrixPath (const juce::String& path)
{
    return SofaFile::isSofaPath (path) || MatrixConf::isConfPath (path);
}

bool MatrixFile::read (const juce::String& path, int hostRate)
{
    // Every result of an earlier read is cleared first, so a failed read leaves no rows, notes or
    // conf input count behind; matrixInputs back at 0 is what sends cellMap() to plan() for sound
    // files and SOFA sets.
    data.destroy();
    shortfall.clear();
    notes.clear();
    matrixInputs = 0;
    // SOFA sets and confs are told apart by their path before anything is opened as a sound file;
    // each reader sets `rate`, and rateIsAudio() then refuses the load and drops the rows if that
    // rate is out of range.
    if (SofaFile::isSofaPath (path))
        return readSofa (path) && rateIsAudio();
    if (MatrixConf::isConfPath (path))
        return readConf (path, hostRate) && rateIsAudio();
    SoundFile file;
    file.open (path.toRawUTF8(), SFM_READ);
    if (file.handle == nullptr)
    {
        errorText = file.errorText;
        return false;
    }

    // The rate is checked before any sample is read, so a file at a rate no audio file uses is
    // never loaded.
    rate = file.info.samplerate;
    if (! rateIsAudio())
        return false;
    const float* interleaved = file.read();
    shortfall = file.shortfall();
    const auto numChannels = (unsigned long) file.info.channels;
    const auto numFrames = (unsigned long) file.length;
    // From here the file is in memory twice: the interleaved frames and the rows being filled.
    data.create (numChannels, numFrames);

    // Row c = channel c: a strided copy, source stride = channels.
    const float zero = 0.0f;
    // Adding zero with a source stride of `channels` copies one channel: with 2 channels, row 1
    // takes interleaved elements 1, 3, 5, ... The frame test skips every call for an empty file.
    for (unsigned long c = 0; c < numChannels && numFrames > 0; ++c)
        vDSP_vsadd (interleaved + c, (vDSP_Stride) numChannels, &zero, data.row (c), 1, numFrames);
    return true;
}

bool MatrixFile::readSofa (const juce::String& path)
{
    SofaFile sofa;
    if (! sofa.read (path))
    {
        errorText = sofa.errorText;
        return false;
    }
    if (sofa.measurements() > maxSofaChannels || sofa.receivers() > maxSofaChannels)
    {
        errorText = sofa.description() + ": more than " + juce::String (maxSofaChannels)
                    + " measurements or receivers, more inputs or outputs than the plug-in has";
        return false;
    }

    // The "Multi" layout of the set: row o holds receiver o of measurement 0, 1, ... in turn.
    const auto length = (unsigned long) sofa.length();
    // E.g. 2 receivers and 3 measurements of 256 taps give 2 rows of 768 frames; measurement 1
    // sits at columns 256 to 511, and cellMap() with 3 inputs finds it as cell (o, 1).
    data.create ((unsigned long) sofa.receivers(), (unsigned long) sofa.measurements() * length);
    for (int o = 0; o < sofa.receivers(); ++o)
        for (int i = 0; i < sofa.measurements(); ++i)
        {
            const float* ir = sofa.impulseResponse (i, o);
            std::copy (ir, ir + length, data.row ((unsigned long) o) + (unsigned long) i * length);
        }
    rate = sofa.sampleRate();
    return true;
}

bool MatrixFile::readConf (const juce::String& path, int hostRate)
{
    MatrixConf conf;
    if (! conf.read (path))
    {
        errorText = conf.errorText;
        return false;
    }

    // The "Multi" layout of the conf: row o holds the cells (o, 0), (o, 1), ... of L taps each.
    const auto length = (unsigned long) conf.length();
    data.create ((unsigned long) conf.outputs(), (unsigned long) conf.inputs() * length);
    for (int o = 0; o < conf.outputs(); ++o)
        for (int i = 0; i < conf.inputs(); ++i)
        {
            const auto& taps = conf.cell (o, i);
            std::copy (taps.begin(), taps.end(), data.row ((unsigned long) o) + (unsigned long) i * length);
        }
    // A non-zero count makes cellMap() use confCellMap(), so L comes from the conf's own inputs
    // rather than from the shape asked for.
    matrixInputs = conf.inputs();
    notes = conf.notes;
    // The conf's own rate wins; otherwise the host's, and 48000 while the host's is 0 or less.
    rate = conf.sampleRate() > 0 ? conf.sampleRate() : (hostRate > 0 ? hostRate : 48000);
    return true;
}

bool MatrixFile::rateIsAudio()
{
    // With length 0 and host rate 0, rateProblem() tests only the range; an empty text means the
    // rate is accepted.
    errorText = rateProblem (rate, 0, 0);
    if (errorText.isEmpty())
        return true;
    data.destroy();
    return false;
}

juce::String MatrixFile::rateProblem (int fileRate, int64_t length, int hostRate)
{
    if (fileRate < minSampleRate || fileRate > maxSampleRate)
        return "its sample rate of " + juce::String (fileRate) + " Hz is not one of audio files ("
               + juce::String (minSampleRate) + " to " + juce::String (maxSampleRate) + " Hz)";
    // No resampling happens at the file's own rate or an unknown host rate, so the tap limit does
    // not apply.
    if (hostRate <= 0 || hostRate == fileRate)
        return {};
    // E.g. 441 taps from 44100 to 48000 Hz become 480 and pass; 4194304 taps at 44100 Hz would
    // become about 4.57 million at 48000 Hz and are refused.
    const auto resampled = MatrixResampler::resampledLength (length, fileRate, hostRate);
    if (resampled <= maxResampledLength)
        return {};
    return "its filters of " + juce::String ((juce::int64) length) + " taps at " + juce::String (fileRate)
           + " Hz would be " + juce::String ((juce::int64) resampled) + " taps at " + juce::String (hostRate)
           + " Hz, more than the " + juce::String ((juce::int64) maxResampledLength)
           + " a resampled filter may have";
}

const float* MatrixFile::span (int channel, int64_t offset, int64_t length) const noexcept
{
    // Null for a channel outside the file or a span that runs past its last frame.
    if (channel < 0 || channel >= channels() || offset + length > frames())
        return nullptr;
    return data.row ((unsigned long) channel) + offset;
}

MatrixFile::CellMap MatrixFile::plan (Layout layout, int inputs, int outputs, int channels, int64_t frames)
{
    CellMap result;
    const bool multi = layout == Layout::multi;
    const bool oneChannelPerCell = multi || channels >= 2;
    // "Multi", or "Diagonal" with fewer than 2 channels, divides the frames among the inputs and
    // drops the remainder: 1000 frames for 3 inputs give L = 333, and frame 999 goes unused.
    result.length = multi || channels < 2 ? frames / inputs : frames;

    const int64_t L = result.length;
    auto add = [&] (int row, int col, int channel, int64_t offset) {
        // A cell counts as supplied only when its channel exists and all L of its taps lie within
        // the frames.
        const bool supplied = channel >= 0 && channel < channels && offset + L <= frames;
        result.cells.push_back ({ row, col, nullptr, supplied ? channel : -1, supplied ? offset : 0 });
        if (! supplied)
            ++result.silentCells;
    };

    if (multi)
    {
        for (int o = 0; o < outputs; ++o)
            for (int i = 0; i < inputs; ++i)
                add (o, i, o, i * L);
    }
    else
    {
        for (int k = 0; k < outputs; ++k)
            add (k, k, oneChannelPerCell ? k : (k < inputs ? 0 : -1), oneChannelPerCell ? 0 : k * L);
    }
    return result;
}

MatrixFile::CellMap MatrixFile::confCellMap (Layout layout, int inputs, int outputs) const
{
    // Every cell of the shape asked for; those the conf has come from its row and span.
    CellMap result;
    // E.g. a conf of 2 inputs with 1024 taps each has 2048 frames, so L = 1024 whatever inputs are
    // asked for.
    result.length = frames() / matrixInputs;
    const auto L = result.length;
    auto add = [&] (int o, int i) {
        // Cells past the conf's outputs (its rows) or its inputs are silent.
        const bool supplied = o < channels() && i < matrixInputs;
        result.cells.push_back ({ o, i, supplied ? span (o, i * L, L) : nullptr, supplied ? o : -1, supplied ? i * L : 0 });
        if (! supplied)
            ++result.silentCells;
    };
    if (layout == Layout::multi)
    {
        for (int o = 0; o < outputs; ++o)
            for (int i = 0; i < inputs; ++i)
                add (o, i);
    }
    else
    {
        for (int k = 0; k < outputs; ++k)
            add (k, k);
    }
    return result;
}

MatrixFile::CellMap MatrixFile::cellMap (Layout layout, int inputs, int outputs) const
{
    if (matrixInputs > 0)
        return confCellMap (layout, inputs, outputs);
    auto result = plan (layout, inputs, outputs, channels(), frames());
    // plan() knows only channels and offsets; the pointers into the rows held in memory are added
    // here.
    for (auto& cell : result.cells)
        cell.samples = cell.channel >= 0 ? span (cell.channel, cell.offset, result.length) : nullptr;
    return result;
}

// The block test (no early exit, a comparison the compiler vectorises) keeps a scan of a large
// matrix near memory speed.
int64_t MatrixFile::firstNonFinite (const float* x, int64_t n) noexcept
{
    // For NaN the comparison is false and for infinity it fails, so the negation flags both. Each
    // block of 1024 is tested whole, and only a block with a hit is scanned again for the exact
    // index: for n = 2500, blocks start at 0, 1024 and 2048.
    constexpr int64_t block = 1024;
    for (int64_t start = 0; start < n; start += block)
    {
        const int64_t end = std::min (n, start + block);
        bool anyBad = false;
        for (int64_t i = start; i < end; ++i)
            anyBad |= ! (std::fabs (x[i]) <= std::numeric_limits<float>::max());
        if (anyBad)
            for (int64_t i = start; i < end; ++i)
                if (! std::isfinite (x[i]))
                    return i;
    }
    return n;
}

std::optional<MatrixFile::NonFiniteTap> MatrixFile::firstNonFiniteTap (const CellMap& cellMap, int rows,
                                                                       int cols) const noexcept
{
    for (const auto& cell : cellMap.cells)
    {
        // Silent cells have no taps, and cells outside `rows` x `cols` never reach the engine.
        if (cell.samples == nullptr || cell.row >= rows || cell.col >= cols)
            continue;
        const int64_t index = firstNonFinite (cell.samples, cellMap.length);
        if (index == cellMap.length)
            continue;
        // The tap's frame in the file is the cell's offset plus its index within the cell.
        return NonFiniteTap { cell.row, cell.col, index, cell.channel, cell.offset + index };
    }
    return std::nullopt;
}

} // namespace KS

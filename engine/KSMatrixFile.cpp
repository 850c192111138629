// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSMatrixFile.h"

#include "KSSofaFile.h"
#include "KSSoundFile.h"
#include "KSvDSP.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace KS
{

bool MatrixFile::read (const juce::String& path)
{
    data.destroy();
    if (SofaFile::isSofaPath (path))
        return readSofa (path);
    SoundFile file;
    file.open (path.toRawUTF8(), SFM_READ);
    if (file.handle == nullptr)
    {
        errorText = file.errorText;
        return false;
    }

    rate = file.info.samplerate;
    const float* interleaved = file.read();
    const auto numChannels = (unsigned long) file.info.channels;
    const auto numFrames = (unsigned long) file.length;
    data.create (numChannels, numFrames);

    // Row c = channel c: a strided copy, source stride = channels.
    const float zero = 0.0f;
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

const float* MatrixFile::span (int channel, int64_t offset, int64_t length) const noexcept
{
    if (channel < 0 || channel >= channels() || offset + length > frames())
        return nullptr;
    return data.row ((unsigned long) channel) + offset;
}

MatrixFile::Layout MatrixFile::layout (int mode, int inputs, int outputs) const
{
    Layout result;
    const bool multi = mode == 0;
    const bool oneChannelPerCell = multi || channels() >= 2;
    result.length = multi || channels() < 2 ? frames() / inputs : frames();

    auto add = [&result] (int row, int col, const float* samples) {
        result.cells.push_back ({ row, col, samples });
        if (samples == nullptr)
            ++result.silentCells;
    };

    const int64_t L = result.length;
    if (multi)
    {
        for (int o = 0; o < outputs; ++o)
            for (int i = 0; i < inputs; ++i)
                add (o, i, span (o, i * L, L));
    }
    else
    {
        for (int k = 0; k < outputs; ++k)
            add (k, k, oneChannelPerCell ? span (k, 0, L) : (k < inputs ? span (0, k * L, L) : nullptr));
    }
    return result;
}

namespace
{
// The index of the first NaN or infinity in x[0 .. n), or n. The block test (no early exit, a
// comparison the compiler vectorises) keeps a scan of a large matrix near memory speed.
int64_t firstNonFinite (const float* x, int64_t n) noexcept
{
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
} // namespace

std::optional<MatrixFile::NonFiniteTap> MatrixFile::firstNonFiniteTap (const Layout& layout, int rows,
                                                                       int cols) const noexcept
{
    for (const auto& cell : layout.cells)
    {
        if (cell.samples == nullptr || cell.row >= rows || cell.col >= cols)
            continue;
        const int64_t index = firstNonFinite (cell.samples, layout.length);
        if (index == layout.length)
            continue;
        for (int c = 0; c < channels(); ++c)
        {
            const float* row = data.row ((unsigned long) c);
            if (cell.samples >= row && cell.samples < row + frames())
                return NonFiniteTap { cell.row, cell.col, index, c, (cell.samples - row) + index };
        }
    }
    return std::nullopt;
}

} // namespace KS

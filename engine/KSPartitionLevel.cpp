// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSPartitionLevel.h"

#include "KSArrayOfFilters.h"
#include "KSJobScratch.h"
#include "KSProductSum.h"
#include "KSSpectrumHistory.h"
#include "KSSpectrumPitch.h"

#include <algorithm>
#include <cstring>

namespace KS
{

PartitionLevel::~PartitionLevel()
{
    release();
}

// Frees both buffers with sizes computed from the current shape and counts, so it must run before
// those fields change.
void PartitionLevel::release() noexcept
{
    freeLargeArray (spectra, spectraFloats());
    freeLargeArray (out, outputFloats());
    spectra = out = nullptr;
}

unsigned long PartitionLevel::spectraFloats() const noexcept
{
    // K slots of every input's spectrum, each spectrumPitch(S) floats apart; inputSpectrum()
    // indexes into this layout.
    return (unsigned long) shape.count * (unsigned long) numInputs * spectrumPitch ((unsigned long) shape.size);
}

unsigned long PartitionLevel::outputFloats() const noexcept
{
    // Two output buffers per output, chosen by block parity, so one can be written while the other
    // is played.
    return (unsigned long) numOutputs * 2 * (unsigned long) shape.size;
}

void PartitionLevel::create (const PartitionScheme::Level& levelShape, int levelIndex, int inputs,
                             int outputs, int partitionLength)
{
    const unsigned long s = (unsigned long) levelShape.size;
    const unsigned long freshFloats = (unsigned long) levelShape.count * (unsigned long) inputs * spectrumPitch (s);
    // Both buffers are allocated before anything is released; if the second allocation throws, the
    // first is freed and the exception passes on with the level unchanged.
    float* freshSpectra = allocateLargeArray<float> (freshFloats);
    float* freshOut = nullptr;
    try
    {
        freshOut = allocateLargeArray<float> ((unsigned long) outputs * 2 * s);
    }
    catch (...)
    {
        freeLargeArray (freshSpectra, freshFloats);
        throw;
    }
    // Runs while shape and counts still describe the old buffers, so the old sizes are the ones
    // freed.
    release();
    spectra = freshSpectra;
    out = freshOut;
    shape = levelShape;
    index = levelIndex;
    numInputs = inputs;
    numOutputs = outputs;
    blockLength = partitionLength;
    // Clears started, so the first publish() transforms K blocks.
    reset();
}

void PartitionLevel::reset() noexcept
{
    started = false;
    spectraJobs.reset();
    outputJobs.reset();
}

uint64_t PartitionLevel::validFrom (uint64_t tick) const noexcept
{
    const auto r = (uint64_t) shape.ratio;
    // Rounds tick up to a block boundary, then adds one period. Example r = 4, tick 5: the first
    // publication is at tick 8, and output is valid from tick 12.
    return (tick + r - 1) / r * r + r;
}

void PartitionLevel::publish (uint64_t tick) noexcept
{
    // The block completed at this tick. Example r = 4, tick 8: block 1, samples [S, 2S).
    const int64_t block = (int64_t) (tick / (uint64_t) shape.ratio) - 1;
    // The first publication fills all K delay-line slots; later ones transform only the newest
    // block.
    const int blocks = started ? 1 : shape.count;
    started = true;
    spectraJobs.block = block;
    spectraJobs.catchUp = blocks;
    outputJobs.block = block;
    spectraJobs.publish (numInputs * blocks);
    outputJobs.publish (numOutputs);
}

const float* PartitionLevel::contribution (int o, uint64_t tick) const noexcept
{
    const auto r = (uint64_t) shape.ratio;
    const uint64_t period = tick / r;
    if (period < 2)
        return nullptr; // the block played now would precede the stream: silence
    // Block j is written to buffer j & 1 and played during period j + 2, which has the same
    // parity; tick % r picks the B-sample frame within S.
    return out + ((unsigned long) o * 2 + (unsigned long) (period & 1)) * (unsigned long) shape.size
           + (unsigned long) (tick % r) * (unsigned long) blockLength;
}

float* PartitionLevel::inputSpectrum (int64_t block, int i) const noexcept
{
    const auto slot = (unsigned long) (block % shape.count);
    return spectra + (slot * (unsigned long) numInputs + (unsigned long) i) * spectrumPitch ((unsigned long) shape.size);
}

void PartitionLevel::computeInputSpectrum (int job, const SpectrumHistory& history, JobScratch& scratch) noexcept
{
    // Jobs run input-fastest; job / numInputs counts back from the newest block during catch-up.
    const int i = job % numInputs;
    const int64_t block = spectraJobs.block - job / numInputs;
    if (block < 0)
        return; // before the stream: no output job reads it (and its slot is another block's)
    float* spectrum = inputSpectrum (block, i);
    const unsigned long s = (unsigned long) shape.size;
    // An input the history lacks, or an empty ring, gets an all-zero spectrum of 2S floats.
    if ((unsigned long) i >= history.inputs || history.ringFrames == 0)
    {
        std::memset (spectrum, 0, sizeof (float) * 2 * s);
        return;
    }
    // Input samples [(j-1)S, (j+1)S): 2r blocks of B from the ring.
    const int64_t r = shape.ratio;
    history.readBlocks ((block - 1) * r, (unsigned long) (2 * r), (unsigned long) i, scratch.time);
    // The real parts sit at spectrum and the imaginary parts S floats later.
    const DSPSplitComplex packed { spectrum, spectrum + s };
    forwardRealToPacked (scratch.fft.setup, scratch.time, &packed);
}

void PartitionLevel::computeOutput (int o, const ArrayOfFilters& cells, int inputs, JobScratch& scratch) noexcept
{
    const unsigned long s = (unsigned long) shape.size;
    const int64_t block = outputJobs.block;
    // Written to the buffer of this block's parity, so contribution() keeps reading the other one.
    float* dest = out + ((unsigned long) o * 2 + (unsigned long) (block & 1)) * s;

    const DSPSplitComplex acc { scratch.acc.re, scratch.acc.im };
    std::memset (acc.realp, 0, sizeof (float) * s);
    std::memset (acc.imagp, 0, sizeof (float) * s);

    // acc = sum over k of sum over i of X_i(j - k) * H(o, i, k); blocks before the stream are
    // silence.
    ProductSum sum (acc, s, cells.chunkStride (index));
    const int usedInputs = std::min (inputs, numInputs);
    const unsigned long pitch = spectrumPitch (s);
    // Stops at block 0, since no spectrum exists before the stream.
    for (int k = 0; k < shape.count && block - k >= 0; ++k)
        sum.addPartition (cells, o, usedInputs, inputSpectrum (block - k, 0), cells.levelBlock (index, o, k), pitch);
    sum.flush();
    // With no filter data the output is silence and no inverse FFT is run.
    if (! sum.hasTerms())
    {
        std::memset (dest, 0, sizeof (float) * s);
        return;
    }

    // Valid half: samples [S, 2S) of the circular result, times 1/(2S).
    inversePackedToReal (scratch.fft.setup, &acc, scratch.time);
    const float scale = 1.0f / (float) (2 * s);
    vDSP_vsmul (scratch.time + s, 1, &scale, dest, 1, s);
}

} // namespace KS

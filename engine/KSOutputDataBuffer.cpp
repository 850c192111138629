// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSOutputDataBuffer.h"

#include "KSvDSP.h"

#include <algorithm>
#include <utility>

namespace KS
{

void OutputDataBuffer::create (unsigned long rows_, unsigned long slots, unsigned long slotLength_,
                               unsigned long blockLength_)
{
    // Samples, slot order and ramps are made in a fresh ring and swapped in only when all exist:
    // a ring with samples but no slot order would send the workers through a null pointer.
    OutputDataBuffer fresh;
    fresh.allocate (rows_, slots, slotLength_, blockLength_);
    // After the exchange `fresh` holds the previous ring.
    swap (fresh);
}

void OutputDataBuffer::swap (OutputDataBuffer& other) noexcept
{
    ArrayOfArrays<float>::swap (other);
    std::swap (slotLength, other.slotLength);
    std::swap (blockLength, other.blockLength);
    std::swap (readPos, other.readPos);
    std::swap (rampLength, other.rampLength);
    slotOrder.swap (other.slotOrder);
    fadeIn.swap (other.fadeIn);
    fadeOut.swap (other.fadeOut);
    mixBuffer.swap (other.mixBuffer);
}

void OutputDataBuffer::allocate (unsigned long rows_, unsigned long slots, unsigned long slotLength_,
                                 unsigned long blockLength_)
{
    // E.g. 3 slots of 512 samples make rows of 1536 samples.
    ArrayOfArrays<float>::create (rows_, slots * slotLength_);
    readPos = 0;
    slotOrder.create (slots);

    // The ramps serve crossfades of a whole block and segments of up to a slot, so they take the
    // longer of the two.
    const unsigned long longestBlock = std::max (slotLength_, blockLength_);
    fadeIn.create (longestBlock);
    fadeOut.create (longestBlock);
    mixBuffer.create (longestBlock);
    // Zero forces prepareRamps() past its early return to generate the ramps for this block
    // length.
    rampLength = 0;
    prepareRamps (blockLength_);

    slotLength = slotLength_;
    blockLength = blockLength_;
}

void OutputDataBuffer::destroy()
{
    // Only the samples are freed here; the slot order, ramps and mix buffer keep their storage.
    ArrayOfArrays<float>::destroy();
    slotLength = 0;
    blockLength = 0;
    readPos = 0;
}

void OutputDataBuffer::prepareRamps (unsigned long n) noexcept
{
    // The length is clamped to the ramps' storage; a length already generated is not computed
    // again.
    n = std::min (n, (unsigned long) fadeIn.size);
    if (n == rampLength)
        return;
    const float zero = 0.0f, one = 1.0f;
    // E.g. n = 5 gives fadeIn 0, 0.25, 0.5, 0.75, 1 and fadeOut the reverse.
    vDSP_vgen (&zero, &one, fadeIn.data, 1, n);
    vDSP_vgen (&one, &zero, fadeOut.data, 1, n);
    rampLength = n;
}

void OutputDataBuffer::feedOutput (float** outputs, float gain) noexcept
{
    feedOutput (outputs, 0, (int) blockLength, gain);
}

void OutputDataBuffer::feedOutput (float* const* outputs, int offset, int n, float gain) noexcept
{
    for (unsigned long r = 0; r < rows; ++r)
        vDSP_vsmul (slot (r, 0) + readPos, 1, &gain, outputs[r] + offset, 1, (vDSP_Length) n);

    // E.g. with 512-sample slots and 256-sample calls, readPos goes 0, 256, then 512, which wraps
    // to 0.
    readPos += (unsigned long) n;
    if (readPos >= slotLength)
        readPos = 0;
}

void OutputDataBuffer::crossfadeAndFeedOutput (float** outputs, OutputDataBuffer& other,
                                               float gain) noexcept
{
    // The incoming ring adopts the outgoing ring's position, so both are read at the same instant.
    readPos = other.readPos;
    prepareRamps (blockLength);
    crossfadeSegment (outputs, 0, (int) blockLength, other, 0, gain);
}

void OutputDataBuffer::crossfadeSegment (float* const* outputs, int offset, int n,
                                         const OutputDataBuffer& other, unsigned long rampPos,
                                         float gain) noexcept
{
    const unsigned long rowsBoth = std::min (rows, other.rows);
    for (unsigned long r = 0; r < rows; ++r)
    {
        // An output the outgoing ring lacks is mixed against mixBuffer cleared to zeros, so that
        // output fades in from silence.
        const float* outgoing = r < rowsBoth ? other.slot (r, 0) + readPos : mixBuffer.data;
        if (r >= rowsBoth) // an output the outgoing engine does not have fades in from silence
            vDSP_vclr (mixBuffer.data, 1, (vDSP_Length) n);
        // rampPos lets one crossfade be split into several segments that continue along the same
        // ramps.
        vDSP_vmma (slot (r, 0) + readPos, 1, fadeIn.data + rampPos, 1, outgoing, 1,
                   fadeOut.data + rampPos, 1, mixBuffer.data, 1, (vDSP_Length) n);
        vDSP_vsmul (mixBuffer.data, 1, &gain, outputs[r] + offset, 1, (vDSP_Length) n);
    }

    readPos += (unsigned long) n;
    if (readPos >= slotLength)
        readPos = 0;
}

void OutputDataBuffer::rotateLeftWriteBuffer (bool) noexcept
{
    // E.g. the order [2, 0, 1] becomes [0, 1, 2]: slot 2, just played, becomes the farthest future
    // slot.
    const unsigned long slots = slotOrder.size;
    if (slots >= 2)
    {
        const int played = slotOrder.data[0];
        for (unsigned long k = 0; k + 1 < slots; ++k)
            slotOrder.data[k] = slotOrder.data[k + 1];
        slotOrder.data[slots - 1] = played;
    }
    readPos = 0;

    if (slots == 0)
        return;
    // The played slot is cleared so that the workers accumulate into zeros; with a single slot the
    // order does not change, and that one slot is cleared.
    for (unsigned long r = 0; r < rows; ++r)
        vDSP_vclr (slot (r, slots - 1), 1, slotLength);
}

} // namespace KS

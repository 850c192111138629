// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSArrayOf.h"
#include "KSArrayOfArrays.h"
#include "KSIndexCircularBuffer.h"

namespace KS
{

/** A ring of future output blocks per output: rows = outputs, cols = slots * slotLength. Slot s
    of row r starts at data[r * cols + s * slotLength]. Entry k of `slotOrder` names the physical
    slot that holds the block k blocks ahead; entry 0 is being played.

    The read position advances by the samples actually played, so host blocks of any length up
    to slotLength work, varying from call to call; the engine splits a call at frame boundaries so
    that one play never runs past the end of the slot.

    The crossfade ramps are allocated for the longest block (slotLength, or blockLength if that
    is longer) and regenerated in place for the length of the crossfading block.

    Threading: created off the audio thread. The audio thread plays out and rotates; the worker
    threads accumulate into the slot at entry 0 between two rotations. Nothing here allocates or
    locks after create(). */
class OutputDataBuffer : public ArrayOfArrays<float>
{
public:
    using ArrayOfArrays<float>::create;

    /** rows outputs of `slots` zeroed slots of slotLength samples, identity slot order, and
        crossfade ramps over blockLength samples (fadeIn 0 -> 1, fadeOut 1 -> 0, ends included).
        All or nothing: on std::bad_alloc the ring is left exactly as it was. [non-audio thread] */
    void create (unsigned long rows, unsigned long slots, unsigned long slotLength,
                 unsigned long blockLength);

    /** Exchanges everything with `other`. [non-audio thread] */
    void swap (OutputDataBuffer& other) noexcept;

    /** Frees the samples and zeroes the sizes and the read position. [non-audio thread] */
    void destroy() override;

    /** Output r = gain * blockLength samples of row r at readPos of the current slot; advances
        readPos, which wraps to 0 on reaching slotLength. [audio thread] */
    void feedOutput (float** outputs, float gain) noexcept;

    /** The same for n samples written at outputs[r] + offset. Requires readPos + n <= slotLength.
        [audio thread] */
    void feedOutput (float* const* outputs, int offset, int n, float gain) noexcept;

    /** A crossfade over one block of blockLength samples: this (incoming) ring starts at the
        outgoing ring's read position and fades in while `other` fades out. [audio thread] */
    void crossfadeAndFeedOutput (float** outputs, OutputDataBuffer& other, float gain) noexcept;

    /** Regenerates the ramps for a crossfade of n samples (n <= fadeIn.size): fadeIn[j] =
        j / (n - 1), fadeOut the mirror, with exact end values 0 and 1. [audio thread] */
    void prepareRamps (unsigned long n) noexcept;

    /** n samples of a crossfade prepared by prepareRamps(), starting at ramp index rampPos:
        outputs[r][offset + j] = gain * (own * fadeIn + other's * fadeOut), both rings read at
        this ring's readPos in their current slots. Advances this ring's readPos only; the other
        ring is only read. [audio thread] */
    void crossfadeSegment (float* const* outputs, int offset, int n, const OutputDataBuffer& other,
                           unsigned long rampPos, float gain) noexcept;

    /** Rotates the slot order left by one, rewinds readPos and zeroes the slot just played,
        which becomes the farthest future slot. The argument has no effect. [audio thread] */
    void rotateLeftWriteBuffer (bool unused = false) noexcept;

    /** Start of the slot at ring entry `entry` of row `row`. */
    float* slot (unsigned long row, unsigned long entry) const noexcept
    {
        return data + row * cols + (unsigned long) slotOrder.data[entry] * slotLength;
    }

    unsigned long slotLength = 0;  // B
    unsigned long blockLength = 0; // nominal host block d at creation
    unsigned long readPos = 0;
    unsigned long rampLength = 0; // samples the ramps are currently generated for
    IndexCircularBuffer slotOrder;
    ArrayOf<float> fadeIn, fadeOut, mixBuffer;

private:
    void allocate (unsigned long rows, unsigned long slots, unsigned long slotLength,
                   unsigned long blockLength);
};

} // namespace KS

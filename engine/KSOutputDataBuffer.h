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

    Threading: created off the audio thread. The audio thread plays out and rotates; the worker
    threads accumulate into the slots between two rotations. Nothing here allocates or locks
    after create(). */
class OutputDataBuffer : public ArrayOfArrays<float>
{
public:
    using ArrayOfArrays<float>::create;

    /** rows outputs of `slots` zeroed slots of slotLength samples, identity slot order, and
        crossfade ramps of blockLength samples (fadeIn 0 -> 1, fadeOut 1 -> 0, ends included). */
    void create (unsigned long rows, unsigned long slots, unsigned long slotLength,
                 unsigned long blockLength);

    /** Frees the samples and zeroes the sizes and the read position. */
    void destroy() override;

    /** Output r = gain * blockLength samples of row r at readPos of the current slot; advances
        readPos, which wraps to 0 on reaching slotLength. [audio thread] */
    void feedOutput (float** outputs, float gain) noexcept;

    /** This (incoming) ring fades in from readPos 0 while `other` (outgoing, read from its own
        readPos and left untouched) fades out, over blockLength samples. [audio thread] */
    void crossfadeAndFeedOutput (float** outputs, OutputDataBuffer& other, float gain) noexcept;

    /** Rotates the slot order left by one, rewinds readPos and zeroes the slot just played,
        which becomes the farthest future slot. The argument has no effect. [audio thread] */
    void rotateLeftWriteBuffer (bool unused = false) noexcept;

    /** Start of the slot at ring entry `entry` of row `row`. */
    float* slot (unsigned long row, unsigned long entry) const noexcept
    {
        return data + row * cols + (unsigned long) slotOrder.data[entry] * slotLength;
    }

    unsigned long slotLength = 0;  // B
    unsigned long blockLength = 0; // d
    unsigned long readPos = 0;
    IndexCircularBuffer slotOrder;
    ArrayOf<float> fadeIn, fadeOut, mixBuffer;
};

} // namespace KS

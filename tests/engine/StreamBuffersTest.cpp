// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's containers and the output ring: storage reuse, ramps, rotation and crossfade.
#include "KSArrayOf.h"
#include "KSArrayOfComplexVectors.h"
#include "KSIndexCircularBuffer.h"
#include "KSInputDataBuffer.h"
#include "KSOutputDataBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace KS;

TEST (ArrayOf, SameSizeCreateKeepsStorageAndZeroes)
{
    ArrayOf<float> a;
    a.create (100);
    float* before = a.data;
    a.data[7] = 3.0f;
    // Creating again at the same size must keep the same pointer yet clear what was written, so a
    // reload at an unchanged size reuses its storage.
    a.create (100);
    EXPECT_EQ (a.data, before);
    EXPECT_EQ (a.data[7], 0.0f);

    // Shrinking to 50 reports the new size, and each of those 50 floats must read zero.
    a.create (50);
    EXPECT_EQ (a.size, 50u);
    for (unsigned long i = 0; i < a.size; ++i)
        ASSERT_EQ (a.data[i], 0.0f);
}

TEST (Containers, StorageIsAlignedForSimd)
{
    ArrayOf<float> a;
    a.create (3);
    ArrayOfComplexVectors spectra;
    spectra.create (2, 5);
    InputDataBuffer input;
    input.create (3, 1024);
    input.createHistory (3);
    // Each kind of container is checked, including a vector past the first in the spectra and a
    // history spectrum, because an inner offset can break the 32-byte alignment that the base
    // pointer has.
    for (const void* p : { (const void*) a.data, (const void*) spectra.vectors[1].re,
                           (const void*) spectra.vectors[1].im, (const void*) input.row (2),
                           (const void*) input.currentHistory()->spectrum (2, 2).imagp })
        EXPECT_EQ (reinterpret_cast<uintptr_t> (p) % 32, 0u);
}

TEST (IndexCircularBuffer, CreatesTheIdentityOrder)
{
    IndexCircularBuffer order;
    order.create (4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (order.data[i], i);
}

TEST (InputDataBuffer, CreateSizesRowsAndHistoryAndClearRewinds)
{
    InputDataBuffer input;
    input.create (3, 512);
    EXPECT_EQ (input.rows, 3u);
    EXPECT_EQ (input.cols, 512u);
    EXPECT_EQ (input.currentHistory()->inputs, 3u);
    // A row of 512 columns gives 512 / 2 = 256 bins, and a fresh history has room for one entry.
    EXPECT_EQ (input.currentHistory()->bins, 256u);
    EXPECT_EQ (input.currentHistory()->capacity, 1u);
    input.writePos = 300;
    input.frameReady = true;
    input.row (1)[5] = 1.0f;
    // Clear must rewind the write position, drop the ready frame and zero the stored samples.
    input.clear();
    EXPECT_EQ (input.writePos, 0u);
    EXPECT_FALSE (input.frameReady);
    EXPECT_EQ (input.row (1)[5], 0.0f);
}

namespace
{
// One output row; every slot filled with a recognisable value: slot s holds 10*(s+1) + i.
void fillSlots (OutputDataBuffer& ring)
{
    for (unsigned long s = 0; s < ring.slotOrder.size; ++s)
        for (unsigned long i = 0; i < ring.slotLength; ++i)
            ring.data[s * ring.slotLength + i] = (float) (10 * (s + 1) + i);
}
} // namespace

TEST (OutputDataBuffer, CreateMakesRampsWithExactEnds)
{
    OutputDataBuffer ring;
    // 3 slots of 8 samples give 24 columns per row, and the ramps are one block of 4 samples long.
    ring.create (2, 3, 8, 4);
    EXPECT_EQ (ring.rows, 2u);
    EXPECT_EQ (ring.cols, 24u);
    EXPECT_EQ (ring.fadeIn.data[0], 0.0f);
    EXPECT_EQ (ring.fadeIn.data[3], 1.0f);
    EXPECT_EQ (ring.fadeOut.data[0], 1.0f);
    EXPECT_EQ (ring.fadeOut.data[3], 0.0f);
    // The fade-out is the fade-in reversed, so the two ramps sum to one at every sample of a
    // crossfade.
    for (int i = 0; i < 4; ++i)
        EXPECT_FLOAT_EQ (ring.fadeOut.data[i], ring.fadeIn.data[3 - i]);
}

TEST (OutputDataBuffer, FeedAndRotateSequenceIsPredictable)
{
    // 3 slots of 4 samples, blocks of 2: two feeds play one slot, then the ring rotates.
    OutputDataBuffer ring;
    ring.create (1, 3, 4, 2);
    fillSlots (ring);

    float out[2];
    float* outputs[] = { out };

    // The gain scales each sample: sample 1 of slot 0 is 11, and 11 x 0.5 = 5.5.
    ring.feedOutput (outputs, 0.5f);
    EXPECT_EQ (out[0], 5.0f); // slot 0 sample 0 = 10, times 0.5
    EXPECT_EQ (out[1], 5.5f);
    EXPECT_EQ (ring.readPos, 2u);

    // The second block reads samples 2 and 3 of slot 0, which are 12 and 13.
    ring.feedOutput (outputs, 1.0f);
    EXPECT_EQ (out[0], 12.0f);
    EXPECT_EQ (out[1], 13.0f);
    EXPECT_EQ (ring.readPos, 0u); // wrapped on equality with the slot length

    // Rotation moves the slot just played to the back of the order, giving 1, 2, 0.
    ring.rotateLeftWriteBuffer (true);
    EXPECT_EQ (ring.slotOrder.data[0], 1);
    EXPECT_EQ (ring.slotOrder.data[1], 2);
    EXPECT_EQ (ring.slotOrder.data[2], 0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (ring.data[i], 0.0f) << "the slot just played is zeroed";

    ring.feedOutput (outputs, 1.0f);
    EXPECT_EQ (out[0], 20.0f); // now playing physical slot 1
    EXPECT_EQ (out[1], 21.0f);
}

TEST (OutputDataBuffer, OneSlotRotationZeroesTheSlotAndKeepsTheOrder)
{
    OutputDataBuffer ring;
    ring.create (2, 1, 4, 4);
    fillSlots (ring);
    // Starting from mid-slot shows that rotation also resets the read position.
    ring.readPos = 2;
    ring.rotateLeftWriteBuffer();
    EXPECT_EQ (ring.slotOrder.size, 1u);
    EXPECT_EQ (ring.slotOrder.data[0], 0);
    EXPECT_EQ (ring.readPos, 0u);
    // With one slot, the slot that was played is the only one, so both rows, 2 x 4 samples, must
    // be all zeros.
    for (unsigned long i = 0; i < ring.rows * ring.cols; ++i)
        ASSERT_EQ (ring.data[i], 0.0f);
}

TEST (OutputDataBuffer, CrossfadeFadesInThisRingFromZeroAndOutTheOtherFromItsReadPos)
{
    OutputDataBuffer incoming, outgoing;
    incoming.create (1, 2, 4, 4);
    outgoing.create (1, 2, 4, 4);
    for (int i = 0; i < 4; ++i)
    {
        incoming.data[i] = 1.0f;
        outgoing.data[i] = 3.0f;
    }
    incoming.readPos = 2; // must restart at 0
    outgoing.readPos = 0;

    float out[4];
    float* outputs[] = { out };
    // The ramp runs over 4 samples as i / 3. At i = 1 the output is 2 x (1 x 1/3 + 3 x 2/3) =
    // 14/3.
    incoming.crossfadeAndFeedOutput (outputs, outgoing, 2.0f);

    const float fadeIn[] = { 0.0f, 1.0f / 3.0f, 2.0f / 3.0f, 1.0f };
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR (out[i], 2.0f * (1.0f * fadeIn[i] + 3.0f * (1.0f - fadeIn[i])), 1e-6f) << i;
    EXPECT_EQ (out[3], 2.0f) << "the last sample is the incoming ring alone";
    EXPECT_EQ (incoming.readPos, 0u) << "blockLength == slotLength wraps back to 0";
    EXPECT_EQ (outgoing.readPos, 0u) << "the outgoing ring is only read";
}

TEST (OutputDataBuffer, DestroyZeroesSizes)
{
    OutputDataBuffer ring;
    ring.create (2, 3, 8, 4);
    ring.readPos = 4;
    // Destroy resets every size and the read position too, so a later create starts from nothing
    // left over.
    ring.destroy();
    EXPECT_EQ (ring.data, nullptr);
    EXPECT_EQ (ring.rows, 0u);
    EXPECT_EQ (ring.cols, 0u);
    EXPECT_EQ (ring.slotLength, 0u);
    EXPECT_EQ (ring.blockLength, 0u);
    EXPECT_EQ (ring.readPos, 0u);
}

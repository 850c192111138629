// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSOutputDataBuffer.h"

#include "KSvDSP.h"

namespace KS
{

void OutputDataBuffer::create (unsigned long rows_, unsigned long slots, unsigned long slotLength_,
                               unsigned long blockLength_)
{
    destroy();
    ArrayOfArrays<float>::create (rows_, slots * slotLength_);
    readPos = 0;
    slotOrder.create (slots);
    fadeIn.create (blockLength_);
    fadeOut.create (blockLength_);
    mixBuffer.create (blockLength_);

    const float zero = 0.0f, one = 1.0f;
    vDSP_vgen (&zero, &one, fadeIn.data, 1, blockLength_);
    vDSP_vgen (&one, &zero, fadeOut.data, 1, blockLength_);

    slotLength = slotLength_;
    blockLength = blockLength_;
}

void OutputDataBuffer::destroy()
{
    ArrayOfArrays<float>::destroy();
    slotLength = 0;
    blockLength = 0;
    readPos = 0;
}

void OutputDataBuffer::feedOutput (float** outputs, float gain) noexcept
{
    for (unsigned long r = 0; r < rows; ++r)
        vDSP_vsmul (slot (r, 0) + readPos, 1, &gain, outputs[r], 1, blockLength);

    readPos += blockLength;
    if (readPos == slotLength)
        readPos = 0;
}

void OutputDataBuffer::crossfadeAndFeedOutput (float** outputs, OutputDataBuffer& other,
                                               float gain) noexcept
{
    readPos = 0;
    for (unsigned long r = 0; r < rows; ++r)
    {
        vDSP_vmma (slot (r, 0), 1, fadeIn.data, 1, other.slot (r, 0) + other.readPos, 1,
                   fadeOut.data, 1, mixBuffer.data, 1, blockLength);
        vDSP_vsmul (mixBuffer.data, 1, &gain, outputs[r], 1, blockLength);
    }

    readPos += blockLength;
    if (readPos == slotLength)
        readPos = 0;
}

void OutputDataBuffer::rotateLeftWriteBuffer (bool) noexcept
{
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
    for (unsigned long r = 0; r < rows; ++r)
        vDSP_vclr (slot (r, slots - 1), 1, slotLength);
}

} // namespace KS

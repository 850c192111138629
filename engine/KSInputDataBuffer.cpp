// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSInputDataBuffer.h"

#include <cstring>
#include <memory>

namespace KS
{

void InputDataBuffer::releaseHistories() noexcept
{
    delete current.exchange (nullptr);
    delete pending.exchange (nullptr);
    delete retired.exchange (nullptr);
}

void InputDataBuffer::createHistory (unsigned long frames, unsigned long ringFrames)
{
    // The new history exists before the old ones go: on std::bad_alloc the engines keep reading
    // a history that is still there.
    auto history = std::make_unique<SpectrumHistory>();
    history->create (frames, rows, cols / 2, ringFrames);
    releaseHistories();
    current.store (history.release(), std::memory_order_release);
    frameCount = 0;
}

SpectrumHistory* InputDataBuffer::historyWithRoomFor (unsigned long frames, unsigned long ringFrames)
{
    collectRetiredHistory();
    auto fits = [&] (const SpectrumHistory* h) { return h->capacity >= frames && h->ringFrames >= ringFrames; };

    // Pending before current: adoption stores the new current before it clears pending, so a
    // null pending seen here guarantees that the current read next is the adopted one.
    if (auto* waiting = pending.load (std::memory_order_acquire))
        return fits (waiting) ? waiting : nullptr;

    auto* now = current.load (std::memory_order_acquire);
    if (now != nullptr && fits (now))
        return now;

    auto longer = std::make_unique<SpectrumHistory>();
    longer->create (frames, rows, cols / 2, ringFrames);
    pending.store (longer.get(), std::memory_order_release);
    return longer.release();
}

void InputDataBuffer::write (const float* const* inputs, int offset, int n) noexcept
{
    for (unsigned long r = 0; r < rows; ++r)
        std::memcpy (row (r) + writePos, inputs[r] + offset, sizeof (float) * (size_t) n);
    writePos += (unsigned long) n;
    if (writePos >= cols)
        frameReady = true;
}

void InputDataBuffer::completeFrame (FFTSetup fft) noexcept
{
    const unsigned long half = cols / 2;
    auto* now = current.load (std::memory_order_relaxed);
    auto* waiting = pending.load (std::memory_order_acquire);

    for (unsigned long r = 0; r < rows; ++r)
    {
        const DSPSplitComplex spectrum = now->spectrum (frameCount, r);
        forwardRealToPacked (fft, row (r), &spectrum);
        if (now->ringFrames > 0)
            std::memcpy (now->ringBlock (frameCount, r), row (r) + half, sizeof (float) * half);
        if (waiting != nullptr && waiting->ringFrames > 0)
            std::memcpy (waiting->ringBlock (frameCount, r), row (r) + half, sizeof (float) * half);
        // The block just collected becomes the previous block of the next frame.
        std::memcpy (row (r), row (r) + half, sizeof (float) * half);
    }
    if (waiting != nullptr)
        std::memcpy (waiting->frame (frameCount), now->frame (frameCount), sizeof (float) * now->frameStride);

    writePos = half;
    ++frameCount;
}

void InputDataBuffer::adoptPendingHistory() noexcept
{
    auto* waiting = pending.load (std::memory_order_acquire);
    if (waiting == nullptr || retired.load (std::memory_order_acquire) != nullptr)
        return; // the loader has not collected the last hand-back yet: both stay written

    auto* old = current.load (std::memory_order_relaxed);
    current.store (waiting, std::memory_order_release);
    pending.store (nullptr, std::memory_order_release);
    retired.store (old, std::memory_order_release);
}

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSArrayOfArrays.h"
#include "KSSpectrumHistory.h"
#include "KSvDSP.h"

#include <atomic>
#include <cstdint>

namespace KS
{

/** Overlap-save input frames, one row of N samples per input: samples [0, N/2) hold the previous
    block and [N/2, N) the block being collected. Each completed frame is transformed once and its
    spectra go into the spectrum history (the frequency-domain delay line) that both engines of a
    convolver read.

    The history is replaced without stopping the audio: a load that needs more frames than the
    current history holds prepares a longer one off the audio thread and publishes it as
    `pending`. From then on every frame is written into both. When the engine that reads the
    pending history has become the active one, the audio thread adopts it as the current history
    and hands the old one over as `retired`; the next load (or a rebuild) frees it.

    Threading: create(), clear(), historyWithRoomFor() and collectRetiredHistory() [non-audio
    thread]; write(), completeFrame() and adoptPendingHistory() [audio thread]. The spectra of a
    frame are read by the worker threads of the dispatch that follows it. */
class InputDataBuffer : public ArrayOfArrays<float>
{
public:
    InputDataBuffer() = default;
    ~InputDataBuffer() override { releaseHistories(); }

    /** rows = inputs, cols = fftSize, and a fresh history of one frame. [non-audio thread] */
    void create (unsigned long inputs, unsigned long fftSize) override
    {
        ArrayOfArrays<float>::create (inputs, fftSize);
        createHistory (1);
    }

    /** Zeroes the samples and rewinds the write position. [non-audio thread] */
    void clear() override
    {
        ArrayOfArrays<float>::clear();
        writePos = 0;
        frameReady = false;
    }

    /** Replaces every history by one zeroed history of `frames` spectrum frames and
        `ringFrames` frames of time-domain input, and restarts the frame count; on
        std::bad_alloc the old histories stay. Only while the audio thread is kept out (engine
        rebuild). [non-audio thread] */
    void createHistory (unsigned long frames, unsigned long ringFrames = 0);

    /** A history that holds at least `frames` spectrum frames and `ringFrames` frames of
        time-domain input, for the free engine of a load: the pending history when there is
        one, else the current one when it is long enough, else a new pending history of at least
        the current one's sizes. Null when a pending history exists but is too short (it may
        already be written by the audio thread, so it cannot be replaced here). Frees a retired
        history first. On std::bad_alloc nothing else has changed. [non-audio thread, one loader
        at a time] */
    SpectrumHistory* historyWithRoomFor (unsigned long frames, unsigned long ringFrames = 0);

    /** Frees the history the audio thread has handed back, if any. [non-audio thread] */
    void collectRetiredHistory() noexcept { delete retired.exchange (nullptr, std::memory_order_acq_rel); }

    /** Copies n samples of every input, from inputs[r] + offset, to writePos; sets frameReady
        when the rows are full. Requires writePos + n <= N. [audio thread] */
    void write (const float* const* inputs, int offset, int n) noexcept;

    /** The frame in the rows is complete: its spectra and its new block of samples go into the
        current history (and the pending one), the block just collected becomes the previous
        block, and the frame count advances. [audio thread] */
    void completeFrame (FFTSetup fft) noexcept;

    /** Makes the pending history the current one, once the retired slot is free. Called by the
        active engine when it reads the pending history. [audio thread] */
    void adoptPendingHistory() noexcept;

    SpectrumHistory* currentHistory() const noexcept { return current.load (std::memory_order_acquire); }
    SpectrumHistory* pendingHistory() const noexcept { return pending.load (std::memory_order_acquire); }

    /** Number of the latest complete frame (frames are numbered from 0). [audio thread] */
    uint64_t latestFrame() const noexcept { return frameCount - 1; }

    unsigned long writePos = 0; // next sample index in each row; in [N/2, N) between calls
    bool frameReady = false;    // a write reached the end of the rows
    uint64_t frameCount = 0;    // frames completed since the history was created

private:
    void releaseHistories() noexcept;

    // Written by the audio thread at adoption, read by the loader: atomic for that reason.
    std::atomic<SpectrumHistory*> current { nullptr };
    // Published by the loader, cleared by the audio thread at adoption.
    std::atomic<SpectrumHistory*> pending { nullptr };
    // Handed back by the audio thread, freed by the loader.
    std::atomic<SpectrumHistory*> retired { nullptr };
};

} // namespace KS

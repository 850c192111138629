// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSFilterMT.h"

#include "KSConvolver.h"

#include <algorithm>
#include <cstring>

namespace KS
{

namespace
{
constexpr int kStatusOverlap = 20481;   // a call arrived while another was inside the engine
constexpr int kStatusBlockTooLong = 20482; // numSamples > B
constexpr float kMutedGain = 1e-6f;
} // namespace

FilterMT::FilterMT()
{
    pool.owner = this;
}

FilterMT::~FilterMT()
{
    destroy();
}

void FilterMT::create (Convolver* owner, const PropertiesBase& properties, int engineId)
{
    Filter::create (owner, properties, engineId);
    pool.owner = this;
    helperScratch.setUp (fftSize);
    history = input != nullptr ? input->currentHistory() : nullptr;
    pool.update();
    pool.start();
    pool.pending.store (0);
    dispatchOutstanding = false;
}

bool FilterMT::alignAndStoreDFTs (float gain)
{
    // The workers read P, the spectra and the ring from this engine at every job, so a new
    // partition count needs no restart of the pool.
    return Filter::alignAndStoreDFTs (gain);
}

void FilterMT::update()
{
    Filter::update();
}

void FilterMT::destroy()
{
    pool.release();
    dispatchOutstanding = false;
    Filter::destroy();
}

void FilterMT::silence (float** outputs, int rows, int numSamples) noexcept
{
    if (numSamples <= 0)
        return;
    for (int r = 0; r < rows; ++r)
        std::memset (outputs[r], 0, sizeof (float) * (size_t) numSamples);
}

void FilterMT::process (const float** inputs, int, float** outputs, int, int numSamples) noexcept
{
    auto& cv = *convolver;
    const int rows = (int) output.rows;

    // 1. Re-entry guard: another call owns the engine; it clears the flag, not this one.
    if (cv.processing.exchange (true, std::memory_order_acquire))
    {
        silence (outputs, rows, numSamples);
        cv.status = kStatusOverlap;
        return;
    }

    // 2. Bookkeeping the processor compares when the host prepares playback (and divides by
    //    when it starts a switch: an empty block leaves it alone).
    if (numSamples > 0 && ((int) output.rows < numOutputs || (int) output.blockLength != numSamples))
        samplesPerBlock = numSamples;

    // 3. A block longer than B cannot be played with a latency of B. (An engine without an FFT
    //    setup, from an FFT size that is not a power of two, has nothing to play either.)
    if (fft.setup == nullptr || input == nullptr || (int) input->cols != fftSize)
    {
        silence (outputs, rows, numSamples);
        cv.processing.store (false, std::memory_order_release);
        return;
    }
    if (numSamples > partitionLength)
    {
        silence (outputs, rows, numSamples);
        cv.status = kStatusBlockTooLong;
        cv.processing.store (false, std::memory_order_release);
        return;
    }

    // 4. Gain.
    cv.status = 0;
    float gain = wetGain;
    if (cv.muteCountdown > 0)
    {
        cv.muteCountdown -= numSamples;
        gain = kMutedGain;
    }

    // 5. The first call of the incoming engine crossfades from the outgoing one. Both rings are
    //    played from the same position: the switch happened at a frame boundary, and the rest of
    //    the call that completed that frame has already advanced the outgoing ring.
    //    crossfadePending is cleared only at the end of this call (step 7): until then the
    //    outgoing engine, already the free one, is read and may be dispatched once more.
    const bool crossfading = cv.crossfadePending.load (std::memory_order_relaxed) && cv.switchReady;
    if (crossfading)
    {
        cv.switchReady = false;
        siblingEngine().completeDispatch();
        output.readPos = siblingEngine().output.readPos;
        output.prepareRamps ((unsigned long) std::max (numSamples, 0));
    }

    // 6. The call is split at the frame boundary (at most one, since numSamples <= B): each
    //    segment copies its inputs, plays the same number of output samples, and completes the
    //    frame when the rows are full. Inputs are copied before the outputs of the same samples
    //    are written, so processing in place is safe.
    const int n = fftSize;
    int done = 0;
    while (done < numSamples)
    {
        const int segment = std::min (numSamples - done, n - (int) input->writePos);
        input->write (inputs, done, segment);
        playSegment (outputs, done, segment, gain, crossfading, done);
        done += segment;
        if ((int) input->writePos >= n)
            completeFrame (numSamples, crossfading);
    }

    // 7. Once this engine is the active one, a longer history prepared for it by the loader
    //    becomes the current one (the outgoing engine needed the old one up to this call). Then
    //    the switch is over: releasing crossfadePending lets a loader write into the outgoing
    //    engine (after waiting for its last dispatch), and see the adopted history.
    if (history != nullptr && history == input->pendingHistory()
        && (crossfading || ! cv.crossfadePending.load (std::memory_order_relaxed)))
        input->adoptPendingHistory();
    if (crossfading)
        cv.crossfadePending.store (false, std::memory_order_release);

    cv.processing.store (false, std::memory_order_release);
}

void FilterMT::playSegment (float** outputs, int offset, int n, float gain, bool crossfading,
                            int rampPos) noexcept
{
    // The slot at entry 0 may still be written by the last dispatch: complete it first.
    completeDispatch();
    if (crossfading)
    {
        auto& outgoing = siblingEngine();
        outgoing.completeDispatch();
        output.crossfadeSegment (outputs, offset, n, outgoing.output, (unsigned long) rampPos, gain);
        return;
    }
    output.feedOutput (outputs, offset, n, gain);
}

void FilterMT::completeFrame (int numSamples, bool crossfading) noexcept
{
    auto& cv = *convolver;
    auto& other = siblingEngine();

    // 8. Transform the frame into the input history; 9. rotate the ring.
    input->completeFrame (fft.setup);
    output.rotateLeftWriteBuffer();

    if (crossfading)
    {
        // The crossfade runs past a frame boundary: the outgoing engine keeps feeding its half.
        other.output.rotateLeftWriteBuffer();
        other.dispatch();
    }
    else if (cv.crossfadePending.load (std::memory_order_relaxed))
    {
        // 10. Warm-up of the incoming engine, counted in frames. Its ring moves in step with
        //     this one; since the history already holds the frames it needs, one dispatch, for
        //     the frame just before it takes over, gives it its complete output.
        if (cv.clearIncomingRing)
        {
            other.output.clear();
            other.output.readPos = 0;
            cv.clearIncomingRing = false;
        }
        else
        {
            other.output.rotateLeftWriteBuffer();
        }

        bool ready = numSamples == partitionLength;
        if (! ready)
        {
            const int taken = warmupBlocks;
            warmupBlocks = taken - 1;
            ready = taken <= 1;
        }
        if (ready)
        {
            other.dispatch();
            cv.switchReady = true;
        }
    }

    // 11.
    dispatch();
}

void FilterMT::dispatch() noexcept
{
    completeDispatch();
    if (history == nullptr || input == nullptr || input->frameCount == 0 || numOutputs <= 0)
        return;
    jobFrame = input->latestFrame();
    if (jobsAreTooSmallForWorkers())
    {
        for (int o = 0; o < numOutputs; ++o)
            computeOutput (o, helperScratch);
        return;
    }
    dispatchOutstanding = true;
    pool.dispatch();
}

bool FilterMT::jobsAreTooSmallForWorkers() const noexcept
{
    // Waking a worker costs tens of microseconds of CPU, more than a small matrix's whole frame
    // (2 x 2 cells of 48000 taps at B = 512: about 50 us). A frame whose arithmetic fits in a
    // thirty-second of one host block, even at a slow core's rate, is computed here instead: it
    // cannot endanger the block, and the workers stay asleep.
    if (! convolver->smallFramesInline)
        return false;
    constexpr double kSlowCoreMacsPerSecond = 1.0e9; // complex multiply-adds; this machine: ~4e9
    const double cellsPerOutput = cells.diagonalLayout ? 1.0 : (double) numInputs;
    const double macs = (double) numOutputs * cellsPerOutput * numPartitions * partitionLength;
    const double blockSeconds = (double) samplesPerBlock / (double) std::max (sampleRate, 1);
    return macs <= kSlowCoreMacsPerSecond * blockSeconds / 32.0;
}

void FilterMT::completeDispatch() noexcept
{
    if (! dispatchOutstanding)
        return;
    pool.complete (helperScratch);
    dispatchOutstanding = false;
}

void FilterMT::computeOutput (int o, JobScratch& scratch) noexcept
{
    const unsigned long b = (unsigned long) partitionLength;
    const DSPSplitComplex acc { scratch.acc.re, scratch.acc.im };
    std::memset (acc.realp, 0, sizeof (float) * b);
    std::memset (acc.imagp, 0, sizeof (float) * b);

    const bool diagonal = cells.diagonalLayout;
    const int inputs = std::min (numInputs, (int) history->inputs);
    const uint64_t frame = jobFrame;
    const int partitions = std::min (numPartitions, cells.storePartitions);
    const unsigned long spectrumFloats = 2 * b;

    // acc = sum over p of sum over i of X_i(frame - p) * H(o, i, p), both blocks streamed
    // linearly, the pairs handed to the kernel a batch at a time. Frames before the start of
    // the stream are silence.
    constexpr int kBatch = 8;
    const float* xs[kBatch];
    const float* hs[kBatch];
    int batched = 0;
    bool any = false;
    auto addPair = [&] (const float* x, const float* h)
    {
        xs[batched] = x;
        hs[batched] = h;
        any = true;
        if (++batched == kBatch)
        {
            packedMultiplyAccumulateSum (xs, hs, batched, acc, b);
            batched = 0;
        }
    };

    if (diagonal && o < inputs && cells.cell (o, o)->hasData)
    {
        // The history holds every input's spectrum; the store only the diagonal cell's.
        const unsigned long inputOffset = (unsigned long) o * spectrumFloats;
        for (int p = 0; p < partitions && (uint64_t) p <= frame; ++p)
            addPair (history->frame (frame - (uint64_t) p) + inputOffset, cells.partitionBlock (o, p));
    }
    else if (! diagonal)
    {
        for (int p = 0; p < partitions && (uint64_t) p <= frame; ++p)
        {
            const float* x = history->frame (frame - (uint64_t) p);
            const float* h = cells.partitionBlock (o, p);
            for (int i = 0; i < inputs; ++i, x += spectrumFloats, h += spectrumFloats)
                if (cells.cell (o, i)->hasData)
                    addPair (x, h);
        }
    }
    if (batched > 0)
        packedMultiplyAccumulateSum (xs, hs, batched, acc, b);
    if (! any)
        return; // silent output: the zeroed slot is already right

    // Valid half: samples [B, N) of the circular result, times 1/N.
    inversePackedToReal (scratch.fft.setup, &acc, scratch.time);
    float* slot = output.slot ((unsigned long) o, 0);
    vDSP_vsma (scratch.time + b, 1, &scale, slot, 1, slot, 1, b);
}

} // namespace KS

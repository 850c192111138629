// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSFilter.h"
#include "KSFilterWorkersPool.h"
#include "KSJobScratch.h"

#include <cstdint>

namespace KS
{

/** The multi-threaded engine: uniformly partitioned overlap-save convolution with a
    frequency-domain delay line, computed by a pool of worker threads, one per output.

    Each completed input frame of N = 2B samples is transformed once (into the convolver's input
    history, shared by both engines). For output o the frame's block is then, by linearity,

        y_o = valid half of  IFFT( sum_p sum_i  X_i(frame - p) * H(o, i, p) ) / N

    (one inverse FFT per output; Diagonal: i = o only). The valid half, samples [B, N) of the
    circular result, is added into the slot at entry 0 of the output ring, which is played during
    the next B samples: the latency is B. With forward = 2 DFT and inverse(forward x) = 2N x the
    result is 4 x the linear convolution.

    Host blocks of 1 ... B samples, varying from call to call, are split at frame boundaries; the
    ring's read position follows the samples played.

    Threading: process() [audio thread] allocates nothing, takes no lock, logs nothing, and waits
    only for its own dispatches, which it helps to finish. computeOutput() [worker thread] [audio
    thread]. Everything else [non-audio thread], while the engine is not processed. */
class FilterMT : public Filter
{
public:
    FilterMT();
    ~FilterMT() override;

    void process (const float** inputs, int numInputs, float** outputs, int numOutputs,
                  int numSamples) noexcept override;
    bool alignAndStoreDFTs (float gain) override;
    void update() override;
    int threadsCount() const override { return pool.count; }
    void create (Convolver* owner, const PropertiesBase& properties, int engineId) override;
    void destroy() override;

    /** Computes output o's block of the dispatched frame into entry 0 of the ring.
        [worker thread] [audio thread] */
    void computeOutput (int o, JobScratch& scratch) noexcept;

    /** Publishes the latest frame to the workers (after completing the previous dispatch), or
        computes it at once when its whole arithmetic is too small to pay for waking them.
        [audio thread] */
    void dispatch() noexcept;

    /** Returns once the last dispatch has written its blocks, taking jobs meanwhile.
        [audio thread] */
    void completeDispatch() noexcept;

    FilterWorkersPool pool;
    JobScratch helperScratch;    // the audio thread's scratch for the jobs it takes
    uint64_t jobFrame = 0;       // frame the current dispatch computes
    bool dispatchOutstanding = false;

private:
    FilterMT& siblingEngine() const noexcept { return *static_cast<FilterMT*> (sibling); }
    void playSegment (float** outputs, int offset, int n, float gain, bool crossfading, int rampPos) noexcept;
    void completeFrame (int numSamples, bool crossfading) noexcept;
    bool jobsAreTooSmallForWorkers() const noexcept;
    static void silence (float** outputs, int rows, int numSamples) noexcept;
};

} // namespace KS

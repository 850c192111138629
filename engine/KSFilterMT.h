// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSBackgroundWorker.h"
#include "KSConditionVariable.h"
#include "KSFilter.h"
#include "KSFilterWorkersPool.h"
#include "KSJobBatch.h"
#include "KSJobScratch.h"
#include "KSPartitionLevel.h"

#include <array>
#include <cstdint>
#include <memory>

namespace KS
{

/** The multi-threaded engine: non-uniformly partitioned overlap-save convolution with
    frequency-domain delay lines, whose work is computed ahead of its deadlines.

    Level 0 of the partition scheme (KS::PartitionScheme) holds K0 partitions of B taps. Each
    completed input frame of N = 2B samples is transformed once (into the convolver's input
    history, shared by both engines). For output o the block of frame f is then

        y_o(f) = valid half of IFFT( X(f) H(o, 0)  +  T_o(f) ) / N  +  the larger levels' blocks
        T_o(f) = sum over 1 <= p < K0 and inputs i of X_i(f - p) H(o, i, p)

    T_o(f) needs frames up to f - 1 only, so it is summed in the background during frame f (the
    "tail" jobs). What must happen between a frame's last input sample and its first output
    sample is the "head": one product per cell, one inverse FFT per output, and the addition of
    the levels' ready-made output; that is all the audio thread ever waits for in a normal call.
    (When the audio thread computes level 0 itself, see levelsRunInline, nothing is gained by
    summing T_o(f) a frame ahead: the head sums every partition.)
    The larger levels (KS::PartitionLevel) run in the background too, each due one of its own
    block periods after its input block completes.

    The head's block is added into the one slot of the output ring, played during the next B
    samples: the latency is B. With forward = 2 DFT and inverse(forward x) = 2N x the result is
    4 x the linear convolution.

    Ticks: tick t is the completion of frame t - 1 (t = frames completed in the history). At
    every tick an engine that runs (the active one; the incoming one while it warms up) first
    meets the deadlines of the background work due at t (waiting for it, and counting the wait,
    only when it is late), then publishes the background work that became possible, then
    dispatches its head for frame t - 1.

    Host blocks of 1 ... B samples, varying from call to call, are split at frame boundaries; the
    ring's read position follows the samples played.

    Threading: process() [audio thread] allocates nothing, takes no lock, logs nothing, and waits
    only for its own work that is due, which it helps to finish. computeOutput() [worker thread]
    [audio thread]; runBackgroundJobs() [worker thread]. Everything else [non-audio thread],
    while the engine is not processed and no job of it runs. */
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
    void releaseMatrix() override;
    bool finishStreamedLoad (long length) override;

    /** Head job: output o's block of frame jobFrame into the ring's slot.
        [worker thread] [audio thread] */
    void computeOutput (int o, JobScratch& scratch) noexcept;

    /** Takes and computes background jobs until none can be taken. `scratch` holds one scratch
        per partition level. [worker thread] [audio thread] */
    void runBackgroundJobs (JobScratch* scratch) noexcept;

    /** Publishes the head jobs of frame tick - 1 (after completing the previous ones), or
        computes them at once when level 0 runs inline (levelsRunInline). [audio thread] */
    void dispatchHead (uint64_t tick) noexcept;

    /** Returns once the last head dispatch has written its blocks, taking jobs meanwhile.
        [audio thread] */
    void completeDispatch() noexcept;

    /** Withdraws the background work no thread has started: the engine is no longer heard.
        [audio thread] */
    void cancelBackgroundWork() noexcept;

    /** Returns once no job of this engine reads the shared input history any more: the tail
        sums and the levels' input transforms. Call after cancelBackgroundWork(), which leaves
        only running jobs to wait for. [audio thread] */
    void waitForHistoryReaders() const noexcept;

    /** True when no job of this engine, head or background, is published and unfinished.
        [any thread] */
    bool isIdle() const noexcept;

    /** Memory of the tail sums and partition levels. [non-audio thread] */
    unsigned long scheduleBytes() const noexcept;

    /** The threads that compute the background work (tests look at their scheduling).
        [non-audio thread] */
    int backgroundThreadsCount() const noexcept { return backgroundCount; }
    juce::Thread& backgroundThread (int w) const noexcept { return *backgroundWorkers[w]; }

    FilterWorkersPool pool;
    ConditionVariable backgroundWake; // the background workers wait on it for published work

private:
    // Written by the audio thread before it publishes a head dispatch (the pool's job counters
    // order them for the workers), read by the head jobs.
    JobScratch helperScratch;      // the audio thread's scratch for the head jobs it takes
    uint64_t jobFrame = 0;         // frame the current head dispatch computes
    uint64_t headTick = 0;         // its tick
    bool headIncludesTail = false; // no tail sum was published for jobFrame: the head sums it
    bool dispatchOutstanding = false;
    // [audio thread]; reset with the schedule while the engine is free and idle.
    bool scheduleStarted = false;   // the engine runs: its background work is being published
    uint64_t scheduleValidFrom = 0; // first tick at which every level's output is complete

    FilterMT& siblingEngine() const noexcept { return *static_cast<FilterMT*> (sibling); }
    void playSegment (float** outputs, int offset, int n, float gain, bool crossfading, int rampPos) noexcept;
    void completeFrame (int numSamples, bool crossfading, bool callContinues) noexcept;
    void warmUpIncoming (uint64_t tick, int numSamples) noexcept;
    int levelsRunInline() const noexcept;
    void advanceInlineLevel (int l, uint64_t tick) noexcept;
    static void silence (float** outputs, int rows, int numSamples) noexcept;

    // Background schedule [audio thread].
    void startSchedule (uint64_t tick) noexcept;
    void runSchedule (uint64_t tick) noexcept;
    void meetDeadlines (uint64_t tick, int inlineLevels) noexcept;
    void completeLate (JobBatch& batch, int level) noexcept;
    void completeNow (JobBatch& batch, int level) noexcept;
    void runJob (JobBatch& batch, int level, int job, JobScratch* scratch, bool wakePeers) noexcept;
    int scheduleFillFrames() const noexcept;
    /** Takes level l's remaining input transforms, then waits for those others run. [worker thread] */
    void finishInputSpectra (int l, JobScratch* scratch) noexcept;

    void computeTail (int o) noexcept;
    float* tailSum (uint64_t frame, int o) const noexcept;
    void createSchedule();
    void startBackgroundWorkers();
    void stopBackgroundWorkers();

    std::array<PartitionLevel, PartitionScheme::kMaxLevels> levels;         // [0] unused: level 0 is the head and tail
    ArrayOf<float> tailSums;                                                // 2 frames x outputs x (re[B], im[B]): T_o(f) at f mod 2
    JobBatch tailJobs;                                                      // one per output; block = the frame summed
    std::array<int64_t, 2> tailFrames { { -1, -1 } };                       // frame whose tail sum each buffer holds
    std::array<uint64_t, PartitionScheme::kMaxLevels> publishedAt {};       // tick of each level's last publication [audio thread]
    int lastInlineLevels = 0;                                               // levelsRunInline() at the last tick [audio thread]
    std::array<double, PartitionScheme::kMaxLevels> tickCostNs {};          // modelled work each level adds to one tick
    std::array<double, PartitionScheme::kMaxLevels> spectrumJobNs {};       // modelled work of one input transform job
    std::array<double, PartitionScheme::kMaxLevels> outputJobNs {};         // ... and of one output job
    std::array<JobScratch, PartitionScheme::kMaxLevels> helperLevelScratch; // the audio thread's, for late levels ([0] unused)
    std::unique_ptr<std::unique_ptr<BackgroundWorker>[]> backgroundWorkers;
    int backgroundCount = 0;
    // Levels the background workers look at: 0 while alignAndStoreDFTs() rewrites the scheme,
    // the scheme's level count once the schedule exists (release; the workers acquire).
    std::atomic<int> backgroundLevels { 0 };
};

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSFilterMT.h"

#include "KSConvolver.h"
#include "KSProductSum.h"
#include "KSScopedFlushToZero.h"
#include "KSSpectrumPitch.h"
#include "KSSpinWait.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace KS
{

namespace
{
constexpr float kMutedGain = 1e-6f;

/** Waits for jobs another thread is still running (see KS::spinThenSleepUntil). Only reached
    when background work is late, or for the outgoing engine's running jobs at a switch. */
void waitUntilComplete (const JobBatch& batch) noexcept
{
    spinThenSleepUntil ([&batch] { return batch.isComplete(); });
}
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
    createSchedule();
    pool.update();
    pool.start();
    pool.pending.store (0);
    dispatchOutstanding = false;
    startBackgroundWorkers();
}

bool FilterMT::alignAndStoreDFTs (float gain)
{
    // The head workers read the scheme, the spectra and the ring from this engine at every job;
    // the background workers' scratch follows the scheme, set up while they sleep, and they
    // look at no level while it changes.
    backgroundLevels.store (0, std::memory_order_release);
    const bool changed = Filter::alignAndStoreDFTs (gain);
    createSchedule();
    return changed;
}

bool FilterMT::finishStreamedLoad (long length)
{
    backgroundLevels.store (0, std::memory_order_release);
    const bool changed = Filter::finishStreamedLoad (length);
    createSchedule();
    return changed;
}

void FilterMT::createSchedule()
{
    // Everything the schedule needs for the committed scheme, allocated here; the schedule
    // itself starts when the engine is next run.
    const int b = partitionLength;
    for (int l = 1; l < scheme.levelCount(); ++l)
    {
        auto& level = levels[(size_t) l];
        const auto& shape = scheme.level (l);
        if (level.shape.size != shape.size || level.shape.count != shape.count || level.index != l)
            level.create (shape, l, numInputs, std::max (numOutputs, 0), b);
    }
    tailSums.create (scheme.level (0).count > 1 ? 2ul * (unsigned long) std::max (numOutputs, 0) * 2ul * (unsigned long) b : 0ul);
    for (int l = 1; l < scheme.levelCount(); ++l)
    {
        const int n = 2 * scheme.level (l).size;
        if (helperLevelScratch[(size_t) l].fft.size != n)
            helperLevelScratch[(size_t) l].setUp (n);
    }
    for (int w = 0; w < backgroundCount; ++w)
        backgroundWorkers[w]->setUp (scheme);

    // A larger level's block is spread over the ticks of its period: each tick carries 1/r of it.
    const long computedCells = cellsWithData();
    const long streams = (long) numInputs + std::max (numOutputs, 0);
    const double cellsPerOutput = (double) computedCells / std::max (numOutputs, 1);
    tickCostNs.fill (0.0);
    for (int l = 0; l < scheme.levelCount(); ++l)
    {
        const auto& shape = scheme.level (l);
        tickCostNs[(size_t) l] = scheme.levelCostPerSample (l, computedCells, streams) * b;
        spectrumJobNs[(size_t) l] = PartitionScheme::transformNs (2.0 * shape.size);
        outputJobNs[(size_t) l] = PartitionScheme::multiplyAddsNs (cellsPerOutput * shape.count * shape.size)
                                  + PartitionScheme::transformNs (2.0 * shape.size);
    }

    scheduleStarted = false;
    tailJobs.reset();
    tailFrames = { { -1, -1 } };
    for (auto& level : levels)
        level.reset();
    backgroundLevels.store (scheme.levelCount(), std::memory_order_release);
}

void FilterMT::startBackgroundWorkers()
{
    stopBackgroundWorkers();
    const int count = FilterWorkersPool::wakeCount();
    backgroundWorkers = std::make_unique<std::unique_ptr<BackgroundWorker>[]> ((size_t) count);
    for (int w = 0; w < count; ++w)
    {
        backgroundWorkers[w] = std::make_unique<BackgroundWorker> (*this);
        backgroundWorkers[w]->setUp (scheme);
        backgroundCount = w + 1;
    }
    for (int w = 0; w < backgroundCount; ++w)
        backgroundWorkers[w]->startWorker();
}

void FilterMT::stopBackgroundWorkers()
{
    for (int w = 0; w < backgroundCount; ++w)
        backgroundWorkers[w]->signalThreadShouldExit();
    // Until each has ended (never killed by force: see FilterWorkersPool::exit).
    for (bool allEnded = backgroundCount == 0; ! allEnded;)
    {
        backgroundWake.broadcast();
        allEnded = true;
        for (int w = 0; w < backgroundCount; ++w)
            allEnded = backgroundWorkers[w]->waitForThreadToExit (100) && allEnded;
    }
    backgroundWorkers.reset();
    backgroundCount = 0;
}

void FilterMT::releaseMatrix()
{
    Filter::releaseMatrix();
    for (auto& level : levels)
        level.releaseBuffers();
    tailSums.create (0);
    createSchedule();
}

void FilterMT::update()
{
    Filter::update();
}

void FilterMT::destroy()
{
    stopBackgroundWorkers();
    pool.release();
    dispatchOutstanding = false;
    Filter::destroy();
}

void FilterMT::cancelBackgroundWork() noexcept
{
    tailJobs.cancel();
    for (int l = 1; l < scheme.levelCount(); ++l)
    {
        levels[(size_t) l].outputJobs.cancel();
        levels[(size_t) l].spectraJobs.cancel();
    }
}

void FilterMT::waitForHistoryReaders() const noexcept
{
    waitUntilComplete (tailJobs);
    for (int l = 1; l < scheme.levelCount(); ++l)
        waitUntilComplete (levels[(size_t) l].spectraJobs);
}

bool FilterMT::isIdle() const noexcept
{
    if (pool.pending.load (std::memory_order_acquire) > 0 || ! tailJobs.isComplete())
        return false;
    for (int l = 1; l < scheme.levelCount(); ++l)
        if (! levels[(size_t) l].isComplete())
            return false;
    return true;
}

unsigned long FilterMT::scheduleBytes() const noexcept
{
    unsigned long bytes = tailSums.size * sizeof (float);
    for (int l = 1; l < scheme.levelCount(); ++l)
        bytes += levels[(size_t) l].bytes();
    return bytes;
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
    auto& handshake = convolver->handshake();
    const int rows = (int) output.rows;

    // 1. Re-entry guard: another call owns the engine; it clears the flag, not this one.
    if (! handshake.enterCall())
    {
        silence (outputs, rows, numSamples);
        handshake.reportStatus (Status::engineBusy);
        return;
    }
    const ScopedFlushToZero noDenormals;

    // 2. Bookkeeping the processor compares when the host prepares playback (and divides by
    //    when it starts a switch: an empty block leaves it alone).
    if (numSamples > 0 && ((int) output.rows < numOutputs || (int) output.blockLength != numSamples))
        hostBlock = numSamples;

    // 3. A block longer than B cannot be played with a latency of B. (An engine without an FFT
    //    setup, from an FFT size that is not a power of two, has nothing to play either.)
    if (fft.setup == nullptr || input == nullptr || (int) input->cols != fftSize)
    {
        silence (outputs, rows, numSamples);
        handshake.leaveCall();
        return;
    }
    if (numSamples > partitionLength)
    {
        silence (outputs, rows, numSamples);
        handshake.reportStatus (Status::blockTooLong);
        handshake.leaveCall();
        return;
    }

    // 4. Gain.
    handshake.reportStatus (Status::none);
    const float gain = handshake.countDownMute (numSamples) ? kMutedGain : wet;

    // 5. The first call of the incoming engine crossfades from the outgoing one. Both rings are
    //    played from the same position: the switch happened at a frame boundary, and the rest of
    //    the call that completed that frame has already advanced the outgoing ring.
    //    The crossfade ends only at the end of this call (step 7): until then the outgoing
    //    engine, already the free one, is read and may be dispatched once more.
    const bool crossfading = handshake.beginCrossfade();
    if (crossfading)
    {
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
            completeFrame (numSamples, crossfading, done < numSamples);
    }

    // 7. Once this engine is the active one, a longer history prepared for it by the loader
    //    becomes the current one (the outgoing engine needed the old one up to this call). Then
    //    the switch is over: ending the crossfade (a release) lets a loader write into the
    //    outgoing engine (after waiting for its last jobs), and see the adopted history.
    if (history != nullptr && history == input->pendingHistory() && (crossfading || ! handshake.switchUnderWay()))
        input->adoptPendingHistory();
    if (crossfading)
    {
        // The outgoing engine is heard no more: its unstarted work is withdrawn, and the tail sums
        // and level input transforms already running finish now, before the next frames
        // overwrite the spectra and input blocks they read. (Its levels' output jobs read only
        // the engine's own memory: the loader waits for those.)
        auto& outgoing = siblingEngine();
        outgoing.cancelBackgroundWork();
        outgoing.waitForHistoryReaders();
        handshake.endCrossfade();
    }

    handshake.leaveCall();
}

void FilterMT::playSegment (float** outputs, int offset, int n, float gain, bool crossfading,
                            int rampPos) noexcept
{
    // The slot may still be written by the last head dispatch: complete it first.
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

void FilterMT::completeFrame (int numSamples, bool crossfading, bool callContinues) noexcept
{
    auto& other = siblingEngine();

    // The frame's spectrum goes into the input history; the ring moves on by one slot.
    input->completeFrame (fft.setup);
    output.rotateLeftWriteBuffer();
    const uint64_t tick = input->frameCount;

    if (crossfading)
    {
        // The outgoing engine's next block is needed only when the crossfade runs on past this
        // boundary; then it is computed, and completed within this call. (Dispatched otherwise,
        // its jobs would outlive the call that reads them.)
        other.output.rotateLeftWriteBuffer();
        if (callContinues)
        {
            other.meetDeadlines (tick, other.levelsRunInline());
            other.dispatchHead (tick);
        }
    }
    else if (convolver->handshake().switchUnderWay())
    {
        warmUpIncoming (tick, numSamples);
    }

    // This engine's own work for the frame: the background work due and made possible at this
    // tick, then the head.
    runSchedule (tick);
    dispatchHead (tick);
}

void FilterMT::warmUpIncoming (uint64_t tick, int numSamples) noexcept
{
    auto& handshake = convolver->handshake();
    auto& other = siblingEngine();

    // Warm-up of the incoming engine, counted in frames. Its ring moves in step with this one.
    // The history already holds the frames its level 0 needs, so a single head dispatch, for the
    // frame just before it takes over, gives it its level-0 output; its larger levels must first
    // have run one block period of their own, so its schedule starts that long before the count
    // runs out, and the switch waits for it.
    if (handshake.takeIncomingRingClear())
    {
        other.output.clear();
        other.output.readPos = 0;
    }
    else
    {
        other.output.rotateLeftWriteBuffer();
    }

    bool counted = numSamples == partitionLength;
    if (! counted)
    {
        const int taken = warmupBlocks;
        warmupBlocks = taken - 1;
        counted = taken <= 1;
    }
    if (! other.scheduleStarted && (counted || warmupBlocks < other.scheduleFillFrames()))
        other.startSchedule (tick);
    if (other.scheduleStarted)
        other.runSchedule (tick);

    if (counted && other.scheduleStarted && tick >= other.scheduleValidFrom)
    {
        other.dispatchHead (tick);
        handshake.markIncomingReady();
    }
}

int FilterMT::scheduleFillFrames() const noexcept
{
    int frames = 1;
    for (int l = 1; l < scheme.levelCount(); ++l)
        frames = std::max (frames, 2 * scheme.level (l).ratio);
    return frames;
}

// ---------------------------------------------------------------------------------------------
// Background schedule. At tick t (frame t - 1 complete):
//   1. deadlines: the tail sum of frame t - 1 (published at t - 1) and every level's block
//      published one block period ago are due now;
//   2. the tail sum of frame t and the input blocks that complete at t are published;
//   3. (completeFrame) the head of frame t - 1 is dispatched.

void FilterMT::startSchedule (uint64_t tick) noexcept
{
    scheduleStarted = true;
    scheduleValidFrom = tick;
    for (int l = 1; l < scheme.levelCount(); ++l)
        scheduleValidFrom = std::max (scheduleValidFrom, levels[(size_t) l].validFrom (tick));
}

void FilterMT::runSchedule (uint64_t tick) noexcept
{
    if (! scheduleStarted)
        startSchedule (tick);
    const int inlineLevels = levelsRunInline();
    meetDeadlines (tick, inlineLevels);

    // A tail sum computed ahead only pays when another thread computes it. When level 0 runs
    // inline, the head of the next tick sums every partition itself, in one accumulator that
    // stays in cache, instead of writing a tail sum now and reading it back a tick later.
    bool wakeBackground = false;
    if (scheme.level (0).count > 1 && inlineLevels == 0)
    {
        tailJobs.block = (int64_t) tick;
        tailFrames[tick & 1] = (int64_t) tick;
        tailJobs.publish (numOutputs);
        wakeBackground = true;
    }
    for (int l = 1; l < scheme.levelCount(); ++l)
    {
        auto& level = levels[(size_t) l];
        const bool publishes = level.completesBlockAt (tick);
        if (publishes)
        {
            level.publish (tick);
            publishedAt[(size_t) l] = tick;
        }
        if (l < inlineLevels)
            advanceInlineLevel (l, tick);
        else if (publishes || l < lastInlineLevels)
            wakeBackground = true; // new jobs, or the rest of a block this thread gave up
    }
    lastInlineLevels = inlineLevels;
    if (wakeBackground)
        backgroundWake.notify (backgroundCount);
}

void FilterMT::advanceInlineLevel (int l, uint64_t tick) noexcept
{
    // The audio thread takes its share of the level's block at every tick of the block's period,
    // so that no call carries the whole block: by tick k of the period, (k + 1) / r of the
    // block's modelled work is done (an output job, all products and an inverse FFT, weighs
    // more than an input transform). Input transforms come first: the output jobs need them all.
    auto& level = levels[(size_t) l];
    auto& spectra = level.spectraJobs;
    auto& outputs = level.outputJobs;
    const double spectrumNs = spectrumJobNs[(size_t) l];
    const double outputNs = outputJobNs[(size_t) l];
    const auto r = (uint64_t) level.shape.ratio;
    const uint64_t k = tick - publishedAt[(size_t) l];
    const double total = spectra.publishedCount() * spectrumNs + outputs.publishedCount() * outputNs;
    const double due = k + 1 >= r ? total : total * (double) (k + 1) / (double) r;
    for (;;)
    {
        const double done = spectra.takenCount() * spectrumNs + outputs.takenCount() * outputNs;
        const double next = spectra.hasJobs() ? spectrumNs : outputNs;
        if (done + 0.5 * next > due && k + 1 < r)
            return;
        if (const int j = spectra.take(); j >= 0)
            runJob (spectra, l, j, helperLevelScratch.data(), false);
        else if (! spectra.isComplete())
            return; // a background worker holds the last transform: the deadline waits for it
        else if (const int o = outputs.take(); o >= 0)
            runJob (outputs, l, o, helperLevelScratch.data(), false);
        else
            return;
    }
}

void FilterMT::meetDeadlines (uint64_t tick, int inlineLevels) noexcept
{
    // Work the audio thread runs itself (levels below inlineLevels) is due now by plan, not late.
    if (! tailJobs.isComplete())
    {
        if (inlineLevels > 0)
            completeNow (tailJobs, 0);
        else
            completeLate (tailJobs, 0);
    }
    for (int l = 1; l < scheme.levelCount(); ++l)
    {
        auto& level = levels[(size_t) l];
        if (! level.completesBlockAt (tick) || level.isComplete())
            continue;
        if (l < inlineLevels)
        {
            completeNow (level.outputJobs, l);
            continue;
        }
        completeLate (level.spectraJobs, l);
        completeLate (level.outputJobs, l);
    }
}

void FilterMT::completeLate (JobBatch& batch, int level) noexcept
{
    if (batch.isComplete())
        return;
    convolver->countLateBackgroundWork();
    completeNow (batch, level);
}

void FilterMT::completeNow (JobBatch& batch, int level) noexcept
{
    // An output batch reads the level's input spectra: those come first.
    if (level > 0 && &batch == &levels[(size_t) level].outputJobs)
        completeNow (levels[(size_t) level].spectraJobs, level);
    for (int j = batch.take(); j >= 0; j = batch.take())
        runJob (batch, level, j, helperLevelScratch.data(), false);
    waitUntilComplete (batch);
}

void FilterMT::runJob (JobBatch& batch, int level, int job, JobScratch* scratch, bool wakePeers) noexcept
{
    if (level == 0)
        computeTail (job);
    else if (&batch == &levels[(size_t) level].spectraJobs)
        levels[(size_t) level].computeInputSpectrum (job, *history, scratch[level]);
    else
        levels[(size_t) level].computeOutput (job, cells, numInputs, scratch[level]);
    // A level's output jobs may be taken once its last input transform is done: sleeping
    // background workers are told. (The audio thread takes them all itself.)
    if (batch.finish() && wakePeers && level > 0 && &batch == &levels[(size_t) level].spectraJobs)
        backgroundWake.notify (backgroundCount);
}

void FilterMT::runBackgroundJobs (JobScratch* scratch) noexcept
{
    // Earliest deadline first: the tail sums (due at the next tick), then the levels from the
    // smallest up. A level's output jobs wait until its input transforms are all done.
    for (;;)
    {
        if (const int delay = convolver->backgroundJobDelayMicroseconds(); delay > 0)
            std::this_thread::sleep_for (std::chrono::microseconds (delay));
        if (const int j = tailJobs.take(); j >= 0)
        {
            runJob (tailJobs, 0, j, scratch, true);
            continue;
        }
        bool took = false;
        const int levelCount = backgroundLevels.load (std::memory_order_acquire);
        for (int l = 1; l < levelCount && ! took; ++l)
        {
            auto& level = levels[(size_t) l];
            if (const int j = level.spectraJobs.take(); j >= 0)
            {
                runJob (level.spectraJobs, l, j, scratch, true);
                took = true;
            }
            else if (level.spectraJobs.isComplete())
            {
                if (const int k = level.outputJobs.take(); k >= 0)
                {
                    // The check and the take are two steps: the level may have published its next
                    // block in between, and this job then belongs to it, whose input transforms
                    // may not all be done yet.
                    finishInputSpectra (l, scratch);
                    runJob (level.outputJobs, l, k, scratch, true);
                    took = true;
                }
            }
        }
        if (! took)
            return;
    }
}

void FilterMT::finishInputSpectra (int l, JobScratch* scratch) noexcept
{
    auto& batch = levels[(size_t) l].spectraJobs;
    for (int j = batch.take(); j >= 0; j = batch.take())
        runJob (batch, l, j, scratch, true);
    waitUntilComplete (batch);
}

float* FilterMT::tailSum (uint64_t frame, int o) const noexcept
{
    const auto b = (unsigned long) partitionLength;
    return tailSums.data + ((unsigned long) (frame & 1) * (unsigned long) numOutputs + (unsigned long) o) * 2 * b;
}

void FilterMT::computeTail (int o) noexcept
{
    // T_o(f) = sum over 1 <= p < K0 of sum over i of X_i(f - p) H(o, i, p), summed straight into
    // its buffer (re[B] then im[B], the split layout the kernel takes).
    const auto frame = (uint64_t) tailJobs.block;
    const unsigned long b = (unsigned long) partitionLength;
    float* sum = tailSum (frame, o);
    std::memset (sum, 0, sizeof (float) * 2 * b);
    const DSPSplitComplex acc { sum, sum + b };
    ProductSum products (acc, b, cells.chunkStride (0));

    const int inputs = std::min (numInputs, (int) history->inputs);
    const int partitions = std::min (numPartitions, cells.storePartitions);
    const unsigned long pitch = spectrumPitch (b);
    for (int p = 1; p < partitions && (uint64_t) p <= frame; ++p)
        products.addPartition (cells, o, inputs, history->frame (frame - (uint64_t) p), cells.partitionBlock (o, p),
                               pitch);
}

// ---------------------------------------------------------------------------------------------
// Head.

void FilterMT::dispatchHead (uint64_t tick) noexcept
{
    completeDispatch();
    if (history == nullptr || input == nullptr || tick == 0 || numOutputs <= 0)
        return;
    jobFrame = tick - 1;
    headTick = tick;
    headIncludesTail = tailFrames[jobFrame & 1] != (int64_t) jobFrame;
    if (levelsRunInline() > 0)
    {
        for (int o = 0; o < numOutputs; ++o)
            computeOutput (o, helperScratch);
        return;
    }
    dispatchOutstanding = true;
    pool.dispatch();
}

int FilterMT::levelsRunInline() const noexcept
{
    // Waking a worker costs tens of microseconds of CPU (more on a virtual machine), more than a
    // small matrix's whole frame, and a paced host call wakes them afresh every time. So the
    // audio thread computes levels itself, from level 0 (head and tail) up, as long as the work
    // they add to one tick (a larger level's block spread over its period) stays within a
    // sixteenth of one host block at the cost model's pace: cheap enough never to endanger the
    // block, even on a slower core. The rest goes to the workers.
    //
    // A level is spread over its period one whole job at a time, though. With few outputs a
    // long level's jobs are few and large: one of them outweighs a whole even tick, and the call
    // that carries it stands out (a 2 x 2 matrix's slowest calls took twice as long). Such
    // a level publishes once per many ticks, so waking a worker for it costs little per tick;
    // it goes to the workers, and so does every level above it.
    if (! convolver->smallFramesInline)
        return 0;
    constexpr double kInlineShareOfBlock = 1.0 / 16.0;
    const double budgetNs = 1e9 * kInlineShareOfBlock * (double) hostBlock / (double) std::max (sampleRate, 1);
    double tickNs = 0.0;
    for (int l = 0; l < scheme.levelCount(); ++l)
    {
        tickNs += tickCostNs[(size_t) l];
        const bool jobOutweighsTick = l > 0 && outputJobNs[(size_t) l] > tickNs;
        if (tickNs > budgetNs || jobOutweighsTick)
            return l;
    }
    return scheme.levelCount();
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
    const uint64_t frame = jobFrame;
    const bool withTail = headIncludesTail;
    if (withTail || scheme.level (0).count <= 1)
    {
        std::memset (acc.realp, 0, sizeof (float) * b);
        std::memset (acc.imagp, 0, sizeof (float) * b);
    }
    else
    {
        const float* tail = tailSum (frame, o);
        std::memcpy (acc.realp, tail, sizeof (float) * b);
        std::memcpy (acc.imagp, tail + b, sizeof (float) * b);
    }

    // acc += X(frame) H(o, 0), or every level-0 partition when no tail sum was published.
    // Frames before the start of the stream are silence.
    const int inputs = std::min (numInputs, (int) history->inputs);
    const int partitions = withTail ? std::min (numPartitions, cells.storePartitions) : 1;
    bool any = false;
    {
        ProductSum products (acc, b, cells.chunkStride (0));
        const unsigned long pitch = spectrumPitch (b);
        for (int p = 0; p < partitions && (uint64_t) p <= frame; ++p)
            products.addPartition (cells, o, inputs, history->frame (frame - (uint64_t) p), cells.partitionBlock (o, p),
                                   pitch);
        any = products.hasTerms();
    }

    float* slot = output.slot ((unsigned long) o, 0);
    if (any)
    {
        // Valid half: samples [B, N) of the circular result, times 1/N.
        inversePackedToReal (scratch.fft.setup, &acc, scratch.time);
        vDSP_vsma (scratch.time + b, 1, &scale, slot, 1, slot, 1, b);
    }

    // The larger levels' blocks for the same B samples, computed in the background.
    const float one = 1.0f;
    for (int l = 1; l < scheme.levelCount(); ++l)
        if (const float* block = levels[(size_t) l].contribution (o, headTick))
            vDSP_vsma (block, 1, &one, slot, 1, slot, 1, b);
}

} // namespace KS

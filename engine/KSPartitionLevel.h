// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSAlignedArray.h"
#include "KSJobBatch.h"
#include "KSPartitionScheme.h"

#include <cstdint>

namespace KS
{

class ArrayOfFilters;
class JobScratch;
class SpectrumHistory;

/** One of an engine's larger partition levels (level l >= 1 of its KS::PartitionScheme): K
    partitions of S = r B taps from tap a = 2S - B on, computed in the background.

    Block j of the level is input samples [jS, (j+1)S), complete at tick (j+1)r (a tick is the
    completion of one frame of B samples: tick t = frames completed). At that tick the level
    publishes two batches for it:
      1. `spectraJobs`, one per input: the FFT of 2S input samples [(j-1)S, (j+1)S), read from
         the history's sample ring, into the level's own delay line of input spectra (K slots);
      2. `outputJobs`, one per output, after 1: sum over k < K and inputs of X_i(j-k) H(o,i,k),
         one inverse FFT of 2S points, and the valid half times 1/(2S) into the output buffer
         j mod 2.
    The result is y[jS + a, jS + a + S): with a = 2S - B it is played during ticks [(j+2)r,
    (j+3)r), so both batches have one whole block period, ticks [(j+1)r, (j+2)r), and are due at
    tick (j+2)r. While buffer j mod 2 is written, the head jobs read the other one.

    The first publication of a schedule (after a load, or when an engine starts warming up in
    the middle of the stream) transforms the K most recent blocks, not only the newest, so that
    the delay line is complete at once; its output is valid from the tick it is due at.

    Threading: create() and reset() [non-audio thread] while no job of the level runs;
    publish() and contribution() [audio thread] [worker thread]; the compute functions
    [worker thread] [audio thread]. No locks, no allocation after create(). */
class PartitionLevel
{
public:
    PartitionLevel() = default;
    ~PartitionLevel();

    PartitionLevel (const PartitionLevel&) = delete;
    PartitionLevel& operator= (const PartitionLevel&) = delete;

    /** Zeroed delay line and output buffers for the level's shape. On std::bad_alloc the level
        keeps its old buffers and shape. [non-audio thread] */
    void create (const PartitionScheme::Level& levelShape, int levelIndex, int inputs, int outputs,
                 int partitionLength);

    /** Frees the buffers; the level has no shape until the next create(). [non-audio thread] */
    void releaseBuffers() noexcept
    {
        release();
        shape = {};
    }

    /** Starts a new schedule: the next publication catches up. [non-audio thread] */
    void reset() noexcept;

    /** True when block j = tick / r - 1 completes at this tick. */
    bool completesBlockAt (uint64_t tick) const noexcept { return tick % (uint64_t) shape.ratio == 0; }

    /** The first tick from which the level's output is valid when its schedule starts at
        `tick`: one period after its first publication. */
    uint64_t validFrom (uint64_t tick) const noexcept;

    /** Publishes the jobs of the block completed at `tick` (completesBlockAt). The last
        publication must be complete. [audio thread] */
    void publish (uint64_t tick) noexcept;

    /** Both batches of the last publication are done. */
    bool isComplete() const noexcept { return spectraJobs.isComplete() && outputJobs.isComplete(); }

    /** The B samples of output o this level adds to the block played from `tick` on, or null
        while that block precedes the stream. [any thread] */
    const float* contribution (int o, uint64_t tick) const noexcept;

    /** Job j of spectraJobs. [worker thread] [audio thread] */
    void computeInputSpectrum (int job, const SpectrumHistory& history, JobScratch& scratch) noexcept;

    /** Job o of outputJobs, once spectraJobs is complete. [worker thread] [audio thread] */
    void computeOutput (int o, const ArrayOfFilters& cells, int inputs, JobScratch& scratch) noexcept;

    /** The memory the level holds. */
    unsigned long bytes() const noexcept { return (spectraFloats() + outputFloats()) * sizeof (float); }

    PartitionScheme::Level shape;
    int index = 1;
    JobBatch spectraJobs;
    JobBatch outputJobs;

private:
    unsigned long spectraFloats() const noexcept;
    unsigned long outputFloats() const noexcept;
    float* inputSpectrum (int64_t block, int i) const noexcept;
    void release() noexcept;

    int numInputs = 0;
    int numOutputs = 0;
    int blockLength = 0;      // B
    float* spectra = nullptr; // K slots x inputs x 2S: the delay line
    float* out = nullptr;     // outputs x 2 buffers x S
    bool started = false;
};

} // namespace KS

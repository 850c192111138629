// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSFilter.h"
#include "KSMatrixFile.h"

#include <sndfile.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace KS
{

/** Reads an open sound file straight into an engine's partition spectra: the file is read in
    segments of frames (all channels at once, as it is stored), and every partition of every cell
    whose taps a segment completes is transformed into the spectrum store at once. No whole-file
    buffer, no per-cell taps: besides the store, a load holds two segments of the channels that
    feed cells (one being read while the other is transformed) and one FFT frame per thread.

    In both layouts every cell of a file channel starts at a multiple of L frames (KS::MatrixFile),
    so the cells that a frame range feeds all reach their partition boundaries at the same frames:
    a segment is a run of whole partitions, and its transforms are independent jobs, taken by the
    loading thread and a few helper threads of its own.

    A tap that is NaN or infinite stops the load (nothing more is transformed): the engine then
    holds a partial matrix, which the caller releases.

    Threading: [the loading thread, never the audio thread]; the target engine is free and idle
    (no worker reads it) for the whole load. The helper threads live for one load. */
class StreamedMatrixLoad
{
public:
    /** `cellMap` from MatrixFile::plan() for the file's channels and frames; `file` is open for
        reading at frame 0 with `channels` channels. */
    StreamedMatrixLoad (Filter& target, SNDFILE* file, int channels, const MatrixFile::CellMap& cellMap);
    ~StreamedMatrixLoad();

    StreamedMatrixLoad (const StreamedMatrixLoad&) = delete;
    StreamedMatrixLoad& operator= (const StreamedMatrixLoad&) = delete;

    /** Whether the target can take `cellMap` this way: every cell of the target with data is
        named by the map (a streamed load rewrites the whole store, so an unnamed cell with data
        would lose its filter), the filters have taps and the engine can transform. */
    static bool canTake (const Filter& target, const MatrixFile::CellMap& cellMap);

    /** Marks the named cells as holding data, allocates the zeroed store for L taps
        (Filter::beginStreamedLoad), then reads and transforms the whole file, calling
        `progress` with the fraction read (0 ... 1) after each segment; a progress that returns
        false stops the load there. Returns false when a tap is not finite or the load was
        stopped. The caller completes a true load with Filter::finishStreamedLoad(L).
        Throws std::bad_alloc (before any helper starts, or from the store). */
    bool run (const std::function<bool (double)>& progress);

    /** True when the file delivered fewer frames than the load read (the rest were zeros). */
    bool endedEarly() const noexcept { return framesNotDelivered > 0; }

private:
    /** A partition of a cell, as offsets into the cell's L taps. */
    struct Piece
    {
        int level, index;
        int64_t first, count;
    };
    /** One transform: a piece of a cell, from its taps in a segment's rows. */
    struct Job
    {
        const FilterMatrixCell* cell;
        const Piece* piece;
        const float* taps;
    };
    /** A run of whole pieces, frames [start, end) of the file. */
    struct Segment
    {
        int64_t start, end;
        std::vector<std::pair<int64_t, const Piece*>> pieces; // (span, piece)
    };

    void planPieces();
    void planSegments();
    void readSegment (const Segment& segment, std::vector<float>& rows);
    void collectJobs (const Segment& segment, const std::vector<float>& rows);
    void startHelpers (int count);
    void stopHelpers() noexcept;
    void helperLoop (int helper) noexcept;
    void publishJobs();
    void takeJobs (Filter::TransformScratch& scratch) noexcept;
    void waitForJobs() noexcept;

    Filter& target;
    SNDFILE* const file;
    const int channels;
    const MatrixFile::CellMap& cellMap;

    std::vector<Piece> pieces;
    std::vector<Segment> segments;
    int64_t spans = 0;                           // cells per channel (L frames each) that feed the target
    int64_t longestSegment = 0;                  // frames
    std::vector<int> usedChannels;               // channels that feed a cell, in order
    std::vector<int> rowOfChannel;               // index into usedChannels, or -1
    std::vector<const FilterMatrixCell*> cellOf; // [used channel row * spans + span]
    std::vector<float> interleaved;              // one read of the file
    int64_t framesNotDelivered = 0;              // asked of the file, read as zeros

    // The jobs of the segment being transformed, taken by index.
    std::vector<Job> jobs;
    size_t jobCount = 0; // written only while no helper is busy
    std::atomic<size_t> nextJob { 0 };
    std::atomic<size_t> jobsDone { 0 };
    std::atomic<bool> nonFinite { false };

    // The helper threads wait for a new generation of jobs (or the end) here.
    std::mutex mutex;
    std::condition_variable wake, finished;
    uint64_t generation = 0;
    int busy = 0; // helpers taking part in the current generation
    bool stopping = false;
    std::vector<std::thread> helpers;
    std::unique_ptr<Filter::TransformScratch[]> scratch; // [0] the loading thread's
};

} // namespace KS

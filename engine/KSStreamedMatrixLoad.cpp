// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSStreamedMatrixLoad.h"

#include "KSScopedFlushToZero.h"

#include <algorithm>
#include <system_error>

namespace KS
{

namespace
{
// Frames of one segment, unless a single partition is longer: 16384 frames of 64 channels are
// 4 MB, which keeps the segment being transformed in the last-level cache of most machines
// while the next one is read.
constexpr int64_t kSegmentFrames = 16384;
// Frames of one read from the file.
constexpr int64_t kReadFrames = 4096;
// Helper threads besides the loading thread: the transforms scale with the cores, and the audio
// thread and the playing engine's workers need theirs, so a few are enough.
constexpr int kMaxHelpers = 3;
} // namespace

StreamedMatrixLoad::StreamedMatrixLoad (Filter& engine, SNDFILE* sound, int channelCount,
                                        const MatrixFile::CellMap& map)
    : target (engine), file (sound), channels (channelCount), cellMap (map)
{
}

StreamedMatrixLoad::~StreamedMatrixLoad()
{
    stopHelpers();
}

bool StreamedMatrixLoad::canTake (const Filter& target, const MatrixFile::CellMap& cellMap)
{
    if (cellMap.length <= 0 || target.fft.size <= 0 || target.cells.cells == nullptr)
        return false;
    std::vector<bool> named ((size_t) target.cells.cellCount(), false);
    for (const auto& source : cellMap.cells)
        if (source.row < target.cells.rows && source.col < target.cells.cols)
            named[(size_t) (source.row * target.cells.cols + source.col)] = true;
    for (int c = 0; c < target.cells.cellCount(); ++c)
        if (target.cells.cells[c]->hasData && ! named[(size_t) c])
            return false;
    return true;
}

bool StreamedMatrixLoad::run (const std::function<bool (double)>& progress)
{
    // 1. The named cells hold data (silent ones too: their spectra stay zero), which the scheme
    //    is chosen for; the store is allocated and zeroed once.
    const int64_t length = cellMap.length;
    rowOfChannel.assign ((size_t) std::max (channels, 0), -1);
    std::vector<std::pair<const MatrixFile::CellSource*, FilterMatrixCell*>> fed;
    for (const auto& source : cellMap.cells)
    {
        if (source.row >= target.cells.rows || source.col >= target.cells.cols)
            continue;
        auto* cell = target.cells.cell (source.row, source.col);
        cell->hasData = true;
        if (source.channel >= 0)
            fed.emplace_back (&source, cell);
    }
    target.beginStreamedLoad ((long) length);

    // 2. Which cell each (channel, span of L frames) feeds.
    for (const auto& [source, cell] : fed)
    {
        spans = std::max (spans, source->offset / length + 1);
        if (rowOfChannel[(size_t) source->channel] < 0)
        {
            rowOfChannel[(size_t) source->channel] = (int) usedChannels.size();
            usedChannels.push_back (source->channel);
        }
    }
    cellOf.assign (usedChannels.size() * (size_t) spans, nullptr);
    for (const auto& [source, cell] : fed)
        if (target.cells.layout != Layout::diagonal || cell->row == cell->col)
            cellOf[(size_t) rowOfChannel[(size_t) source->channel] * (size_t) spans
                   + (size_t) (source->offset / length)] = cell;
    planPieces();
    planSegments();
    if (segments.empty())
        return true; // no cell is fed by the file: every named cell is silent

    // 3. Two segments of rows (one read while the other is transformed), one read's frames,
    //    and a transform scratch per thread: everything allocated before any helper starts.
    const size_t rowFloats = usedChannels.size() * (size_t) longestSegment;
    std::vector<float> rows[2] = { std::vector<float> (rowFloats), std::vector<float> (rowFloats) };
    interleaved.resize ((size_t) kReadFrames * (size_t) channels);
    const int helperCount = std::clamp ((int) std::thread::hardware_concurrency() - 1, 0, kMaxHelpers);
    scratch.reset (new Filter::TransformScratch[(size_t) helperCount + 1]);
    for (int t = 0; t <= helperCount; ++t)
        scratch[t].setUp (target.cells.scheme);
    jobs.reserve (usedChannels.size() * (size_t) kSegmentFrames / (size_t) target.partitionLength + 64);
    startHelpers (helperCount);

    // 4. Segment s is transformed while s + 1 is read.
    const ScopedFlushToZero noDenormals;
    const double total = (double) segments.back().end;
    readSegment (segments[0], rows[0]);
    for (size_t s = 0; s < segments.size(); ++s)
    {
        collectJobs (segments[s], rows[s % 2]);
        publishJobs();
        if (s + 1 < segments.size())
            readSegment (segments[s + 1], rows[(s + 1) % 2]);
        takeJobs (scratch[0]);
        waitForJobs();
        if (nonFinite.load())
            return false;
        if (progress && ! progress ((double) segments[s].end / total))
            return false;
    }
    return true;
}

void StreamedMatrixLoad::planPieces()
{
    // Every partition of the scheme that holds taps, in the order of its first tap.
    const int64_t length = cellMap.length;
    const auto& scheme = target.cells.scheme;
    for (int l = 0; l < scheme.levelCount(); ++l)
    {
        const auto& level = scheme.level (l);
        for (int k = 0; k < level.count; ++k)
        {
            const int64_t first = (int64_t) level.offset + (int64_t) k * level.size;
            if (first < length)
                pieces.push_back ({ l, k, first, std::min<int64_t> (level.size, length - first) });
        }
    }
    std::sort (pieces.begin(), pieces.end(), [] (const Piece& a, const Piece& b) { return a.first < b.first; });
}

void StreamedMatrixLoad::planSegments()
{
    // Consecutive segments cover the file from frame 0 to the end of the last span fed; a
    // segment closes before a piece that would make it longer than kSegmentFrames.
    const int64_t length = cellMap.length;
    Segment current { 0, 0, {} };
    for (int64_t span = 0; span < spans; ++span)
        for (const auto& piece : pieces)
        {
            const int64_t end = span * length + piece.first + piece.count;
            if (! current.pieces.empty() && end - current.start > kSegmentFrames)
            {
                longestSegment = std::max (longestSegment, current.end - current.start);
                segments.push_back (std::move (current));
                current = Segment { segments.back().end, segments.back().end, {} };
            }
            current.end = end;
            current.pieces.emplace_back (span, &piece);
        }
    if (! current.pieces.empty())
    {
        longestSegment = std::max (longestSegment, current.end - current.start);
        segments.push_back (std::move (current));
    }
}

void StreamedMatrixLoad::readSegment (const Segment& segment, std::vector<float>& rows)
{
    // Frames the file does not deliver (a header promising more than is there) read as zeros.
    const auto stride = (size_t) longestSegment;
    for (int64_t start = segment.start; start < segment.end; start += kReadFrames)
    {
        const int64_t wanted = std::min (kReadFrames, segment.end - start);
        const int64_t got = std::max<int64_t> (0, sf_readf_float (file, interleaved.data(), (sf_count_t) wanted));
        std::fill (interleaved.begin() + got * channels, interleaved.begin() + wanted * channels, 0.0f);
        framesNotDelivered += wanted - got;
        const size_t at = (size_t) (start - segment.start);
        for (size_t r = 0; r < usedChannels.size(); ++r)
        {
            const float* from = interleaved.data() + usedChannels[r];
            float* to = rows.data() + r * stride + at;
            for (int64_t t = 0; t < wanted; ++t)
                to[t] = from[t * channels];
        }
    }
}

void StreamedMatrixLoad::collectJobs (const Segment& segment, const std::vector<float>& rows)
{
    jobs.clear();
    const auto stride = (size_t) longestSegment;
    for (const auto& [span, piece] : segment.pieces)
    {
        const auto at = (size_t) (span * cellMap.length + piece->first - segment.start);
        for (size_t r = 0; r < usedChannels.size(); ++r)
            if (const auto* cell = cellOf[r * (size_t) spans + (size_t) span])
                jobs.push_back ({ cell, piece, rows.data() + r * stride + at });
    }
}

// ---------------------------------------------------------------------------------------------
// The crew. A helper takes part in a generation of jobs only if it registers (busy) under the
// mutex, and a new generation is published only when no helper is registered: so a helper never
// sees the job list change under it.

void StreamedMatrixLoad::startHelpers (int count)
{
    try
    {
        for (int h = 0; h < count; ++h)
            helpers.emplace_back (&StreamedMatrixLoad::helperLoop, this, h + 1);
    }
    catch (const std::system_error&)
    {
        // No more threads to be had: the load runs with those it got.
    }
}

void StreamedMatrixLoad::stopHelpers() noexcept
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        stopping = true;
    }
    wake.notify_all();
    for (auto& helper : helpers)
        if (helper.joinable())
            helper.join();
    helpers.clear();
}

void StreamedMatrixLoad::helperLoop (int helper) noexcept
{
    const ScopedFlushToZero noDenormals;
    uint64_t seen = 0;
    for (;;)
    {
        {
            std::unique_lock<std::mutex> lock (mutex);
            wake.wait (lock, [&] { return stopping || generation != seen; });
            if (stopping)
                return;
            seen = generation;
            ++busy;
        }
        takeJobs (scratch[helper]);
        {
            const std::lock_guard<std::mutex> lock (mutex);
            --busy;
        }
        finished.notify_all();
    }
}

void StreamedMatrixLoad::publishJobs()
{
    {
        std::unique_lock<std::mutex> lock (mutex);
        finished.wait (lock, [&] { return busy == 0; });
        jobCount = jobs.size();
        jobsDone.store (0);
        nextJob.store (0);
        ++generation;
    }
    wake.notify_all();
}

void StreamedMatrixLoad::takeJobs (Filter::TransformScratch& transform) noexcept
{
    for (size_t j = nextJob.fetch_add (1); j < jobCount; j = nextJob.fetch_add (1))
    {
        const auto& job = jobs[j];
        const auto count = job.piece->count;
        if (MatrixFile::firstNonFinite (job.taps, count) < count)
            nonFinite.store (true);
        else if (! nonFinite.load (std::memory_order_relaxed))
            target.storePartitionSpectrum (*job.cell, job.piece->level, job.piece->index, job.taps,
                                           (unsigned long) count, 1.0f, transform);
        jobsDone.fetch_add (1);
    }
}

void StreamedMatrixLoad::waitForJobs() noexcept
{
    std::unique_lock<std::mutex> lock (mutex);
    finished.wait (lock, [&] { return jobsDone.load() == jobCount && busy == 0; });
}

} // namespace KS

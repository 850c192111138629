// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSFilter.h"

#include "KSConvolver.h"
#include "KSScopedFlushToZero.h"

#include <algorithm>
#include <functional>
#include <atomic>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace KS
{

Filter::Filter() = default;
Filter::~Filter() = default;

void Filter::create (Convolver* owner, const PropertiesBase& properties, int engineId)
{
    convolver = owner;
    id = engineId;
    logger = owner != nullptr ? owner->logger : nullptr;

    numInputs = properties.inputs();
    numOutputs = properties.activeOutputs();
    layout = properties.layout();

    hostBlock = properties.samplesPerBlock();
    if (hostBlock <= 0)
        hostBlock = 512;

    const int n = fftSizeFor (properties);
    fftSize = n;
    partitionLength = n / 2;
    scale = 1.0f / (float) n;

    if (filterLength < n)
        filterLength = n / 2;

    update();

    cells.create (numOutputs, numInputs, (unsigned long) filterLength, (unsigned long) n, layout);
    numPartitions = cells.storePartitions;
    scheme = cells.scheme;

    sampleRate = properties.sampleRate();
    input = owner != nullptr ? &owner->input : nullptr;

    // One slot: the head jobs write the block that is played next, everything later is kept by
    // the tail sums and the partition levels.
    output.create ((unsigned long) std::max (numOutputs, 0), 1, (unsigned long) partitionLength,
                   (unsigned long) hostBlock);
    warmupBlocks = filterLength / hostBlock;
}

int Filter::fftSizeFor (const PropertiesBase& properties)
{
    if (! properties.zeroLatency())
    {
        // 0 stands for an "FFTSIZE" index outside the list; any size the FFT layer cannot take
        // would leave the engine silent (or divide by it), so the smallest size stands in.
        const int n = properties.fftSize();
        return isUsableFftSize (n) ? n : kFallbackFftSize;
    }
    return zeroLatencyFftSize (properties.samplesPerBlock());
}

int Filter::zeroLatencyFftSize (int samplesPerBlock) noexcept
{
    // The FFT layer works on powers of two only. A host block of 480 would otherwise give
    // N = 960 and an FFT of 1024 points over 960-sample rows.
    const int block = samplesPerBlock > 0 ? samplesPerBlock : 512;
    int n = 2;
    while (n < 2 * block && n < kMaxFftSize)
        n *= 2;
    return n;
}

bool Filter::isUsableFftSize (int n) noexcept
{
    return n >= 2 && n <= kMaxFftSize && (n & (n - 1)) == 0;
}

void Filter::update()
{
    partitionLength = fftSize / 2;
    fft.setUp (fftSize);
    if (fft.size != fftSize)
        fft.release(); // not a power of two: no transform would fit the rows; the engine stays silent
    if (convolver != nullptr)
        convolver->handshake().clearReady();
}

void Filter::destroy()
{
    output.destroy();
    fft.release();
}

unsigned long Filter::tapBytes() const noexcept
{
    unsigned long bytes = 0;
    for (int c = 0; c < cells.cellCount(); ++c)
        bytes += cells.cells[c]->taps.size * (unsigned long) sizeof (float);
    return bytes;
}

unsigned long Filter::ringFrames() const noexcept
{
    unsigned long frames = 0;
    for (int l = 1; l < scheme.levelCount(); ++l)
    {
        const auto& level = scheme.level (l);
        frames = std::max (frames, (unsigned long) (level.count + 3) * (unsigned long) level.ratio);
    }
    return frames;
}

PartitionScheme Filter::schemeFor (long length) const
{
    const int b = partitionLength;
    const int forced = convolver != nullptr ? convolver->forcedLevels : 0;
    if (forced > 0)
        return PartitionScheme::withLevels (length, b, forced);
    if (convolver != nullptr && ! convolver->forcedRatios.empty())
        return PartitionScheme::withRatios (length, b, convolver->forcedRatios);
    return PartitionScheme::choose (length, b, cellsWithData(), (long) numInputs + numOutputs);
}

long Filter::cellsWithData() const noexcept
{
    long count = 0;
    for (int c = 0; c < cells.cellCount(); ++c)
        if (cells.cells[c]->hasData && (cells.layout != Layout::diagonal || cells.cells[c]->row == cells.cells[c]->col))
            ++count;
    return std::max (count, 1L);
}

Filter::TransformScratch::~TransformScratch()
{
    freeAlignedArray (frame);
}

void Filter::TransformScratch::setUp (const PartitionScheme& partitioning)
{
    const int levels = partitioning.levelCount();
    for (int l = 0; l < levels; ++l)
    {
        fft[l].setUp (2 * partitioning.level (l).size);
        if (fft[l].setup == nullptr)
            throw std::bad_alloc();
    }
    freeAlignedArray (frame);
    frame = nullptr;
    frame = allocateAlignedArray<float> ((size_t) 2 * (size_t) partitioning.level (levels - 1).size);
}

void Filter::forEachCellInParallel (const std::function<void (FilterMatrixCell&, TransformScratch&)>& work)
{
    // Cells are independent: one thread per core takes cells by an atomic index, each with its
    // own FFT setups and frame. A 64 x 64 x 48000-tap matrix is some 190 000 FFTs.
    const int threadCount = std::max (1, std::min ((int) std::thread::hardware_concurrency(), cells.cellCount()));

    // Everything that allocates happens here, before any thread starts, so that std::bad_alloc
    // leaves nothing running; the threads themselves allocate nothing.
    std::unique_ptr<TransformScratch[]> scratch (new TransformScratch[(size_t) threadCount]);
    for (int t = 0; t < threadCount; ++t)
        scratch[t].setUp (cells.scheme);

    std::atomic<int> nextCell { 0 };
    auto run = [this, &work, &nextCell, &scratch] (int t) noexcept {
        const ScopedFlushToZero noDenormals;
        for (int c = nextCell.fetch_add (1); c < cells.cellCount(); c = nextCell.fetch_add (1))
        {
            auto& cell = *cells.cells[c];
            if (cell.hasData && cell.spectra.count > 0)
                work (cell, scratch[t]);
        }
    };

    // Started threads are joined on every way out, also when starting the next one throws.
    std::vector<std::thread> helpers;
    helpers.reserve ((size_t) threadCount);
    struct JoinAll
    {
        std::vector<std::thread>& threads;
        ~JoinAll()
        {
            for (auto& thread : threads)
                if (thread.joinable())
                    thread.join();
        }
    } joinAll { helpers };

    for (int t = 1; t < threadCount; ++t)
        helpers.emplace_back (run, t);
    run (0);
}

void Filter::computeAllPartitionSpectra (float gain)
{
    forEachCellInParallel ([this, gain] (FilterMatrixCell& cell, TransformScratch& scratch) { storeCellSpectra (cell, cell.taps.data, cell.taps.size, gain, scratch); });
}

void Filter::recoverTaps()
{
    // Only cells whose taps were released and not written since: a cell the loader has just
    // written keeps its new taps.
    bool any = false;
    for (int c = 0; c < cells.cellCount(); ++c)
    {
        auto& cell = *cells.cells[c];
        cell.tapsFromSpectra = cell.tapsFromSpectra && cell.hasData && cell.taps.size == 0 && cell.spectra.count > 0
                               && filterLength > 0;
        if (cell.tapsFromSpectra)
        {
            cell.taps.create ((unsigned long) filterLength);
            any = true;
        }
    }
    if (any)
        forEachCellInParallel ([this] (FilterMatrixCell& cell, TransformScratch& scratch) {
            if (cell.tapsFromSpectra)
                inverseCell (cell, cell.taps.data, scratch);
        });
    for (int c = 0; c < cells.cellCount(); ++c)
        cells.cells[c]->tapsFromSpectra = false;
}

void Filter::recoverCellTaps (const FilterMatrixCell& cell, ArrayOf<float>& dest) const
{
    dest.create (cell.hasData && cell.spectra.count > 0 ? (unsigned long) std::max (filterLength, 0) : 0ul);
    if (dest.size == 0)
        return;
    // Taps still held are the matrix that plays (they went into the spectra); a cell whose taps
    // went has only its spectra left.
    if (cell.taps.size > 0)
    {
        const unsigned long held = std::min (cell.taps.size, dest.size);
        std::copy (cell.taps.data, cell.taps.data + held, dest.data);
        std::fill (dest.data + held, dest.data + dest.size, 0.0f);
        return;
    }
    TransformScratch scratch;
    scratch.setUp (cells.scheme);
    const ScopedFlushToZero noDenormals;
    inverseCell (cell, dest.data, scratch);
}

void Filter::inverseCell (const FilterMatrixCell& cell, float* taps, TransformScratch& scratch) const
{
    // Each partition back to the time domain: inverse(forward x) = 2N x for an FFT of N = 2S
    // points, and the spectra hold the taps times the matrix gain.
    const unsigned long length = (unsigned long) filterLength;
    const float gain = cells.gain != 0.0f ? cells.gain : 1.0f;
    for (int l = 0; l < cells.scheme.levelCount(); ++l)
    {
        const auto& level = cells.scheme.level (l);
        const unsigned long s = (unsigned long) level.size;
        const float toTaps = 1.0f / (4.0f * (float) s * gain);
        const DSPSplitComplex spectrum { scratch.frame, scratch.frame + s };
        for (int k = 0; k < level.count; ++k)
        {
            const unsigned long first = (unsigned long) level.offset + (unsigned long) k * s;
            if (first >= length)
                break;
            chunkedToPacked (cells.cellSpectrum (l, cell.row, cell.col, k), cells.chunkStride (l), &spectrum, s);
            inversePackedToReal (scratch.fft[l].setup, &spectrum, scratch.frame);
            const unsigned long count = std::min (s, length - first);
            for (unsigned long n = 0; n < count; ++n)
                taps[first + n] = scratch.frame[n] * toTaps;
        }
    }
}

void Filter::releaseTaps() noexcept
{
    for (int c = 0; c < cells.cellCount(); ++c)
    {
        auto& cell = *cells.cells[c];
        if (cell.hasData && cell.spectra.count > 0)
        {
            cell.taps.create (0);
            cell.tapsFromSpectra = true;
        }
    }
}

void Filter::releaseMatrix()
{
    for (int c = 0; c < cells.cellCount(); ++c)
    {
        auto& cell = *cells.cells[c];
        cell.taps.create (0);
        cell.hasData = false;
        cell.tapsFromSpectra = false;
    }
    cells.releaseSpectra();
    numPartitions = 1;
    scheme = cells.scheme;
}

void Filter::storeCellSpectra (const FilterMatrixCell& cell, const float* taps, unsigned long length, float gain,
                               TransformScratch& scratch) const
{
    for (int l = 0; l < cells.scheme.levelCount(); ++l)
    {
        const auto& level = cells.scheme.level (l);
        for (int k = 0; k < level.count; ++k)
        {
            const unsigned long first = (unsigned long) level.offset + (unsigned long) k * (unsigned long) level.size;
            const unsigned long count = first < length ? std::min ((unsigned long) level.size, length - first) : 0;
            storePartitionSpectrum (cell, l, k, taps + (first < length ? first : 0), count, gain, scratch);
        }
    }
}

void Filter::storePartitionSpectrum (const FilterMatrixCell& cell, int l, int k, const float* taps,
                                     unsigned long count, float gain, TransformScratch& scratch) const
{
    // Partition k of level l: its `count` taps (at most S) times the gain, zero-padded to 2S.
    const unsigned long s = (unsigned long) cells.scheme.level (l).size;
    float* frame = scratch.frame;
    for (unsigned long n = 0; n < count; ++n)
        frame[n] = gain == 1.0f ? taps[n] : taps[n] * gain;
    std::fill (frame + count, frame + 2 * s, 0.0f);
    // The transform reads the frame whole before it writes the spectrum over it.
    const DSPSplitComplex spectrum { frame, frame + s };
    forwardRealToPacked (scratch.fft[l].setup, frame, &spectrum);
    packedToChunked (&spectrum, cells.cellSpectrum (l, cell.row, cell.col, k), cells.chunkStride (l), s);
}

void Filter::beginStreamedLoad (long length)
{
    // The cells' has-data flags are the caller's; every cell's old taps go (the spectra are
    // rewritten for all of them).
    for (int c = 0; c < cells.cellCount(); ++c)
    {
        cells.cells[c]->taps.create (0);
        cells.cells[c]->tapsFromSpectra = false;
    }
    cells.gain = 1.0f;
    cells.layout = layout;
    cells.allocateSpectra (length > 0 ? schemeFor (length) : cells.scheme);
    for (int c = 0; c < cells.cellCount(); ++c)
        cells.cells[c]->partitionLength = (unsigned long) partitionLength;
}

bool Filter::finishStreamedLoad (long length)
{
    const bool schemeChanged = cells.scheme != scheme;
    scheme = cells.scheme;
    commitSizes ((int) length, scheme.level (0).count);
    for (int c = 0; c < cells.cellCount(); ++c)
        cells.cells[c]->tapsFromSpectra = cells.cells[c]->hasData;
    return schemeChanged;
}

bool Filter::alignAndStoreDFTs (float gain)
{
    // Every step that allocates leaves the engine consistent when it throws std::bad_alloc, and
    // the engine's own sizes (numPartitions, filterLength, warmupBlocks) are committed only once
    // every allocation has succeeded (commitSizes, at the end): a later call then redoes whatever
    // is missing.

    // Cells whose taps went after their spectra were made (they are kept once, as spectra) get
    // them back: an empty-path reload and a re-partition start from the matrix that plays.
    recoverTaps();

    // The longest filter of the matrix. A cell holds data only when it holds taps: one that was
    // marked without any (copied from an engine that held nothing) is empty, so that no later
    // read or re-partition takes it for a filter.
    unsigned long longest = 0;
    for (int c = 0; c < cells.cellCount(); ++c)
    {
        auto& cell = *cells.cells[c];
        cell.hasData = cell.hasData && cell.taps.size > 0;
        longest = std::max (longest, cell.taps.size);
    }

    // Cells with data are padded with zeros to that length (each cell keeps its old taps until
    // the longer array exists). Cells without data contribute nothing and keep their (normally
    // empty) taps, so an empty cell costs no memory.
    for (int c = 0; c < cells.cellCount(); ++c)
    {
        auto& cell = *cells.cells[c];
        if (cell.hasData && cell.taps.size < longest)
            cell.taps.resize (longest);
    }

    // An engine that has no matrix yet gets one of that length.
    if (cells.cells == nullptr || cells.cellCount() == 0)
        cells.create (numOutputs, numInputs, longest, (unsigned long) fftSize, layout);

    cells.gain = gain;

    // Partition. Every tap of every filter reaches a spectrum: level 0 alone takes
    // P = ceil(L / B) partitions; a non-uniform scheme covers at least L.
    const int n = fft.size;
    if (n <= 0)
    {
        commitSizes ((int) longest, numPartitions);
        return false; // no FFT setup: nothing can be transformed; the spectra stay silent
    }

    // The spectrum layout follows the engine's layout, which a change of "MODE" may have set since
    // the cells were created: a full matrix loaded after "Diagonal" needs every cell's spectra,
    // not only the diagonal's.
    cells.layout = layout;
    const PartitionScheme chosen = longest > 0 ? schemeFor ((long) longest) : cells.scheme;

    cells.allocateSpectra (chosen);
    for (int c = 0; c < cells.cellCount(); ++c)
        cells.cells[c]->partitionLength = longest > 0 ? (unsigned long) n / 2 : cells.cells[c]->partitionLength;

    computeAllPartitionSpectra (gain);

    // Nothing below allocates. The taps go: the spectra are the one copy of the matrix.
    const bool schemeChanged = chosen != scheme;
    scheme = chosen;
    commitSizes ((int) longest, chosen.level (0).count);
    releaseTaps();
    return schemeChanged;
}

void Filter::startWarmup (int nominalBlock) noexcept
{
    warmupBlocks = filterLength / std::max (1, nominalBlock);
}

void Filter::commitSizes (int length, int partitions) noexcept
{
    filterLength = length;
    numPartitions = partitions;
    warmupBlocks = hostBlock > 0 ? filterLength / hostBlock : 0;
}

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSFilter.h"

#include "KSConvolver.h"

#include <algorithm>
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
    mode = properties.mode();

    samplesPerBlock = properties.samplesPerBlock();
    if (samplesPerBlock <= 0)
        samplesPerBlock = 512;

    const int n = fftSizeFor (properties);
    fftSize = n;
    partitionLength = n / 2;
    scale = 1.0f / (float) n;

    if (filterLength < n)
        filterLength = n / 2;

    update();

    cells.create (numOutputs, numInputs, (unsigned long) filterLength, (unsigned long) n, mode == 1);
    numPartitions = cells.storePartitions;

    sampleRate = properties.sampleRate();
    input = owner != nullptr ? &owner->input : nullptr;

    output.create ((unsigned long) std::max (numOutputs, 0), (unsigned long) numPartitions,
                   (unsigned long) partitionLength, (unsigned long) samplesPerBlock);
    warmupBlocks = filterLength / samplesPerBlock;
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
    // The FFT layer works on powers of two only. A host block of 480 would otherwise give
    // N = 960 and an FFT of 1024 points over 960-sample rows.
    const int block = properties.samplesPerBlock() > 0 ? properties.samplesPerBlock() : 512;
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
        convolver->switchReady = false;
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

void Filter::computeAllPartitionSpectra (float gain)
{
    // Cells are independent: one thread per core takes cells by an atomic index, each with its
    // own FFT setup and frame. A 64 x 64 x 48000-tap matrix is some 190 000 FFTs.
    const int threadCount = std::max (1, std::min ((int) std::thread::hardware_concurrency(), cells.cellCount()));

    // Everything that allocates happens here, before any thread starts, so that std::bad_alloc
    // leaves nothing running; the threads themselves allocate nothing.
    struct Scratch
    {
        FftSpec fft;
        float* frame = nullptr;
        ~Scratch() { freeAlignedArray (frame); }
    };
    std::unique_ptr<Scratch[]> scratch (new Scratch[(size_t) threadCount]);
    for (int t = 0; t < threadCount; ++t)
    {
        scratch[t].fft.setUp (fftSize);
        if (scratch[t].fft.setup == nullptr)
            throw std::bad_alloc();
        scratch[t].frame = allocateAlignedArray<float> ((size_t) fftSize);
    }

    std::atomic<int> nextCell { 0 };
    auto work = [this, gain, &nextCell, &scratch] (int t) noexcept
    {
        for (int c = nextCell.fetch_add (1); c < cells.cellCount(); c = nextCell.fetch_add (1))
        {
            auto& cell = *cells.cells[c];
            if (cell.hasData && cell.spectra.count > 0)
                computePartitionSpectra (cell, gain, scratch[t].frame, scratch[t].fft.setup);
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
        helpers.emplace_back (work, t);
    work (0);
}

void Filter::computePartitionSpectra (FilterMatrixCell& cell, float gain, float* frame, FFTSetup setup)
{
    const unsigned long b = cell.spectra.bins;
    const unsigned long length = cell.taps.size;
    for (unsigned long p = 0; p < cell.spectra.count; ++p)
    {
        // Partition p: taps [p*B, p*B + B) times the gain, zero-padded to N.
        std::fill (frame, frame + 2 * b, 0.0f);
        const unsigned long first = p * b;
        const unsigned long count = first < length ? std::min (b, length - first) : 0;
        for (unsigned long k = 0; k < count; ++k)
            frame[k] = gain == 1.0f ? cell.taps.data[first + k] : cell.taps.data[first + k] * gain;
        const DSPSplitComplex spectrum = cell.spectra.vector (p);
        forwardRealToPacked (setup, frame, &spectrum);
    }
}

bool Filter::alignAndStoreDFTs (float gain)
{
    // Every step that allocates leaves the engine consistent when it throws std::bad_alloc, and
    // the engine's own sizes (numPartitions, filterLength, warmupBlocks) are committed only once
    // every allocation has succeeded (step 8): a later call then redoes whatever is missing.

    // 1. The longest filter of the matrix.
    unsigned long longest = 0;
    for (int c = 0; c < cells.cellCount(); ++c)
        longest = std::max (longest, cells.cells[c]->taps.size);

    // 2. Cells with data are padded with zeros to that length (each cell keeps its old taps until
    //    the longer array exists). Cells without data contribute nothing and keep their
    //    (normally empty) taps, so an empty cell costs no memory.
    for (int c = 0; c < cells.cellCount(); ++c)
    {
        auto& cell = *cells.cells[c];
        if (cell.hasData && cell.taps.size < longest)
            cell.taps.resize (longest);
    }

    // 3./4. (filterLength is committed in step 8.)
    if (cells.cells == nullptr || cells.cellCount() == 0)
        cells.create (numOutputs, numInputs, longest, (unsigned long) fftSize, mode == 1);

    // 5.
    cells.gain = gain;

    // 6. Partition: P = ceil(L / B), so every tap of every filter reaches a spectrum. (A filter
    //    of B < L < N taps needs two partitions; one would silently drop taps [B, L).)
    const int n = fft.size;
    if (n <= 0)
    {
        commitSizes ((int) longest, numPartitions);
        return false; // no FFT setup: nothing can be transformed; the spectra stay silent
    }
    const unsigned long b = (unsigned long) n / 2;
    int partitions = cells.storePartitions > 0 ? cells.storePartitions : 1;

    // The spectrum layout follows the engine's mode, which a change of "MODE" may have set since
    // the cells were created: a full matrix loaded after "Diagonal" needs every cell's spectra,
    // not only the diagonal's.
    cells.diagonalLayout = mode == 1;
    if (longest > 0)
        partitions = (int) ((longest + b - 1) / b);

    cells.allocateSpectra (partitions, b);
    for (int c = 0; c < cells.cellCount(); ++c)
        cells.cells[c]->partitionLength = longest > 0 ? b : cells.cells[c]->partitionLength;

    computeAllPartitionSpectra (gain);

    // 7. A new ring when P changes, or when L differs from the sibling's. The ring is replaced
    //    all or nothing, so a failure here leaves the old ring with the old P.
    const bool partitionsChanged = partitions != numPartitions;
    if (partitionsChanged || (sibling != nullptr && (int) longest != sibling->filterLength))
        output.create ((unsigned long) std::max (numOutputs, 0), (unsigned long) partitions,
                       (unsigned long) partitionLength, (unsigned long) samplesPerBlock);

    // 8. Nothing below allocates.
    commitSizes ((int) longest, partitions);
    return partitionsChanged;
}

void Filter::commitSizes (int length, int partitions) noexcept
{
    filterLength = length;
    numPartitions = partitions;
    warmupBlocks = samplesPerBlock > 0 ? filterLength / samplesPerBlock : 0;
}

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSArrayOfFilters.h"

#include <algorithm>
#include <memory>

namespace KS
{

void ArrayOfFilters::release() noexcept
{
    if (cells != nullptr)
        for (int c = 0; c < rows * cols; ++c)
            delete cells[c];
    delete[] cells;
    cells = nullptr;
    rows = cols = 0;
    freeLargeArray (store, storeFloats);
    store = nullptr;
    storeFloats = 0;
    storePartitions = 0;
    storeBins = 0;
}

void ArrayOfFilters::create (int newRows, int newCols, unsigned long length, unsigned long fftSize,
                             Layout cellLayout)
{
    release();
    const int count = newRows > 0 && newCols > 0 ? newRows * newCols : 0;

    // The shape is recorded only once every cell exists: a matrix that claims rows x cols cells
    // must never hold a null one, also after std::bad_alloc.
    auto fresh = std::make_unique<FilterMatrixCell*[]> ((size_t) count);
    try
    {
        for (int c = 0; c < count; ++c)
            fresh[(size_t) c] = new FilterMatrixCell (c / newCols, c % newCols);
    }
    catch (...)
    {
        for (int c = 0; c < count; ++c)
            delete fresh[(size_t) c];
        throw;
    }
    cells = fresh.release();
    rows = count > 0 ? newRows : 0;
    cols = count > 0 ? newCols : 0;

    layout = cellLayout;
    gain = 1.0f;

    const unsigned long b = fftSize / 2;
    int partitions = 1;
    if (length > 0 && b > 0)
        partitions = (int) ((length + b - 1) / b);
    for (int c = 0; c < count; ++c)
        cells[c]->partitionLength = length > 0 ? b : 0;
    allocateSpectra (partitions, b);
}

void ArrayOfFilters::releaseSpectra() noexcept
{
    for (int c = 0; c < rows * cols; ++c)
        cells[c]->spectra = {};
    freeLargeArray (store, storeFloats);
    store = nullptr;
    storeFloats = 0;
    storePartitions = 0;
    scheme = PartitionScheme::uniform ((long) storeBins, (int) storeBins);
}

void ArrayOfFilters::allocateSpectra (int partitions, unsigned long bins)
{
    allocateSpectra (PartitionScheme::uniform ((long) partitions * (long) bins, (int) bins));
}

void ArrayOfFilters::allocateSpectra (const PartitionScheme& partitioning)
{
    std::array<unsigned long, PartitionScheme::kMaxLevels> starts {};
    unsigned long floats = 0;
    for (int l = 0; l < partitioning.levelCount(); ++l)
    {
        const auto& level = partitioning.level (l);
        starts[(size_t) l] = floats;
        floats += (unsigned long) rows * (unsigned long) level.count * (unsigned long) inputsPerOutput()
                  * filterSpectrumFloats ((unsigned long) level.size);
    }

    if (floats == storeFloats && store != nullptr)
    {
        // A reload of the same shape (autoreload): keep the pages, which saves faulting in
        // gigabytes for a large matrix.
        std::fill (store, store + storeFloats, 0.0f);
    }
    else
    {
        // Sizes are recorded only once the memory is there: after std::bad_alloc the matrix has
        // no store, and no cell claims spectra in freed memory.
        releaseSpectra();
        store = allocateLargeArray<float> (floats);
        storeFloats = floats;
    }
    scheme = partitioning;
    levelStart = starts;
    const auto& first = partitioning.level (0);
    const int partitions = first.count;
    const unsigned long bins = (unsigned long) first.size;
    storePartitions = partitions;
    storeBins = bins;

    for (int o = 0; o < rows; ++o)
        for (int i = 0; i < cols; ++i)
        {
            auto* c = cell (o, i);
            c->numPartitions = partitions;
            c->spectra = {};
            if (layout == Layout::diagonal && i != o)
                continue;
            c->spectra.count = (unsigned long) partitions;
            c->spectra.bins = bins;
        }
}

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSPartitionScheme.h"

#include <algorithm>
#include <cmath>

namespace KS
{

namespace
{
// Measured on a 2.1 GHz x86-64 core with the vector layer: a complex multiply-add of a streamed
// spectrum pair costs about 0.4 ns in cache and more when the spectra come from memory; an FFT of
// M points about 0.09 ns x M log2 M.
constexpr double kNsPerMultiplyAdd = 0.5;
constexpr double kNsPerFftPointStage = 0.092;
// Per level and block: waking a worker, publishing the jobs, cache misses on fresh buffers.
constexpr double kNsPerLevelBlock = 4000.0;

long ceilDiv (long a, long b) { return (a + b - 1) / b; }
} // namespace

PartitionScheme PartitionScheme::uniform (long length, int b)
{
    PartitionScheme scheme;
    const long partitions = b > 0 ? ceilDiv (std::max (length, 1L), b) : 1;
    scheme.levels[0] = { b, 0, (int) std::max (1L, partitions), 1 };
    scheme.count = 1;
    return scheme;
}

PartitionScheme PartitionScheme::withLevels (long length, int b, int levels)
{
    PartitionScheme scheme = uniform (length, b);
    for (int n = 2; n <= std::min (levels, kMaxLevels); ++n)
    {
        const long lastSize = (long) b << (n - 1);
        const long lastOffset = 2 * lastSize - b;
        if (b <= 0 || 2 * lastSize > kMaxLevelFftSize || lastOffset >= length)
            break;

        scheme.count = n;
        scheme.levels[0] = { b, 0, 3, 1 };
        for (int l = 1; l < n; ++l)
        {
            const long size = (long) b << l;
            scheme.levels[(size_t) l] = { (int) size, (int) (2 * size - b), 2, 1 << l };
        }
        scheme.levels[(size_t) n - 1].count = (int) ceilDiv (length - lastOffset, lastSize);
    }
    return scheme;
}

PartitionScheme PartitionScheme::choose (long length, int b, long cells, long streams)
{
    PartitionScheme best = uniform (length, b);
    double bestCost = best.costPerSample (cells, streams);
    for (int n = 2; n <= kMaxLevels; ++n)
    {
        const PartitionScheme candidate = withLevels (length, b, n);
        if (candidate.count != n)
            break; // no room for more levels
        const double cost = candidate.costPerSample (cells, streams);
        if (cost < bestCost)
        {
            best = candidate;
            bestCost = cost;
        }
    }
    return best;
}

double PartitionScheme::costPerSample (long cells, long streams) const
{
    double cost = (double) cells * totalPartitions() * kNsPerMultiplyAdd;
    for (int l = 0; l < count; ++l)
    {
        const double s = levels[(size_t) l].size;
        const double fftPoints = 2.0 * s;
        cost += (double) streams * fftPoints * std::log2 (fftPoints) * kNsPerFftPointStage / s;
        if (l > 0)
            cost += kNsPerLevelBlock / s;
    }
    return cost;
}

int PartitionScheme::totalPartitions() const noexcept
{
    int total = 0;
    for (int l = 0; l < count; ++l)
        total += levels[(size_t) l].count;
    return total;
}

long PartitionScheme::coveredLength() const noexcept
{
    const auto& last = levels[(size_t) count - 1];
    return (long) last.offset + (long) last.count * last.size;
}

bool PartitionScheme::operator== (const PartitionScheme& other) const noexcept
{
    if (count != other.count)
        return false;
    for (int l = 0; l < count; ++l)
    {
        const auto& a = levels[(size_t) l];
        const auto& b = other.levels[(size_t) l];
        if (a.size != b.size || a.offset != b.offset || a.count != b.count)
            return false;
    }
    return true;
}

} // namespace KS

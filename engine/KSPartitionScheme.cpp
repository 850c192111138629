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
    std::vector<int> ratios;
    for (int l = 1; l < std::min (levels, kMaxLevels); ++l)
        ratios.push_back (1 << l);
    return withRatios (length, b, ratios);
}

PartitionScheme PartitionScheme::withRatios (long length, int b, const std::vector<int>& ratios)
{
    PartitionScheme scheme = uniform (length, b);
    int previousRatio = 1;
    for (const int r : ratios)
    {
        const long size = (long) b * r;
        const long offset = 2 * size - b;
        const bool powerOfTwo = r > 0 && (r & (r - 1)) == 0;
        if (b <= 0 || scheme.count == kMaxLevels || ! powerOfTwo || r < 2 * previousRatio
            || 2 * size > kMaxLevelFftSize || offset >= length)
            break;

        // The level before now ends where this one starts.
        auto& before = scheme.levels[(size_t) scheme.count - 1];
        before.count = (int) ((offset - before.offset) / before.size);
        scheme.levels[(size_t) scheme.count] = { (int) size, (int) offset, (int) ceilDiv (length - offset, size), r };
        ++scheme.count;
        previousRatio = r;
    }
    return scheme;
}

PartitionScheme PartitionScheme::choose (long length, int b, long cells, long streams)
{
    // The sizes a level may have: twice B and up, as far as the FFT size limit and the filter go.
    std::vector<int> sizes;
    for (long r = 2; b > 0 && 2 * r * b <= kMaxLevelFftSize && 2 * r * b - b < length; r *= 2)
        sizes.push_back ((int) r);

    // Every subset of them, in order, is a scheme (at most 2^10 of them at B = 32).
    PartitionScheme best = uniform (length, b);
    double bestCost = best.costPerSample (cells, streams);
    std::vector<int> ratios;
    for (unsigned subset = 1; subset < (1u << sizes.size()); ++subset)
    {
        ratios.clear();
        for (size_t k = 0; k < sizes.size(); ++k)
            if ((subset >> k) & 1u)
                ratios.push_back (sizes[k]);
        if ((int) ratios.size() >= kMaxLevels)
            continue;
        const PartitionScheme candidate = withRatios (length, b, ratios);
        if (candidate.count != (int) ratios.size() + 1)
            continue; // the filter ends before the last level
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
    double cost = 0.0;
    for (int l = 0; l < count; ++l)
        cost += levelCostPerSample (l, cells, streams);
    return cost;
}

double PartitionScheme::levelCostPerSample (int l, long cells, long streams) const
{
    const auto& level = levels[(size_t) l];
    double cost = multiplyAddsNs ((double) cells * level.count) + levelTransformCostPerSample (l, streams);
    if (l > 0)
        cost += kNsPerLevelBlock / level.size;
    return cost;
}

double PartitionScheme::levelTransformCostPerSample (int l, long streams) const
{
    const double s = levels[(size_t) l].size;
    return (double) streams * transformNs (2.0 * s) / s;
}

double PartitionScheme::transformNs (double points)
{
    return points * std::log2 (std::max (points, 2.0)) * kNsPerFftPointStage;
}

double PartitionScheme::multiplyAddsNs (double multiplyAdds)
{
    return multiplyAdds * kNsPerMultiplyAdd;
}

std::string PartitionScheme::describe() const
{
    std::string text;
    for (int l = 0; l < count; ++l)
        text += (l > 0 ? " + " : "") + std::to_string (levels[(size_t) l].size) + " x "
                + std::to_string (levels[(size_t) l].count);
    return text;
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

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace KS
{

/** How a filter of L taps is cut into partitions for an engine whose first partitions are B taps
    long (B = half the engine's FFT size, its latency).

    Level 0 holds partitions of B taps from tap 0. Every further level l has partitions of
    S = r B taps, r a power of two at least twice the level before's, and starts at tap
    a = 2S - B, so that its output for an input block of S samples is due exactly one block
    period after the block completes: a partition of S taps at offset a may be computed any time
    within B + a - S samples, here S. That lets the larger levels run in the background, spread
    over a whole period, instead of inside the host call that completes the frame. The start
    fixes how many partitions the level before holds: 2q - 1 for level 0 and 2q - 2 for the
    others, where q is the step in size (q = 2: 3 and 2; q = 4: 7 and 6); the last level holds as
    many as the filter needs.

    choose() tries every set of level sizes and keeps the one with the lowest modelled cost per
    sample: complex multiply-adds (one per partition per cell) against the FFTs each level adds
    (one forward per input and one inverse per output for every S samples). A full matrix is
    bound by its multiply-adds (it streams every cell's spectra) and takes more, larger levels
    with few partitions each; a diagonal or sparse one, whose cells are few per input and
    output, is bound by its transforms and takes fewer levels with more partitions each. Short
    filters and small matrices stay uniform.

    Threading: a value type; made on a non-audio thread, read anywhere. */
class PartitionScheme
{
public:
    struct Level
    {
        int size = 0;   // S, taps per partition (the level's FFT has 2S points)
        int offset = 0; // a, first tap of the level
        int count = 0;  // K, partitions of the level
        int ratio = 1;  // S / B: the level's block, in frames of B samples
    };

    static constexpr int kMaxLevels = 8;
    static constexpr int kMaxLevelFftSize = 65536;

    /** One level of ceil(length / b) partitions (at least one). */
    static PartitionScheme uniform (long length, int b);

    /** As many levels as `levels`, each twice the size of the one before (fewer when the filter
        or the FFT size limit leaves no room for more), whatever their cost: for tests and
        measurements. */
    static PartitionScheme withLevels (long length, int b, int levels);

    /** Level 0, then one level of r B taps for each ratio r in `ratios` (powers of two, each at
        least twice the one before), as far as the filter and the FFT size limit reach, whatever
        their cost. A ratio that breaks the rule ends the list. */
    static PartitionScheme withRatios (long length, int b, const std::vector<int>& ratios);

    /** The cheapest scheme for `cells` cells with data fed by `streams` inputs plus outputs. */
    static PartitionScheme choose (long length, int b, long cells, long streams);

    /** Modelled nanoseconds of arithmetic per sample of audio. */
    double costPerSample (long cells, long streams) const;

    /** The part of costPerSample() that level l adds, and the part of that spent in its FFTs. */
    double levelCostPerSample (int l, long cells, long streams) const;
    double levelTransformCostPerSample (int l, long streams) const;

    /** The cost model's nanoseconds for one real FFT of `points` points, and for
        `multiplyAdds` complex multiply-adds of streamed spectra. */
    static double transformNs (double points);
    static double multiplyAddsNs (double multiplyAdds);

    /** "1024 x 7 + 4096 x 10": each level's partition size x count. */
    std::string describe() const;

    int levelCount() const noexcept { return count; }
    const Level& level (int l) const noexcept { return levels[(std::size_t) l]; }

    /** Partitions over every level: the complex multiply-adds per sample per cell. */
    int totalPartitions() const noexcept;

    /** Taps covered by the partitions (at least the filter length). */
    long coveredLength() const noexcept;

    /** The largest level's ratio S / B (1 for a uniform scheme). */
    int largestRatio() const noexcept { return levels[(std::size_t) count - 1].ratio; }

    bool operator== (const PartitionScheme& other) const noexcept;
    bool operator!= (const PartitionScheme& other) const noexcept { return ! (*this == other); }

private:
    std::array<Level, kMaxLevels> levels {};
    int count = 1;
};

} // namespace KS

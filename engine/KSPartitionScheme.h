// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstddef>

namespace KS
{

/** How a filter of L taps is cut into partitions for an engine whose first partitions are B taps
    long (B = half the engine's FFT size, its latency).

    Level 0 holds `count` partitions of B taps from tap 0. Every further level doubles the size S
    and starts at tap a = 2S - B, so that its output for an input block of S samples is due
    exactly one block period after the block completes: a partition of S taps at offset a may be
    computed any time within B + a - S samples, here S. That lets the larger levels run in the
    background, spread over a whole period, instead of inside the host call that completes the
    frame. Levels 1 ... n-2 hold two partitions each (level 0 three), which is what a = 2S - B
    leaves for doubling sizes; the last level holds as many as the filter needs.

    choose() picks the number of levels with the lowest modelled cost per sample: complex
    multiply-adds (one per partition per cell) against the FFTs each level adds (one forward per
    input and one inverse per output for every S samples). Short filters and small matrices stay
    uniform; long filters in large matrices go to as many levels as the FFT size limit allows.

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

    /** As many levels as `levels` (fewer when the filter or the FFT size limit leaves no room
        for more), whatever their cost: for tests and measurements. */
    static PartitionScheme withLevels (long length, int b, int levels);

    /** The cheapest scheme for `cells` cells with data fed by `streams` inputs plus outputs. */
    static PartitionScheme choose (long length, int b, long cells, long streams);

    /** Modelled nanoseconds of arithmetic per sample of audio. */
    double costPerSample (long cells, long streams) const;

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

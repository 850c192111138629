// SPDX-License-Identifier: GPL-3.0-or-later
// The partition schemes an engine may choose: every one tiles the filter without gap or overlap
// and keeps each larger level due one of its own block periods after its input (a = 2S - B), and
// the choice follows the matrix's shape.
#include "KSPartitionScheme.h"

#include <gtest/gtest.h>

#include <string>

using KS::PartitionScheme;

namespace
{
void expectTiles (const PartitionScheme& scheme, long length, int b)
{
    SCOPED_TRACE (scheme.describe());
    EXPECT_EQ (scheme.level (0).size, b);
    EXPECT_EQ (scheme.level (0).offset, 0);
    for (int l = 1; l < scheme.levelCount(); ++l)
    {
        const auto& before = scheme.level (l - 1);
        const auto& level = scheme.level (l);
        EXPECT_EQ (level.offset, before.offset + before.count * before.size) << "level " << l;
        EXPECT_EQ (level.offset, 2 * level.size - b) << "level " << l;
        EXPECT_EQ (level.size, level.ratio * b);
        EXPECT_GE (level.ratio, 2 * before.ratio);
        EXPECT_LE (2 * level.size, PartitionScheme::kMaxLevelFftSize);
    }
    const auto& last = scheme.level (scheme.levelCount() - 1);
    EXPECT_GE (scheme.coveredLength(), length);
    EXPECT_LT (scheme.coveredLength() - last.size, length) << "no partition past the filter";
}
} // namespace

TEST (PartitionScheme, LevelsOfGivenSizesTileTheFilter)
{
    // B = 128: 7 x 128 up to tap 896, 6 x 512 up to 3968, then 2048s for the rest.
    const auto scheme = PartitionScheme::withRatios (10000, 128, { 4, 16 });
    ASSERT_EQ (scheme.levelCount(), 3);
    EXPECT_EQ (scheme.describe(), "128 x 7 + 512 x 6 + 2048 x 3");
    expectTiles (scheme, 10000, 128);

    EXPECT_EQ (PartitionScheme::withRatios (10000, 128, { 3 }).levelCount(), 1) << "not a power of two";
    EXPECT_EQ (PartitionScheme::withRatios (10000, 128, { 4, 4 }).levelCount(), 2) << "a size twice";
    EXPECT_EQ (PartitionScheme::withRatios (3968, 128, { 4, 16 }).levelCount(), 2) << "the filter ends first";
    EXPECT_EQ (PartitionScheme::withRatios (1 << 20, 128, { 256, 512 }).levelCount(), 2) << "FFT size limit";
    EXPECT_EQ (PartitionScheme::withLevels (10000, 128, 3).describe(), "128 x 3 + 256 x 2 + 512 x 18");
}

TEST (PartitionScheme, TheChoiceTilesEveryShapeAndCostsNoMoreThanDoublingLevels)
{
    struct Shape
    {
        long length;
        int b;
        long cells, streams;
    };
    // clang-format off
    const Shape shapes[] = {
        { 50, 128, 1, 2 },          { 48000, 512, 4, 4 },      { 16384, 1024, 64, 16 },
        { 48000, 1024, 64, 128 },   { 48000, 1024, 4096, 128 }, { 16384, 64, 1024, 64 },
        { 1 << 20, 32, 1, 2 },      { 300000, 2048, 2, 4 },
    };
    // clang-format on
    for (const auto& s : shapes)
    {
        SCOPED_TRACE ("length " + std::to_string (s.length) + ", B " + std::to_string (s.b) + ", cells "
                      + std::to_string (s.cells));
        const auto chosen = PartitionScheme::choose (s.length, s.b, s.cells, s.streams);
        expectTiles (chosen, s.length, s.b);
        for (int n = 1; n <= PartitionScheme::kMaxLevels; ++n)
            EXPECT_LE (chosen.costPerSample (s.cells, s.streams),
                       PartitionScheme::withLevels (s.length, s.b, n).costPerSample (s.cells, s.streams) + 1e-9);
    }
}

TEST (PartitionScheme, TransformBoundMatricesTakeFewerLevelsThanFullOnes)
{
    // 64 channels, 48000 taps at B = 1024: the diagonal has one cell per input and output, so its
    // FFTs weigh as much as its products; the full matrix has 64.
    const auto diagonal = PartitionScheme::choose (48000, 1024, 64, 128);
    const auto full = PartitionScheme::choose (48000, 1024, 64 * 64, 128);
    EXPECT_LT (diagonal.levelCount(), full.levelCount()) << diagonal.describe() << " / " << full.describe();
    EXPECT_GT (diagonal.level (0).count, full.level (0).count);
}

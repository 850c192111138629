// SPDX-License-Identifier: GPL-3.0-or-later
// The engine end to end against the double-precision direct-form reference: every output is
// 4 x gain x the sum over its inputs of the linear convolution, B samples late, for full and
// Diagonal matrices, filter lengths around the partition and FFT sizes and around the starts of
// the larger partition levels (computed in the background), empty cells, zero latency, and host
// blocks that equal B, divide it, or vary from call to call without dividing it.
#include "EngineDriver.h"
#include "ReferenceDsp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <tuple>

using namespace KSTest;
using KS::Layout;

namespace
{
struct AccuracyCase
{
    std::string name;
    int ins, outs;
    Layout layout;
    int fft;        // N; B = N/2
    size_t length;  // taps per cell
    int emptyEvery; // every k-th cell without data (0: none)
    std::vector<int> blocks;
    float gain;
    int levels = 0;               // partition levels forced (0: the engine's choice)
    bool zeroLatency = false;     // N = 2 x the first block
    std::vector<int> ratios = {}; // larger levels' sizes forced, in multiples of B (steps of 4 and more)
};

std::ostream& operator<< (std::ostream& os, const AccuracyCase& c) { return os << c.name; }

// 1 ... B, never dividing B = 128 except 128 itself and 64: the host sizes Linux hosts send.
const std::vector<int> kVaryingBlocks { 1, 37, 128, 100, 128, 5, 64, 91, 127, 128, 77, 3 };

// The levels a filter of `length` taps has room for: level l (l >= 1, size S = 2^l B) starts at
// tap 2S - B, and the last one must hold at least one tap.
int expectedLevels (size_t length, int b, int wanted)
{
    int levels = 1;
    while (levels < wanted && (size_t) (2 * (b << levels) - b) < length)
        ++levels;
    return levels;
}

// Every case twice: frames handed to the worker threads, and computed by the calling thread.
class EngineAccuracy : public testing::TestWithParam<std::tuple<AccuracyCase, bool>>
{
};

TEST_P (EngineAccuracy, OutputIsTheReferenceConvolutionDelayedByB)
{
    const auto& c = std::get<0> (GetParam());
    const bool workers = std::get<1> (GetParam());
    const uint64_t seed = 1000 + (uint64_t) c.ins * 64 + (uint64_t) c.outs + c.length;
    SCOPED_TRACE ("case " + c.name + ", seed " + std::to_string (seed));

    TestProperties props;
    props.ins = c.ins;
    props.outs = c.outs;
    props.fft = c.fft;
    props.block = c.blocks[0];
    props.matrixLayout = c.layout;
    props.zeroLatencyOn = c.zeroLatency;
    KS::Convolver convolver;
    convolver.smallFramesInline = ! workers;
    convolver.forcedLevels = c.levels;
    convolver.forcedRatios = c.ratios;
    convolver.create (props);

    const auto taps = randomMatrix (c.outs, c.ins, c.length, seed, c.layout == Layout::diagonal, c.emptyEvery);
    ASSERT_GT (loadMatrix (convolver, taps), 0);
    settleSwitch (convolver, c.ins, c.outs, c.blocks[0]);
    const auto& scheme = convolver.activeEngine().scheme;
    if (c.levels > 0)
    {
        ASSERT_EQ (scheme.levelCount(), expectedLevels (c.length, c.fft / 2, c.levels));
    }
    if (! c.ratios.empty())
    {
        ASSERT_EQ (scheme.levelCount(), (int) c.ratios.size() + 1);
        ASSERT_EQ (scheme.level (scheme.levelCount() - 1).ratio, c.ratios.back());
    }
    ASSERT_GE (scheme.coveredLength(), (long) c.length) << "every tap is in a partition";

    const int b = c.fft / 2;
    const size_t total = c.length + (size_t) (3 * c.fft) + 17;
    std::vector<std::vector<float>> x;
    for (int i = 0; i < c.ins; ++i)
        x.push_back (randomSignal (total, seed + 7 + (uint64_t) i));

    const auto out = streamThrough (convolver, x, c.outs, c.blocks, c.gain);
    ASSERT_EQ (convolver.handshake().status(), KS::Status::none);
    EXPECT_EQ (convolver.latencySamples(), b);

    const auto expected = expectedOutput (x, taps, b, total, c.gain, c.layout == Layout::diagonal);
    for (int o = 0; o < c.outs; ++o)
    {
        const double tol = outputTolerance (taps, o, c.fft, 1.0, c.gain);
        const auto d = maxDeviation (out.outputs[(size_t) o], expected[(size_t) o], 0, total);
        ASSERT_LE (d.worst, tol) << "output " << o << " sample " << d.at << " got "
                                 << out.outputs[(size_t) o][d.at] << " expected " << expected[(size_t) o][d.at];
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P (
    Table, EngineAccuracy,
    testing::Combine (testing::Values (
        // name, ins, outs, layout, N, taps, emptyEvery, blocks, gain
        AccuracyCase { "1x1_shorterThanB_dEqualsB", 1, 1, Layout::multi, 256, 50, 0, { 128 }, 1.0f },
        AccuracyCase { "1x1_betweenBAndN_dQuarterB", 1, 1, Layout::multi, 256, 200, 0, { 32 }, 1.0f },
        AccuracyCase { "2x2_exactlyN_dEqualsB", 2, 2, Layout::multi, 256, 256, 0, { 128 }, 0.5f },
        AccuracyCase { "3x2_NPlusOne_varying", 3, 2, Layout::multi, 256, 257, 0, kVaryingBlocks, 1.0f },
        AccuracyCase { "2x7_notMultipleOfB_emptyCells_dQuarterB", 2, 7, Layout::multi, 256, 1000, 3, { 32 }, 1.0f },
        AccuracyCase { "8x8_long_emptyCells_varying", 8, 8, Layout::multi, 256, 700, 5, kVaryingBlocks, 2.0f },
        AccuracyCase { "4x4_diagonal_dEqualsB", 4, 4, Layout::diagonal, 256, 300, 0, { 128 }, 1.0f },
        AccuracyCase { "8x8_diagonal_NPlusOne_varying", 8, 8, Layout::diagonal, 256, 257, 0, kVaryingBlocks, 1.0f },
        AccuracyCase { "1x1_N2048_long_dEqualsB", 1, 1, Layout::multi, 2048, 5000, 0, { 1024 }, 1.0f },
        AccuracyCase { "64x64_smoke_dEqualsB", 64, 64, Layout::multi, 256, 40, 0, { 128 }, 1.0f },
        // B = 512: level 0's spectra are long enough to be stored with gaps between them.
        AccuracyCase { "3x4_N1024_emptyCells_varying", 3, 4, Layout::multi, 1024, 3000, 5, kVaryingBlocks, 1.0f },
        AccuracyCase { "3x3_diagonal_N1024_varying", 3, 3, Layout::diagonal, 1024, 1500, 0, kVaryingBlocks, 1.0f },
        // Forced partition levels at B = 128: level 1 (256 taps) starts at tap 384, level 2 (512)
        // at 896, level 3 (1024) at 1920. Lengths just below, on and above those starts.
        AccuracyCase { "1x1_levels_justBelowLevel1_dEqualsB", 1, 1, Layout::multi, 256, 383, 0, { 128 }, 1.0f, 4 },
        AccuracyCase { "2x2_levels_onLevel1_dQuarterB", 2, 2, Layout::multi, 256, 384, 0, { 32 }, 1.0f, 4 },
        AccuracyCase { "2x2_levels_justAboveLevel1_d1", 2, 2, Layout::multi, 256, 385, 0, { 1 }, 1.0f, 4 },
        AccuracyCase { "3x2_levels_aroundLevel2_odd", 3, 2, Layout::multi, 256, 897, 2, { 37 }, 1.0f, 4 },
        AccuracyCase { "2x3_levels_justBelowLevel3_varying", 2, 3, Layout::multi, 256, 1919, 0, kVaryingBlocks, 1.0f, 4 },
        AccuracyCase { "4x4_levels_longLastLevel_dEqualsB", 4, 4, Layout::multi, 256, 4000, 5, { 128 }, 0.5f, 4 },
        AccuracyCase { "4x4_diagonal_levels_varying", 4, 4, Layout::diagonal, 256, 2500, 0, kVaryingBlocks, 1.0f, 4 },
        AccuracyCase { "2x2_zeroLatency_levels_d32", 2, 2, Layout::multi, 64, 1000, 0, { 32 }, 1.0f, 4, true },
        AccuracyCase { "8x8_engineChoice_long_dQuarterB", 8, 8, Layout::multi, 256, 6000, 0, { 32 }, 1.0f },
        // Levels that grow by 4 and 8: level 0 then holds 7 (or 15) partitions, a middle level 6
        // (or 14). At B = 128, S = 512 starts at tap 896, S = 1024 at 1920, S = 2048 at 3968.
        AccuracyCase { "2x2_ratios4_longLastLevel_varying", 2, 2, Layout::multi, 256, 3000, 0, kVaryingBlocks, 1.0f, 0, false, { 4 } },
        AccuracyCase { "3x2_ratios2and8_justAboveLevel2_d37", 3, 2, Layout::multi, 256, 1921, 0, { 37 }, 1.0f, 0, false, { 2, 8 } },
        AccuracyCase { "4x4_diagonal_ratios4and16_dEqualsB", 4, 4, Layout::diagonal, 256, 5000, 0, { 128 }, 1.0f, 0, false, { 4, 16 } },
        AccuracyCase { "2x3_ratios8_emptyCells_dQuarterB", 2, 3, Layout::multi, 256, 2500, 4, { 32 }, 0.5f, 0, false, { 8 } },
        // A small matrix of long filters: the largest level's jobs are too big to spread over the
        // calling thread's ticks, so it goes to the workers while the smaller levels stay inline.
        AccuracyCase { "2x2_ratios4and16_longLastLevel_dEqualsB", 2, 2, Layout::multi, 256, 12000, 0, { 128 }, 1.0f, 0, false, { 4, 16 } }),
        testing::Bool()),
    [] (const testing::TestParamInfo<std::tuple<AccuracyCase, bool>>& p)
    { return std::get<0> (p.param).name + (std::get<1> (p.param) ? "_workers" : "_inline"); });
// clang-format on

// Cells of different lengths: the shorter ones are padded to the longest, and the result is
// still each cell's own convolution.
TEST (EngineAccuracy, CellsOfDifferentLengthsAreEachConvolvedWholly)
{
    const uint64_t seed = 77;
    SCOPED_TRACE ("seed " + std::to_string (seed));
    TestProperties props;
    props.ins = 2;
    props.outs = 2;
    props.fft = 256;
    props.block = 128;
    KS::Convolver convolver;
    convolver.create (props);

    Matrix taps { { randomSignal (10, seed), randomSignal (600, seed + 1) },
                  { {}, randomSignal (129, seed + 2) } };
    ASSERT_GT (loadMatrix (convolver, taps), 0);
    settleSwitch (convolver, 2, 2, 128);
    EXPECT_EQ (convolver.activeEngine().filterLength, 600);
    EXPECT_EQ (convolver.activeEngine().numPartitions, 5) << "ceil(600 / 128)";

    const size_t total = 600 + 4 * 256;
    std::vector<std::vector<float>> x { randomSignal (total, seed + 3), randomSignal (total, seed + 4) };
    const auto out = streamThrough (convolver, x, 2, { 128 });
    const auto expected = expectedOutput (x, taps, 128, total);
    for (int o = 0; o < 2; ++o)
    {
        const auto d = maxDeviation (out.outputs[(size_t) o], expected[(size_t) o], 0, total);
        EXPECT_LE (d.worst, outputTolerance (taps, o, 256, 1.0)) << "output " << o << " at " << d.at;
    }
}
} // namespace

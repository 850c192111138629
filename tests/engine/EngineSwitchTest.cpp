// SPDX-License-Identifier: GPL-3.0-or-later
// Matrix switches driven as the processor drives them: the old matrix's output, one crossfading
// host block, then the new matrix's output; the switch timing for d = B, d < B with a warm-up of
// five frames and host blocks that do not divide B; a load that needs a longer input history;
// loads arriving between the flip and the crossfade;
// the status codes 20481 and 20482 and the mute countdown.
#include "EngineDriver.h"
#include "EngineHandshakeTestAccess.h"
#include "ReferenceDsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <string>

using namespace KSTest;

namespace
{
constexpr int kFft = 256;
constexpr int kB = kFft / 2;

struct Channels
{
    explicit Channels (int count, int n) : data ((size_t) count, std::vector<float> ((size_t) n))
    {
        for (auto& c : data)
            pointers.push_back (c.data());
    }
    std::vector<std::vector<float>> data;
    std::vector<float*> pointers;
};

KS::Convolver& makeConvolver (KS::Convolver& convolver, int block, int ins = 2, int outs = 2)
{
    TestProperties props;
    props.ins = ins;
    props.outs = outs;
    props.fft = kFft;
    props.block = block;
    convolver.create (props);
    return convolver;
}

// The crossfade ramp over n samples as the engine defines it: j / (n - 1), exact at both ends.
double fadeIn (int j, int n) { return n == 1 ? 0.0 : (double) j / (double) (n - 1); }

struct SwitchRun
{
    std::vector<std::vector<float>> out;
    std::vector<int> starts, sizes;
    std::vector<uint64_t> framesAfter; // input frame count after each call
    int flipCall = -1;                 // call after which activeIndex flipped
    int crossfadeCall = -1;
};

// Streams x in blocks cycling through `blocks`; before call `loadAt` loads `next` into the free
// engine, and before every call runs `beforeCall` (if given). Records where the switch flipped.
SwitchRun runWithSwitch (KS::Convolver& convolver, const std::vector<std::vector<float>>& x,
                         const Matrix& next, int loadAt, const std::vector<int>& blocks,
                         const std::function<void (int call)>& beforeCall = {})
{
    const int ins = (int) x.size(), outs = (int) next.size();
    const size_t total = x[0].size();
    Channels ch (std::max (ins, outs), kB);
    SwitchRun run;
    run.out.assign ((size_t) outs, std::vector<float> (total, 0.0f));

    size_t pos = 0;
    for (int call = 0; pos < total; ++call)
    {
        if (call == loadAt)
        {
            EXPECT_GT (loadMatrix (convolver, next), 0);
        }
        if (beforeCall)
            beforeCall (call);
        const int n = (int) std::min ((size_t) blocks[(size_t) call % blocks.size()], total - pos);
        for (int c = 0; c < (int) ch.data.size(); ++c)
            for (int k = 0; k < n; ++k)
                ch.data[(size_t) c][(size_t) k] = c < ins ? x[(size_t) c][pos + (size_t) k] : 0.0f;

        const auto before = convolver.handshake().activeIndex();
        const bool crossfadeNext = convolver.handshake().crossfadesNextCall();
        EXPECT_EQ (processBlock (convolver, ch.pointers.data(), ins, outs, n), KS::Status::none);
        if (crossfadeNext)
            run.crossfadeCall = call;
        if (convolver.handshake().activeIndex() != before)
            run.flipCall = call;

        for (int o = 0; o < outs; ++o)
            std::copy (ch.data[(size_t) o].begin(), ch.data[(size_t) o].begin() + n,
                       run.out[(size_t) o].begin() + (long) pos);
        run.starts.push_back ((int) pos);
        run.sizes.push_back (n);
        run.framesAfter.push_back (convolver.input.frameCount);
        pos += (size_t) n;
    }
    return run;
}

// The old matrix's output up to the crossfading call, that call's block crossfaded from the old
// to the new matrix, then the new matrix's output (both 2 x 2, against the reference).
void expectOldCrossfadeNew (const SwitchRun& run, const std::vector<std::vector<float>>& x,
                            const Matrix& oldTaps, const Matrix& newTaps)
{
    const size_t total = x[0].size();
    const auto refOld = expectedOutput (x, oldTaps, kB, total);
    const auto refNew = expectedOutput (x, newTaps, kB, total);
    const size_t fadeStart = (size_t) run.starts[(size_t) run.crossfadeCall];
    const int fadeLength = run.sizes[(size_t) run.crossfadeCall];
    for (int o = 0; o < 2; ++o)
    {
        const double tol = std::max (outputTolerance (oldTaps, o, kFft, 1.0), outputTolerance (newTaps, o, kFft, 1.0));
        const auto& y = run.out[(size_t) o];
        auto before = maxDeviation (y, refOld[(size_t) o], 0, fadeStart);
        EXPECT_LE (before.worst, tol) << "old matrix before the crossfade, output " << o << " at " << before.at;
        for (int j = 0; j < fadeLength; ++j)
        {
            const size_t t = fadeStart + (size_t) j;
            const double w = fadeIn (j, fadeLength);
            const double expected = w * refNew[(size_t) o][t] + (1.0 - w) * refOld[(size_t) o][t];
            ASSERT_NEAR (y[t], expected, tol) << "crossfade sample " << j << " of " << fadeLength << ", output " << o;
        }
        auto after = maxDeviation (y, refNew[(size_t) o], fadeStart + (size_t) fadeLength, total);
        EXPECT_LE (after.worst, tol) << "new matrix after the crossfade, output " << o << " at " << after.at;
    }
}

struct SwitchCase
{
    std::string name;
    std::vector<int> blocks;
    size_t oldLength;         // sets the warm-up: oldLength / d frames
    int expectedWarmupFrames; // 0: d = B, ready at the first frame; -1: not checked
};

std::ostream& operator<< (std::ostream& os, const SwitchCase& c) { return os << c.name; }

class EngineSwitch : public testing::TestWithParam<SwitchCase>
{
};

TEST_P (EngineSwitch, PlaysOldThenOneCrossfadedBlockThenNew)
{
    const auto& c = GetParam();
    const uint64_t seed = 31;
    SCOPED_TRACE ("case " + c.name + ", seed " + std::to_string (seed));

    WorkerDrivenConvolver convolver;
    makeConvolver (convolver, c.blocks[0]);
    // The fresh engines' P (1024 taps / B = 8) sized the history: long enough for both matrices,
    // so the new one is complete from its first block.
    const auto oldTaps = randomMatrix (2, 2, c.oldLength, seed);
    const auto newTaps = randomMatrix (2, 2, 3 * kB, seed + 1);
    ASSERT_GT (loadMatrix (convolver, oldTaps), 0);
    settleSwitch (convolver, 2, 2, c.blocks[0]);
    ASSERT_GE (convolver.input.currentHistory()->capacity, 3u) << "no longer history needed";

    const size_t total = 24 * kB;
    const std::vector<std::vector<float>> x { randomSignal (total, seed + 2), randomSignal (total, seed + 3) };
    const int loadAt = 7;
    const auto run = runWithSwitch (convolver, x, newTaps, loadAt, c.blocks);
    ASSERT_GE (run.flipCall, loadAt);
    ASSERT_EQ (run.crossfadeCall, run.flipCall + 1) << "the crossfade is the first call after the flip";

    // Timing: frames completed from the start of call loadAt to the end of the flip call.
    const uint64_t framesBefore = run.framesAfter[(size_t) loadAt - 1];
    const uint64_t warmupFrames = run.framesAfter[(size_t) run.flipCall] - framesBefore;
    if (c.expectedWarmupFrames == 0)
    {
        EXPECT_EQ (run.flipCall, loadAt) << "d = B: ready at the frame of the call that started the switch";
    }
    else if (c.expectedWarmupFrames > 0)
    {
        EXPECT_EQ (warmupFrames, (uint64_t) c.expectedWarmupFrames);
    }
    EXPECT_EQ (run.framesAfter[(size_t) run.flipCall - 1] - framesBefore, warmupFrames - 1)
        << "the flip follows the call that completed the last warm-up frame";

    expectOldCrossfadeNew (run, x, oldTaps, newTaps);
}

INSTANTIATE_TEST_SUITE_P (
    Timing, EngineSwitch,
    testing::Values (SwitchCase { "dEqualsB", { kB }, 200, 0 },
                     // warmupBlocks = 170 / 32 = 5 frames
                     SwitchCase { "dQuarterB_warmup5", { kB / 4 }, 170, 5 },
                     // warmupBlocks = 200 / 100 = 2 frames; the crossfade block crosses a frame boundary
                     SwitchCase { "d100_crossfadeCrossesAFrame", { 100 }, 200, 2 },
                     // the host's nominal block is 128: the warm-up is counted from it,
                     // not from whatever length the last call had
                     SwitchCase { "varying", { 128, 37, 1, 100, 128, 5, 64, 91, 127, 77 }, 200, -1 },
                     // a single-sample call just before the switch: 170 / 32 = 5 frames still
                     // (counted from that call it would be 170 frames)
                     SwitchCase { "oneSampleCallBeforeTheSwitch", { kB / 4, kB / 4, kB / 4, kB / 4, kB / 4, kB / 4, 1 }, 170, 5 }),
    [] (const testing::TestParamInfo<SwitchCase>& p) { return p.param.name; });

TEST (EngineSwitch, CrossfadeAcrossAFrameBoundaryIsCovered)
{
    // With d = 100 and B = 128 the chosen start leaves the outgoing ring at a read position from
    // which the crossfading block runs past the end of the slot: the case the outgoing engine is
    // dispatched for during the crossfade.
    WorkerDrivenConvolver convolver;
    makeConvolver (convolver, 100);
    ASSERT_GT (loadMatrix (convolver, randomMatrix (2, 2, 200, 5)), 0);
    settleSwitch (convolver, 2, 2, 100);
    const std::vector<std::vector<float>> x { randomSignal (24 * kB, 6), randomSignal (24 * kB, 7) };
    const auto run = runWithSwitch (convolver, x, randomMatrix (2, 2, 200, 8), 7, { 100 });
    ASSERT_GT (run.crossfadeCall, 0);
    EXPECT_GT (run.framesAfter[(size_t) run.crossfadeCall], run.framesAfter[(size_t) run.crossfadeCall - 1]);
}

TEST (EngineSwitch, LoadsBetweenTheFlipAndTheCrossfadeWaitAndLeaveTheOutgoingEngineAlone)
{
    // After the flip the outgoing engine is the free one, yet the incoming engine's first call
    // still crossfades from its ring (and, with d = 100, dispatches it once more). A load in that
    // window would re-create that ring under the crossfade: the empty path re-prepares the free
    // engine, whose filter (200 taps) differs in length from the incoming one's.
    const uint64_t seed = 71;
    SCOPED_TRACE ("seed " + std::to_string (seed));
    WorkerDrivenConvolver convolver;
    makeConvolver (convolver, 100);
    const auto oldTaps = randomMatrix (2, 2, 200, seed);
    const auto newTaps = randomMatrix (2, 2, 3 * kB, seed + 1);
    ASSERT_GT (loadMatrix (convolver, oldTaps), 0);
    settleSwitch (convolver, 2, 2, 100);
    const int outgoingId = convolver.activeEngine().id;

    const size_t total = 24 * kB;
    const std::vector<std::vector<float>> x { randomSignal (total, seed + 2), randomSignal (total, seed + 3) };
    int windowCalls = 0;
    const auto run = runWithSwitch (convolver, x, newTaps, 7, { 100 }, [&] (int) {
        if (convolver.handshake().switchRequested() || ! convolver.handshake().crossfadePending() || windowCalls++ > 0)
            return;
        EXPECT_EQ (convolver.setFilterMatrix ({}, -1, -1), -1) << "a load in the window must wait";
        EXPECT_EQ (convolver.commitFreeEngine(), -1) << "a commit in the window must wait";
        EXPECT_EQ (convolver.loadDeferredMatrix(), -1) << "the kept load must still wait";
    });
    EXPECT_EQ (windowCalls, 1) << "one flip, one crossfade";
    expectOldCrossfadeNew (run, x, oldTaps, newTaps);

    // The load was kept, not lost: carried out now that the crossfade is over.
    EXPECT_EQ (convolver.loadDeferredMatrix(), outgoingId);
}

TEST (EngineSwitch, LongerFilterGrowsTheHistoryWithoutDisturbingTheOutgoingEngine)
{
    const uint64_t seed = 41;
    SCOPED_TRACE ("seed " + std::to_string (seed));
    WorkerDrivenConvolver convolver;
    makeConvolver (convolver, 64);
    const auto oldTaps = randomMatrix (2, 2, 200, seed);             // P = 2
    const auto newTaps = randomMatrix (2, 2, 12 * kB - 5, seed + 1); // P = 12
    ASSERT_GT (loadMatrix (convolver, oldTaps), 0);
    settleSwitch (convolver, 2, 2, 64);
    ASSERT_EQ (convolver.input.currentHistory()->capacity, 8u) << "a fresh engine's 1024 taps / B";
    ASSERT_EQ (convolver.input.pendingHistory(), nullptr);

    const size_t total = 40 * kB;
    const std::vector<std::vector<float>> x { randomSignal (total, seed + 2), randomSignal (total, seed + 3) };
    const int loadAt = 9;
    const auto run = runWithSwitch (convolver, x, newTaps, loadAt, { 64 });
    ASSERT_GT (run.crossfadeCall, loadAt);

    EXPECT_EQ (convolver.input.currentHistory()->capacity, 12u) << "the longer history was adopted";
    EXPECT_EQ (convolver.input.pendingHistory(), nullptr);
    EXPECT_EQ (convolver.historyBytes(), 12ul * 2 * kFft * sizeof (float));

    const auto refOld = expectedOutput (x, oldTaps, kB, total);
    const auto refNew = expectedOutput (x, newTaps, kB, total);
    const size_t fadeStart = (size_t) run.starts[(size_t) run.crossfadeCall];
    // The new history holds the frames from the load on; the new matrix's tail is complete once
    // P frames have passed through it.
    const size_t complete = (size_t) run.starts[(size_t) loadAt] + 14 * kB;
    ASSERT_LT (complete, total);
    for (int o = 0; o < 2; ++o)
    {
        const auto& y = run.out[(size_t) o];
        auto before = maxDeviation (y, refOld[(size_t) o], 0, fadeStart);
        EXPECT_LE (before.worst, outputTolerance (oldTaps, o, kFft, 1.0)) << "outgoing engine disturbed at " << before.at;
        for (size_t t = fadeStart; t < complete; ++t)
            ASSERT_TRUE (std::isfinite (y[t]) && std::fabs (y[t]) < 1e4) << t;
        auto after = maxDeviation (y, refNew[(size_t) o], complete, total);
        EXPECT_LE (after.worst, outputTolerance (newTaps, o, kFft, 1.0)) << "new matrix at " << after.at;
    }

    // The next load frees the retired history; one that fits needs no new one.
    ASSERT_GT (loadMatrix (convolver, oldTaps), 0);
    EXPECT_EQ (convolver.input.pendingHistory(), nullptr);
    EXPECT_EQ (convolver.freeEngine().inputHistory(), convolver.input.currentHistory());
}

TEST (EngineStatus, OverlappingCallIsSilencedAndReported)
{
    WorkerDrivenConvolver convolver;
    makeConvolver (convolver, kB);
    ASSERT_GT (loadMatrix (convolver, randomMatrix (2, 2, 100, 3)), 0);
    settleSwitch (convolver, 2, 2, kB);

    Channels ch (2, kB);
    for (auto& c : ch.data)
        std::fill (c.begin(), c.end(), 0.5f);
    KS::EngineHandshakeTestAccess::setCallInside (convolver.handshake(), true); // another call is inside the engine
    EXPECT_EQ (processBlock (convolver, ch.pointers.data(), 2, 2, kB), KS::Status::engineBusy);
    for (auto& c : ch.data)
        for (float v : c)
            ASSERT_EQ (v, 0.0f);
    EXPECT_TRUE (KS::EngineHandshakeTestAccess::callInside (convolver.handshake()))
        << "the flag belongs to the call inside";
    KS::EngineHandshakeTestAccess::setCallInside (convolver.handshake(), false);
    EXPECT_EQ (processBlock (convolver, ch.pointers.data(), 2, 2, kB), KS::Status::none);
}

TEST (EngineStatus, BlockLongerThanBIsSilencedAndReportedAndBIsAccepted)
{
    WorkerDrivenConvolver convolver;
    makeConvolver (convolver, kB);
    ASSERT_GT (loadMatrix (convolver, randomMatrix (2, 2, 100, 3)), 0);
    settleSwitch (convolver, 2, 2, kB);

    Channels ch (2, kB + 1);
    for (auto& c : ch.data)
        std::fill (c.begin(), c.end(), 0.5f);
    const auto writePos = convolver.input.writePos;
    EXPECT_EQ (processBlock (convolver, ch.pointers.data(), 2, 2, kB + 1), KS::Status::blockTooLong);
    for (auto& c : ch.data)
        for (float v : c)
            ASSERT_EQ (v, 0.0f);
    EXPECT_FALSE (KS::EngineHandshakeTestAccess::callInside (convolver.handshake()));
    EXPECT_EQ (convolver.input.writePos, writePos) << "the refused block leaves the stream untouched";
    EXPECT_EQ (processBlock (convolver, ch.pointers.data(), 2, 2, kB), KS::Status::none);
}

TEST (EngineStatus, EmptyBlockChangesNothingAndASwitchStillWorks)
{
    WorkerDrivenConvolver convolver;
    makeConvolver (convolver, kB);
    ASSERT_GT (loadMatrix (convolver, randomMatrix (2, 2, 100, 3)), 0);
    settleSwitch (convolver, 2, 2, kB);
    Channels ch (2, kB);
    const auto writePos = convolver.input.writePos;
    EXPECT_EQ (processBlock (convolver, ch.pointers.data(), 2, 2, 0), KS::Status::none);
    EXPECT_EQ (convolver.input.writePos, writePos);
    EXPECT_EQ (convolver.activeEngine().samplesPerBlock(), kB) << "the processor divides by it";
    ASSERT_GT (loadMatrix (convolver, randomMatrix (2, 2, 100, 4)), 0);
    EXPECT_GT (settleSwitch (convolver, 2, 2, kB), 0);
}

TEST (EngineStatus, MuteCountdownPlaysAtOneMillionthUntilItRunsOut)
{
    const uint64_t seed = 51;
    WorkerDrivenConvolver convolver;
    makeConvolver (convolver, kB, 1, 1);
    const auto taps = randomMatrix (1, 1, 100, seed);
    ASSERT_GT (loadMatrix (convolver, taps), 0);
    settleSwitch (convolver, 1, 1, kB);

    convolver.handshake().startMuteCountdown (300); // three blocks of 128 at 1e-6 (300, 172, 44), then full gain
    const size_t total = 8 * kB;
    const std::vector<std::vector<float>> x { randomSignal (total, seed + 1) };
    const auto out = streamThrough (convolver, x, 1, { kB });
    EXPECT_EQ (convolver.handshake().mutedSamplesLeft(), 300 - 3 * kB) << "counts down only while positive";
    const auto ref = expectedOutput (x, taps, kB, total);
    const double tol = outputTolerance (taps, 0, kFft, 1.0);
    for (size_t t = 0; t < total; ++t)
    {
        const double gain = t < 3 * (size_t) kB ? 1e-6 : 1.0;
        ASSERT_NEAR (out.outputs[0][t], gain * ref[0][t], std::max (gain * tol, 1e-9)) << t;
    }
}

// Zero latency with a host block that is not a power of two (480) or not yet known (0): N is the
// next power of two of at least 2d for the input rows and the engines alike, and the output is
// the convolution B = N/2 samples late.
TEST (EngineZeroLatency, BlockThatIsNotAPowerOfTwoGetsTheNextPowerOfTwo)
{
    for (const int block : { 480, 0 })
    {
        SCOPED_TRACE ("host block " + std::to_string (block));
        TestProperties props;
        props.ins = props.outs = 1;
        props.block = block;
        props.zeroLatencyOn = true;
        WorkerDrivenConvolver convolver;
        convolver.create (props);
        EXPECT_EQ (convolver.activeEngine().fftSize, 1024);
        EXPECT_EQ (convolver.input.cols, 1024u);
        EXPECT_EQ (convolver.latencySamples(), 512);

        const int d = block > 0 ? block : 512;
        const auto taps = randomMatrix (1, 1, 700, 81);
        ASSERT_GT (loadMatrix (convolver, taps), 0);
        settleSwitch (convolver, 1, 1, d);
        const size_t total = 5000;
        const std::vector<std::vector<float>> x { randomSignal (total, 82) };
        const auto out = streamThrough (convolver, x, 1, { d });
        const auto dev = maxDeviation (out.outputs[0], expectedOutput (x, taps, 512, total)[0], 0, total);
        EXPECT_LE (dev.worst, outputTolerance (taps, 0, 1024, 1.0)) << dev.at;
    }
}

TEST (EngineZeroLatency, LatencyIsTheHostBlock)
{
    const uint64_t seed = 61;
    TestProperties props;
    props.ins = props.outs = 1;
    props.block = 64;
    props.zeroLatencyOn = true;
    WorkerDrivenConvolver convolver;
    convolver.create (props);
    EXPECT_EQ (convolver.activeEngine().fftSize, 128);
    EXPECT_EQ (convolver.latencySamples(), 64);

    const auto taps = randomMatrix (1, 1, 500, seed);
    ASSERT_GT (loadMatrix (convolver, taps), 0);
    settleSwitch (convolver, 1, 1, 64);
    const size_t total = 2000;
    const std::vector<std::vector<float>> x { randomSignal (total, seed + 1) };
    const auto out = streamThrough (convolver, x, 1, { 64 });
    const auto d = maxDeviation (out.outputs[0], expectedOutput (x, taps, 64, total)[0], 0, total);
    EXPECT_LE (d.worst, outputTolerance (taps, 0, 128, 1.0)) << d.at;
}
} // namespace

namespace
{
// Plays n samples of silence in blocks of d, so that no earlier input reaches the next run.
void playSilence (KS::Convolver& convolver, size_t n, int d)
{
    Channels ch (2, kB);
    for (size_t played = 0; played < n; played += (size_t) d)
    {
        for (auto& channel : ch.data) // processed in place: the last output must not return
            std::fill (channel.begin(), channel.end(), 0.0f);
        processBlock (convolver, ch.pointers.data(), 2, 2, d);
    }
}

class SchemeSwitch : public testing::TestWithParam<int>
{
};

// A uniform matrix, then one whose later taps live in three background partition levels, then
// another of the same shape: every engine plays its own matrix, whatever its sibling's scheme.
TEST_P (SchemeSwitch, EnginesWithDifferentPartitionLevelsSwitchCleanly)
{
    const int d = GetParam();
    const uint64_t seed = 91;
    SCOPED_TRACE ("d " + std::to_string (d) + ", seed " + std::to_string (seed));
    WorkerDrivenConvolver convolver;
    makeConvolver (convolver, d);
    convolver.forcedLevels = 1;
    const auto uniformTaps = randomMatrix (2, 2, 200, seed);
    ASSERT_GT (loadMatrix (convolver, uniformTaps), 0);
    settleSwitch (convolver, 2, 2, d);

    convolver.forcedLevels = 4;
    const size_t length = 2500; // levels of 128 x 3, 256 x 2, 512 x 2, 1024 x 1 taps
    const auto levelTaps = randomMatrix (2, 2, length, seed + 1);
    // Long enough for the warm-up of a switch from the long matrix: 2500 / d frames.
    const size_t total = 160 * kB;
    const std::vector<std::vector<float>> x { randomSignal (total, seed + 2), randomSignal (total, seed + 3) };
    const int loadAt = 5;
    const auto toLevels = runWithSwitch (convolver, x, levelTaps, loadAt, { d });
    ASSERT_GT (toLevels.crossfadeCall, loadAt);
    ASSERT_EQ (convolver.activeEngine().scheme.levelCount(), 4);

    // The input ring the levels read exists from the load on: the new matrix is complete once
    // its whole length has passed through it.
    const auto refUniform = expectedOutput (x, uniformTaps, kB, total);
    const auto refLevels = expectedOutput (x, levelTaps, kB, total);
    const size_t fadeStart = (size_t) toLevels.starts[(size_t) toLevels.crossfadeCall];
    const size_t complete = (size_t) toLevels.starts[(size_t) loadAt] + length + 2 * kB;
    ASSERT_LT (complete, total);
    for (int o = 0; o < 2; ++o)
    {
        const auto& y = toLevels.out[(size_t) o];
        const auto before = maxDeviation (y, refUniform[(size_t) o], 0, fadeStart);
        EXPECT_LE (before.worst, outputTolerance (uniformTaps, o, kFft, 1.0)) << "uniform engine at " << before.at;
        const auto after = maxDeviation (y, refLevels[(size_t) o], complete, total);
        EXPECT_LE (after.worst, outputTolerance (levelTaps, o, kFft, 1.0)) << "level engine at " << after.at;
    }

    // Same scheme again, with the ring full: exact from the crossfade on.
    playSilence (convolver, length + 4 * kB, d);
    const auto nextTaps = randomMatrix (2, 2, length, seed + 4);
    const auto toNext = runWithSwitch (convolver, x, nextTaps, loadAt, { d });
    ASSERT_GT (toNext.crossfadeCall, loadAt);
    expectOldCrossfadeNew (toNext, x, levelTaps, nextTaps);
}

INSTANTIATE_TEST_SUITE_P (Blocks, SchemeSwitch, testing::Values (kB, kB / 4, 100),
                          [] (const testing::TestParamInfo<int>& p) { return "d" + std::to_string (p.param); });

// Background workers far too slow for their deadlines: the audio thread finishes what each call
// needs itself, the output stays exact, and every such wait is counted.
TEST (EngineOverload, LateBackgroundWorkIsFinishedByTheAudioThreadAndCounted)
{
    const uint64_t seed = 93;
    SCOPED_TRACE ("seed " + std::to_string (seed));
    WorkerDrivenConvolver convolver;
    makeConvolver (convolver, kB / 4);
    convolver.forcedLevels = 4;
    const auto taps = randomMatrix (2, 2, 2500, seed);
    ASSERT_GT (loadMatrix (convolver, taps), 0);
    settleSwitch (convolver, 2, 2, kB / 4);

    convolver.delayBackgroundJobs (3000);
    const int64_t lateBefore = convolver.lateBackgroundWork();
    const size_t total = 2500 + 8 * kB;
    const std::vector<std::vector<float>> x { randomSignal (total, seed + 1), randomSignal (total, seed + 2) };
    const auto out = streamThrough (convolver, x, 2, { kB / 4 });
    convolver.delayBackgroundJobs (0);

    EXPECT_GT (convolver.lateBackgroundWork(), lateBefore) << "late work was counted";
    const auto expected = expectedOutput (x, taps, kB, total);
    for (int o = 0; o < 2; ++o)
    {
        const auto d = maxDeviation (out.outputs[(size_t) o], expected[(size_t) o], 0, total);
        EXPECT_LE (d.worst, outputTolerance (taps, o, kFft, 1.0)) << "output " << o << " at " << d.at;
    }
}
} // namespace

namespace
{
// The matrix switched out can no longer be heard: its memory goes back (not while a switch is
// pending), and the engine takes the next load as before.
TEST (EngineSwitch, SwitchedOutMatrixIsReleasedAndTheEngineTakesTheNextLoad)
{
    const uint64_t seed = 95;
    SCOPED_TRACE ("seed " + std::to_string (seed));
    WorkerDrivenConvolver convolver;
    makeConvolver (convolver, kB);
    convolver.forcedLevels = 3;
    ASSERT_GT (loadMatrix (convolver, randomMatrix (2, 2, 1200, seed)), 0);
    EXPECT_FALSE (convolver.releaseFreeEngineMatrix()) << "the free engine is being switched in";
    settleSwitch (convolver, 2, 2, kB);
    ASSERT_GT (loadMatrix (convolver, randomMatrix (2, 2, 1200, seed + 1)), 0);
    settleSwitch (convolver, 2, 2, kB);

    ASSERT_NE (convolver.freeEngine().cells.store, nullptr);
    EXPECT_TRUE (convolver.releaseFreeEngineMatrix());
    EXPECT_EQ (convolver.freeEngine().cells.store, nullptr);
    EXPECT_EQ (convolver.freeEngine().tapBytes(), 0ul);
    EXPECT_FALSE (convolver.releaseFreeEngineMatrix()) << "nothing left to release";

    const auto taps = randomMatrix (2, 2, 1200, seed + 2);
    ASSERT_GT (loadMatrix (convolver, taps), 0);
    settleSwitch (convolver, 2, 2, kB);
    playSilence (convolver, 2000, kB);
    const size_t total = 1200 + 6 * kB;
    const std::vector<std::vector<float>> x { randomSignal (total, seed + 3), randomSignal (total, seed + 4) };
    const auto out = streamThrough (convolver, x, 2, { kB });
    const auto expected = expectedOutput (x, taps, kB, total);
    for (int o = 0; o < 2; ++o)
    {
        const auto d = maxDeviation (out.outputs[(size_t) o], expected[(size_t) o], 0, total);
        EXPECT_LE (d.worst, outputTolerance (taps, o, kFft, 1.0)) << "output " << o << " at " << d.at;
    }
}
} // namespace

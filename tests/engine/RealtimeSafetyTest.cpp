// SPDX-License-Identifier: GPL-3.0-or-later
// No allocation on the audio path: the test replacement of the global operator new
// (AllocationCounter) counts the allocations made on the calling thread while it is inside
// KS::FilterMT::process, through a warm-up, a switch and its crossfade, a load that needs a
// longer input history (adopted by the audio thread), partition levels computed in the
// background and finished by the audio thread, varying block sizes and the refused blocks.
// Its own executable, so that the replacement touches no other engine test.
#include "AllocationCounter.h"
#include "EngineDriver.h"
#include "EngineHandshakeTestAccess.h"
#include "ReferenceDsp.h"

#include <gtest/gtest.h>

using namespace KSTest;

namespace
{
// A processor stand-in that counts the allocations of its engine calls only.
struct CountingDriver
{
    explicit CountingDriver (KS::Convolver& c) : convolver (c), buffer (4, std::vector<float> (200))
    {
        for (auto& ch : buffer)
            channels.push_back (ch.data());
    }

    void block (int n, uint64_t seed)
    {
        for (auto& ch : buffer)
        {
            const auto x = randomSignal ((size_t) n, seed++);
            std::copy (x.begin(), x.end(), ch.begin());
        }
        ScopedAllocationCount counting;
        processBlock (convolver, channels.data(), 4, 4, n);
        allocations += counting.count();
    }

    KS::Convolver& convolver;
    std::vector<std::vector<float>> buffer;
    std::vector<float*> channels;
    std::size_t allocations = 0; // made inside the engine calls
};

TEST (RealtimeSafety, ProcessAllocatesNothingThroughSwitchesAndHistoryGrowth)
{
    TestProperties props;
    props.ins = props.outs = 4;
    props.fft = 256;
    props.block = 128;
    WorkerDrivenConvolver convolver;
    convolver.create (props);
    CountingDriver audio (convolver);

    // The allocation hook itself works.
    {
        ScopedAllocationCount counting;
        int* volatile block = new int (3); // volatile: the pair cannot be optimised away
        delete block;
        ASSERT_EQ (counting.count(), 1u);
    }

    const int sizes[] = { 128, 1, 37, 100, 128, 5, 64, 91, 127 };
    uint64_t seed = 1;
    for (int round = 0; round < 4; ++round)
    {
        // The last round computes its frames on this thread, as the engine does for small ones;
        // the first is uniform, the others switch to background levels of a larger scheme.
        convolver.smallFramesInline = round == 3;
        convolver.forcedLevels = round == 0 ? 1 : round + 1;
        // Longer filters each round: rounds 2 and 3 need a longer history than the current one.
        ASSERT_GT (loadMatrix (convolver, randomMatrix (4, 4, (size_t) (300 + 700 * round), seed)), 0);
        for (int k = 0; k < 60; ++k)
            audio.block (sizes[k % 9], seed += 4);
    }
    const auto& engine = convolver.activeEngine();
    ASSERT_EQ (engine.scheme.levelCount(), 4) << "300 + 2100 taps at B = 128 have room for 4 levels";
    EXPECT_GE (convolver.input.currentHistory()->ringFrames, engine.ringFrames()) << "the longer history was adopted";

    // Refused blocks are silent without allocating either.
    audio.block (129, 9);
    EXPECT_EQ (convolver.handshake().status(), KS::Status::blockTooLong);
    KS::EngineHandshakeTestAccess::setCallInside (convolver.handshake(), true);
    audio.block (64, 9);
    EXPECT_EQ (convolver.handshake().status(), KS::Status::engineBusy);
    KS::EngineHandshakeTestAccess::setCallInside (convolver.handshake(), false);

    EXPECT_EQ (audio.allocations, 0u) << "allocations made inside process";
}
} // namespace

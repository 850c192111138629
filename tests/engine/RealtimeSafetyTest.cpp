// SPDX-License-Identifier: GPL-3.0-or-later
// No allocation on the audio path: the global operator new is replaced by one that counts the
// allocations made on the calling thread while it is inside KS::FilterMT::process, through a
// warm-up, a switch and its crossfade, a load that needs a longer input history (adopted by the
// audio thread), varying block sizes and the refused blocks. Its own executable, so that the
// replacement touches no other test.
#include "EngineDriver.h"
#include "ReferenceDsp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

namespace
{
thread_local bool t_counting = false;
thread_local long t_allocations = 0;

void* countedAllocation (std::size_t size, std::size_t alignment)
{
    if (t_counting)
        ++t_allocations;
    if (size == 0)
        size = 1;
    void* p = alignment <= alignof (std::max_align_t)
                  ? std::malloc (size)
                  : std::aligned_alloc (alignment, (size + alignment - 1) / alignment * alignment);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
} // namespace

void* operator new (std::size_t size) { return countedAllocation (size, 0); }
void* operator new[] (std::size_t size) { return countedAllocation (size, 0); }
void* operator new (std::size_t size, std::align_val_t a) { return countedAllocation (size, (std::size_t) a); }
void* operator new[] (std::size_t size, std::align_val_t a) { return countedAllocation (size, (std::size_t) a); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return countedAllocation (size, 0); } catch (...) { return nullptr; }
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return countedAllocation (size, 0); } catch (...) { return nullptr; }
}
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }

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
        t_counting = true;
        processBlock (convolver, channels.data(), 4, 4, n);
        t_counting = false;
    }

    KS::Convolver& convolver;
    std::vector<std::vector<float>> buffer;
    std::vector<float*> channels;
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
    t_counting = true;
    delete new int (3);
    t_counting = false;
    ASSERT_EQ (t_allocations, 1);
    t_allocations = 0;

    const int sizes[] = { 128, 1, 37, 100, 128, 5, 64, 91, 127 };
    uint64_t seed = 1;
    for (int round = 0; round < 4; ++round)
    {
        // The last round computes its frames on this thread, as the engine does for small ones.
        convolver.smallFramesInline = round == 3;
        // Longer filters each round: rounds 2 and 3 need a longer history than the current one.
        ASSERT_GT (loadMatrix (convolver, randomMatrix (4, 4, (size_t) (300 + 700 * round), seed)), 0);
        for (int k = 0; k < 60; ++k)
            audio.block (sizes[k % 9], seed += 4);
    }
    EXPECT_EQ (convolver.input.currentHistory()->capacity, 19u) << "the longest matrix's P was adopted";

    // Refused blocks are silent without allocating either.
    audio.block (129, 9);
    EXPECT_EQ (convolver.status, 20482);
    convolver.processing = true;
    audio.block (64, 9);
    EXPECT_EQ (convolver.status, 20481);
    convolver.processing = false;

    EXPECT_EQ (t_allocations, 0) << "allocations made inside process";
}
} // namespace

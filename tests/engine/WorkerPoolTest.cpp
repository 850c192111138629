// SPDX-License-Identifier: GPL-3.0-or-later
// The worker pool with real threads: every output is computed exactly once per dispatch however
// many workers wake (a second computation would double the output, a missing one silence it);
// exit() returns in bounded time; workers keep their names when the pool is rebuilt with the
// same output count and get new, higher numbers otherwise.
#include "EngineDriver.h"
#include "ReferenceDsp.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <thread>

#include <chrono>
#include <set>
#include <string>

using namespace KSTest;

namespace
{
constexpr int kFft = 256;
constexpr int kB = kFft / 2;

void makeOneToEight (KS::Convolver& convolver)
{
    TestProperties props;
    props.ins = 1;
    props.outs = 8;
    props.fft = kFft;
    props.block = kB;
    convolver.create (props);
}

// Stops workers [0, stopCount) of every engine: they never wake for a dispatch again.
void stopWorkers (KS::Convolver& convolver, int stopCount)
{
    for (int e = 0; e < 2; ++e)
    {
        auto& pool = convolver.engines[e].pool;
        for (int w = 0; w < stopCount && w < pool.count; ++w)
            pool.workers[w]->signalThreadShouldExit();
        pool.wakeUp.broadcast();
        for (int w = 0; w < stopCount && w < pool.count; ++w)
            ASSERT_TRUE (pool.workers[w]->waitForThreadToExit (1000));
    }
}

class PoolWakeUps : public testing::TestWithParam<int> // workers left awake out of 8
{
};

TEST_P (PoolWakeUps, EveryOutputIsComputedExactlyOncePerDispatch)
{
    const int awake = GetParam();
    const uint64_t seed = 71;
    SCOPED_TRACE ("awake workers " + std::to_string (awake) + ", seed " + std::to_string (seed));

    KS::Convolver convolver;
    makeOneToEight (convolver);
    stopWorkers (convolver, 8 - awake);

    const auto taps = randomMatrix (8, 1, 300, seed);
    ASSERT_GT (loadMatrix (convolver, taps), 0);
    settleSwitch (convolver, 1, 8, kB);

    const size_t total = 16 * kB;
    const std::vector<std::vector<float>> x { randomSignal (total, seed + 1) };
    // Back-to-back calls, faster than real time: nothing may be dropped.
    const auto out = streamThrough (convolver, x, 8, { kB });
    const auto ref = expectedOutput (x, taps, kB, total);
    for (int o = 0; o < 8; ++o)
    {
        const auto d = maxDeviation (out.outputs[(size_t) o], ref[(size_t) o], 0, total);
        EXPECT_LE (d.worst, outputTolerance (taps, o, kFft, 1.0)) << "output " << o << " at " << d.at;
    }
}

INSTANTIATE_TEST_SUITE_P (Workers, PoolWakeUps, testing::Values (8, 3, 0));

TEST (WorkerPool, ExitReturnsInBoundedTimeEvenWhenJobsNeverFinish)
{
    KS::Convolver convolver;
    makeOneToEight (convolver);
    auto& pool = convolver.engines[0].pool;
    pool.pending = 3; // jobs that no thread will ever finish

    const auto start = std::chrono::steady_clock::now();
    const bool allEnded = pool.exit();
    const auto ms = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE (allEnded);
    EXPECT_GE (ms, 10.0) << "waits up to 10 ms for pending jobs";
    // 10 ms for the jobs plus up to 100 ms per worker is the bound.
    EXPECT_LE (ms, 10.0 + 100.0 * pool.count);
    for (int w = 0; w < pool.count; ++w)
        EXPECT_FALSE (pool.workers[w]->isThreadRunning());
    pool.pending = 0;
}

/** The thread's name as the operating system has it, once it is `expected` (the thread names
    itself when it starts running) or after a second. */
std::string osThreadName (juce::Thread& thread, const std::string& expected)
{
    char name[16] = {};
    for (int tries = 0; tries < 1000; ++tries)
    {
        pthread_getname_np ((pthread_t) thread.getThreadId(), name, sizeof (name));
        if (name == expected)
            break;
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    return name;
}

TEST (WorkerPool, NamesAreKeptForTheSameCountAndRenewedForAnother)
{
    KS::Convolver convolver;
    makeOneToEight (convolver);
    auto& engine = convolver.engines[0];
    auto& pool = engine.pool;
    ASSERT_EQ (pool.count, 8);
    EXPECT_EQ (engine.threadsCount(), 8);

    std::vector<std::string> names;
    int highest = -1;
    for (int w = 0; w < pool.count; ++w)
    {
        names.push_back (pool.workers[w]->getThreadName().toStdString());
        EXPECT_EQ (names.back(), "KSFilterWorker_" + std::to_string (pool.workers[w]->workerId));
        highest = std::max (highest, pool.workers[w]->workerId);
    }
    // The sibling's workers were made after these ones.
    EXPECT_GT (convolver.engines[1].pool.workers[0]->workerId, highest);

    pool.update();
    pool.start();
    for (int w = 0; w < pool.count; ++w)
    {
        EXPECT_EQ (pool.workers[w]->getThreadName().toStdString(), names[(size_t) w]);
        EXPECT_TRUE (pool.workers[w]->isThreadRunning());
        // The operating system's name (at most 15 characters), as top, perf and gdb show it.
        const auto expected = "KSWorker_" + std::to_string (pool.workers[w]->workerId);
        EXPECT_EQ (osThreadName (*pool.workers[w], expected), expected);
    }

    engine.numOutputs = 5;
    pool.update();
    pool.start();
    ASSERT_EQ (pool.count, 5);
    std::set<int> ids;
    for (int w = 0; w < pool.count; ++w)
    {
        EXPECT_GT (pool.workers[w]->workerId, convolver.engines[1].pool.workers[7]->workerId);
        ids.insert (pool.workers[w]->workerId);
    }
    EXPECT_EQ (ids.size(), 5u) << "one number per worker";
    engine.numOutputs = 8; // the ring still has 8 rows; the engine is destroyed with the convolver
    pool.release();
}
} // namespace

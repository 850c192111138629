// SPDX-License-Identifier: GPL-3.0-or-later
// The worker pool with real threads: every output is computed exactly once per dispatch however
// many workers wake (a second computation would double the output, a missing one silence it);
// exit() returns in bounded time; workers keep their names when the pool is rebuilt with the
// same output count and get new, higher numbers otherwise; workers run below the thread that
// dispatches them, and a dispatcher that shares one core with them still gets every block.
#include "EngineDriver.h"
#include "ReferenceDsp.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <thread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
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
        auto& pool = convolver.engine (e).pool;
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
    auto& pool = convolver.engine (0).pool;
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
    auto& engine = convolver.engine (0);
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
    EXPECT_GT (convolver.engine (1).pool.workers[0]->workerId, highest);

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
        EXPECT_GT (pool.workers[w]->workerId, convolver.engine (1).pool.workers[7]->workerId);
        ids.insert (pool.workers[w]->workerId);
    }
    EXPECT_EQ (ids.size(), 5u) << "one number per worker";
    engine.numOutputs = 8; // the ring still has 8 rows; the engine is destroyed with the convolver
    pool.release();
}

/** Runs `body` on a new thread with the given scheduling (and pinned to one core when asked).
    Returns false, without running it, when the system refuses that scheduling. A body that has
    not returned after 60 s is a hung dispatch: the test process aborts. */
bool runOnThread (int policy, int priority, bool oneCore, const std::function<void()>& body)
{
    std::atomic<int> state { 0 }; // 1 refused, 2 done
    std::thread thread ([&] {
        sched_param param {};
        param.sched_priority = priority;
        cpu_set_t first;
        CPU_ZERO (&first);
        CPU_SET (0, &first);
        if (pthread_setschedparam (pthread_self(), policy, &param) != 0
            || (oneCore && pthread_setaffinity_np (pthread_self(), sizeof (first), &first) != 0))
        {
            state = 1;
            return;
        }
        body();
        state = 2;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
    while (state == 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            std::fprintf (stderr, "the dispatching thread is stuck waiting for its workers\n");
            std::abort();
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    thread.join();
    return state == 2;
}

struct SchedulingCase
{
    const char* name;
    int policy, priority;                     // the dispatching thread's
    int workerPolicy, workerPriority;         // the head worker's, once it has woken for it
    int backgroundPolicy, backgroundPriority; // the background workers'
};

void PrintTo (const SchedulingCase& c, std::ostream* os)
{
    *os << c.name;
}

class WorkerScheduling : public testing::TestWithParam<SchedulingCase>
{
};

TEST_P (WorkerScheduling, WorkersRunBelowTheThreadThatDispatchesThem)
{
    // Above it, woken head workers would take every core of a small machine from the host's
    // audio thread at each frame, and its call would last until the frame was computed; real-time
    // background workers would preempt a normal audio thread and its head workers.
    const auto& c = GetParam();
    const uint64_t seed = 73;
    SCOPED_TRACE (std::string (c.name) + ", seed " + std::to_string (seed));

    WorkerDrivenConvolver convolver;
    TestProperties props;
    props.ins = 1;
    props.outs = 1; // one worker: every dispatch wakes it
    props.fft = 256;
    props.block = 128;
    convolver.create (props);
    const auto taps = randomMatrix (1, 1, 300, seed);
    ASSERT_GT (loadMatrix (convolver, taps), 0);
    settleSwitch (convolver, 1, 1, 128);

    const std::vector<std::vector<float>> x { randomSignal (16 * 128, seed + 1) };
    Stream out;
    if (! runOnThread (c.policy, c.priority, false, [&] { out = streamThrough (convolver, x, 1, { 128 }); }))
        GTEST_SKIP() << "this system refuses real-time scheduling";
    const auto ref = expectedOutput (x, taps, 128, x[0].size());
    EXPECT_LE (maxDeviation (out.outputs[0], ref[0], 0, x[0].size()).worst, outputTolerance (taps, 0, 256, 1.0));

    // Workers follow when they wake: give them a moment after the last dispatch.
    auto expectScheduling = [] (juce::Thread& thread, int expectedPolicy, int expectedPriority) {
        int policy = -1;
        sched_param param {};
        for (int tries = 0; tries < 1000; ++tries)
        {
            pthread_getschedparam ((pthread_t) thread.getThreadId(), &policy, &param);
            if (policy == expectedPolicy && param.sched_priority == expectedPriority)
                break;
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        EXPECT_EQ (policy, expectedPolicy) << thread.getThreadName();
        EXPECT_EQ (param.sched_priority, expectedPriority) << thread.getThreadName();
    };
    auto& engine = convolver.activeEngine();
    expectScheduling (*engine.pool.workers[0], c.workerPolicy, c.workerPriority);
    // The 300 taps take three partitions of 128: the two after the first are summed in the
    // background at every frame.
    ASSERT_GT (engine.backgroundThreadsCount(), 0);
    for (int w = 0; w < engine.backgroundThreadsCount(); ++w)
        expectScheduling (engine.backgroundThread (w), c.backgroundPolicy, c.backgroundPriority);
}

INSTANTIATE_TEST_SUITE_P (Dispatchers, WorkerScheduling,
                          testing::Values (SchedulingCase { "fifo 40", SCHED_FIFO, 40, SCHED_RR, 39, SCHED_RR, 1 },
                                           SchedulingCase { "rr 1", SCHED_RR, 1, SCHED_RR, 1, SCHED_RR, 1 },
                                           SchedulingCase { "normal", SCHED_OTHER, 0, SCHED_OTHER, 0, SCHED_OTHER, 0 }),
                          [] (const testing::TestParamInfo<SchedulingCase>& caseInfo) {
                              std::string name = caseInfo.param.name;
                              std::replace (name.begin(), name.end(), ' ', '_');
                              return name;
                          });

TEST (WorkerPool, ADispatcherSharingOneCoreWithItsWorkersGetsEveryBlock)
{
    // A real-time dispatcher pinned to one core with its workers, paced with short sleeps: a
    // worker runs a job while the dispatcher sleeps and is preempted in the middle of it when the
    // dispatcher wakes. Waiting for that job must let the worker finish it, and the output stays
    // exact. (A dispatcher that only spun would wait for ever.)
    const uint64_t seed = 79;
    SCOPED_TRACE ("seed " + std::to_string (seed));
    constexpr int b = 1024;
    const auto taps = randomMatrix (4, 1, 1500, seed);
    const std::vector<std::vector<float>> x { randomSignal (48 * b, seed + 1) };
    std::vector<std::vector<float>> out (4, std::vector<float> (x[0].size()));

    const bool ran = runOnThread (SCHED_FIFO, 40, true, [&] {
        // Made on the pinned thread: the workers inherit its single core.
        WorkerDrivenConvolver convolver;
        TestProperties props;
        props.ins = 1;
        props.outs = 4;
        props.fft = 2 * b;
        props.block = b;
        convolver.create (props);
        if (loadMatrix (convolver, taps) <= 0)
            return;
        settleSwitch (convolver, 1, 4, b);
        for (size_t pos = 0, call = 0; pos < x[0].size(); pos += b, ++call)
        {
            const std::vector<std::vector<float>> block { std::vector<float> (x[0].begin() + (long) pos,
                                                                              x[0].begin() + (long) pos + b) };
            const auto played = streamThrough (convolver, block, 4, { b });
            for (int o = 0; o < 4; ++o)
                std::copy (played.outputs[(size_t) o].begin(), played.outputs[(size_t) o].end(),
                           out[(size_t) o].begin() + (long) pos);
            std::this_thread::sleep_for (std::chrono::microseconds (2 + 7 * (call % 8)));
        }
    });
    if (! ran)
        GTEST_SKIP() << "this system refuses real-time scheduling or pinning";
    const auto ref = expectedOutput (x, taps, b, x[0].size());
    for (int o = 0; o < 4; ++o)
    {
        const auto d = maxDeviation (out[(size_t) o], ref[(size_t) o], 0, x[0].size());
        EXPECT_LE (d.worst, outputTolerance (taps, o, 2 * b, 1.0)) << "output " << o << " at " << d.at;
    }
}
} // namespace

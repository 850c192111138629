// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Holds the FFT planner's background thread before it plans a size, through the planner's test
// hook, and notes what it saw from inside that thread.

#include "KSFftPlanner.h"

#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace KSTest
{

/** While it lives, the background thread notes every size it is about to plan with its own
    scheduling policy, and the first one waits there until release(). The destructor releases the
    thread, waits until the planner is idle and removes the hook. */
class FftPlannerGate
{
public:
    FftPlannerGate()
    {
        KS::FftPlanner::instance().setBackgroundPlanningHook ([this] (int size) {
            std::unique_lock<std::mutex> lock (mutex);
            seen.push_back ({ size, sched_getscheduler (0) });
            held = true;
            changed.notify_all();
            changed.wait (lock, [this] { return released; });
        });
    }

    ~FftPlannerGate()
    {
        release();
        KS::FftPlanner::instance().waitUntilIdle();
        KS::FftPlanner::instance().setBackgroundPlanningHook ({});
    }

    /** Whether the background thread is held (waits up to ten seconds for it). */
    bool waitUntilHeld()
    {
        std::unique_lock<std::mutex> lock (mutex);
        return changed.wait_for (lock, std::chrono::seconds (10), [this] { return held; });
    }

    void release()
    {
        std::lock_guard<std::mutex> lock (mutex);
        released = true;
        changed.notify_all();
    }

    struct Seen
    {
        int size;
        int policy; // sched_getscheduler() on the background thread
    };

    std::vector<Seen> sizesSeen()
    {
        std::lock_guard<std::mutex> lock (mutex);
        return seen;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Seen> seen;
    bool held = false;
    bool released = false;
};

} // namespace KSTest

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSJobScratch.h"
#include "KSPartitionScheme.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>

namespace KS
{

class FilterMT;

/** A thread that computes an engine's background work (named "KSLevels_" + a process-wide
    number, short enough for the OS to show it): the level-0 tail sums and the larger
    partition levels (KS::FilterMT::runBackgroundJobs), which are due one block period after they
    are published, not in the host call that completes the frame.

    It runs below the host's audio thread and the engine's head workers (the lowest real-time
    priority when the system allows it, otherwise a low normal priority), so that work due in the
    current call always goes first and the background work fills the time between calls. Once the
    engine's head has been dispatched, it follows the dispatching thread as the head workers do
    (KS::FilterWorkersPool): the lowest real-time priority under a real-time audio thread, a
    normal priority under a normal one, which a real-time worker would otherwise preempt.

    Threading: created, configured and started on a non-audio thread while the engine is not
    running; run() is the [worker thread]. The job loop allocates nothing, takes no lock, logs
    nothing. */
class BackgroundWorker : public juce::Thread
{
public:
    explicit BackgroundWorker (FilterMT& engine);
    ~BackgroundWorker() override;

    /** Sizes one scratch per larger partition level of the engine's scheme. [non-audio thread] */
    void setUp (const PartitionScheme& scheme);

    /** Starts the thread. [non-audio thread] */
    bool startWorker();

    void run() override;

    /** Next worker number of the process; the first background worker created gets 0. */
    static std::atomic<int> ms_nextId;

    std::array<JobScratch, PartitionScheme::kMaxLevels> scratch; // scratch[l] for level l >= 1
    bool realtime = false;

private:
    FilterMT& owner;
    int followedPriority = -1; // the dispatcher priority the thread's scheduling was set for
};

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <fftw3.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace KS
{

/** The process's FFTW plans: one forward (real to complex) and one inverse plan per size, made
    once with FFTW_MEASURE and shared by every FFT setup of that size.

    Measuring a size takes a good part of a second the first time, far too long for a rebuild
    that keeps the host's audio out. So the sizes a plug-in can use are planned ahead on a
    background thread (planInBackground), and FFTW's wisdom is kept in a file
    (${XDG_CACHE_HOME:-~/.cache}/Kestrune/fftw-wisdom-float): read when the planner is first
    used, written after new sizes were planned, so that later instances find their plans in
    milliseconds. A damaged or foreign wisdom file is ignored. The background thread runs at idle
    priority (SCHED_IDLE; where the system refuses, at the priority it started with), so that
    measuring never competes with the audio thread or the engine's workers; a thread that needs a
    size now (plansFor) plans it itself, at its own priority. A thread that has to wait for the
    background thread (it measures that very size, or holds FFTW's planner for another) lifts it
    to normal priority until no thread waits any more: at idle priority on a busy machine it
    could keep a rebuild, and the host's audio, waiting for as long as the machine stays busy.

    Threading: [any non-audio thread]. FFTW's planner is not thread-safe: every planner call
    (planning, wisdom import and export) runs under one lock. Each size is planned by one thread;
    another thread that needs the same size meanwhile waits for that size only. The plans
    themselves are used on any thread through FFTW's new-array execute functions. */
class FftPlanner
{
public:
    struct Plans
    {
        fftwf_plan forward = nullptr;
        fftwf_plan inverse = nullptr;
    };

    static constexpr int kMaxLog2Size = 24;

    /** What became of the sizes of one planInBackground request once none of them is left to
        plan. */
    struct Report
    {
        int sizes = 0;            // distinct sizes requested (powers of two in range)
        int measured = 0;         // planned since the request by measuring (no wisdom for them)
        int fromWisdom = 0;       // planned since the request from FFTW's wisdom (the wisdom file's)
        int alreadyMade = 0;      // planned before the request
        int failed = 0;           // FFTW could not plan them
        int64_t milliseconds = 0; // from the request until the last of its sizes was planned
    };

    /** Called on the background thread, with no lock of the planner held. */
    using Notification = std::function<void (const Report&)>;

    /** Names a request's notification for withdraw(); 0 names none. */
    using Ticket = uint64_t;

    /** The planner of this process; the first call reads the wisdom file. [any non-audio thread] */
    static FftPlanner& instance();

    /** The plans for 2^log2n points (1 <= log2n <= kMaxLog2Size), made here unless another
        thread has made them or is making them (then this waits for that size). Null plans when
        FFTW cannot plan the size. [any non-audio thread] */
    Plans plansFor (int log2n);

    /** Queues FFT sizes (points) for planning on the background thread, in the order given and
        ahead of sizes queued by earlier calls (a size still queued moves up to its place here);
        sizes already planned or being planned, not a power of two or out of range are skipped.
        Returns at once. Once the queue is done, new wisdom is written to the wisdom file.

        `whenDone`, when given, is called once on the background thread when none of the
        request's sizes is left to plan (at once, there, when none was); the returned ticket
        withdraws it. A planner that is being destroyed calls no notification.
        [any non-audio thread] */
    Ticket planInBackground (const std::vector<int>& sizes, Notification whenDone = {});

    /** Withdraws a request's notification: it is not called from now on, and when the background
        thread is calling it now, this waits until it has returned. A ticket whose notification
        was called already, or 0, changes nothing. Not from within a notification.
        [any non-audio thread] */
    void withdraw (Ticket ticket);

    /** Blocks until the background thread has planned every queued size, written the wisdom file
        and called the notifications not withdrawn. [any non-audio thread] */
    void waitUntilIdle();

    /** For tests: called on the background thread (no lock held) before it plans a size, with
        the size in points; an empty function removes it. [any non-audio thread] */
    void setBackgroundPlanningHook (std::function<void (int size)> hook);

    /** Tests only: the scheduling policy of the background thread, -1 when none runs. */
    int backgroundThreadPolicy();

    /** FFT sizes the plug-in's "FFTSIZE" list offers. */
    static std::vector<int> listedFftSizes();

    /** The sizes an instance plans ahead, the one its engines need first: `engineFftSize` and
        the sizes of that engine's larger partition levels (2x, 4x ... up to
        PartitionScheme::kMaxLevelFftSize), then the listed sizes, `zeroLatencyFftSize` and the
        level sizes of the smallest of these. Repeats are left in (planInBackground skips them). */
    static std::vector<int> sizesToPlanAhead (int engineFftSize, int zeroLatencyFftSize);

    /** ${XDG_CACHE_HOME:-$HOME/.cache}/Kestrune/fftw-wisdom-float; empty when neither variable
        gives an absolute folder. */
    static std::string wisdomFilePath();

    /** Adds the wisdom in `path` to FFTW's. A missing, unreadable, oversized, damaged or foreign
        (another FFTW version or configuration) file is ignored and false returned: FFTW takes a
        wisdom text whole or not at all. [any non-audio thread] */
    bool importWisdom (const std::string& path);

    /** Writes FFTW's wisdom to `path` (its folder is created): a temporary file renamed over the
        old one, so that a reader never sees half a file. [any non-audio thread] */
    bool exportWisdom (const std::string& path);

private:
    FftPlanner();
    ~FftPlanner();

    enum class State
    {
        none,
        queued,
        planning,
        ready
    };

    struct Size
    {
        State state = State::none;
        Plans plans;
        bool fromWisdom = false; // planned from wisdom, not measured
    };

    struct Request
    {
        Ticket ticket = 0;
        std::vector<int> pending; // log2 sizes not planned at the request
        int alreadyMade = 0;
        std::chrono::steady_clock::time_point start;
        Notification whenDone;
    };

    Plans makePlans (int log2n, bool& fromWisdom);
    void finishPlanning (int log2n, Plans plans, bool fromWisdom);
    bool isDone (const Request& request) const;
    Report reportOn (const Request& request) const;
    bool hasDoneRequest() const;
    void startWorkerIfIdle();
    void runWorker();

    // Serialises every call into FFTW's planner.
    std::mutex fftwMutex;

    // Guards everything below. Never held while FFTW plans, so that a thread can see that its
    // size is ready while another size is still being measured.
    std::mutex stateMutex;
    std::condition_variable stateChanged;
    std::array<Size, kMaxLog2Size + 1> sizes;
    std::deque<int> queue;         // log2 sizes for the background thread
    std::vector<Request> requests; // with a notification still to call
    Ticket lastTicket = 0;
    Ticket notifying = 0; // the request whose notification runs now
    std::function<void (int)> backgroundPlanningHook;
    void hurryBackgroundThread();
    void unhurryUnlessWaitedFor();

    bool workerRunning = false;
    bool workerPlanning = false; // the background thread is in FFTW's planner
    int threadsWaitingForWorker = 0;
    bool workerHurried = false; // lifted to normal priority for them
    bool wisdomChanged = false;
    bool stopping = false;
    std::thread worker;
};

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <fftw3.h>

#include <array>
#include <condition_variable>
#include <deque>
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
    milliseconds. A damaged or foreign wisdom file is ignored.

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

    /** The planner of this process; the first call reads the wisdom file. [any non-audio thread] */
    static FftPlanner& instance();

    /** The plans for 2^log2n points (1 <= log2n <= kMaxLog2Size), made here unless another
        thread has made them or is making them (then this waits for that size). Null plans when
        FFTW cannot plan the size. [any non-audio thread] */
    Plans plansFor (int log2n);

    /** Queues FFT sizes (points) for planning on the background thread, in the order given and
        ahead of sizes queued by earlier calls; sizes already planned or queued, not a power of
        two or out of range are skipped. Returns at once. Once the queue is done, new wisdom is
        written to the wisdom file. [any non-audio thread] */
    void planInBackground (const std::vector<int>& sizes);

    /** Blocks until the background thread has planned every queued size and written the wisdom
        file. [any non-audio thread] */
    void waitUntilIdle();

    /** FFT sizes the plug-in's "FFTSIZE" list offers. */
    static std::vector<int> listedFftSizes();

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
    };

    Plans makePlans (int log2n);
    void finishPlanning (int log2n, Plans plans);
    void startWorkerIfIdle();
    void runWorker();

    // Serialises every call into FFTW's planner.
    std::mutex fftwMutex;

    // Guards everything below. Never held while FFTW plans, so that a thread can see that its
    // size is ready while another size is still being measured.
    std::mutex stateMutex;
    std::condition_variable stateChanged;
    std::array<Size, kMaxLog2Size + 1> sizes;
    std::deque<int> queue; // log2 sizes for the background thread
    bool workerRunning = false;
    bool wisdomChanged = false;
    bool stopping = false;
    std::thread worker;
};

} // namespace KS

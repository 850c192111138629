// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSFftPlanner.h"

#include "KSPartitionScheme.h"

#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

namespace KS
{

namespace
{
// Wisdom for the engine's sizes takes a few kilobytes; anything much larger is not ours.
constexpr std::streamoff kMaxWisdomBytes = 1 << 20;

bool isAbsoluteFolder (const char* path)
{
    return path != nullptr && path[0] == '/';
}

bool createFolders (const std::string& folder)
{
    for (size_t slash = folder.find ('/', 1);; slash = folder.find ('/', slash + 1))
    {
        const auto prefix = folder.substr (0, slash);
        if (mkdir (prefix.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

std::string readSmallFile (const std::string& path)
{
    std::ifstream in (path, std::ios::binary | std::ios::ate);
    if (! in)
        return {};
    const auto size = (std::streamoff) in.tellg();
    if (size <= 0 || size > kMaxWisdomBytes)
        return {};
    std::string text ((size_t) size, '\0');
    in.seekg (0);
    in.read (text.data(), size);
    return in ? text : std::string();
}

bool isPowerOfTwo (int n)
{
    return n >= 2 && (n & (n - 1)) == 0;
}

int log2Of (int n)
{
    int log2n = 0;
    while ((1 << log2n) < n)
        ++log2n;
    return log2n;
}
} // namespace

FftPlanner& FftPlanner::instance()
{
    static FftPlanner planner;
    return planner;
}

FftPlanner::FftPlanner()
{
    const auto path = wisdomFilePath();
    if (! path.empty())
        importWisdom (path);
}

FftPlanner::~FftPlanner()
{
    // The size being measured is finished (FFTW cannot be interrupted), the rest of the queue
    // is dropped. The plans are left to the process's end: setups may still refer to them.
    {
        std::lock_guard<std::mutex> lock (stateMutex);
        stopping = true;
    }
    if (worker.joinable())
        worker.join();
}

std::vector<int> FftPlanner::listedFftSizes()
{
    return { 1024, 2048, 4096, 8192 };
}

std::vector<int> FftPlanner::sizesToPlanAhead (int engineFftSize, int zeroLatencyFftSize)
{
    std::vector<int> sizes;
    for (int n = engineFftSize; n > 0 && n <= PartitionScheme::kMaxLevelFftSize; n *= 2)
        sizes.push_back (n);
    if (sizes.empty())
        sizes.push_back (engineFftSize); // larger than any level: the engine's size alone
    const auto listed = listedFftSizes();
    sizes.insert (sizes.end(), listed.begin(), listed.end());
    sizes.push_back (zeroLatencyFftSize);
    for (int n = std::min (zeroLatencyFftSize, listed.front()); n > 0 && n <= PartitionScheme::kMaxLevelFftSize;
         n *= 2)
        sizes.push_back (n);
    return sizes;
}

std::string FftPlanner::wisdomFilePath()
{
    std::string folder;
    if (const char* cache = std::getenv ("XDG_CACHE_HOME"); isAbsoluteFolder (cache))
        folder = cache;
    else if (const char* home = std::getenv ("HOME"); isAbsoluteFolder (home))
        folder = std::string (home) + "/.cache";
    else
        return {};
    return folder + "/Kestrune/fftw-wisdom-float";
}

bool FftPlanner::importWisdom (const std::string& path)
{
    const auto text = readSmallFile (path);
    if (text.empty())
        return false;
    std::lock_guard<std::mutex> lock (fftwMutex);
    return fftwf_import_wisdom_from_string (text.c_str()) != 0;
}

bool FftPlanner::exportWisdom (const std::string& path)
{
    std::unique_ptr<char, decltype (&std::free)> text (nullptr, &std::free);
    {
        std::lock_guard<std::mutex> lock (fftwMutex);
        text.reset (fftwf_export_wisdom_to_string());
    }
    if (text == nullptr)
        return false;
    // Most instances find nothing new: the file is left alone.
    if (readSmallFile (path) == text.get())
        return true;

    const auto slash = path.rfind ('/');
    if (slash == std::string::npos || slash == 0 || ! createFolders (path.substr (0, slash)))
        return false;

    // A private temporary name in the same folder: rename() then replaces the file atomically,
    // also when several instances write at once.
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp (temporary.data());
    if (fd < 0)
        return false;
    const size_t length = std::char_traits<char>::length (text.get());
    const bool written = write (fd, text.get(), length) == (ssize_t) length;
    const bool closed = close (fd) == 0;
    if (! written || ! closed || std::rename (temporary.c_str(), path.c_str()) != 0)
    {
        std::remove (temporary.c_str());
        return false;
    }
    return true;
}

FftPlanner::Plans FftPlanner::makePlans (int log2n, bool& fromWisdom)
{
    const int n = 1 << log2n;
    std::lock_guard<std::mutex> lock (fftwMutex);
    Plans plans;
    fromWisdom = false;
    auto* real = fftwf_alloc_real ((size_t) n);
    auto* cplx = fftwf_alloc_complex ((size_t) n / 2 + 1);
    if (real != nullptr && cplx != nullptr)
    {
        // MEASURE plans run noticeably faster than ESTIMATE ones at the engine's sizes. The
        // setups bring their own arrays of the same alignment (fftwf_malloc).
        // The forward plans must leave their input alone: it may be the caller's own samples
        // (the input history); the inverse ones work in the setup's spectrum array.
        constexpr unsigned forwardFlags = FFTW_MEASURE | FFTW_PRESERVE_INPUT;
        constexpr unsigned inverseFlags = FFTW_MEASURE | FFTW_DESTROY_INPUT;
        // From wisdom alone first (no measuring: the same plans MEASURE would find in it), which
        // tells whether the wisdom file had the size.
        plans.forward = fftwf_plan_dft_r2c_1d (n, real, cplx, forwardFlags | FFTW_WISDOM_ONLY);
        plans.inverse = fftwf_plan_dft_c2r_1d (n, cplx, real, inverseFlags | FFTW_WISDOM_ONLY);
        fromWisdom = plans.forward != nullptr && plans.inverse != nullptr;
        if (plans.forward == nullptr)
            plans.forward = fftwf_plan_dft_r2c_1d (n, real, cplx, forwardFlags);
        if (plans.inverse == nullptr)
            plans.inverse = fftwf_plan_dft_c2r_1d (n, cplx, real, inverseFlags);
    }
    if (plans.forward == nullptr || plans.inverse == nullptr)
    {
        if (plans.forward != nullptr)
            fftwf_destroy_plan (plans.forward);
        if (plans.inverse != nullptr)
            fftwf_destroy_plan (plans.inverse);
        plans = {};
        fromWisdom = false;
    }
    fftwf_free (real);
    fftwf_free (cplx);
    return plans;
}

void FftPlanner::finishPlanning (int log2n, Plans plans, bool fromWisdom)
{
    // [stateMutex held] A size FFTW could not plan goes back to none: a later call tries again.
    auto& size = sizes[(size_t) log2n];
    size.plans = plans;
    size.state = plans.forward != nullptr ? State::ready : State::none;
    size.fromWisdom = fromWisdom;
    wisdomChanged = wisdomChanged || plans.forward != nullptr;
    stateChanged.notify_all();
}

bool FftPlanner::isDone (const Request& request) const
{
    // [stateMutex held]
    return std::none_of (request.pending.begin(), request.pending.end(), [this] (int log2n) {
        const auto state = sizes[(size_t) log2n].state;
        return state == State::queued || state == State::planning;
    });
}

FftPlanner::Report FftPlanner::reportOn (const Request& request) const
{
    // [stateMutex held]
    Report report;
    report.sizes = request.alreadyMade + (int) request.pending.size();
    report.alreadyMade = request.alreadyMade;
    for (const int log2n : request.pending)
    {
        const auto& size = sizes[(size_t) log2n];
        if (size.state != State::ready)
            ++report.failed;
        else if (size.fromWisdom)
            ++report.fromWisdom;
        else
            ++report.measured;
    }
    report.milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - request.start).count();
    return report;
}

bool FftPlanner::hasDoneRequest() const
{
    // [stateMutex held]
    return std::any_of (requests.begin(), requests.end(), [this] (const Request& r) { return isDone (r); });
}

FftPlanner::Plans FftPlanner::plansFor (int log2n)
{
    if (log2n < 1 || log2n > kMaxLog2Size)
        return {};

    std::unique_lock<std::mutex> lock (stateMutex);
    auto& size = sizes[(size_t) log2n];
    if (size.state == State::planning)
    {
        ++threadsWaitingForWorker;
        hurryBackgroundThread();
        while (size.state == State::planning)
            stateChanged.wait (lock);
        --threadsWaitingForWorker;
    }
    if (size.state == State::ready)
        return size.plans;

    // Not planned, or still queued behind other sizes: plan it now, on this thread (after the
    // background thread's current size, if it is measuring one).
    size.state = State::planning;
    const bool behindWorker = workerPlanning;
    if (behindWorker)
    {
        ++threadsWaitingForWorker;
        hurryBackgroundThread();
    }
    lock.unlock();
    bool fromWisdom = false;
    const auto plans = makePlans (log2n, fromWisdom);
    lock.lock();
    if (behindWorker)
        --threadsWaitingForWorker;
    finishPlanning (log2n, plans, fromWisdom);
    // The new wisdom is written by the background thread, not on this (perhaps rebuilding) one.
    startWorkerIfIdle();
    return plans;
}

FftPlanner::Ticket FftPlanner::planInBackground (const std::vector<int>& requested, Notification whenDone)
{
    std::lock_guard<std::mutex> lock (stateMutex);
    Request request;
    request.start = std::chrono::steady_clock::now();
    std::vector<int> added;
    std::array<bool, kMaxLog2Size + 1> seen {};
    for (const int n : requested)
    {
        if (! isPowerOfTwo (n) || n > (1 << kMaxLog2Size))
            continue;
        const int log2n = log2Of (n);
        if (seen[(size_t) log2n])
            continue;
        seen[(size_t) log2n] = true;
        auto& size = sizes[(size_t) log2n];
        if (size.state == State::ready)
        {
            ++request.alreadyMade;
            continue;
        }
        request.pending.push_back (log2n);
        if (size.state == State::planning)
            continue;
        // Queued by an earlier request: it moves up to its place in this one.
        if (size.state == State::queued)
            if (const auto queued = std::find (queue.begin(), queue.end(), log2n); queued != queue.end())
                queue.erase (queued);
        size.state = State::queued;
        added.push_back (log2n);
    }
    // Ahead of sizes queued earlier: a later request says what its caller needs now (the
    // zero-latency size of a new host block, say).
    queue.insert (queue.begin(), added.begin(), added.end());

    Ticket ticket = 0;
    if (whenDone)
    {
        ticket = ++lastTicket;
        request.ticket = ticket;
        request.whenDone = std::move (whenDone);
        requests.push_back (std::move (request));
    }
    startWorkerIfIdle();
    return ticket;
}

void FftPlanner::withdraw (Ticket ticket)
{
    if (ticket == 0)
        return;
    std::unique_lock<std::mutex> lock (stateMutex);
    requests.erase (std::remove_if (requests.begin(), requests.end(),
                                    [ticket] (const Request& r) { return r.ticket == ticket; }),
                    requests.end());
    stateChanged.wait (lock, [this, ticket] { return notifying != ticket; });
}

void FftPlanner::waitUntilIdle()
{
    // A request may still wait for a size another thread plans: that thread starts the
    // background thread again for its notification once the size is done.
    std::unique_lock<std::mutex> lock (stateMutex);
    stateChanged.wait (lock, [this] { return ! workerRunning && requests.empty(); });
}

void FftPlanner::hurryBackgroundThread()
{
    // [stateMutex held] Leaving idle priority needs the permission to raise one's priority
    // (RLIMIT_NICE, or the capability); refused, the thread stays where it is.
    if (! workerRunning || workerHurried)
        return;
    sched_param normal {};
    workerHurried = pthread_setschedparam (worker.native_handle(), SCHED_OTHER, &normal) == 0;
}

void FftPlanner::unhurryUnlessWaitedFor()
{
    // [stateMutex held, on the background thread]
    if (! workerHurried || threadsWaitingForWorker > 0)
        return;
    sched_param idle {};
    pthread_setschedparam (pthread_self(), SCHED_IDLE, &idle);
    workerHurried = false;
}

int FftPlanner::backgroundThreadPolicy()
{
    std::lock_guard<std::mutex> lock (stateMutex);
    if (! workerRunning)
        return -1;
    int policy = -1;
    sched_param param {};
    return pthread_getschedparam (worker.native_handle(), &policy, &param) == 0 ? policy : -1;
}

void FftPlanner::setBackgroundPlanningHook (std::function<void (int size)> hook)
{
    std::lock_guard<std::mutex> lock (stateMutex);
    backgroundPlanningHook = std::move (hook);
}

void FftPlanner::startWorkerIfIdle()
{
    // [stateMutex held]
    if (workerRunning || stopping || (queue.empty() && ! wisdomChanged && ! hasDoneRequest()))
        return;
    // A worker that has finished may not have returned yet: joining it takes no time to speak of.
    if (worker.joinable())
        worker.join();
    workerRunning = true;
    worker = std::thread ([this] { runWorker(); });
}

void FftPlanner::runWorker()
{
    // Idle priority for this thread alone: it runs only when nothing else wants the CPU. Allowed
    // without privileges; where the system refuses, the thread plans at the priority it has.
    std::unique_lock<std::mutex> lock (stateMutex);
    sched_param idle {};
    pthread_setschedparam (pthread_self(), SCHED_IDLE, &idle);
    workerHurried = false;
    for (;;)
    {
        // The requests that have all their sizes are told first: nothing more to wait for.
        const auto done = stopping ? requests.end()
                                   : std::find_if (requests.begin(), requests.end(),
                                                   [this] (const Request& r) { return isDone (r); });
        if (done != requests.end())
        {
            const auto report = reportOn (*done);
            const auto whenDone = std::move (done->whenDone);
            notifying = done->ticket;
            requests.erase (done);
            lock.unlock();
            whenDone (report);
            lock.lock();
            notifying = 0;
            stateChanged.notify_all();
            continue;
        }
        if (! queue.empty() && ! stopping)
        {
            const int log2n = queue.front();
            queue.pop_front();
            // A rebuild may have planned it meanwhile, or be planning it now.
            if (sizes[(size_t) log2n].state != State::queued)
                continue;
            sizes[(size_t) log2n].state = State::planning;
            unhurryUnlessWaitedFor();
            workerPlanning = true;
            const auto hook = backgroundPlanningHook;
            lock.unlock();
            if (hook)
                hook (1 << log2n);
            bool fromWisdom = false;
            const auto plans = makePlans (log2n, fromWisdom);
            lock.lock();
            workerPlanning = false;
            finishPlanning (log2n, plans, fromWisdom);
            continue;
        }
        if (wisdomChanged)
        {
            wisdomChanged = false;
            lock.unlock();
            if (const auto path = wisdomFilePath(); ! path.empty())
                exportWisdom (path);
            lock.lock();
            continue;
        }
        break;
    }
    // Sizes left queued by a stop were never started; whoever needs one plans it then. Their
    // requests are not told.
    for (const int log2n : queue)
        if (sizes[(size_t) log2n].state == State::queued)
            sizes[(size_t) log2n].state = State::none;
    queue.clear();
    if (stopping)
        requests.clear();
    workerRunning = false;
    stateChanged.notify_all();
}

} // namespace KS

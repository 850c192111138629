// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSFftPlanner.h"

#include <sys/stat.h>
#include <unistd.h>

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

FftPlanner::Plans FftPlanner::makePlans (int log2n)
{
    const int n = 1 << log2n;
    std::lock_guard<std::mutex> lock (fftwMutex);
    Plans plans;
    auto* real = fftwf_alloc_real ((size_t) n);
    auto* cplx = fftwf_alloc_complex ((size_t) n / 2 + 1);
    if (real != nullptr && cplx != nullptr)
    {
        // MEASURE plans run noticeably faster than ESTIMATE ones at the engine's sizes. The
        // setups bring their own arrays of the same alignment (fftwf_malloc).
        // The forward plans must leave their input alone: it may be the caller's own samples
        // (the input history); the inverse ones work in the setup's spectrum array.
        plans.forward = fftwf_plan_dft_r2c_1d (n, real, cplx, FFTW_MEASURE | FFTW_PRESERVE_INPUT);
        plans.inverse = fftwf_plan_dft_c2r_1d (n, cplx, real, FFTW_MEASURE | FFTW_DESTROY_INPUT);
    }
    if (plans.forward == nullptr || plans.inverse == nullptr)
    {
        if (plans.forward != nullptr)
            fftwf_destroy_plan (plans.forward);
        if (plans.inverse != nullptr)
            fftwf_destroy_plan (plans.inverse);
        plans = {};
    }
    fftwf_free (real);
    fftwf_free (cplx);
    return plans;
}

void FftPlanner::finishPlanning (int log2n, Plans plans)
{
    // [stateMutex held] A size FFTW could not plan goes back to none: a later call tries again.
    auto& size = sizes[(size_t) log2n];
    size.plans = plans;
    size.state = plans.forward != nullptr ? State::ready : State::none;
    wisdomChanged = wisdomChanged || plans.forward != nullptr;
    stateChanged.notify_all();
}

FftPlanner::Plans FftPlanner::plansFor (int log2n)
{
    if (log2n < 1 || log2n > kMaxLog2Size)
        return {};

    std::unique_lock<std::mutex> lock (stateMutex);
    auto& size = sizes[(size_t) log2n];
    while (size.state == State::planning)
        stateChanged.wait (lock);
    if (size.state == State::ready)
        return size.plans;

    // Not planned, or still queued behind other sizes: plan it now, on this thread.
    size.state = State::planning;
    lock.unlock();
    const auto plans = makePlans (log2n);
    lock.lock();
    finishPlanning (log2n, plans);
    // The new wisdom is written by the background thread, not on this (perhaps rebuilding) one.
    startWorkerIfIdle();
    return plans;
}

void FftPlanner::planInBackground (const std::vector<int>& requested)
{
    std::lock_guard<std::mutex> lock (stateMutex);
    std::vector<int> added;
    for (const int n : requested)
    {
        if (! isPowerOfTwo (n) || n > (1 << kMaxLog2Size))
            continue;
        const int log2n = log2Of (n);
        if (sizes[(size_t) log2n].state != State::none)
            continue;
        sizes[(size_t) log2n].state = State::queued;
        added.push_back (log2n);
    }
    // Ahead of sizes queued earlier: a later request says what its caller needs now (the
    // zero-latency size of a new host block, say).
    queue.insert (queue.begin(), added.begin(), added.end());
    startWorkerIfIdle();
}

void FftPlanner::waitUntilIdle()
{
    std::unique_lock<std::mutex> lock (stateMutex);
    stateChanged.wait (lock, [this] { return ! workerRunning; });
}

void FftPlanner::startWorkerIfIdle()
{
    // [stateMutex held]
    if (workerRunning || stopping || (queue.empty() && ! wisdomChanged))
        return;
    // A worker that has finished may not have returned yet: joining it takes no time to speak of.
    if (worker.joinable())
        worker.join();
    workerRunning = true;
    worker = std::thread ([this] { runWorker(); });
}

void FftPlanner::runWorker()
{
    std::unique_lock<std::mutex> lock (stateMutex);
    for (;;)
    {
        if (! queue.empty() && ! stopping)
        {
            const int log2n = queue.front();
            queue.pop_front();
            // A rebuild may have planned it meanwhile, or be planning it now.
            if (sizes[(size_t) log2n].state != State::queued)
                continue;
            sizes[(size_t) log2n].state = State::planning;
            lock.unlock();
            const auto plans = makePlans (log2n);
            lock.lock();
            finishPlanning (log2n, plans);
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
    // Sizes left queued by a stop were never started; whoever needs one plans it then.
    for (const int log2n : queue)
        if (sizes[(size_t) log2n].state == State::queued)
            sizes[(size_t) log2n].state = State::none;
    queue.clear();
    workerRunning = false;
    stateChanged.notify_all();
}

} // namespace KS

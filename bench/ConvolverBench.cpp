// SPDX-License-Identifier: GPL-3.0-or-later
// Real-time load and per-block time of the convolution engine against zita-convolver, the cost of
// the plug-in's processor around it, the full matrix load time, and the memory of a
// 64 x 64 x 48000-tap matrix.
//
// Run (Release build): build/bench/ks_convolver_bench [--seconds S] [--runs R] [--only LETTERS]
//                      [--skip-memory] [--no-zita] [--levels N] [--ratios Q1,Q2,...]
// (defaults: 2 s, 3 runs, every case; a run takes several minutes. A quick look at one case:
// --seconds 0.3 --runs 1 --only e --skip-memory.) Run it on an otherwise idle machine.
//
// Pacing: host blocks of d samples at 48 kHz (d = B unless the case says otherwise), fed three
// ways per run. "rt": one block per block period, as a host's audio callback calls, from a
// SCHED_FIFO thread when the system allows it (absolute deadlines on CLOCK_MONOTONIC; a late block
// is not slept for). "b2b" (or "b2b rt"): back to back, as fast as they go, from the same
// SCHED_FIFO thread (a host's bounce from its audio thread). "nrm": back to back with the caller
// at normal priority, SCHED_OTHER, as an offline render from an ordinary thread; the workers keep
// their own priority, so a call that waits for them or spins now competes with them on equal
// terms. In both back-to-back loops a call that finds its work not done spins or helps, which a
// host in real time does not see; each loop goes through the run's audio as many times as it
// takes to use a quarter of a second of CPU (a small matrix needs milliseconds for it). Load = CPU
// seconds of all the process's threads (CLOCK_PROCESS_CPUTIME_ID) per second of audio processed;
// the median of R runs is reported.
// In real time: p99 is the 99th percentile of the wall time of one call (the engine call plus,
// for zita, its buffer copies), "late" the calls over all runs that ended after their deadline,
// "worst" the longest call as a fraction of the period. A late call that began over half a period
// after its slot "woke late" (the machine did not run the thread in time) only if the call before
// ended in time; after an overrun it began late because of that call. Kestrune's late calls that
// began on time are listed under the case by run and call index (a fixed spacing points at one
// phase of the engine's schedule). Two floors, in CPU-s per audio-s: "mem", the partition spectra
// a second of audio streams from memory (the filters', and each input's once) over the memory
// bandwidth measured at start-up, the cost if nothing but those reads took time; "fft", the time of
// Kestrune's transforms alone (one forward per input and one inverse per output per level block),
// timed here with warm caches. A full matrix is bound by the first, a diagonal one by both. The
// machine's other load disturbs all of it; check `uptime`, and compare ratios within one run, not
// figures across runs. Before the cases, the bench shows what the machine alone does: how many
// empty calls paced every 64 samples end late, and, paced every 1024 samples, the CPU of an empty
// call and how much dearer reading 1 MiB is than back to back (near 1x on a quiet machine whose
// caches keep what a sleeping thread read).
//
// Warm-up: every Kestrune case times only after its matrix is switched in, the FFT planner's
// background sizes are done (KS::FftPlanner::waitUntilIdle) and about a second of audio has been
// processed back to back.
//
// Turns: a case's engine, zita and plug-in are all set up first; then each run times them one
// after the other, each run starting with the next, so that the machine's drift (other guests of
// the host, its caches and clocks) reaches them alike and the ratios of one run compare like
// with like.
//
// The first table: per case, rt and b2b (at SCHED_FIFO) against zita and the real-time figures.
// The second, keyed by case letter: the back-to-back figures at both priorities. "nrm/rt" is
// Kestrune's normal-priority cost over its real-time one (aim: at most 1.1). "plug" (cases (e)
// and (f), in a build with the plug-in) is KS::OfflineHost::process, the plug-in's processor as
// the offline renderer drives it, with the case's matrix written as a WAV file and loaded the
// way the editor loads one (FFT size 2B, host block d); "plug/zita" and "plug/Kes" are its
// cost over zita's and over the engine's alone in the same run and at the same priority.
// The third: Kestrune over zita in each run, lowest and highest, for each of the three loads.
// A run's contenders take turns within seconds, so a wide spread there is the machine's drift
// between runs: a verdict on a target needs a run whose spread is narrow.
// The fourth: where each contender's paced load went, thread by thread (the calling thread, and
// Kestrune's head and background workers with how often they were woken), and its paced load
// over its back-to-back load. The wake-ups per call bound what the workers' share can owe to
// waking them; the pacing baseline before the cases shows what a paced call owes the machine's
// caches.
//
// zita-convolver: Convproc with OPT_VECTOR_MODE | OPT_FFTW_MEASURE, quantum = minpart = B,
// maxpart = 8192 (its non-uniform partitions; the ratios are against this), process(sync = true)
// so that every block is complete when it returns; its threads run SCHED_FIFO when allowed;
// ~200 ms after start_process() before timing. "zita unif" is the same with maxpart = B: uniform
// partitions like Kestrune's, the like-for-like comparison of the implementations.
#include "KSConvolver.h"
#include "KSFftPlanner.h"
#include "KSJobScratch.h"
#include "KSPropertiesBase.h"
#include "KSvDSP.h"

#include <zita-convolver.h>

#if KS_BENCH_THROUGH_PLUGIN
#include "KSOfflineHost.h"

#include <sndfile.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <utility>
#include <vector>

namespace
{
constexpr int kSampleRate = 48000;
constexpr size_t kLateCallsListed = 12; // Kestrune's late calls that began on time, listed per case

struct BenchProperties : KS::PropertiesBase
{
    int ins = 2, outs = 2, fft = 1024, block = 512;
    KS::Layout matrixLayout = KS::Layout::multi;
    bool zeroLatencyOn = false;
    int inputs() const override { return ins; }
    int outputs() const override { return outs; }
    int fftSize() const override { return fft; }
    int samplesPerBlock() const override { return block; }
    int sampleRate() const override { return kSampleRate; }
    KS::Layout layout() const override { return matrixLayout; }
    bool zeroLatency() const override { return zeroLatencyOn; }
    bool setFftSize (int n) override
    {
        fft = n;
        return true;
    }
};

struct Case
{
    const char* name;
    int channels; // inputs = outputs
    int length;   // taps per cell
    int b;        // partition length B (the latency)
    bool diagonal;
    int block = 0;              // host block d (0: B)
    bool zeroLatency = false;   // Kestrune in zero-latency mode (B = d)
    bool withZita = true;       // zita-convolver with minpart = B (n/a where it cannot match B and d)
    bool throughPlugin = false; // also through the plug-in's processor, the matrix from a file

    int hostBlock() const { return block > 0 ? block : b; }
};

// Deterministic dense filter of small random values for cell c.
void fillTaps (float* taps, int length, uint64_t c)
{
    uint64_t s = 0x9E3779B97F4A7C15ULL * (c + 1);
    for (int k = 0; k < length; ++k)
    {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        taps[k] = ((float) (int32_t) (s >> 32) / 2147483648.0f) * 0.01f;
    }
}

double cpuSeconds (clockid_t clock)
{
    timespec ts {};
    clock_gettime (clock, &ts);
    return (double) ts.tv_sec + (double) ts.tv_nsec * 1e-9;
}

double processCpuSeconds() { return cpuSeconds (CLOCK_PROCESS_CPUTIME_ID); }
double threadCpuSeconds() { return cpuSeconds (CLOCK_THREAD_CPUTIME_ID); }

// Where a contender's CPU went while it was timed: the whole process, the calling thread (the
// host's audio thread), and Kestrune's head workers ("KSWorker_") and background workers
// ("KSLevels_"); zita's threads keep the process's name, so theirs is the whole less the caller.
// Seconds on a CPU, and how often the workers were put on one, which a sleeping worker is once
// per wake-up; the workers' from the kernel's per-thread scheduler statistics.
struct ThreadTimes
{
    double all = 0.0, caller = 0.0, head = 0.0, background = 0.0;
    double headWakes = 0.0, backgroundWakes = 0.0;
};

ThreadTimes workerTimesNow()
{
    ThreadTimes t;
    DIR* tasks = opendir ("/proc/self/task");
    if (tasks == nullptr)
        return t;
    while (const dirent* entry = readdir (tasks))
    {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = std::string ("/proc/self/task/") + entry->d_name;
        std::string name;
        std::getline (std::ifstream (task + "/comm"), name);
        const bool head = name.rfind ("KSWorker_", 0) == 0;
        if (! head && name.rfind ("KSLevels_", 0) != 0)
            continue;
        double runNs = 0.0, waitNs = 0.0, scheduledIn = 0.0;
        std::ifstream (task + "/schedstat") >> runNs >> waitNs >> scheduledIn;
        (head ? t.head : t.background) += runNs * 1e-9;
        (head ? t.headWakes : t.backgroundWakes) += scheduledIn;
    }
    closedir (tasks);
    return t;
}

// The process's and the calling thread's clocks are read after the workers' files here, and
// before them in threadTimesSince: reading a few hundred files costs the caller milliseconds,
// which would otherwise count as the contender's load.
ThreadTimes threadTimesNow()
{
    ThreadTimes t = workerTimesNow();
    t.all = processCpuSeconds();
    t.caller = threadCpuSeconds();
    return t;
}

// From `before` to now, seconds per audio-s and wake-ups per call.
ThreadTimes threadTimesSince (const ThreadTimes& before, double audioSeconds, int calls)
{
    const double all = processCpuSeconds(), caller = threadCpuSeconds();
    const ThreadTimes workers = workerTimesNow();
    return { (all - before.all) / audioSeconds,
             (caller - before.caller) / audioSeconds,
             (workers.head - before.head) / audioSeconds,
             (workers.background - before.background) / audioSeconds,
             (workers.headWakes - before.headWakes) / calls,
             (workers.backgroundWakes - before.backgroundWakes) / calls };
}

double peakRssBytes()
{
    rusage ru {};
    getrusage (RUSAGE_SELF, &ru);
    return (double) ru.ru_maxrss * 1024.0;
}

double median (std::vector<double> v)
{
    std::sort (v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

double ratio (double a, double b)
{
    return b > 0 ? a / b : 0.0;
}

// The lowest and highest of a's load over b's, run by run ({0, 0} without runs of both).
std::pair<double, double> ratioRangeOverRuns (const std::vector<double>& a, const std::vector<double>& b)
{
    const size_t runs = std::min (a.size(), b.size());
    if (runs == 0)
        return { 0.0, 0.0 };
    double low = ratio (a[0], b[0]), high = low;
    for (size_t r = 1; r < runs; ++r)
    {
        const double x = ratio (a[r], b[r]);
        low = std::min (low, x);
        high = std::max (high, x);
    }
    return { low, high };
}

double percentile (std::vector<double> v, double q)
{
    if (v.empty())
        return 0.0;
    std::sort (v.begin(), v.end());
    return v[std::min (v.size() - 1, (size_t) (q * (double) v.size()))];
}

// A call in real time that ended after its deadline although it began on time: which run and
// call, how long it took, and how many calls before it the last call that woke late began (-1:
// none in this run). Where the late calls fall (one phase of the stream, every so many calls)
// tells which part of the engine's work was slow; right after calls that woke late, the machine
// was still taking the cores away.
struct LateCall
{
    int run = 0;
    int call = 0;
    double us = 0.0;
    int sinceWokeLate = -1;
};

struct Result
{
    double load = 0.0;       // CPU-s per audio-s, median, blocks in real time
    double backToBack = 0.0; // the same, blocks back to back, caller at SCHED_FIFO
    double normal = 0.0;     // the same, blocks back to back, caller at SCHED_OTHER
    double p99Us = 0.0;      // per call, in real time
    double worst = 0.0;      // longest call / period, in real time
    int late = 0;            // calls that ended after their deadline, all runs
    int wokeLate = 0;        // of those, calls that began over half a period after their slot
                             // began although the call before had ended in time: the thread was
                             // not run in time (machine load)
    int afterOverrun = 0;    // of those, calls that began late because the call before overran
    int calls = 0;
    int64_t lateWork = 0;             // Kestrune: background work finished by the audio thread, in real time
    std::vector<LateCall> lateOnTime; // the first kLateCallsListed late calls that began on time
    // The loads of each run, in run order, of which the figures above are the medians.
    std::vector<double> pacedRuns, backToBackRuns, normalRuns;
    std::vector<ThreadTimes> pacedThreads; // each run's paced load by thread
};

// The calling thread under another scheduling policy while this lives; the one before comes back
// on exit. `applied` is false when the system refused (no real-time rights).
struct CallerPolicy
{
    CallerPolicy (int policy, int priority)
    {
        pthread_getschedparam (pthread_self(), &savedPolicy, &saved);
        sched_param param {};
        param.sched_priority = priority;
        applied = pthread_setschedparam (pthread_self(), policy, &param) == 0;
    }
    ~CallerPolicy() { pthread_setschedparam (pthread_self(), savedPolicy, &saved); }
    int savedPolicy = SCHED_OTHER;
    sched_param saved {};
    bool applied = false;
};

// As a host's audio thread: SCHED_FIFO, below the engine's and zita's workers.
int audioThreadPriority()
{
    return sched_get_priority_max (SCHED_FIFO) - 20;
}

enum class Pacing
{
    realTimeAndBackToBack,
    backToBackOnly
};

// One of a case's contenders (Kestrune's engine, zita-convolver, the plug-in): its block, its
// count of background work the audio thread finished itself, and what measure() found.
struct Contender
{
    std::function<void()> block;
    std::function<int64_t()> lateWork = [] { return int64_t { 0 }; };
    Pacing pacing = Pacing::realTimeAndBackToBack;
    Result result;
    std::vector<double> times;
};

// CPU-s per audio-s of blocks back to back, in rounds of `blocks` blocks (`audioSeconds` of
// audio). A small matrix goes through a paced run's audio in a few milliseconds back to back, no
// longer than the machine may stop a guest for: the rounds go on until they add up to a quarter
// of a second of CPU.
double backToBackLoad (Contender& contender, int blocks, double audioSeconds)
{
    constexpr double kMinimumCpuSeconds = 0.25;
    const double cpu0 = processCpuSeconds();
    double cpu = 0.0;
    int rounds = 0;
    do
    {
        for (int k = 0; k < blocks; ++k)
            contender.block();
        ++rounds;
        cpu = processCpuSeconds() - cpu0;
    } while (cpu < kMinimumCpuSeconds);
    return cpu / (rounds * audioSeconds);
}

// Calls the block for `seconds` of audio from a caller at SCHED_FIFO (as a host's audio thread):
// once paced in real time (unless backToBackOnly), once back to back; then once more back to back
// with the caller at SCHED_OTHER, as an offline bounce from a normal thread runs (whatever waits or
// spins in the call then competes with the workers on equal terms).
void timeOneRun (Contender& contender, int d, double seconds)
{
    const int blocks = std::max (1, (int) (seconds * kSampleRate / d));
    const double audioSeconds = (double) blocks * d / kSampleRate;
    const auto period = std::chrono::nanoseconds ((int64_t) (1e9 * d / kSampleRate));
    auto& result = contender.result;
    // A host plays in real time after a bounce only once the user starts it: back-to-back calls
    // (the last run's, or the warm-up's) leave the background work up to one period of every
    // level behind, and without this pause the first paced call would finish it (tens of
    // milliseconds for the largest matrix), a transient of the measurement, not of playing. The
    // background threads need over 200 ms to catch up on that matrix.
    std::this_thread::sleep_for (std::chrono::milliseconds (500));
    if (contender.pacing == Pacing::realTimeAndBackToBack)
    {
        const ThreadTimes threadsBefore = threadTimesNow();
        const int64_t lateWorkBefore = contender.lateWork();
        auto deadline = std::chrono::steady_clock::now();
        int lastWokeLate = -1;
        bool previousOverran = false;
        for (int k = 0; k < blocks; ++k)
        {
            deadline += period;
            const auto t0 = std::chrono::steady_clock::now();
            contender.block();
            const auto t1 = std::chrono::steady_clock::now();
            contender.times.push_back (std::chrono::duration<double, std::micro> (t1 - t0).count());
            result.worst = std::max (result.worst, std::chrono::duration<double> (t1 - t0) / period);
            ++result.calls;
            const bool overran = t1 > deadline;
            if (overran)
            {
                ++result.late;
                // A call that follows an overrun begins late without any fault of the machine:
                // the thread had no slot left to sleep until.
                const bool beganLate = t0 - (deadline - period) > period / 2;
                if (beganLate && previousOverran)
                {
                    ++result.afterOverrun;
                }
                else if (beganLate)
                {
                    ++result.wokeLate;
                    lastWokeLate = k;
                }
                else if (result.lateOnTime.size() < result.lateOnTime.capacity())
                {
                    result.lateOnTime.push_back ({ (int) result.pacedRuns.size() + 1, k,
                                                   std::chrono::duration<double, std::micro> (t1 - t0).count(),
                                                   lastWokeLate < 0 ? -1 : k - lastWokeLate });
                }
            }
            previousOverran = overran;
            if (t1 < deadline)
                std::this_thread::sleep_until (deadline);
        }
        result.pacedThreads.push_back (threadTimesSince (threadsBefore, audioSeconds, blocks));
        result.pacedRuns.push_back (result.pacedThreads.back().all);
        result.lateWork += contender.lateWork() - lateWorkBefore;
    }

    result.backToBackRuns.push_back (backToBackLoad (contender, blocks, audioSeconds));
    const CallerPolicy normalPriority (SCHED_OTHER, 0);
    result.normalRuns.push_back (backToBackLoad (contender, blocks, audioSeconds));
}

// Under a case's line: Kestrune's late calls that began on time, as run:call (call time, calls
// since the last one that woke late).
void printLateCalls (const std::vector<LateCall>& listed, int count)
{
    if (listed.empty())
        return;
    std::printf ("    Kes late calls that began on time (run:call, call time, calls since one woke late):");
    for (const auto& late : listed)
    {
        if (late.sinceWokeLate >= 0)
            std::printf (" %d:%d %.0fus %d", late.run, late.call, late.us, late.sinceWokeLate);
        else
            std::printf (" %d:%d %.0fus -", late.run, late.call, late.us);
    }
    if (count > (int) listed.size())
        std::printf (" and %d more", count - (int) listed.size());
    std::printf ("\n");
}

// `runs` runs of every contender (see timeOneRun), the contenders taking turns within each run
// and each run starting with the next one, so that a drift of the machine's speed over the
// case reaches all of them alike and their ratios stay fair. Medians of the runs.
void measure (const std::vector<Contender*>& contenders, int d, double seconds, int runs)
{
    const CallerPolicy audioPriority (SCHED_FIFO, audioThreadPriority());
    const size_t count = contenders.size();
    const size_t pacedCalls = (size_t) std::max (1, (int) (seconds * kSampleRate / d)) * (size_t) runs;
    for (auto* contender : contenders)
    {
        // No reallocation between the timed calls.
        contender->times.reserve (pacedCalls);
        contender->result.lateOnTime.reserve (kLateCallsListed);
    }
    for (int r = 0; r < runs; ++r)
        for (size_t turn = 0; turn < count; ++turn)
            timeOneRun (*contenders[(turn + (size_t) r) % count], d, seconds);
    for (auto* contender : contenders)
    {
        auto& result = contender->result;
        result.load = median (result.pacedRuns);
        result.backToBack = median (result.backToBackRuns);
        result.normal = median (result.normalRuns);
        result.p99Us = percentile (contender->times, 0.99);
    }
}

// What the machine itself does to a paced call: the CPU an empty call costs once per 1024 samples
// in real time (the sleep and the wake-up), and what reading 1 MiB costs in such a call beyond
// that, against the same reads back to back. Where the rest of the machine (other guests, the
// host) evicts the caches while the thread sleeps, every paced call reads from farther away: a
// case's paced load over its back-to-back load is partly this, for zita as for Kestrune.
void printPacedCallCosts (double seconds, int runs)
{
    constexpr int kPeriod = 1024;
    std::vector<float> data (256 * 1024, 1.0f);
    volatile float sink = 0.0f;
    Contender empty, reader;
    empty.block = [] {};
    reader.block = [&] {
        float sum = 0.0f;
        for (size_t k = 0; k < data.size(); k += 16) // one float per cache line
            sum += data[k];
        sink = sink + sum;
    };
    measure ({ &empty, &reader }, kPeriod, seconds, runs);
    const double toCallSeconds = (double) kPeriod / kSampleRate;
    const double emptyCall = empty.result.load * toCallSeconds;
    const double pacedRead = reader.result.load * toCallSeconds - emptyCall;
    const double backToBackRead = reader.result.backToBack * toCallSeconds;
    std::printf ("Paced calls every %d samples: %.0f us of CPU per empty call; reading 1 MiB costs %.1fx\n"
                 "what it costs back to back (%.0f against %.0f us per call).\n\n",
                 kPeriod, 1e6 * emptyCall, pacedRead / backToBackRead, 1e6 * pacedRead, 1e6 * backToBackRead);
}

// Before timing: the matrix switched in, the FFT planner's background sizes done (planning on
// another thread would be counted as the case's load), then about a second of audio back to back
// so that every level has run many times and the caches hold what the steady state holds.
template <typename Block, typename SwitchPending>
void warmUp (Block&& block, int d, SwitchPending&& switchPending)
{
    while (switchPending())
        block();
    KS::FftPlanner::instance().waitUntilIdle();
    for (int k = 0; k < (kSampleRate + d - 1) / d || switchPending(); ++k)
        block();
}

// Input: a fixed random signal per channel, reused every block (the cost does not depend on it).
std::vector<std::vector<float>> makeInput (int channels, int b)
{
    std::vector<std::vector<float>> in ((size_t) channels, std::vector<float> ((size_t) b));
    for (int c = 0; c < channels; ++c)
        fillTaps (in[(size_t) c].data(), b, 1000 + (uint64_t) c);
    for (auto& ch : in)
        for (auto& v : ch)
            v *= 100.0f;
    return in;
}

//==============================================================================
// Kestrune

void loadKestrune (KS::Convolver& convolver, const Case& c)
{
    auto& engine = convolver.freeEngine();
    for (int o = 0; o < c.channels; ++o)
        for (int i = 0; i < c.channels; ++i)
        {
            auto& cell = *engine.cells.cell (o, i);
            if (c.diagonal && i != o)
            {
                cell.taps.create (0);
                cell.hasData = false;
                continue;
            }
            cell.taps.create ((unsigned long) c.length);
            fillTaps (cell.taps.data, c.length, (uint64_t) (o * c.channels + i));
            cell.hasData = true;
        }
    convolver.commitFreeEngine (1.0f);
}

// One block as the processor drives the engine (wet gain, begin switch, process, finish switch).
void kestruneBlock (KS::Convolver& cv, float** channels, int channelsCount, int n)
{
    cv.setWetGain (1.0f);
    cv.handshake().countSamples (n);
    cv.beginSwitch();
    cv.activeEngine().process (const_cast<const float**> (channels), channelsCount, channels, channelsCount, n);
    cv.finishSwitch();
}

int forcedLevels = 0;          // --levels N: every Kestrune engine of the run takes N levels where it can
std::vector<int> forcedRatios; // --ratios 4,32: ... or levels of these multiples of B

// Kestrune's engine with the case's matrix switched in and warmed up.
class KestruneContender
{
public:
    explicit KestruneContender (const Case& c) : d (c.hostBlock())
    {
        BenchProperties props;
        props.ins = props.outs = c.channels;
        props.fft = 2 * c.b;
        props.block = d;
        props.matrixLayout = c.diagonal ? KS::Layout::diagonal : KS::Layout::multi;
        props.zeroLatencyOn = c.zeroLatency;
        convolver.forcedLevels = forcedLevels;
        convolver.forcedRatios = forcedRatios;
        convolver.create (props);
        loadKestrune (convolver, c);

        input = makeInput (c.channels, d);
        buffer = input;
        for (auto& ch : buffer)
            channels.push_back (ch.data());
        contender.block = [this] { block(); };
        contender.lateWork = [this] { return convolver.lateBackgroundWork(); };
        warmUp ([this] { block(); }, d, [this] { return convolver.switchPending(); });
    }

    const KS::PartitionScheme& scheme() const { return convolver.activeEngine().scheme; }

    Contender contender;

private:
    void block()
    {
        for (size_t ch = 0; ch < buffer.size(); ++ch)
            std::memcpy (buffer[ch].data(), input[ch].data(), sizeof (float) * (size_t) d);
        kestruneBlock (convolver, channels.data(), (int) channels.size(), d);
    }

    const int d;
    KS::Convolver convolver;
    std::vector<std::vector<float>> input, buffer;
    std::vector<float*> channels;
};

// Bytes of partition spectra a second of audio reads: every level streams all its spectra once
// per block period of its own, K x 2S floats per cell per S samples, and as much per input. A full
// matrix's outputs all read the same input spectra, which the first of them brings into cache;
// a diagonal's are each read by one cell only, as many bytes again as its filters.
double spectraBytesPerSecond (const Case& c, const KS::PartitionScheme& scheme)
{
    const double cells = c.diagonal ? c.channels : (double) c.channels * c.channels;
    return (cells + c.channels) * scheme.totalPartitions() * 2.0 * sizeof (float) * kSampleRate;
}

// Seconds of one transform of `points` points through the engine's own layer, forward and
// inverse, with the caches warm: the fastest of a few rounds (zero if the layer cannot set the
// size up).
struct TransformSeconds
{
    double forward = 0.0, inverse = 0.0;
};

TransformSeconds timeTransforms (int points)
{
    // A worker's own scratch: the setup, sample buffer and spectrum the engine's jobs transform with.
    KS::JobScratch scratch;
    scratch.setUp (points);
    if (scratch.fft.setup == nullptr || scratch.time == nullptr)
        return {};
    float* samples = scratch.time;
    for (int k = 0; k < points; ++k)
        samples[k] = (float) ((k * 7919) % 1000) * 1e-3f - 0.5f;
    const KS::DSPSplitComplex packed { scratch.acc.re, scratch.acc.im };
    const int repeats = std::max (8, (1 << 22) / points);
    auto fastest = [repeats] (auto&& transform) {
        double record = std::numeric_limits<double>::max();
        for (int round = 0; round < 5; ++round)
        {
            const auto t0 = std::chrono::steady_clock::now();
            for (int r = 0; r < repeats; ++r)
                transform();
            record = std::min (record, std::chrono::duration<double> (std::chrono::steady_clock::now() - t0).count() / repeats);
        }
        return record;
    };
    TransformSeconds best;
    best.forward = fastest ([&] { KS::forwardRealToPacked (scratch.fft.setup, samples, &packed); });
    // The spectrum is left as it is by the inverse, so the samples stay bounded.
    best.inverse = fastest ([&] { KS::inversePackedToReal (scratch.fft.setup, &packed, samples); });
    return best;
}

// CPU-s per audio-s of the scheme's transforms alone: at every level, one forward transform of 2S
// points per input and one inverse per output every S samples (a diagonal's too: one per channel).
double transformSecondsPerSecond (const Case& c, const KS::PartitionScheme& scheme)
{
    double total = 0.0;
    for (int l = 0; l < scheme.levelCount(); ++l)
    {
        const int size = scheme.level (l).size;
        const TransformSeconds t = timeTransforms (2 * size);
        total += c.channels * (t.forward + t.inverse) * kSampleRate / size;
    }
    return total;
}

// Read bandwidth of one core streaming a buffer far larger than any cache, bytes per second.
double measureMemoryBandwidth()
{
    const size_t floats = (size_t) 256 << 20; // 1 GiB
    std::vector<float> big (floats, 1.0f);
    double best = 0.0;
    for (int pass = 0; pass < 3; ++pass)
    {
        const auto t0 = std::chrono::steady_clock::now();
        float sum[8] {};
        for (size_t k = 0; k < floats; k += 8)
            for (int j = 0; j < 8; ++j)
                sum[j] += big[k + (size_t) j];
        const double s = std::chrono::duration<double> (std::chrono::steady_clock::now() - t0).count();
        volatile float sink = sum[0] + sum[7];
        (void) sink;
        best = std::max (best, (double) floats * sizeof (float) / s);
    }
    return best;
}

//==============================================================================
// The plug-in as the offline renderer drives it: the processor (parameters, bypass path, engine
// switch hand-shake, callback lock) around the same engine, with the matrix loaded from a file.

#if KS_BENCH_THROUGH_PLUGIN

// Writes the case's matrix as a float WAV file the plug-in reads with the case's layout, the
// same taps as loadKestrune() gives each cell. "Multi": one channel per output, the inputs' filters
// one after the other along it (cell (o, i) is channel o, frames [i*L, i*L + L)). "Diagonal": one
// channel per output holding cell (o, o).
bool writeMatrixFile (const std::string& path, const Case& c)
{
    SF_INFO info {};
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    info.channels = c.channels;
    info.samplerate = kSampleRate;
    SNDFILE* file = sf_open (path.c_str(), SFM_WRITE, &info);
    if (file == nullptr)
    {
        std::fprintf (stderr, "%s: %s\n", path.c_str(), sf_strerror (nullptr));
        return false;
    }
    std::vector<float> taps ((size_t) c.length), frames ((size_t) c.length * (size_t) c.channels);
    bool written = true;
    for (int i = 0; i < (c.diagonal ? 1 : c.channels) && written; ++i)
    {
        for (int o = 0; o < c.channels; ++o)
        {
            const int input = c.diagonal ? o : i;
            fillTaps (taps.data(), c.length, (uint64_t) (o * c.channels + input));
            for (int t = 0; t < c.length; ++t)
                frames[(size_t) t * (size_t) c.channels + (size_t) o] = taps[(size_t) t];
        }
        written = sf_writef_float (file, frames.data(), c.length) == c.length;
    }
    written = sf_close (file) == 0 && written;
    if (! written)
        std::fprintf (stderr, "%s: cannot write the matrix\n", path.c_str());
    return written;
}

// The processor as the offline renderer drives it, with the case's matrix read from a WAV file in
// a folder of its own; back to back only: what an offline render costs, and what a host's bounce
// does. ready() is false (and the reason on stderr) when it cannot play the whole matrix.
class PluginContender
{
public:
    explicit PluginContender (const Case& c) : d (c.hostBlock())
    {
        contender.pacing = Pacing::backToBackOnly;
        if (mkdtemp (folder) == nullptr)
            return;
        const std::string path = std::string (folder) + "/matrix.wav";
        if (writeMatrixFile (path, c))
            open (c, path);
        std::remove (path.c_str());
        rmdir (folder);
    }

    bool ready() const { return playing; }

    Contender contender;

private:
    void open (const Case& c, const std::string& matrixPath)
    {
        KS::OfflineHost::Configuration configuration;
        configuration.inputs = configuration.outputs = c.channels;
        configuration.layout = c.diagonal ? KS::Layout::diagonal : KS::Layout::multi;
        configuration.fftSize = 2 * c.b;
        configuration.zeroLatency = c.zeroLatency;
        configuration.blockSize = d;
        configuration.sampleRate = kSampleRate;
        host = std::make_unique<KS::OfflineHost> (configuration);
        if (! host->ready())
        {
            std::fprintf (stderr, "plug-in: the processor did not take the settings of %s\n", c.name);
            return;
        }
        if (host->loadMatrix (matrixPath) <= 0)
        {
            std::fprintf (stderr, "plug-in: the matrix of %s did not load\n", c.name);
            return;
        }

        channels = c.channels;
        input = makeInput (c.channels, d);
        buffer.setSize (KS::OfflineHost::channels, d);
        const auto& convolver = host->processor().m_convolver;
        warmUp ([this] { block(); }, d, [&] { return convolver.switchPending(); });
        // A processor that plays silence (muted, held off, a matrix cut short) costs next to
        // nothing: time only one that convolves the whole matrix.
        if (host->filterLength() != c.length || buffer.getMagnitude (0, 0, d) <= 0.0f)
        {
            std::fprintf (stderr, "plug-in: %s does not play its matrix (%d taps per filter)\n", c.name,
                          host->filterLength());
            return;
        }
        contender.block = [this] { block(); };
        contender.lateWork = [this] { return host->processor().m_convolver.lateBackgroundWork(); };
        playing = true;
    }

    // As the renderer fills a block: the inputs, silence on the host's other channels.
    void block()
    {
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            if (ch < channels)
                buffer.copyFrom (ch, 0, input[(size_t) ch].data(), d);
            else
                buffer.clear (ch, 0, d);
        host->process (buffer);
    }

    const int d;
    char folder[40] = "/tmp/kestrune-convolver-bench-XXXXXX";
    std::unique_ptr<KS::OfflineHost> host;
    int channels = 0;
    std::vector<std::vector<float>> input;
    juce::AudioBuffer<float> buffer;
    bool playing = false;
};

#endif

//==============================================================================
// zita-convolver

// zita-convolver with the case's matrix, its threads started and warmed up; stopped on exit.
class ZitaContender
{
public:
    ZitaContender (const Case& c, uint32_t maxPart) : d (c.hostBlock())
    {
        zita.set_options (Convproc::OPT_VECTOR_MODE | Convproc::OPT_FFTW_MEASURE);
        const float density = c.diagonal ? 1.0f / (float) c.channels : 1.0f;
        if (zita.configure ((uint32_t) c.channels, (uint32_t) c.channels, (uint32_t) c.length, (uint32_t) d,
                            (uint32_t) c.b, maxPart, density)
            != 0)
        {
            std::fprintf (stderr, "zita: configure failed for %s\n", c.name);
            return;
        }
        loadMatrix (c);
        start();
        channels = c.channels;
        input = makeInput (c.channels, d);
        sink.resize ((size_t) d);
        for (int k = 0; k < 64; ++k)
            block();
        contender.block = [this] { block(); };
        running = true;
    }

    ~ZitaContender()
    {
        if (running)
        {
            zita.stop_process();
            while (! zita.check_stop())
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        zita.cleanup();
    }

    bool ready() const { return running; }

    Contender contender;

private:
    void loadMatrix (const Case& c)
    {
        std::vector<float> taps ((size_t) c.length);
        for (int o = 0; o < c.channels; ++o)
            for (int i = 0; i < c.channels; ++i)
            {
                if (c.diagonal && i != o)
                    continue;
                fillTaps (taps.data(), c.length, (uint64_t) (o * c.channels + i));
                zita.impdata_create ((uint32_t) i, (uint32_t) o, 1, taps.data(), 0, c.length);
            }
    }

    void start()
    {
        const int maxPriority = sched_get_priority_max (SCHED_FIFO);
        if (zita.start_process (maxPriority - 10, SCHED_FIFO) != 0)
        {
            std::fprintf (stderr, "zita: SCHED_FIFO refused, threads at normal priority\n");
            zita.start_process (0, SCHED_OTHER);
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (200));
    }

    void block()
    {
        for (int i = 0; i < channels; ++i)
            std::memcpy (zita.inpdata ((uint32_t) i), input[(size_t) i].data(), sizeof (float) * (size_t) d);
        zita.process (true);
        for (int o = 0; o < channels; ++o)
            std::memcpy (sink.data(), zita.outdata ((uint32_t) o), sizeof (float) * (size_t) d);
    }

    const int d;
    Convproc zita;
    int channels = 0;
    bool running = false;
    std::vector<std::vector<float>> input;
    std::vector<float> sink;
};

//==============================================================================
// Load time and memory of the 64 x 64 x 48000-tap matrix at N = 2048.

void benchBigMatrix()
{
    const Case big { "64x64 L=48000 N=2048", 64, 48000, 1024, false };
    BenchProperties props;
    props.ins = props.outs = 64;
    props.fft = 2048;
    props.block = 1024;
    const double rssBefore = peakRssBytes();

    KS::Convolver convolver;
    convolver.create (props);

    std::vector<double> loadSeconds;
    for (int e = 0; e < 2; ++e)
    {
        auto& engine = convolver.freeEngine();
        for (int o = 0; o < 64; ++o)
            for (int i = 0; i < 64; ++i)
            {
                auto& cell = *engine.cells.cell (o, i);
                cell.taps.create ((unsigned long) big.length);
                fillTaps (cell.taps.data, big.length, (uint64_t) (o * 64 + i));
                cell.hasData = true;
            }
        // The end of a load as the loader does it: alignAndStoreDFTs, history, switch request.
        const auto t0 = std::chrono::steady_clock::now();
        convolver.commitFreeEngine (1.0f);
        loadSeconds.push_back (std::chrono::duration<double> (std::chrono::steady_clock::now() - t0).count());

        // Switch it in so that the next load goes into the other engine.
        std::vector<std::vector<float>> buffer (64, std::vector<float> (1024, 0.0f));
        std::vector<float*> channels;
        for (auto& ch : buffer)
            channels.push_back (ch.data());
        while (convolver.switchPending())
            kestruneBlock (convolver, channels.data(), 64, 1024);
    }

    const auto& engine = convolver.engine (0);
    const double spectra = (double) engine.cells.spectrumBytes();
    const double taps = (double) engine.tapBytes();
    const double history = (double) convolver.historyBytes() + (double) engine.scheduleBytes();
    const double rss = peakRssBytes();
    const double mib = 1024.0 * 1024.0;
    std::printf ("\nFull matrix 64 x 64 x 48000 taps, N = 2048 (%d partition levels, %d partitions):\n",
                 engine.scheme.levelCount(), engine.scheme.totalPartitions());
    std::printf ("  load (alignAndStoreDFTs)     %.2f s, %.2f s (first engine, second engine)\n", loadSeconds[0],
                 loadSeconds[1]);
    std::printf ("  partition spectra per engine %.1f MiB\n", spectra / mib);
    std::printf ("  taps per engine              %.1f MiB\n", taps / mib);
    std::printf ("  input history and levels     %.1f MiB\n", history / mib);
    std::printf ("  2 x (spectra + taps) + history = %.1f MiB\n", (2 * (spectra + taps) + history) / mib);
    std::printf ("  peak RSS after loading both engines %.1f MiB (%.1f MiB before)\n", rss / mib, rssBefore / mib);
}

// A case's results kept for the tables printed once every case has run.
struct CaseRow
{
    std::string key;
    Result kestrune, zita, plugin;
    bool hasZita = false, hasPlugin = false;
};

// The third table (see the top of the file): what the medians hide.
void printRatiosRunByRun (const std::vector<CaseRow>& rows)
{
    std::printf ("\nKes / zita run by run, lowest - highest (a wide spread: the machine was not quiet):\n");
    std::printf ("%-10s | %-11s | %-11s | %-11s\n", "case", "paced rt", "b2b rt", "b2b nrm");
    auto range = [] (const std::vector<double>& kes, const std::vector<double>& zita) {
        const auto [low, high] = ratioRangeOverRuns (kes, zita);
        char text[32];
        std::snprintf (text, sizeof (text), "%.2f - %.2f", low, high);
        return std::string (text);
    };
    for (const auto& row : rows)
    {
        if (! row.hasZita)
            continue;
        const auto& k = row.kestrune;
        const auto& z = row.zita;
        std::printf ("%-10s | %-11s | %-11s | %-11s\n", row.key.c_str(), range (k.pacedRuns, z.pacedRuns).c_str(),
                     range (k.backToBackRuns, z.backToBackRuns).c_str(), range (k.normalRuns, z.normalRuns).c_str());
    }
}

double medianOverRuns (const std::vector<ThreadTimes>& runs, double ThreadTimes::*figure)
{
    std::vector<double> values;
    for (const auto& run : runs)
        values.push_back (run.*figure);
    return median (values);
}

// The fourth table (see the top of the file): where the paced load goes.
void printPacedLoadByThread (const std::vector<CaseRow>& rows)
{
    std::printf ("\nPaced load by thread, CPU-s per audio-s (median of runs): the calling thread, Kestrune's head and\n"
                 "background workers, zita's own threads; wakes = times the workers were put on a CPU, per call;\n"
                 "rt/b2b = paced load over back-to-back load (1.0: a paced call costs what a call back to back does).\n");
    std::printf ("%-10s | %9s %7s %7s %7s | %11s %6s | %6s | %10s %7s %7s | %6s\n", "case", "Kes total", "caller",
                 "head", "backgr", "wakes: head", "backgr", "rt/b2b", "zita total", "caller", "own", "rt/b2b");
    for (const auto& row : rows)
    {
        const auto& k = row.kestrune;
        const auto& kt = k.pacedThreads;
        std::printf ("%-10s | %9.4f %7.4f %7.4f %7.4f | %11.2f %6.2f | %6.2f", row.key.c_str(), k.load,
                     medianOverRuns (kt, &ThreadTimes::caller),
                     medianOverRuns (kt, &ThreadTimes::head), medianOverRuns (kt, &ThreadTimes::background),
                     medianOverRuns (kt, &ThreadTimes::headWakes), medianOverRuns (kt, &ThreadTimes::backgroundWakes),
                     ratio (k.load, k.backToBack));
        if (row.hasZita)
        {
            const auto& z = row.zita;
            const double caller = medianOverRuns (z.pacedThreads, &ThreadTimes::caller);
            std::printf (" | %10.4f %7.4f %7.4f | %6.2f", z.load, caller, std::max (0.0, z.load - caller),
                         ratio (z.load, z.backToBack));
        }
        std::printf ("\n");
    }
}

} // namespace

int main (int argc, char** argv)
{
    double seconds = 2.0;
    int runs = 3;
    bool memory = true;
    std::string only; // letters of the cases to run, e.g. "ghi"
    bool zita = true;
    for (int a = 1; a < argc; ++a)
    {
        if (std::strcmp (argv[a], "--seconds") == 0 && a + 1 < argc)
            seconds = std::atof (argv[++a]);
        else if (std::strcmp (argv[a], "--runs") == 0 && a + 1 < argc)
            runs = std::atoi (argv[++a]);
        else if (std::strcmp (argv[a], "--skip-memory") == 0)
            memory = false;
        else if (std::strcmp (argv[a], "--only") == 0 && a + 1 < argc)
            only = argv[++a];
        else if (std::strcmp (argv[a], "--no-zita") == 0)
            zita = false;
        else if (std::strcmp (argv[a], "--levels") == 0 && a + 1 < argc)
            forcedLevels = std::atoi (argv[++a]);
        else if (std::strcmp (argv[a], "--ratios") == 0 && a + 1 < argc)
        {
            std::istringstream list (argv[++a]);
            for (std::string ratio; std::getline (list, ratio, ',');)
                forcedRatios.push_back (std::atoi (ratio.c_str()));
        }
    }

    const Case cases[] = {
        { "(a) 2x2 L=48000 B=512", 2, 48000, 512, false },
        { "(b) 8x8 L=16384 B=1024", 8, 16384, 1024, false },
        { "(c) 16x16 L=8192 B=1024", 16, 8192, 1024, false },
        { "(d) 32x32 L=4096 B=1024", 32, 4096, 1024, false },
        { "(e) 64x64 L=2048 B=1024", 64, 2048, 1024, false, 0, false, true, true },
        { "(f) 64x64 diag L=48000 B=1024", 64, 48000, 1024, true, 0, false, true, true },
        { "(g) 64x64 L=48000 B=1024", 64, 48000, 1024, false },
        { "(h) 32x32 L=16384 lat 128 d=128", 32, 16384, 128, false, 128, true },
        { "(i) 32x32 L=16384 B=2048 d=128", 32, 16384, 2048, false, 128, false, false },
        { "(i) 32x32 L=16384 B=2048 d=64", 32, 16384, 2048, false, 64, false, false },
    };

    const double bandwidth = measureMemoryBandwidth();
    std::printf ("Host blocks of d samples at %d Hz (d = B unless named); %.1f s of audio x %d runs per case\n"
                 "and pacing. Memory read bandwidth, one core: %.1f GB/s.\n",
                 kSampleRate, seconds, runs, bandwidth * 1e-9);
    std::printf ("Load = CPU-s of all threads per audio-s (median): rt = blocks in real time, b2b = back to\n"
                 "back. zita unif: zita with uniform partitions of B. late = calls that missed their\n"
                 "deadline in real time (all runs); woke late = late calls that began over half a period\n"
                 "after their slot although the call before ended in time (the calling thread was not run\n"
                 "in time: machine load, not the call); followed an overrun = late calls that began late\n"
                 "because the call before ended after their slot began (a consequence of that call);\n"
                 "worst = longest call / period; floors, CPU-s per audio-s: mem = spectra bytes (filters and\n"
                 "inputs) per audio-s / bandwidth, fft = Kestrune's transforms alone, timed here with warm\n"
                 "caches; levels = Kestrune's partition levels (sizes x counts).\n\n");
    // A real-time thread that only sleeps until its slot and returns: what the machine itself
    // does to the pacing. Late calls of the cases beside this many are not the convolver's.
    Contender empty;
    empty.block = [] {};
    measure ({ &empty }, 64, seconds, runs);
    const auto& idle = empty.result;
    std::printf ("Pacing baseline: an empty call every 64 samples in real time: %d of %d calls late.\n",
                 idle.late, idle.calls);
    printPacedCallCosts (seconds, runs);
#if KS_BENCH_THROUGH_PLUGIN
    // The processor needs JUCE's message manager; this thread becomes its message thread (and
    // plays its audio thread too, as the renderer does).
    const juce::ScopedJuceInitialiser_GUI juce;
#endif

    // Every case's results, for the tables printed when all have run.
    std::vector<CaseRow> caseRows;

    std::printf ("%-32s %8s %8s %5s | %8s %8s %5s | %8s | %7s %7s %9s %9s | %7s %7s | %6s %6s | %s\n", "case", "Kes rt",
                 "zita rt", "ratio", "Kes b2b", "zita b2b", "ratio", "zitaunif", "Kes p99", "zita p99", "Kes late",
                 "zita late", "Kworst", "zworst", "mem", "fft", "levels");
    for (const auto& c : cases)
    {
        const char letter = c.name[1];
        if (! only.empty() && only.find (letter) == std::string::npos)
            continue;
        // All of the case's contenders are set up before any is timed, so that their runs take turns.
        KestruneContender kestrune (c);
        const KS::PartitionScheme scheme = kestrune.scheme();
        std::vector<Contender*> contenders { &kestrune.contender };
        std::unique_ptr<ZitaContender> zitaContender;
        if (c.withZita && zita)
            zitaContender = std::make_unique<ZitaContender> (c, Convproc::MAXPART);
        const bool hasZita = zitaContender != nullptr && zitaContender->ready();
        if (hasZita)
            contenders.push_back (&zitaContender->contender);
#if KS_BENCH_THROUGH_PLUGIN
        std::unique_ptr<PluginContender> plugin;
        if (c.throughPlugin)
            plugin = std::make_unique<PluginContender> (c);
        const bool hasPlugin = plugin != nullptr && plugin->ready();
        if (hasPlugin)
            contenders.push_back (&plugin->contender);
#else
        const bool hasPlugin = false;
#endif
        measure (contenders, c.hostBlock(), seconds, runs);
        const auto& k = kestrune.contender.result;
        const Result z = hasZita ? zitaContender->contender.result : Result {};
        zitaContender.reset();

        // Uniform partitions: zita on its own, after the others (only its paced load is shown).
        Result u;
        if (hasZita)
        {
            ZitaContender uniform (c, (uint32_t) c.b);
            if (uniform.ready())
            {
                measure ({ &uniform.contender }, c.hostBlock(), seconds, runs);
                u = uniform.contender.result;
            }
        }
        CaseRow row { std::string (c.name, 3), k, z, {}, hasZita, hasPlugin };
#if KS_BENCH_THROUGH_PLUGIN
        if (hasPlugin)
            row.plugin = plugin->contender.result;
#endif
        if (c.block > 0)
            row.key += " d=" + std::to_string (c.block);
        caseRows.push_back (row);

        std::string levels;
        for (int l = 0; l < scheme.levelCount(); ++l)
            levels += (l > 0 ? " " : "") + std::to_string (scheme.level (l).size) + "x"
                      + std::to_string (scheme.level (l).count);
        const double memoryFloor = spectraBytesPerSecond (c, scheme) / bandwidth;
        const double transformFloor = transformSecondsPerSecond (c, scheme);
        std::printf ("%-32s %8.4f %8.4f %5.2f | %8.4f %8.4f %5.2f | %8.4f | %5.0fus %5.0fus %4d/%-4d %4d/%-4d | %7.2f "
                     "%7.2f | %6.3f %6.3f | %s (late work in rt: %lld; late calls that woke late: Kes %d, zita %d; that followed "
                     "an overrun: Kes %d, zita %d)\n",
                     c.name, k.load, z.load, ratio (k.load, z.load), k.backToBack, z.backToBack,
                     ratio (k.backToBack, z.backToBack), u.load, k.p99Us, z.p99Us, k.late, k.calls, z.late, z.calls,
                     k.worst, z.worst, memoryFloor, transformFloor, levels.c_str(), (long long) k.lateWork, k.wokeLate, z.wokeLate,
                     k.afterOverrun, z.afterOverrun);
        printLateCalls (k.lateOnTime, k.late - k.wokeLate - k.afterOverrun);
        std::fflush (stdout);
    }

    // Back to back, the caller at real-time and at normal priority, engine, zita and plug-in.
    std::printf ("\nBack to back, CPU-s per audio-s; caller at rt = SCHED_FIFO, nrm = SCHED_OTHER. Kes = the engine,\n"
                 "plug = the plug-in's processor as the offline renderer drives it (matrix from a WAV file).\n"
                 "nrm/rt: Kestrune's cost at normal priority over its cost at real-time priority (aim: <= 1.1).\n");
    std::printf ("%-10s | %7s %7s %6s | %7s %7s | %8s %8s | %7s %7s | %9s %9s | %8s %8s\n", "case", "Kes rt",
                 "Kes nrm", "nrm/rt", "zita rt", "zitanrm", "Kes/zita", "Kes/zita", "plug rt", "plugnrm", "plug/zita",
                 "plug/zita", "plug/Kes", "plug/Kes");
    std::printf ("%-10s | %7s %7s %6s | %7s %7s | %8s %8s | %7s %7s | %9s %9s | %8s %8s\n", "", "", "", "", "", "",
                 "rt", "nrm", "", "", "rt", "nrm", "rt", "nrm");
    for (const auto& row : caseRows)
    {
        const auto& k = row.kestrune;
        const auto& z = row.zita;
        const auto& p = row.plugin;
        auto figure = [] (bool shown, double value, const char* format) {
            char text[32];
            std::snprintf (text, sizeof (text), format, value);
            return shown ? std::string (text) : std::string ("-");
        };
        std::printf ("%-10s | %7.4f %7.4f %6.2f | %7s %7s | %8s %8s | %7s %7s | %9s %9s | %8s %8s\n", row.key.c_str(),
                     k.backToBack, k.normal, ratio (k.normal, k.backToBack),
                     figure (row.hasZita, z.backToBack, "%.4f").c_str(), figure (row.hasZita, z.normal, "%.4f").c_str(),
                     figure (row.hasZita, ratio (k.backToBack, z.backToBack), "%.2f").c_str(),
                     figure (row.hasZita, ratio (k.normal, z.normal), "%.2f").c_str(),
                     figure (row.hasPlugin, p.backToBack, "%.4f").c_str(),
                     figure (row.hasPlugin, p.normal, "%.4f").c_str(),
                     figure (row.hasPlugin && row.hasZita, ratio (p.backToBack, z.backToBack), "%.2f").c_str(),
                     figure (row.hasPlugin && row.hasZita, ratio (p.normal, z.normal), "%.2f").c_str(),
                     figure (row.hasPlugin, ratio (p.backToBack, k.backToBack), "%.2f").c_str(),
                     figure (row.hasPlugin, ratio (p.normal, k.normal), "%.2f").c_str());
    }

    printRatiosRunByRun (caseRows);
    printPacedLoadByThread (caseRows);

    if (memory)
        benchBigMatrix();
    return 0;
}

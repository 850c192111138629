// SPDX-License-Identifier: GPL-3.0-or-later
// FFT plans made ahead on the background thread and FFTW's wisdom file: the file the background
// thread writes lets FFTW plan from wisdom alone; damaged or foreign files are refused whole
// (nothing of them is imported) and the plans made afterwards still compute the DFT; threads
// that need sizes while the background thread plans them get correct, shared plans. The
// background thread plans at idle priority, in the order asked (a later request first), and tells
// a request once its sizes are planned unless it was withdrawn.
//
// Each test plans sizes no other test here plans, so that they are planned within the test in
// whatever order the tests run, in one process or one per test. The tests forget FFTW's wisdom,
// which is process-wide: this suite is its own executable.
#include "FftPlannerGate.h"
#include "KSFftPlanner.h"
#include "KSFftSpec.h"
#include "KSPartitionScheme.h"
#include "KSvDSP.h"
#include "ReferenceDsp.h"
#include "TestAudioFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

using namespace KS;
using namespace KSTest;

namespace
{
std::string readText (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeText (const std::string& path, const std::string& text)
{
    std::ofstream (path, std::ios::binary | std::ios::trunc) << text;
}

/** Whether FFTW can plan an n-point real forward FFT from its wisdom alone, as the planner plans
    it (MEASURE, arrays from fftwf_malloc). */
bool wisdomHasPlanFor (int n)
{
    auto* real = fftwf_alloc_real ((size_t) n);
    auto* cplx = fftwf_alloc_complex ((size_t) n / 2 + 1);
    // With the flags of the planner's forward plans (they keep their input).
    auto* plan = fftwf_plan_dft_r2c_1d (n, real, cplx, FFTW_MEASURE | FFTW_PRESERVE_INPUT | FFTW_WISDOM_ONLY);
    const bool found = plan != nullptr;
    if (plan != nullptr)
        fftwf_destroy_plan (plan);
    fftwf_free (real);
    fftwf_free (cplx);
    return found;
}

std::string exportedWisdom()
{
    char* text = fftwf_export_wisdom_to_string();
    std::string copy (text);
    std::free (text);
    return copy;
}

/** Relative L2 error of a setup's forward transform of a seeded signal against twice the
    double-precision DFT, in the packed layout (re[0] DC, im[0] Nyquist). */
double forwardError (int n, uint64_t seed)
{
    FftSpec fft;
    fft.setUp (n);
    if (fft.size != n)
        return 1.0;
    const auto x = randomSignal ((size_t) n, seed);
    std::vector<float> re ((size_t) n / 2), im ((size_t) n / 2);
    const DSPSplitComplex spectrum { re.data(), im.data() };
    forwardRealToPacked (fft.setup, x.data(), &spectrum);

    const auto dft = referenceRealDft (x);
    std::vector<double> expected { 2.0 * dft[0].real(), 2.0 * dft[(size_t) n / 2].real() };
    std::vector<double> actual { re[0], im[0] };
    for (int k = 1; k < n / 2; ++k)
    {
        expected.insert (expected.end(), { 2.0 * dft[(size_t) k].real(), 2.0 * dft[(size_t) k].imag() });
        actual.insert (actual.end(), { (double) re[(size_t) k], (double) im[(size_t) k] });
    }
    return relativeL2Error (actual, expected);
}

/** XDG_CACHE_HOME in a scratch folder for the test's duration: the wisdom file goes there. */
class FftWisdom : public testing::Test
{
protected:
    void SetUp() override
    {
        if (const char* old = std::getenv ("XDG_CACHE_HOME"))
            oldCacheHome = old;
        setenv ("XDG_CACHE_HOME", scratch.directory.getFullPathName().toRawUTF8(), 1);
        wisdomPath = FftPlanner::wisdomFilePath();
    }

    void TearDown() override
    {
        FftPlanner::instance().waitUntilIdle(); // nothing writes into the scratch folder any more
        if (oldCacheHome.empty())
            unsetenv ("XDG_CACHE_HOME");
        else
            setenv ("XDG_CACHE_HOME", oldCacheHome.c_str(), 1);
    }

    ScratchDirectory scratch;
    std::string wisdomPath;
    std::string oldCacheHome;
};
} // namespace

TEST_F (FftWisdom, BackgroundPlanningWritesAFileFftwPlansFromAlone)
{
    auto& planner = FftPlanner::instance();
    EXPECT_EQ (wisdomPath, scratch.file ("Kestrune/fftw-wisdom-float").getFullPathName().toStdString());

    planner.planInBackground ({ 32, 128, 96 /* not a power of two: skipped */ });
    planner.waitUntilIdle();
    const auto written = readText (wisdomPath);
    ASSERT_EQ (written.rfind ("(fftw-", 0), 0u) << written;

    // As a later process starts: nothing but the file.
    fftwf_forget_wisdom();
    ASSERT_FALSE (wisdomHasPlanFor (32));
    ASSERT_TRUE (planner.importWisdom (wisdomPath));
    EXPECT_TRUE (wisdomHasPlanFor (32));
    EXPECT_TRUE (wisdomHasPlanFor (128));
    EXPECT_FALSE (wisdomHasPlanFor (96));

    // The sizes are served by the plans made in the background.
    EXPECT_LE (forwardError (32, 1), fftTolerance (32));
    EXPECT_LE (forwardError (128, 2), fftTolerance (128));
}

TEST_F (FftWisdom, DamagedOrForeignFilesAreRefusedWholeAndPlansStayCorrect)
{
    auto& planner = FftPlanner::instance();
    ASSERT_NE (planner.plansFor (6).forward, nullptr);
    planner.waitUntilIdle(); // its wisdom written, no FFTW call runs behind the test's back
    const auto goodPath = scratch.file ("good").getFullPathName().toStdString();
    ASSERT_TRUE (planner.exportWisdom (goodPath));
    const auto good = readText (goodPath);
    const auto preamble = good.substr (0, good.find (' ')); // "(fftw-3.3.10"
    ASSERT_EQ (preamble.rfind ("(fftw-", 0), 0u) << good;
    const auto closing = good.rfind (')');
    ASSERT_NE (closing, std::string::npos);

    struct Case
    {
        const char* name;
        std::string text;
    };
    auto replaced = [&good] (const std::string& from, const std::string& to) {
        auto text = good;
        return text.replace (text.find (from), from.size(), to);
    };
    // The planner's configuration signature follows the preamble: one digit of it changed.
    auto otherSignature = good;
    const auto digit = good.find ("_wisdom #x") + 10;
    otherSignature[digit] = good[digit] == '0' ? '1' : '0';
    const Case cases[] = {
        { "garbage", "this is not FFTW wisdom\n\x01\x02\xff" },
        { "empty", "" },
        { "another FFTW version", replaced (preamble, "(fftw-3.2.2") },
        { "double-precision wisdom", replaced ("fftwf_wisdom", "fftw_wisdom") },
        { "another configuration (its signature)", otherSignature },
        // Every entry complete, only the closing parenthesis missing: had FFTW taken the entries
        // one by one, they would all be in.
        { "truncated before its closing parenthesis", good.substr (0, closing) },
        { "truncated half-way", good.substr (0, good.size() / 2) },
    };
    const auto damagedPath = scratch.file ("damaged").getFullPathName().toStdString();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        fftwf_forget_wisdom();
        const auto before = exportedWisdom();
        writeText (damagedPath, c.text);
        EXPECT_FALSE (planner.importWisdom (damagedPath));
        EXPECT_EQ (exportedWisdom(), before);
        EXPECT_FALSE (wisdomHasPlanFor (64));
    }

    // A size planned after all that computes the DFT; the good file is still taken.
    EXPECT_LE (forwardError (512, 3), fftTolerance (512));
    fftwf_forget_wisdom();
    EXPECT_TRUE (planner.importWisdom (goodPath));
    EXPECT_TRUE (wisdomHasPlanFor (64));
}

TEST_F (FftWisdom, ThreadsNeedingSizesThatArePlannedInBackgroundShareCorrectPlans)
{
    auto& planner = FftPlanner::instance();
    const std::vector<int> sizes { 1024, 2048, 4096, 256 };
    planner.planInBackground (sizes);

    // Each thread takes the sizes in another order, some while the background thread is at them.
    std::vector<double> errors (sizes.size() * 3, 1.0);
    std::vector<FftPlanner::Plans> plans (errors.size());
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 3; ++t)
        threads.emplace_back ([&, t] {
            for (size_t k = 0; k < sizes.size(); ++k)
            {
                const size_t s = (k + t) % sizes.size();
                const int n = sizes[s];
                errors[t * sizes.size() + s] = forwardError (n, 10 + t);
                int log2n = 0;
                while ((1 << log2n) < n)
                    ++log2n;
                plans[t * sizes.size() + s] = planner.plansFor (log2n);
            }
        });
    for (auto& thread : threads)
        thread.join();

    for (size_t i = 0; i < errors.size(); ++i)
    {
        const int n = sizes[i % sizes.size()];
        SCOPED_TRACE (testing::Message() << "thread " << i / sizes.size() << ", N = " << n);
        EXPECT_LE (errors[i], fftTolerance (n));
        EXPECT_EQ (plans[i].forward, plans[i % sizes.size()].forward) << "one plan per size";
        EXPECT_EQ (plans[i].inverse, plans[i % sizes.size()].inverse);
    }
}

TEST_F (FftWisdom, BackgroundThreadPlansAtIdlePriorityLaterRequestsFirst)
{
    auto& planner = FftPlanner::instance();
    FftPlannerGate gate;
    planner.planInBackground ({ 16, 8, 4 });
    ASSERT_TRUE (gate.waitUntilHeld()); // at 16
    // 4, still queued, moves up to its place in the later request; 8 waits behind it.
    planner.planInBackground ({ 4, 2 });
    gate.release();
    planner.waitUntilIdle();

    std::vector<int> order;
    for (const auto& seen : gate.sizesSeen())
    {
        order.push_back (seen.size);
        EXPECT_EQ (seen.policy, SCHED_IDLE) << "N = " << seen.size;
    }
    EXPECT_EQ (order, (std::vector<int> { 16, 4, 2, 8 }));
}

TEST_F (FftWisdom, AThreadWaitingForTheBackgroundThreadLiftsItToNormalPriorityUntilItsSizeIsDone)
{
    // A rebuild that needs the very size the background thread measures waits for it: at idle
    // priority, on a busy machine, for as long as the machine stays busy.
    auto& planner = FftPlanner::instance();
    FftPlannerGate gate;
    planner.planInBackground ({ 4096 });
    ASSERT_TRUE (gate.waitUntilHeld());
    EXPECT_EQ (planner.backgroundThreadPolicy(), SCHED_IDLE);

    FftPlanner::Plans plans;
    std::thread rebuild ([&] { plans = planner.plansFor (12); });
    for (int tries = 0; tries < 1000 && planner.backgroundThreadPolicy() != SCHED_OTHER; ++tries)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    EXPECT_EQ (planner.backgroundThreadPolicy(), SCHED_OTHER);
    gate.release();
    rebuild.join();
    EXPECT_NE (plans.forward, nullptr);

    // The next size, which nobody waits for, is measured at idle priority again.
    planner.planInBackground ({ 512 });
    planner.waitUntilIdle();
    const auto seen = gate.sizesSeen();
    ASSERT_EQ (seen.size(), 2u);
    EXPECT_EQ (seen[1].size, 512);
    EXPECT_EQ (seen[1].policy, SCHED_IDLE);
}

TEST (FftPlanner, AnInstancePlansItsEnginesSizesFirst)
{
    // An engine of 4096 points with its partition levels, then the listed sizes, the
    // zero-latency size (512) and the levels of the smallest of them.
    const auto sizes = FftPlanner::sizesToPlanAhead (4096, 512);
    const std::vector<int> engine { 4096, 8192, 16384, 32768, PartitionScheme::kMaxLevelFftSize };
    ASSERT_GE (sizes.size(), engine.size());
    EXPECT_EQ (std::vector<int> (sizes.begin(), sizes.begin() + (long) engine.size()), engine);
    for (int n = 512; n <= PartitionScheme::kMaxLevelFftSize; n *= 2)
        EXPECT_NE (std::find (sizes.begin(), sizes.end(), n), sizes.end()) << n;

    // Zero latency with a block of 64: its 128 points lead.
    EXPECT_EQ (FftPlanner::sizesToPlanAhead (128, 128).front(), 128);
}

TEST_F (FftWisdom, ARequestIsToldOnceItsSizesArePlannedUnlessWithdrawn)
{
    auto& planner = FftPlanner::instance();
    std::vector<FftPlanner::Report> told;
    std::vector<FftPlanner::Report> toldWithdrawn;
    std::thread::id toldOn;
    {
        FftPlannerGate gate;
        planner.planInBackground ({ 16384 });
        ASSERT_TRUE (gate.waitUntilHeld());
        // Two requests wait behind the held size; one is withdrawn before its sizes are planned.
        planner.planInBackground ({ 16384, 32768, 100 /* not a power of two */ }, [&] (const FftPlanner::Report& r) {
            told.push_back (r);
            toldOn = std::this_thread::get_id();
        });
        const auto withdrawn = planner.planInBackground (
            { 8192 }, [&] (const FftPlanner::Report& r) { toldWithdrawn.push_back (r); });
        EXPECT_NE (withdrawn, 0u);
        planner.withdraw (withdrawn);
        EXPECT_TRUE (told.empty()) << "the sizes are not planned yet";
    }
    planner.waitUntilIdle();
    ASSERT_EQ (told.size(), 1u);
    EXPECT_EQ (told[0].sizes, 2);
    EXPECT_EQ (told[0].measured + told[0].fromWisdom, 2);
    EXPECT_EQ (told[0].alreadyMade + told[0].failed, 0);
    EXPECT_NE (toldOn, std::this_thread::get_id()) << "on the background thread";
    EXPECT_TRUE (toldWithdrawn.empty());

    // Sizes planned already: told at once (from the background thread) that they were.
    planner.planInBackground ({ 32768, 32768 }, [&] (const FftPlanner::Report& r) { told.push_back (r); });
    planner.waitUntilIdle();
    ASSERT_EQ (told.size(), 2u);
    EXPECT_EQ (told[1].sizes, 1);
    EXPECT_EQ (told[1].alreadyMade, 1);
}

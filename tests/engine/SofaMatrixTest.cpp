// SPDX-License-Identifier: GPL-3.0-or-later
// SOFA files as matrix files: KS::Convolver::setFilterMatrix reads them through libmysofa with
// measurement i as input i and receiver o as output o. The fixtures in tests/fixtures/sofa were
// written with netCDF4 (make-sofa-fixtures.py there); their taps follow sofaTestTap().
#include "EngineDriver.h"
#include "KSSofaFile.h"
#include "ReferenceDsp.h"
#include "TestAudioFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

using namespace KSTest;

namespace
{
juce::File fixture (const char* name)
{
    return juce::File (KS_SOFA_FIXTURES).getChildFile (name);
}

struct LoadedSofa
{
    int result = 0;
    juce::String log;
};

/** Loads `path` into a fresh inputs x outputs convolver (Multi) and returns the result and the log. */
LoadedSofa load (const juce::String& path, int inputs, int outputs, const ScratchDirectory& scratch,
                 std::unique_ptr<KS::Convolver>& convolver)
{
    const auto logFile = scratch.file ("kestrune.log");
    logFile.deleteFile();
    TestProperties props;
    props.ins = inputs;
    props.outs = outputs;
    convolver = std::make_unique<KS::Convolver> (std::make_shared<juce::FileLogger> (logFile, "", 0));
    convolver->create (props);
    convolver->setHostSampleRate (48000);
    LoadedSofa loaded;
    loaded.result = convolver->setFilterMatrix (path, inputs, outputs);
    loaded.log = logFile.loadFileAsString();
    return loaded;
}

uint64_t bitsOf (double value)
{
    uint64_t bits;
    std::memcpy (&bits, &value, 8);
    return bits;
}

/** general-3x4.sofa (3 measurements x 4 receivers x 20 taps) with some words changed, written
    into `scratch` as `name`. The offsets come from a walk of the fixture's HDF5 object headers. */
juce::String patchedFixture (const ScratchDirectory& scratch, const char* name, std::initializer_list<WordPatch> patches)
{
    const auto file = scratch.file (name);
    EXPECT_TRUE (writePatched (fixture ("general-3x4.sofa"), file, patches));
    return file.getFullPathName();
}

// The size of a 3-element attribute (_Netcdf4Coordinates of ReceiverPosition) with its byte 6
// changed: 3 + 0x27 << 48, about 1.1e16 elements, over which libmysofa 1.3 loops for ever.
constexpr WordPatch kHugeAttribute { 0x27e0, 3, 3 + (uint64_t (0x27) << 48) };

/** `run` on a thread of its own, for at most `limit`: nullopt when it has not returned by then
    (the thread is left to itself). */
template <typename Result>
std::optional<Result> within (std::chrono::seconds limit, std::function<Result()> run)
{
    auto task = std::make_shared<std::packaged_task<Result()>> (std::move (run));
    auto outcome = task->get_future();
    std::thread ([task] { (*task)(); }).detach();
    if (outcome.wait_for (limit) != std::future_status::ready)
        return std::nullopt;
    return outcome.get();
}
} // namespace

TEST (SofaMatrix, MeasurementsAreInputsAndReceiversAreOutputs)
{
    ScratchDirectory scratch;
    std::unique_ptr<KS::Convolver> convolver;
    const auto loaded = load (fixture ("general-3x4.sofa").getFullPathName(), 3, 4, scratch, convolver);
    ASSERT_GT (loaded.result, 0) << loaded.log;
    const auto& engine = convolver->freeEngine();
    ASSERT_EQ (engine.filterLength, 20);
    for (int o = 0; o < 4; ++o)
        for (int i = 0; i < 3; ++i)
        {
            KS::ArrayOf<float> taps; // recovered from the spectra the engine keeps: FFT round-off
            engine.recoverCellTaps (*engine.cells.cell (o, i), taps);
            for (int n = 0; n < 20; ++n)
                ASSERT_NEAR (taps.data[n], sofaTestTap (i, o, n), fftTolerance (1024))
                    << "cell (" << o << ", " << i << ") tap " << n;
        }

    KS::SofaFile sofa;
    ASSERT_TRUE (sofa.read (fixture ("hrir-14x2.sofa").getFullPathName()));
    EXPECT_EQ (sofa.description(), "SOFA SimpleFreeFieldHRIR, 14 measurements x 2 receivers");
    double azimuth = 0.0, elevation = 0.0;
    sofa.sourceDirection (11, azimuth, elevation);
    EXPECT_NEAR (azimuth, -30.0, 1e-4) << "330 degrees, as -180 to 180";
    sofa.sourceDirection (13, azimuth, elevation);
    EXPECT_NEAR (elevation, 45.0, 1e-4);
}

TEST (SofaMatrix, SetsThePluginCannotUseAreRefusedWithTheReason)
{
    ScratchDirectory scratch;
    juce::MemoryBlock whole;
    ASSERT_TRUE (fixture ("general-3x4.sofa").loadFileAsData (whole));
    ASSERT_TRUE (scratch.file ("cut.sofa").replaceWithData (whole.getData(), whole.getSize() / 2));
    ASSERT_TRUE (scratch.file ("text.sofa").replaceWithText ("not a SOFA file"));
    // Data.IR's dimension list (heap objects 0x1d = R, 0x1e = N) and sizes turned to (M, N, R).
    const auto mnr = patchedFixture (scratch, "mnr.sofa",
                                     { { 0x4504, 0x1dull << 32, 0x1eull << 32 }, { 0x4514, 0x1eull << 32, 0x1dull << 32 }, { 0x43cb, 4, 20 }, { 0x43d3, 20, 4 }, { 0x43e3, 4, 20 }, { 0x43eb, 20, 4 } });
    // Data.SamplingRate with one value per measurement (dataspace and storage of 3), the two new
    // ones where Data.Delay's first zeros were.
    const auto rates = patchedFixture (scratch, "rates.sofa",
                                       { { 0x4d32, 1, 3 }, { 0x4d3a, 1, 3 }, { 0x413c, 8, 24 }, { 0x4ca8, 0, bitsOf (44100.0) }, { 0x4cb0, 0, bitsOf (48000.0) } });
    const auto sevenHertz = patchedFixture (scratch, "7hz.sofa", { { 0x4ca0, bitsOf (48000.0), bitsOf (7.0) } });

    struct Case
    {
        const char* name;
        juce::String path;
        const char* reason;
    };
    const Case cases[] = {
        { "65 measurements", fixture ("too-many-65x1.sofa").getFullPathName(), "more than 64 measurements or receivers" },
        { "no sample rate", fixture ("no-rate.sofa").getFullPathName(), "no usable sample rate" },
        { "cut in half", scratch.file ("cut.sofa").getFullPathName(), "not a SOFA file libmysofa can read" },
        { "not HDF5 at all", scratch.file ("text.sofa").getFullPathName(), "not a SOFA file libmysofa can read" },
        { "missing", scratch.file ("none.sofa").getFullPathName(), "no such file" },
        { "Data.IR as (M, N, R)", mnr, "Data.IR is stored as (M,N,R) instead of (M,R,N)" },
        { "a rate per measurement", rates,
          "Data.SamplingRate differs between measurements (48000 Hz, 44100 Hz): one matrix plays at one rate" },
        { "7 Hz", sevenHertz, "its sample rate of 7 Hz is not one of audio files (1000 to 768000 Hz)" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::unique_ptr<KS::Convolver> convolver;
        const auto loaded = load (c.path, 1, 1, scratch, convolver);
        EXPECT_EQ (loaded.result, 0);
        EXPECT_TRUE (loaded.log.contains ("Cannot read matrix file " + c.path + ": ") && loaded.log.contains (c.reason))
            << loaded.log;
        EXPECT_TRUE (convolver->handshake().isMuted()) << "nothing switched in";
    }
}

TEST (SofaMatrix, ASizeTheFileCannotHoldIsRefusedBeforeTheLibraryLoopsOverIt)
{
    ScratchDirectory scratch;
    struct Case
    {
        const char* name;
        WordPatch patch;
        const char* reason;
    };
    const Case cases[] = {
        { "an attribute", kHugeAttribute,
          "damaged: an attribute's dataspace at byte 10204 claims 10977524091715587 elements of 4 bytes in the 12 "
          "bytes that hold its values" },
        { "Data.IR", { 0x43d3, 20, 20 + (uint64_t (0x27) << 48) }, "damaged: a dataset's dataspace at byte 17343 claims 131730289100587248 elements, more than a file of "
                                                                   "20838 bytes can hold" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto path = patchedFixture (scratch, "huge.sofa", { c.patch });
        auto sofa = std::make_shared<KS::SofaFile>(); // the thread's own, should it not return
        const auto read = within<bool> (std::chrono::seconds (30), [sofa, path] { return sofa->read (path); });
        ASSERT_TRUE (read.has_value()) << "the read did not return within 30 s";
        EXPECT_FALSE (*read);
        EXPECT_EQ (sofa->errorText, c.reason);
    }

    // The fixtures themselves pass the check.
    KS::SofaFile sofa;
    for (const char* name : { "general-3x4.sofa", "hrir-14x2.sofa", "hrir-6x2-long.sofa", "hrir-cartesian-97x2.sofa" })
        EXPECT_TRUE (sofa.read (fixture (name).getFullPathName())) << name << ": " << sofa.errorText;
}

// The time limit alone, without the size check: libmysofa is left looping on a thread of its own,
// which ends only with the process, so the case runs in a child process.
TEST (SofaMatrixDeathTest, ALibraryReadThatDoesNotEndFailsAfterTheTimeLimitWithoutHoldingTheLoadFlag)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    ScratchDirectory scratch;
    const auto path = patchedFixture (scratch, "huge.sofa", { kHugeAttribute });
    const auto child = [&] {
        KS::SofaFile::ms_checkDimensionsFirst = false;
        KS::SofaFile::ms_timeLimit = 1500;
        const auto logFile = scratch.file ("kestrune.log");
        TestProperties props;
        props.ins = 3;
        props.outs = 4;
        KS::Convolver convolver (std::make_shared<juce::FileLogger> (logFile, "", 0));
        convolver.create (props);
        auto loading = std::async (std::launch::async, [&] { return convolver.setFilterMatrix (path, 3, 4); });
        // While libmysofa runs, nothing else that writes into the engines has to wait.
        std::this_thread::sleep_for (std::chrono::milliseconds (500));
        const bool flagFree = convolver.tryAcquireLoadFlag();
        if (flagFree)
            convolver.releaseLoadFlag();
        if (loading.wait_for (std::chrono::seconds (20)) != std::future_status::ready)
        {
            std::fprintf (stderr, "the load did not end after the time limit\n");
            scratch.directory.deleteRecursively();
            std::_Exit (1);
        }
        const int result = loading.get();
        const auto log = logFile.loadFileAsString();
        std::fprintf (stderr, "flag free: %d, result: %d, log: %s\n", (int) flagFree, result, log.toRawUTF8());
        const bool failedWithReason = result == 0 && convolver.handshake().isMuted()
                                      && log.contains ("libmysofa did not finish reading it within 1.5 s");
        scratch.directory.deleteRecursively(); // _Exit runs no destructor
        std::_Exit (flagFree && failedWithReason ? 0 : 1);
    };
    EXPECT_EXIT (child(), testing::ExitedWithCode (0), "");
}

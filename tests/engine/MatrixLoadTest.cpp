// SPDX-License-Identifier: GPL-3.0-or-later
// KS::Convolver::setFilterMatrix: real matrix files written with libsndfile, loaded into the free
// engine, switched in as the processor does it (EngineDriver), and judged by the audio that comes
// out against the double-precision direct-form reference: the layouts, a file with too few
// channels, the empty path, failures, loads arriving while the free engine is busy (a switch
// pending, or a load running on another thread) and allocation failure at every allocation of a
// load or of the commit that ends it, and of the input history. This executable links the
// test replacement of the global operator new (AllocationCounter) to inject those failures and
// to count the blocks still allocated.
#include "AllocationCounter.h"
#include "EngineDriver.h"
#include "EngineHandshakeTestAccess.h"
#include "ReferenceDsp.h"
#include "TestAudioFiles.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <thread>

using namespace KSTest;
using KS::Layout;

// ---------------------------------------------------------------------------------------------
namespace
{
using Channels = std::vector<std::vector<float>>; // a file's channels, or a stream's signals

/** Channel c of a test file: random samples from a seed that depends on the file and channel. */
Channels randomChannels (int channels, size_t frames, uint64_t seed)
{
    Channels data;
    for (int c = 0; c < channels; ++c)
        data.push_back (randomSignal (frames, seed * 100 + (uint64_t) c));
    return data;
}

std::vector<float> span (const std::vector<float>& x, size_t from, size_t length)
{
    return std::vector<float> (x.begin() + (long) from, x.begin() + (long) (from + length));
}

/** The outputs x inputs matrix with every cell empty (silent). */
Matrix emptyMatrix (int outputs, int inputs)
{
    return Matrix ((size_t) outputs, std::vector<std::vector<float>> ((size_t) inputs));
}

Matrix multiMatrixOf (const Channels& ch, int ins);

class MatrixLoadTest : public testing::Test
{
protected:
    void SetUp() override { build (2, 2, Layout::multi, 1024, 512); }

    /** A fresh convolver, as the processor builds it, logging to a real file. */
    void build (int ins, int outs, Layout layout, int fft, int block)
    {
        props.ins = ins;
        props.outs = outs;
        props.matrixLayout = layout;
        props.fft = fft;
        props.block = block;
        convolver = std::make_unique<KS::Convolver> (logger);
        convolver->create (props);
    }

    /** A float WAV file holding `channels` (all of equal length). */
    juce::File writeMatrix (const juce::String& name, const Channels& channels)
    {
        std::vector<float> interleaved;
        const size_t frames = channels.empty() ? 0 : channels[0].size();
        for (size_t t = 0; t < frames; ++t)
            for (const auto& c : channels)
                interleaved.push_back (c[t]);
        const auto file = scratch.file (name);
        writeSoundFile (file, SF_FORMAT_WAV | SF_FORMAT_FLOAT, (int) channels.size(), 48000, interleaved);
        return file;
    }

    int load (const juce::File& file, int ins, int outs)
    {
        return convolver->setFilterMatrix (file.getFullPathName(), ins, outs);
    }

    /** Loads and switches in a file: what the processor does between two checks. */
    void loadAndSwitch (const juce::File& file)
    {
        ASSERT_GT (load (file, props.ins, props.outs), 0);
        settleSwitch (*convolver, props.ins, props.outs, props.block);
    }

    /** Completes any pending switch, flushes the input history with silence, then streams noise
        through every input and compares each output with the reference for `taps` (4 x the
        convolution, B samples late; Diagonal: output k from input k only). */
    void expectPlays (const Matrix& taps, const std::string& what)
    {
        SCOPED_TRACE (what);
        settleSwitch (*convolver, props.ins, props.outs, props.block);
        size_t longest = 0;
        for (const auto& row : taps)
            for (const auto& h : row)
                longest = std::max (longest, h.size());
        const size_t n = (size_t) props.fft;
        const Channels silence ((size_t) props.ins, std::vector<float> (longest + 2 * n, 0.0f));
        streamThrough (*convolver, silence, props.outs, { props.block });

        const Channels x = randomChannels (props.ins, longest + 3 * n, 99);
        const auto out = streamThrough (*convolver, x, props.outs, { props.block }).outputs;
        const bool diagonal = props.matrixLayout == Layout::diagonal;
        const auto expected = expectedOutput (x, taps, props.fft / 2, x[0].size(), 1.0, diagonal);
        for (int o = 0; o < props.outs; ++o)
        {
            const auto d = maxDeviation (out[(size_t) o], expected[(size_t) o], 0, x[0].size());
            EXPECT_LE (d.worst, outputTolerance (taps, o, props.fft, 1.0))
                << "output " << o << ", worst at sample " << d.at << " (seed 99)";
        }
    }

    juce::String logText() const { return logFile.loadFileAsString(); }

    int countInLog (const juce::String& text) const
    {
        int count = 0;
        const auto log = logText();
        for (int at = log.indexOf (text); at >= 0; at = log.indexOf (at + 1, text))
            ++count;
        return count;
    }

    ScratchDirectory scratch;
    const juce::File logFile = scratch.file ("kestrune.log");
    std::shared_ptr<juce::FileLogger> logger = std::make_shared<juce::FileLogger> (logFile, "", 0);
    TestProperties props;
    std::unique_ptr<KS::Convolver> convolver;
};
} // namespace

TEST_F (MatrixLoadTest, LayoutsPutEveryChannelAndSpanIntoItsCell)
{
    struct Case
    {
        const char* name;
        Layout layout;
        int ins, outs, fft, block, channels;
        size_t frames;
        // The cells the file should give, written out independently of the loader.
        std::function<Matrix (const Channels&)> expected;
    };
    const Case cases[] = {
        { "Multi 2x2, 2 channels of 8192 frames: L = 4096", Layout::multi, 2, 2, 1024, 512, 2, 8192,
          [] (const Channels& ch) {
              Matrix m = emptyMatrix (2, 2);
              m[0][0] = span (ch[0], 0, 4096);
              m[0][1] = span (ch[0], 4096, 4096);
              m[1][0] = span (ch[1], 0, 4096);
              m[1][1] = span (ch[1], 4096, 4096);
              return m;
          } },
        { "Multi, 3 inputs, 10000 frames: L = 3333, the last frame ignored", Layout::multi, 3, 2, 2048, 256, 2, 10000,
          [] (const Channels& ch) {
              Matrix m = emptyMatrix (2, 3);
              for (int o = 0; o < 2; ++o)
                  for (int i = 0; i < 3; ++i)
                      m[(size_t) o][(size_t) i] = span (ch[(size_t) o], (size_t) i * 3333, 3333);
              return m;
          } },
        { "Diagonal 4x4, 4 channels of 2000 frames: L = frames", Layout::diagonal, 4, 4, 1024, 512, 4, 2000,
          [] (const Channels& ch) {
              Matrix m = emptyMatrix (4, 4);
              for (int k = 0; k < 4; ++k)
                  m[(size_t) k][(size_t) k] = ch[(size_t) k];
              return m;
          } },
        { "Diagonal 4x4, mono file of 4096 frames: L = 1024", Layout::diagonal, 4, 4, 1024, 512, 1, 4096,
          [] (const Channels& ch) {
              Matrix m = emptyMatrix (4, 4);
              for (int k = 0; k < 4; ++k)
                  m[(size_t) k][(size_t) k] = span (ch[0], (size_t) k * 1024, 1024);
              return m;
          } },
    };

    uint64_t seed = 1;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        build (c.ins, c.outs, c.layout, c.fft, c.block);
        const auto channels = randomChannels (c.channels, c.frames, seed++);
        const auto file = writeMatrix ("matrix.wav", channels);
        const int freeId = convolver->freeEngine().id;

        EXPECT_EQ (convolver->setFilterMatrix (file.getFullPathName(), c.ins, c.outs), freeId);
        EXPECT_TRUE (convolver->handshake().switchRequested());
        EXPECT_FALSE (convolver->handshake().isMuted());
        EXPECT_FALSE (convolver->loadRunning());
        expectPlays (c.expected (channels), c.name);
    }
}

TEST_F (MatrixLoadTest, FilesStreamIntoEveryPartitionLevel)
{
    // The loader reads a file in segments of frames and transforms each partition as its taps
    // arrive: lengths that are odd and no multiple of a segment or a read, spans that end inside
    // a segment, several partition sizes (forced levels), both layouts and a file with fewer
    // channels than outputs.
    struct Case
    {
        const char* name;
        Layout layout;
        int ins, outs, fft, levels, channels;
        size_t frames;
    };
    const Case cases[] = {
        { "Multi 3 in x 2 out, L = 9001, 4 levels", Layout::multi, 3, 2, 512, 4, 2, 3 * 9001 },
        { "Multi 3 x 3 from 2 channels, L = 5003 (+2 frames no cell takes), 3 levels", Layout::multi, 3, 3, 1024, 3, 2,
          3 * 5003 + 2 },
        { "Multi 2 x 2, L = 777, one level", Layout::multi, 2, 2, 1024, 0, 2, 2 * 777 },
        { "Diagonal 3 x 3, 3 channels of 9999 frames, 4 levels", Layout::diagonal, 3, 3, 512, 4, 3, 9999 },
        { "Diagonal 2 x 2, mono file of 2 x 7777 frames, 3 levels", Layout::diagonal, 2, 2, 512, 3, 1, 2 * 7777 },
    };
    uint64_t seed = 70;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        build (c.ins, c.outs, c.layout, c.fft, 128);
        convolver->forcedLevels = c.levels;
        const auto channels = randomChannels (c.channels, c.frames, seed++);
        ASSERT_GT (load (writeMatrix ("streamed.wav", channels), c.ins, c.outs), 0);
        if (c.levels > 0)
        {
            EXPECT_EQ (convolver->freeEngine().scheme.levelCount(), c.levels);
        }

        Matrix expected = emptyMatrix (c.outs, c.ins);
        const bool spans = c.layout == Layout::multi || c.channels == 1;
        const size_t length = spans ? c.frames / (size_t) c.ins : c.frames;
        for (int o = 0; o < c.outs; ++o)
            for (int i = 0; i < c.ins; ++i)
            {
                auto& cell = expected[(size_t) o][(size_t) i];
                if (c.layout == Layout::multi && o < c.channels)
                    cell = span (channels[(size_t) o], (size_t) i * length, length);
                else if (c.layout == Layout::diagonal && i == o)
                    cell = c.channels == 1 ? span (channels[0], (size_t) o * length, length) : channels[(size_t) o];
            }
        expectPlays (expected, c.name);
    }
}

TEST_F (MatrixLoadTest, TheLogNamesThePartitionsOfTheLoadedMatrix)
{
    // Diagonal 3 x 3 of 9999 taps at B = 256, four levels: 256 x 3 up to tap 768, 512 x 2 up to
    // 1792, 1024 x 2 up to 3840, then 2048s for the rest.
    build (3, 3, Layout::diagonal, 512, 128);
    ASSERT_GT (convolver->setFilterMatrix ({}, -1, -1), 0) << "the empty engine";
    EXPECT_FALSE (logText().contains ("Partitions for")) << "nothing to partition: " << logText();
    settleSwitch (*convolver, 3, 3, 128);

    convolver->forcedLevels = 4;
    ASSERT_GT (load (writeMatrix ("diagonal.wav", randomChannels (3, 9999, 90)), 3, 3), 0);
    EXPECT_TRUE (logText().contains ("Partitions for 3 filters of 9999 taps: 256 x 3 + 512 x 2 + 1024 x 2 + 2048 x 4 "
                                     "(4 levels; transforms "))
        << logText();
}

TEST_F (MatrixLoadTest, ALongLoadReportsItsProgressAndItsEnd)
{
    // 2 x 2 cells of 20000 taps: several segments of frames. A load shorter than the delay
    // before the first report shows nothing; the delay is made far longer than the load can take
    // on a busy machine, and then taken away.
    const auto file = writeMatrix ("long.wav", randomChannels (2, 2 * 20000, 81));
    std::vector<int> reports;
    convolver->loadProgress = [&reports] (int percent) { reports.push_back (percent); };

    convolver->loadProgressDelay = std::chrono::hours (1);
    ASSERT_GT (load (file, 2, 2), 0);
    EXPECT_TRUE (reports.empty()) << "a load shorter than the delay shows no progress";

    // Streamed (by frames read), and resampled from another rate (read whole, by cells written).
    convolver->loadProgressDelay = {};
    for (const int hostRate : { 0, 44100 })
    {
        SCOPED_TRACE (hostRate == 0 ? "streamed" : "resampled");
        reports.clear();
        convolver->setHostSampleRate (hostRate);
        settleSwitch (*convolver, 2, 2, props.block);
        ASSERT_GT (load (file, 2, 2), 0);
        ASSERT_GE (reports.size(), 3u);
        EXPECT_TRUE (std::is_sorted (reports.begin(), reports.end() - 1));
        EXPECT_LT (reports.front(), 100);
        EXPECT_EQ (reports[reports.size() - 2], 100);
        EXPECT_EQ (reports.back(), -1) << "the end of the load is reported";
    }
    convolver->setHostSampleRate (0);

    // A refused load ends its display too.
    auto bad = randomChannels (2, 2 * 20000, 82);
    bad[1][39000] = std::numeric_limits<float>::quiet_NaN();
    reports.clear();
    settleSwitch (*convolver, 2, 2, props.block);
    EXPECT_EQ (load (writeMatrix ("bad.wav", bad), 2, 2), 0);
    ASSERT_FALSE (reports.empty());
    EXPECT_EQ (reports.back(), -1);
}

TEST_F (MatrixLoadTest, CellsTheFileCannotSupplyAreSilencedNotKept)
{
    // Each engine of the pair first holds a full matrix, so that a cell the short file does not
    // supply would still play the old filter if the loader only skipped it.
    struct Case
    {
        const char* name;
        Layout layout;
        int size, fullChannels, shortChannels;
        size_t frames;
    };
    const Case cases[] = {
        { "Multi 2x2, mono file", Layout::multi, 2, 2, 1, 4096 },
        { "Diagonal 4x4, 2-channel file", Layout::diagonal, 4, 4, 2, 1500 },
    };
    int silentReports = 0; // the log keeps every case's
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        build (c.size, c.size, c.layout, 1024, 512);
        const auto suffix = juce::String (KS::layoutIndex (c.layout)) + ".wav";
        const auto full = writeMatrix ("full" + suffix,
                                       randomChannels (c.fullChannels, c.frames, 5));
        loadAndSwitch (full);
        loadAndSwitch (full);

        const auto shortChannels = randomChannels (c.shortChannels, c.frames, 6);
        const auto shortFile = writeMatrix ("short" + suffix, shortChannels);
        EXPECT_GT (load (shortFile, c.size, c.size), 0);
        EXPECT_EQ (countInLog ("stay silent."), ++silentReports) << logText();

        Matrix expected = emptyMatrix (c.size, c.size);
        const bool multi = c.layout == Layout::multi;
        const size_t length = multi ? c.frames / (size_t) c.size : c.frames;
        for (int o = 0; o < c.shortChannels; ++o)
            for (int i = 0; i < c.size; ++i)
                if (multi || i == o)
                    expected[(size_t) o][(size_t) i] = span (shortChannels[(size_t) o], multi ? (size_t) i * length : 0, length);
        expectPlays (expected, c.name);
    }
}

TEST_F (MatrixLoadTest, EmptyPathSwitchesBackToTheFreeEnginesMatrixAndLogsTheTiming)
{
    const auto a = randomChannels (2, 2048, 11), b = randomChannels (2, 2048, 12);
    loadAndSwitch (writeMatrix ("a.wav", a)); // into engine 1
    loadAndSwitch (writeMatrix ("b.wav", b)); // into engine 0

    KS::EngineHandshakeTestAccess::setSamplesProcessed (convolver->handshake(), 123456);
    const int freeId = convolver->freeEngine().id;
    EXPECT_EQ (convolver->setFilterMatrix ({}, -1, -1), freeId);
    EXPECT_TRUE (convolver->handshake().switchRequested());
    EXPECT_TRUE (logText().contains ("matrix loaded in 0/1024 blocks from 123456 sample")) << logText();

    Matrix expected = emptyMatrix (2, 2);
    for (int o = 0; o < 2; ++o)
        for (int i = 0; i < 2; ++i)
            expected[(size_t) o][(size_t) i] = span (a[(size_t) o], (size_t) i * 1024, 1024);
    expectPlays (expected, "the matrix of a.wav again");
}

TEST_F (MatrixLoadTest, FailedLoadsReturnZeroAndTheRunningMatrixPlaysOn)
{
    const auto running = randomChannels (2, 2048, 21);
    loadAndSwitch (writeMatrix ("running.wav", running));
    const int loadedLines = countInLog ("matrix loaded in ");

    const auto notAudio = scratch.file ("notes.wav");
    notAudio.replaceWithText ("not a RIFF file");
    const juce::File failures[] = {
        scratch.file ("missing.wav"),
        notAudio,
        writeMatrix ("oneframe.wav", randomChannels (2, 1, 22)), // L = 1 / 2 inputs = 0
        writeMatrix ("empty.wav", Channels (2)),                 // no frames at all
    };
    for (const auto& file : failures)
    {
        SCOPED_TRACE (file.getFileName());
        EXPECT_EQ (load (file, 2, 2), 0);
        EXPECT_FALSE (convolver->handshake().switchRequested()) << "a failed load must not switch";
        EXPECT_FALSE (convolver->loadRunning());
    }
    EXPECT_EQ (countInLog ("matrix loaded in "), loadedLines);
    EXPECT_FALSE (convolver->hasDeferredMatrix());

    Matrix expected = emptyMatrix (2, 2);
    for (int o = 0; o < 2; ++o)
        for (int i = 0; i < 2; ++i)
            expected[(size_t) o][(size_t) i] = span (running[(size_t) o], (size_t) i * 1024, 1024);
    expectPlays (expected, "the matrix loaded before the failures");
}

TEST_F (MatrixLoadTest, NonFiniteTapsAreRefusedNamingTheFirstAndNothingOfThemIsKept)
{
    // a.wav goes into engine 1, b.wav into engine 0, which plays; engine 1 holds a.wav's matrix
    // until a refused load meets it.
    const auto a = randomChannels (2, 2048, 31), b = randomChannels (2, 2048, 32);
    loadAndSwitch (writeMatrix ("a.wav", a));
    loadAndSwitch (writeMatrix ("b.wav", b));
    const int loadedLines = countInLog ("matrix loaded in ");

    struct BadTap
    {
        int channel;
        size_t frame;
        float value;
    };
    struct Case
    {
        const char* name;
        std::vector<BadTap> taps;
        const char* logLine;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        { "NaN", { { 1, 1024 + 37, nan } }, "the filter for output 2, input 2 holds NaN or infinity at sample 37 (channel 2, frame 1061)" },
        { "minus infinity at the first tap", { { 0, 0, -inf } }, "the filter for output 1, input 1 holds NaN or infinity at sample 0 (channel 1, frame 0)" },
        { "two: the first cell in row order is named", { { 1, 3, inf }, { 0, 2047, nan } }, "the filter for output 1, input 2 holds NaN or infinity at sample 1023 (channel 1, frame 2047)" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto channels = randomChannels (2, 2048, 33);
        for (const auto& tap : c.taps)
            channels[(size_t) tap.channel][tap.frame] = tap.value;
        const auto file = writeMatrix ("bad.wav", channels);
        EXPECT_EQ (load (file, 2, 2), 0);
        EXPECT_FALSE (convolver->handshake().switchRequested());
        EXPECT_TRUE (logText().contains ("Cannot load matrix " + file.getFullPathName() + ": " + c.logLine))
            << logText();
    }
    EXPECT_EQ (countInLog ("matrix loaded in "), loadedLines);
    expectPlays (multiMatrixOf (b, 2), "b.wav plays on");

    // Nothing of the refused files stays in the free engine: the load streams into its spectra
    // and stops at the first bad tap, so what it had written goes (the plug-in releases the
    // free engine's matrix after every switch anyway).
    const auto& free = convolver->freeEngine();
    EXPECT_EQ (free.cells.spectrumBytes(), 0u);
    for (int c = 0; c < free.cells.cellCount(); ++c)
        EXPECT_FALSE (free.cells.cells[c]->hasData) << "cell " << c;

    // A NaN in frames no cell takes (the remainder after 2 x 1024 taps) is no part of the matrix.
    auto remainder = randomChannels (2, 2049, 34);
    remainder[0][2048] = nan;
    loadAndSwitch (writeMatrix ("remainder.wav", remainder));
    expectPlays (multiMatrixOf (remainder, 2), "the matrix before the remainder");
}

namespace
{
Matrix multiMatrixOf (const Channels& ch, int ins)
{
    Matrix m = emptyMatrix ((int) ch.size(), ins);
    const size_t length = ch[0].size() / (size_t) ins;
    for (size_t o = 0; o < ch.size(); ++o)
        for (int i = 0; i < ins; ++i)
            m[o][(size_t) i] = span (ch[o], (size_t) i * length, length);
    return m;
}
} // namespace

TEST_F (MatrixLoadTest, LoadsDuringAPendingSwitchAreDeferredAndTheLastOneWins)
{
    const auto a = randomChannels (2, 2048, 31), b = randomChannels (2, 4096, 32),
               c = randomChannels (2, 3072, 33), d = randomChannels (2, 2048, 34);
    const auto fileA = writeMatrix ("a.wav", a), fileB = writeMatrix ("b.wav", b),
               fileC = writeMatrix ("c.wav", c), fileD = writeMatrix ("d.wav", d);

    // A is loaded and waits to be switched in; B and C arrive before the audio thread has
    // switched. Neither may touch A's engine.
    const int idA = load (fileA, 2, 2);
    ASSERT_GT (idA, 0);
    EXPECT_EQ (load (fileB, 2, 2), -1);
    EXPECT_EQ (load (fileC, 2, 2), -1);
    EXPECT_EQ (countInLog ("Cannot load new matrix. Filter change in progress."), 2);
    EXPECT_TRUE (convolver->hasDeferredMatrix());
    EXPECT_EQ (convolver->loadDeferredMatrix(), -1) << "still busy: the request must stay";
    EXPECT_TRUE (convolver->hasDeferredMatrix());
    EXPECT_EQ (countInLog ("Cannot load new matrix."), 2) << "a timer tick while busy logs nothing";

    expectPlays (multiMatrixOf (a, 2), "A, untouched by the deferred loads");
    EXPECT_EQ (convolver->activeEngine().id, idA);

    // The switch has completed: the timer's call carries out the newest request, C.
    const int idC = convolver->loadDeferredMatrix();
    EXPECT_GT (idC, 0);
    EXPECT_NE (idC, idA);
    EXPECT_FALSE (convolver->hasDeferredMatrix());
    EXPECT_EQ (convolver->loadDeferredMatrix(), -1) << "nothing left to do";
    expectPlays (multiMatrixOf (c, 2), "C, the last request");

    // A direct load that runs supersedes a request deferred before it.
    ASSERT_GT (load (fileA, 2, 2), 0);
    EXPECT_EQ (load (fileB, 2, 2), -1);
    settleSwitch (*convolver, 2, 2, props.block);
    EXPECT_GT (load (fileD, 2, 2), 0);
    EXPECT_FALSE (convolver->hasDeferredMatrix());
    EXPECT_EQ (convolver->loadDeferredMatrix(), -1);
    expectPlays (multiMatrixOf (d, 2), "D, loaded after B was deferred");
}

TEST_F (MatrixLoadTest, ALoadWhileAnotherLoadRunsIsDeferred)
{
    // A load running on another thread holds the load flag for as long as it reads and
    // transforms its file; the flag is taken here as that thread would (only regular files are
    // read, so no pipe can hold a load open for a test).
    const auto first = randomChannels (2, 2048, 41), second = randomChannels (2, 2048, 42);
    loadAndSwitch (writeMatrix ("first.wav", first));
    const auto secondFile = writeMatrix ("second.wav", second);

    ASSERT_TRUE (convolver->tryAcquireLoadFlag());
    EXPECT_EQ (load (secondFile, 2, 2), -1);
    EXPECT_TRUE (logText().contains ("Cannot load new matrix. Filter change in progress.")) << logText();
    EXPECT_EQ (convolver->loadDeferredMatrix(), -1) << "still busy";
    convolver->releaseLoadFlag();

    expectPlays (multiMatrixOf (first, 2), "the matrix that was loaded");
    EXPECT_GT (convolver->loadDeferredMatrix(), 0);
    expectPlays (multiMatrixOf (second, 2), "the deferred load");
}

TEST_F (MatrixLoadTest, AllocationFailureAnywhereInALoadFailsItCleanly)
{
    const auto running = randomChannels (2, 2048, 51), next = randomChannels (2, 4096, 52);
    loadAndSwitch (writeMatrix ("running.wav", running));
    const auto nextFile = writeMatrix ("next.wav", next);

    // Fail the first, second, third ... allocation of a load until one goes through untouched.
    int failures = 0;
    for (long n = 0;; ++n)
    {
        failAllocationOnThisThread (n);
        int result = -2;
        EXPECT_NO_THROW (result = load (nextFile, 2, 2)) << "allocation " << n;
        const bool injected = allocationFailureWasInjected();
        failAllocationOnThisThread (-1);
        if (! injected)
        {
            EXPECT_GT (result, 0);
            break;
        }
        ++failures;
        EXPECT_FALSE (convolver->loadRunning()) << "allocation " << n;
        if (result == 0)
        {
            EXPECT_FALSE (convolver->handshake().switchRequested()) << "a failed load switched; allocation " << n;
            continue;
        }
        // Only a lost log line may let a load succeed despite a failed allocation.
        ASSERT_GT (result, 0) << "allocation " << n;
        settleSwitch (*convolver, 2, 2, props.block);
        if (HasFailure())
            break;
    }
    EXPECT_GT (failures, 5) << "the injection did not reach the load";
    EXPECT_TRUE (logText().contains ("not enough memory.")) << logText();
    expectPlays (multiMatrixOf (next, 2), "the load that went through after the failures");
}

TEST_F (MatrixLoadTest, AllocationFailureInACommitLeavesTheFreeEngineReadyForTheNextLoad)
{
    // The commit that ends every load (also the processor's diagonal copy) partitions the free
    // engine and re-creates its output ring when the partition count changes. Here only that
    // count changes (1 -> 3 partitions; the new filter is as long as the active engine's, which
    // re-creates no ring by itself): a failure in the middle must not leave the new count with
    // the old or a half-made ring, which the next commit would then keep and the workers overrun.
    const auto shortTaps = randomMatrix (2, 2, 300, 61); // P = 1 at B = 512
    const auto running = randomMatrix (2, 2, 1500, 62);  // P = 3
    const auto next = randomMatrix (2, 2, 1500, 63);     // P = 3, the free engine still has 1
    ASSERT_GT (loadMatrix (*convolver, shortTaps), 0);
    settleSwitch (*convolver, 2, 2, props.block);
    ASSERT_GT (loadMatrix (*convolver, running), 0);
    settleSwitch (*convolver, 2, 2, props.block);
    ASSERT_EQ (convolver->freeEngine().numPartitions, 1);

    int failures = 0;
    for (long n = 0;; ++n)
    {
        failAllocationOnThisThread (n);
        int result = -2;
        try
        {
            result = loadMatrix (*convolver, next);
        }
        catch (const std::bad_alloc&)
        {
            result = 0;
        }
        const bool injected = allocationFailureWasInjected();
        failAllocationOnThisThread (-1);
        if (! injected)
        {
            EXPECT_GT (result, 0);
            break;
        }
        ++failures;
        ASSERT_EQ (result, 0) << "allocation " << n;
        EXPECT_FALSE (convolver->handshake().switchRequested()) << "a failed commit switched; allocation " << n;
    }
    EXPECT_GT (failures, 3) << "the injection did not reach the commit";
    expectPlays (next, "the commit that went through after the failures");
}

TEST_F (MatrixLoadTest, AnInputHistoryTooLargeForMemoryLeavesTheOldOneAndLeaksNothing)
{
    // 2^40 frames of 2 inputs x 1024 floats: far beyond any address space.
    constexpr unsigned long kHugeFrames = 1ul << 40;
    struct Case
    {
        const char* name;
        std::function<void (KS::InputDataBuffer&)> grow;
    };
    const Case cases[] = {
        { "a load's longer history", [] (KS::InputDataBuffer& b) { b.historyWithRoomFor (kHugeFrames); } },
        { "a rebuild's fresh history", [] (KS::InputDataBuffer& b) { b.createHistory (kHugeFrames); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        KS::InputDataBuffer buffer;
        buffer.create (2, 1024);
        auto* const current = buffer.currentHistory();
        const long live = liveAllocationsOnThisThread();
        EXPECT_THROW (c.grow (buffer), std::bad_alloc);
        EXPECT_EQ (liveAllocationsOnThisThread(), live) << "leaked";
        EXPECT_EQ (buffer.currentHistory(), current);
        EXPECT_EQ (buffer.pendingHistory(), nullptr);
        ASSERT_NE (buffer.historyWithRoomFor (4), nullptr) << "a history that fits can still be had";
    }
}

TEST_F (MatrixLoadTest, AFlacFileThatDoesNotSayItsLengthLoadsToItsRealEnd)
{
    // libsndfile reports such a file as of the largest count there is; divided among the inputs
    // that made cells of nonsense lengths. Read to its end, it is the matrix it holds.
    const auto channels = randomChannels (2, 2 * 700, 41);
    std::vector<float> interleaved;
    for (size_t t = 0; t < channels[0].size(); ++t)
        for (const auto& c : channels)
            interleaved.push_back (0.5f * c[t]);
    const auto file = scratch.file ("unknown.flac");
    ASSERT_TRUE (writeSoundFile (file, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2, 48000, interleaved));
    const auto held = readSoundFile (file); // the taps as 24 bits keep them
    ASSERT_EQ (held.frames(), 1400u);
    ASSERT_TRUE (forgetFlacLength (file));

    ASSERT_GT (load (file, 2, 2), 0) << logText();
    EXPECT_EQ (convolver->freeEngine().filterLength, 700);
    expectPlays (multiMatrixOf (held.samples, 2), "the FLAC matrix");
}

TEST_F (MatrixLoadTest, AMatrixFileCutShortLoadsWhatItHoldsAndSaysSo)
{
    // 2 x 2 "Multi", 2 x 300 frames per channel, 100 frames (800 bytes of 2 float channels) cut
    // off: every filter has 250 taps, which only the warning tells from a whole file's.
    const auto channels = randomChannels (2, 600, 42);
    const auto file = writeMatrix ("cut.wav", channels);
    ASSERT_TRUE (cutShort (file, 800));
    const Channels held = { span (channels[0], 0, 500), span (channels[1], 0, 500) };
    const auto warning = "Matrix file " + file.getFullPathName()
                         + " is cut short: its data ends 800 bytes before its header says; its filters hold what is there.";

    // Streamed into the engine at the host's rate; read whole and resampled at another.
    for (const int hostRate : { 48000, 44100 })
    {
        SCOPED_TRACE (hostRate);
        convolver->setHostSampleRate (hostRate);
        const int before = countInLog (warning);
        ASSERT_GT (load (file, 2, 2), 0) << logText();
        EXPECT_EQ (countInLog (warning), before + 1) << logText();
        EXPECT_TRUE (convolver->loadedMatrixCutShort());
        if (hostRate == 48000)
            expectPlays (multiMatrixOf (held, 2), "what the file holds");
        else
            settleSwitch (*convolver, props.ins, props.outs, props.block);
    }

    // A whole file takes the note back.
    convolver->setHostSampleRate (48000);
    ASSERT_GT (load (writeMatrix ("whole.wav", channels), 2, 2), 0);
    EXPECT_FALSE (convolver->loadedMatrixCutShort());
}

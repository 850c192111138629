// SPDX-License-Identifier: GPL-3.0-or-later
// Building engines: the creation log line, engine ids, an unusable FFT size, the partition rules of
// alignAndStoreDFTs, and the spectra a cell gets (checked against the double-precision DFT).
#include "EngineDriver.h"
#include "ReferenceDsp.h"

#include <gtest/gtest.h>

#include <cmath>

#include <cfloat>
#include <string>

using namespace KSTest;

namespace
{
juce::String readLog (const juce::File& file) { return file.loadFileAsString(); }

// Owns a temporary log file and a shared FileLogger writing to it. The destructor drops this copy
// of the logger before deleting the file. Each convolver holding another copy is declared after
// its TempLog, so it is destroyed first.
struct TempLog
{
    TempLog() : file (juce::File::createTempFile ("kestrune-test.log"))
    {
        logger = std::make_shared<juce::FileLogger> (file, "test");
    }
    ~TempLog()
    {
        logger.reset();
        file.deleteFile();
    }
    juce::File file;
    std::shared_ptr<juce::FileLogger> logger;
};

// Engines 0 and 1 get consecutive ids, and each create() continues the numbering. The second
// create() uses zero latency with a host block of 256, so N becomes 2 x 256 = 512 and engine 0's
// id becomes first + 2.
TEST (Convolver, CreationLogsTheFftSizeAndNumbersEnginesInPairs)
{
    TempLog log;
    KS::Convolver convolver (log.logger);
    TestProperties props;
    props.fft = 1024;
    convolver.create (props);
    // The log is reread from disk and matched as a substring, so earlier lines in the same file do
    // not disturb the check.
    EXPECT_TRUE (readLog (log.file).contains ("Created new multi threaded filtering engine (FFT size: 1024)."));
    EXPECT_EQ (convolver.engine (1).id, convolver.engine (0).id + 1);
    EXPECT_GE (convolver.engine (0).id, 400);
    EXPECT_TRUE (convolver.handshake().isMuted()) << "muted until the first load";

    const int first = convolver.engine (0).id;
    props.zeroLatencyOn = true;
    props.block = 256;
    convolver.create (props);
    EXPECT_TRUE (readLog (log.file).contains ("Created new multi threaded filtering engine (FFT size: 512)."));
    EXPECT_EQ (convolver.engine (0).id, first + 2);
    EXPECT_TRUE (convolver.checkSampleRate (0));
    EXPECT_TRUE (convolver.checkSampleRate (-44100));
}

// An FFT size of 0 or 1000 falls back to N = 1024, so the latency is B = 512. The test then
// streams 5000 samples and compares them with the reference convolution delayed by 512.
TEST (Convolver, UnusableFftSizeIsLoggedAndBuildsWith1024)
{
    // 0 is what the properties report for an "FFTSIZE" index outside the list.
    for (const int fft : { 0, 1000 })
    {
        SCOPED_TRACE ("FFT size " + std::to_string (fft));
        TempLog log;
        KS::Convolver convolver (log.logger);
        TestProperties props;
        props.ins = props.outs = 1;
        props.fft = fft;
        convolver.create (props);
        const auto text = readLog (log.file);
        const int line = text.indexOf ("Unusable FFT size " + juce::String (fft) + ": building with 1024.");
        EXPECT_GE (line, 0) << text;
        // The first and last positions of the message coincide only when it appears exactly once
        // in the log.
        EXPECT_EQ (line, text.lastIndexOf ("Unusable FFT size")) << "one line only: " << text;
        EXPECT_TRUE (text.contains ("(FFT size: 1024).")) << text;
        EXPECT_EQ (convolver.latencySamples(), 512);

        const auto taps = randomMatrix (1, 1, 700, 91);
        ASSERT_GT (loadMatrix (convolver, taps), 0);
        settleSwitch (convolver, 1, 1, props.block);
        const size_t total = 5000;
        const std::vector<std::vector<float>> x { randomSignal (total, 92) };
        const auto out = streamThrough (convolver, x, 1, { props.block });
        const auto dev = maxDeviation (out.outputs[0], expectedOutput (x, taps, 512, total)[0], 0, total);
        EXPECT_LE (dev.worst, outputTolerance (taps, 0, 1024, 1.0)) << "worst at " << dev.at << " (seed 92)";
    }
}

// The first load goes into the free engine and returns that engine's id. It also clears the
// initial mute and raises the switch request.
TEST (Convolver, FirstLoadUnmutesAndRaisesTheSwitchRequest)
{
    KS::Convolver convolver;
    TestProperties props;
    convolver.create (props);
    const int freeId = convolver.freeEngine().id;
    EXPECT_EQ (loadMatrix (convolver, randomMatrix (2, 2, 100, 1)), freeId);
    EXPECT_FALSE (convolver.handshake().isMuted());
    EXPECT_TRUE (convolver.handshake().switchRequested());
}

// The FFT size, the length of the single cell's filter, and the partition count expected for them.
struct PartitionCase
{
    int fft;
    size_t longest;
    int partitions;
};

class PartitionRules : public testing::TestWithParam<PartitionCase>
{
};

// Partitions are B = N/2 taps, so the count is ceil(longest / B). For example, with N = 2048 and
// 2049 taps, B = 1024 and ceil(2049 / 1024) = 3; with N = 256 and 1000 taps, ceil(1000 / 128) = 8.
TEST_P (PartitionRules, PartitionsCoverEveryTap)
{
    const auto c = GetParam();
    TestProperties props;
    props.ins = props.outs = 1;
    props.fft = c.fft;
    KS::Convolver convolver;
    convolver.create (props);
    auto& engine = convolver.freeEngine();
    ASSERT_GT (loadMatrix (convolver, { { randomSignal (c.longest, 3) } }), 0);
    EXPECT_EQ (engine.numPartitions, c.partitions);
    EXPECT_EQ (engine.filterLength, (int) c.longest);
    EXPECT_EQ (engine.scheme.levelCount(), 1) << "one cell: uniform partitions";
    EXPECT_EQ (engine.cells.cell (0, 0)->numPartitions, c.partitions);
    // loadMatrix has already stored this scheme, so calling alignAndStoreDFTs again reports false.
    EXPECT_EQ (engine.alignAndStoreDFTs (1.0f), false) << "same scheme again";
}

// A filter of B < L < N taps takes two partitions, so that taps [B, L) are not lost.
INSTANTIATE_TEST_SUITE_P (Lengths, PartitionRules,
                          testing::Values (PartitionCase { 2048, 1000, 1 }, PartitionCase { 2048, 1024, 1 },
                                           PartitionCase { 2048, 1500, 2 }, PartitionCase { 2048, 2048, 2 },
                                           PartitionCase { 2048, 2049, 3 }, PartitionCase { 256, 1000, 8 }));

// At N = 512, B is 256, so the fresh engine's 1024 taps fill 1024 / 256 = 4 partitions. The input
// history is sized to that count.
TEST (FilterMatrix, FreshEngineAtN512HoldsFourPartitionsOf1024Taps)
{
    TestProperties props;
    props.fft = 512;
    KS::Convolver convolver;
    convolver.create (props);
    EXPECT_EQ (convolver.engine (0).filterLength, 1024);
    EXPECT_EQ (convolver.engine (0).numPartitions, 4);
    EXPECT_EQ (convolver.input.currentHistory()->capacity, 4u);
}

TEST (FilterMatrix, PartitionSpectraAreTheScaledForwardTransformsOfTheTaps)
{
    TestProperties props;
    props.ins = 2;
    props.outs = 1;
    props.fft = 64;
    KS::Convolver convolver;
    convolver.create (props);
    const auto h = randomSignal (70, 9); // partitions [0, 32), [32, 64), [64, 70)
    // The load uses a gain of 0.5, and the reference frames below apply the same factor.
    ASSERT_GT (loadMatrix (convolver, { { {}, h } }, 0.5f), 0);
    auto& engine = convolver.freeEngine();
    ASSERT_EQ (engine.numPartitions, 3);

    // Cell (0, i)'s spectrum of partition p, back in the packed layout.
    std::vector<float> re (32), im (32);
    // v views re and im as one split-complex buffer of 32 bins. spectrumOf unpacks a cell's
    // chunked partition spectrum into it.
    const KS::DSPSplitComplex v { re.data(), im.data() };
    const auto spectrumOf = [&] (int i, int p) {
        KS::chunkedToPacked (engine.cells.cellSpectrum (0, 0, i, p), engine.cells.chunkStride (0), &v, 32);
    };

    // Cell (0, 0) was given no taps, so every one of its three partition spectra reads back as
    // zeros.
    const auto* empty = engine.cells.cell (0, 0);
    EXPECT_FALSE (empty->hasData);
    EXPECT_EQ (empty->taps.size, 0u) << "an empty cell is not padded";
    for (int p = 0; p < 3; ++p)
    {
        spectrumOf (0, p);
        for (unsigned long k = 0; k < 32; ++k)
            ASSERT_EQ (re[k], 0.0f);
    }

    const auto* cell = engine.cells.cell (0, 1);
    EXPECT_EQ (cell->taps.size, 0u) << "the spectra are the one copy of the matrix";
    KS::ArrayOf<float> recovered;
    // The stored spectra are inverted back to 70 taps. The tolerance scales with each tap's size,
    // plus a small absolute floor for taps near zero.
    engine.recoverCellTaps (*cell, recovered);
    ASSERT_EQ (recovered.size, 70u);
    for (size_t k = 0; k < 70; ++k)
        ASSERT_NEAR (recovered.data[k], h[k], 4 * FLT_EPSILON * 6 * std::fabs (h[k]) + 1e-7) << "tap " << k;
    for (int p = 0; p < 3; ++p)
    {
        // Each reference frame holds partition p's taps times the gain, zero-padded to N = 64. The
        // last partition has only 6 taps.
        std::vector<float> frame (64, 0.0f);
        for (int k = 0; k < 32 && p * 32 + k < 70; ++k)
            frame[(size_t) k] = 0.5f * h[(size_t) (p * 32 + k)];
        const auto ref = referenceRealDft (frame);
        spectrumOf (1, p);
        const double tol = 8 * FLT_EPSILON * 6 * 32;
        // In the packed layout, bin 0's imaginary slot carries the real part of the Nyquist bin
        // 32. Every stored value is expected to be twice the reference DFT.
        EXPECT_NEAR (v.realp[0], 2 * ref[0].real(), tol);
        EXPECT_NEAR (v.imagp[0], 2 * ref[32].real(), tol);
        for (int k = 1; k < 32; ++k)
        {
            ASSERT_NEAR (v.realp[k], 2 * ref[(size_t) k].real(), tol) << p << " " << k;
            ASSERT_NEAR (v.imagp[k], 2 * ref[(size_t) k].imag(), tol) << p << " " << k;
        }
    }
}

TEST (FilterMatrix, DiagonalLayoutStoresOnlyTheDiagonal)
{
    TestProperties props;
    props.ins = props.outs = 4;
    props.fft = 256;
    props.matrixLayout = KS::Layout::diagonal;
    KS::Convolver convolver;
    convolver.create (props);
    ASSERT_GT (loadMatrix (convolver, randomMatrix (4, 4, 200, 4, true)), 0);
    const auto& engine = convolver.freeEngine();
    // With a 4 x 4 diagonal layout, 200 taps and B = 128 give P = 2. Only the four diagonal cells
    // hold spectra: 4 x 2 x 256 floats in total, none off the diagonal.
    EXPECT_EQ (engine.cells.spectrumBytes(), 4ul * 2 * 256 * sizeof (float)) << "4 outputs x P=2 x N floats";
    EXPECT_EQ (engine.cells.cell (1, 2)->spectra.count, 0u);
    EXPECT_EQ (engine.cells.cell (2, 2)->spectra.count, 2u);
}
} // namespace

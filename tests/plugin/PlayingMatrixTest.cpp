// SPDX-License-Identifier: GPL-3.0-or-later
// The matrix view's reader of the playing matrix (KS::PlayingMatrixCells) on its own thread while
// the host's audio plays and loads replace the matrix again and again: every picture it completes
// is of one matrix (never cells of two), loads are never turned away because of it, and the
// audio stays the reference convolution of whichever matrix played.
#include "KSMatrixSummary.h"
#include "KSPlayingMatrixCells.h"
#include "MatrixControlFixture.h"

#include <thread>

using namespace KSTest;

namespace
{
using PlayingMatrix = MatrixControlFixture;

constexpr int kChannels = 2; // "INS" and "OUTS" as the processor starts

/** Whether every cell of `summary` has the peak and energy of the same cell of `taps`, to float
    rounding (the reader recovers the taps from the spectra that play). */
bool holds (const KS::MatrixSummary& summary, const Matrix& taps)
{
    for (int o = 0; o < kChannels; ++o)
        for (int i = 0; i < kChannels; ++i)
        {
            const auto& expected = taps[(size_t) o][(size_t) i];
            const auto cell = KS::MatrixSummary::measure (expected.data(), expected.size());
            const auto& read = summary.cell (o, i);
            if (std::abs (read.peak - cell.peak) > 1e-5f * cell.peak || std::abs (read.energy - cell.energy) > 1e-4 * cell.energy)
                return false;
        }
    return true;
}
} // namespace

TEST_F (PlayingMatrix, ReaderSeesOneWholeMatrixAtATimeWhileLoadsReplaceIt)
{
    const auto a = randomMatrix (kChannels, kChannels, 700, 1);
    const auto b = randomMatrix (kChannels, kChannels, 1000, 2);
    ASSERT_TRUE (writeMultiMatrixFile (files.file ("a.wav"), a));
    ASSERT_TRUE (writeMultiMatrixFile (files.file ("b.wav"), b));

    HostAudioThread host (*processor, kBlock, kRate, 8.0, kChannels, kChannels, 7);
    host.start();
    int id = loadMatrix (files.file ("a.wav"));
    ASSERT_GT (id, 0);
    host.registerMatrix (id, 0, a);
    ASSERT_TRUE (waitUntilPlaying (id));

    std::atomic<bool> stop { false };
    int picturesOfA = 0, picturesOfB = 0, mixed = 0;
    std::thread reader;
    // Also when an assertion below ends the test early.
    struct StopAndJoin
    {
        ~StopAndJoin()
        {
            stop = true;
            if (thread.joinable())
                thread.join();
        }
        std::atomic<bool>& stop;
        std::thread& thread;
    } joinReader { stop, reader };
    reader = std::thread ([&] {
        const std::atomic<bool> never { false };
        while (! stop.load())
        {
            KS::PlayingMatrixCells cells (processor->m_convolver);
            KS::MatrixSummary summary;
            if (! cells.valid() || ! summary.compute (cells, never))
                continue; // a load held the engines, or the matrix changed under it: the view asks again
            const bool isA = holds (summary, a), isB = holds (summary, b);
            picturesOfA += isA ? 1 : 0;
            picturesOfB += isB ? 1 : 0;
            mixed += isA || isB ? 0 : 1;
        }
    });

    for (int load = 0; load < 12; ++load)
    {
        const auto& next = load % 2 == 0 ? b : a;
        const auto at = host.position();
        id = loadMatrix (files.file (load % 2 == 0 ? "b.wav" : "a.wav"));
        ASSERT_GT (id, 0) << "load " << load << " was turned away\n"
                          << logText();
        host.registerMatrix (id, at, next);
        ASSERT_TRUE (waitUntilPlaying (id)) << "load " << load << "\n"
                                            << logText();
        host.waitSamples (samples (0.05));
    }
    stop = true;
    reader.join();
    host.stop();

    EXPECT_EQ (mixed, 0);
    EXPECT_GT (picturesOfA, 0);
    EXPECT_GT (picturesOfB, 0);
    EXPECT_FALSE (logText().contains ("Cannot load new matrix"));
    EXPECT_EQ (host.compareWithReference (kChannels), "");
}

TEST (PlayingMatrixRate, BeforeAnyHostRateTheMatrixFilesOwnRateGivesTheAxes)
{
    // A Standalone whose device never started: the engines know no rate, the file is taken at
    // its own, and the view's time and frequency axes follow it instead of collapsing to 0 Hz.
    ScratchDirectory files;
    ASSERT_TRUE (writeMultiMatrixFile (files.file ("m.wav"), randomMatrix (kChannels, kChannels, 300, 9), 44100));
    auto processor = makeProcessor();
    onMessageThread ([&] { processor->setPlayConfigDetails (64, 64, 0.0, 512); });
    ASSERT_GT (onMessageThread ([&] { return processor->loadMatrix (files.file ("m.wav").getFullPathName()); }), 0);
    EXPECT_EQ (KS::PlayingMatrixCells (processor->m_convolver).sampleRate(), 44100.0);
}

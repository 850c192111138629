// SPDX-License-Identifier: GPL-3.0-or-later
// The model behind the matrix picture: per-cell statistics of a matrix file written here with
// libsndfile, the hover text, cancellation, and one cell's responses against closed forms.
#include "KSCellResponse.h"
#include "KSMatrixFileCells.h"
#include "KSMatrixSummary.h"
#include "TestAudioFiles.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <functional>

using namespace KSTest;

namespace
{
constexpr int kRate = 48000;
constexpr int kOutputs = 3;
constexpr int kInputs = 4;
constexpr int kTaps = 1000;

/** Per-cell taps of the fixture matrix, row-major [output][input][tap]. */
using Cells = std::vector<std::vector<std::vector<float>>>;

/** A 3-output x 4-input matrix of 1000 taps per cell whose statistics are known by construction:
    - (1, 2), the loudest: 0.8 for 480 samples (energy 307.2, audible 480);
    - (0, 0): one tap of 0.5 (energy 0.25, audible 1);
    - (2, 3): 1.0 at tap 10, then 0.002 at 700 (-54 dB: audible) and 0.0005 at 900 (-66 dB: not);
    - (0, 1), (2, 0): zeros; (1, 3): one tap of 1e-10, below any meaningful level: silent;
    - every other cell one tap of 0.1 at tap 4 o + i. */
Cells fixtureCells()
{
    Cells cells (kOutputs, std::vector<std::vector<float>> (kInputs, std::vector<float> (kTaps, 0.0f)));
    for (int o = 0; o < kOutputs; ++o)
        for (int i = 0; i < kInputs; ++i)
            cells[o][i][(size_t) (4 * o + i)] = 0.1f;
    for (auto* silent : { &cells[0][1], &cells[2][0], &cells[1][3] })
        std::fill (silent->begin(), silent->end(), 0.0f);
    cells[1][3][5] = 1.0e-10f;
    std::fill (cells[1][2].begin(), cells[1][2].end(), 0.0f);
    std::fill (cells[1][2].begin(), cells[1][2].begin() + 480, 0.8f);
    cells[0][0][0] = 0.5f;
    cells[2][3] = std::vector<float> (kTaps, 0.0f);
    cells[2][3][10] = 1.0f;
    cells[2][3][700] = 0.002f;
    cells[2][3][900] = 0.0005f;
    return cells;
}

/** The "Multi" file layout: channel o holds cells (o, 0), (o, 1), ... one after the other. */
void writeMultiFile (const juce::File& file, const Cells& cells)
{
    const size_t frames = (size_t) kInputs * kTaps;
    std::vector<float> interleaved (frames * kOutputs);
    for (int o = 0; o < kOutputs; ++o)
        for (int i = 0; i < kInputs; ++i)
            for (int n = 0; n < kTaps; ++n)
                interleaved[((size_t) i * kTaps + (size_t) n) * kOutputs + (size_t) o] = cells[o][i][(size_t) n];
    ASSERT_TRUE (writeSoundFile (file, SF_FORMAT_WAV | SF_FORMAT_FLOAT, kOutputs, kRate, interleaved));
}

class MatrixSummaryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        writeMultiFile (scratch.file ("matrix.wav"), cells);
        ASSERT_TRUE (file.read (scratch.file ("matrix.wav").getFullPathName()));
    }

    KS::MatrixSummary summarise (KS::Layout layout, int inputs, int outputs)
    {
        KS::MatrixFileCells source (file, layout, inputs, outputs);
        KS::MatrixSummary summary;
        const std::atomic<bool> cancel { false };
        EXPECT_TRUE (summary.compute (source, cancel));
        return summary;
    }

    ScratchDirectory scratch;
    Cells cells = fixtureCells();
    KS::MatrixFile file;
};

TEST_F (MatrixSummaryTest, CellsHoldWhatTheFileHolds)
{
    const auto summary = summarise (KS::Layout::multi, kInputs, kOutputs);
    ASSERT_EQ (summary.outputs(), kOutputs);
    ASSERT_EQ (summary.inputs(), kInputs);
    EXPECT_EQ (summary.loudestOutput(), 1);
    EXPECT_EQ (summary.loudestInput(), 2);

    const double loudest = 480.0 * 0.8 * 0.8;
    struct Case
    {
        int o, i;
        bool silent;
        float peak;
        double energy;
        int64_t audible;
    };
    const Case cases[] = {
        { 1, 2, false, 0.8f, loudest, 480 },
        { 0, 0, false, 0.5f, 0.25, 1 },
        { 2, 3, false, 1.0f, 1.0 + 0.002 * 0.002 + 0.0005 * 0.0005, 701 },
        { 2, 1, false, 0.1f, 0.01, 10 },
        { 0, 1, true, 0.0f, 0.0, 0 },
        { 2, 0, true, 0.0f, 0.0, 0 },
        { 1, 3, true, 1.0e-10f, 1.0e-20, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE ("cell (" + std::to_string (c.o) + ", " + std::to_string (c.i) + ")");
        const auto& cell = summary.cell (c.o, c.i);
        EXPECT_TRUE (cell.present);
        EXPECT_EQ (cell.silent, c.silent);
        EXPECT_FLOAT_EQ (cell.peak, c.peak);
        EXPECT_NEAR (cell.energy, c.energy, 1e-6 * c.energy);
        EXPECT_EQ (cell.audibleLength, c.audible);
        EXPECT_EQ (cell.length, kTaps);
        if (c.silent)
        {
            EXPECT_TRUE (std::isinf (cell.energyDb) && cell.energyDb < 0);
        }
        else
        {
            EXPECT_NEAR (cell.energyDb, 10.0 * std::log10 (c.energy / loudest), 1e-4);
        }
    }
}

TEST_F (MatrixSummaryTest, HoverTextNamesTheCellFromOneWithItsLevelsAndAudibleLength)
{
    const auto summary = summarise (KS::Layout::multi, kInputs, kOutputs);
    EXPECT_EQ (summary.describe (1, 2), "out 2, in 3: peak -1.9 dBFS, energy 0.0 dB, audible 480 samples (10.0 ms)");
    // 0.25 / 307.2 is -30.9 dB; one sample at 48 kHz is 0.02 ms.
    EXPECT_EQ (summary.describe (0, 0), "out 1, in 1: peak -6.0 dBFS, energy -30.9 dB, audible 1 samples (0.0 ms)");
    EXPECT_EQ (summary.describe (2, 0), "out 3, in 1: silent");
}

TEST_F (MatrixSummaryTest, DiagonalLayoutHasOnlyTheDiagonal)
{
    // Diagonal, multichannel file: cell (k, k) is all of channel k (4000 taps), which holds
    // the Multi cells (k, 0) ... (k, 3) one after the other.
    const auto summary = summarise (KS::Layout::diagonal, kOutputs, kOutputs);
    for (int o = 0; o < kOutputs; ++o)
        for (int i = 0; i < kOutputs; ++i)
            EXPECT_EQ (summary.cell (o, i).present, o == i) << o << ", " << i;
    EXPECT_EQ (summary.cell (0, 0).length, kInputs * kTaps);
    EXPECT_FLOAT_EQ (summary.cell (0, 0).peak, 0.5f);
    EXPECT_FLOAT_EQ (summary.cell (1, 1).peak, 0.8f);
    EXPECT_FLOAT_EQ (summary.cell (2, 2).peak, 1.0f);
    EXPECT_EQ (summary.cell (2, 2).audibleLength, 3 * kTaps + 701);
    EXPECT_EQ (summary.loudestOutput(), 1);
    EXPECT_EQ (summary.loudestInput(), 1);
    EXPECT_EQ (summary.describe (0, 1), "out 1, in 2: not in the diagonal layout");
}

/** A source of 4 x 4 cells of one tap that raises `cancel` (or stops giving cells) after `limit`
    reads. */
class StoppingSource : public KS::MatrixCellSource
{
public:
    StoppingSource (std::atomic<bool>& cancelFlag, int readLimit, bool refuse) : cancel (cancelFlag), limit (readLimit), refuseAfterLimit (refuse) {}
    int outputs() const override { return 4; }
    int inputs() const override { return 4; }
    KS::Layout layout() const override { return KS::Layout::multi; }
    double sampleRate() const override { return kRate; }
    bool readCell (int, int, std::vector<float>& taps) override
    {
        if (++reads > limit && refuseAfterLimit)
            return false;
        if (reads == limit && ! refuseAfterLimit)
            cancel = true;
        taps.assign (1, 1.0f);
        return true;
    }
    std::atomic<bool>& cancel;
    int limit;
    bool refuseAfterLimit;
    int reads = 0;
};

TEST (MatrixSummaryStopping, CancelOrAReplacedMatrixStopsTheReadBeforeTheNextCell)
{
    for (const bool refuse : { false, true })
    {
        SCOPED_TRACE (refuse ? "source refuses" : "cancelled");
        std::atomic<bool> cancel { false };
        StoppingSource source (cancel, 5, refuse);
        KS::MatrixSummary summary;
        EXPECT_FALSE (summary.compute (source, cancel));
        EXPECT_EQ (source.reads, refuse ? 6 : 5);
    }
}

TEST (CellResponse, ImpulseAndMagnitudeMatchClosedForms)
{
    // A delay is flat at 0 dB; the two-tap mean 0.5 (1 + z^-1) has |H(f)| = |cos(pi f / fs)|.
    const double rate = 48000.0;
    struct Case
    {
        std::vector<float> taps;
        std::function<double (double)> magnitude;
    };
    const Case cases[] = {
        { { 0.0f, 0.0f, 0.0f, 1.0f }, [] (double) { return 1.0; } },
        { { 0.5f, 0.5f }, [rate] (double f) { return std::abs (std::cos (M_PI * f / rate)); } },
    };
    for (const auto& c : cases)
    {
        KS::CellResponse response;
        ASSERT_TRUE (response.compute (c.taps.data(), c.taps.size(), rate));
        EXPECT_EQ (response.impulse, c.taps);
        ASSERT_EQ (response.frequencies.size(), (size_t) KS::CellResponse::kFrequencyPoints);
        EXPECT_FLOAT_EQ (response.frequencies.front(), 10.0f);
        EXPECT_FLOAT_EQ (response.frequencies.back(), 24000.0f);
        EXPECT_TRUE (std::is_sorted (response.frequencies.begin(), response.frequencies.end()));
        // Below 20 kHz the response varies little across one point's band: 0.05 dB.
        for (size_t p = 0; p < response.frequencies.size(); ++p)
        {
            const double f = response.frequencies[p];
            if (f >= 20000.0)
                break;
            EXPECT_NEAR (response.magnitudeDb[p], 20.0 * std::log10 (c.magnitude (f)), 0.05) << f << " Hz";
        }
    }
}

TEST (CellResponse, EnvelopeIsTheLevelOfEachTapWithAFloor)
{
    const std::vector<float> taps { 0.5f, 0.0f, -0.001f };
    KS::CellResponse response;
    ASSERT_TRUE (response.compute (taps.data(), taps.size(), 48000.0));
    ASSERT_EQ (response.envelopeDb.size(), 3u);
    EXPECT_NEAR (response.envelopeDb[0], -6.0206, 1e-3);
    EXPECT_EQ (response.envelopeDb[1], KS::CellResponse::kFloorDb);
    EXPECT_NEAR (response.envelopeDb[2], -60.0, 1e-3);
}

} // namespace

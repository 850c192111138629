// SPDX-License-Identifier: GPL-3.0-or-later
// Matrix files at another rate than the host's: KS::Convolver::setFilterMatrix resamples them
// filter by filter. Each cell is one continuous-time filter (a Hann-windowed sinc low-pass)
// sampled at the file's rate; what the loader puts into the engine must have the frequency
// response of the same filter sampled at the host's rate, computed directly in double precision.
#include "EngineDriver.h"
#include "ReferenceDsp.h"
#include "TestAudioFiles.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <complex>

using namespace KSTest;

namespace
{

/** H(f) = sum h[n] e^(-j 2 pi f n / rate), in double precision. */
std::complex<double> response (const float* h, size_t length, double f, double rate)
{
    std::complex<double> sum;
    for (size_t n = 0; n < length; ++n)
        sum += (double) h[n] * std::polar (1.0, -2.0 * M_PI * f * (double) n / rate);
    return sum;
}

} // namespace

TEST (MatrixResample, AFileAtAnotherRateGivesTheFiltersOfTheHostRate)
{
    // 2 inputs x 2 outputs, four different filters: a cell that took samples of its neighbour in
    // the file (the Multi layout puts them one after the other) would fail.
    struct Cell
    {
        double cutoff, delay;
    };
    const Cell cells[2][2] = { { { 3000.0, 0.004 }, { 9000.0, 0.005 } }, { { 6000.0, 0.006 }, { 12000.0, 0.003 } } };
    constexpr double duration = 0.01;

    struct Case
    {
        int fileRate, hostRate;
    };
    // Up, down, a small ratio and a large one.
    const Case cases[] = { { 44100, 48000 }, { 48000, 44100 }, { 96000, 48000 }, { 32000, 96000 } };
    ScratchDirectory scratch;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.fileRate << " Hz file, " << c.hostRate << " Hz host");
        const auto fileLength = (size_t) std::ceil (duration * c.fileRate);
        std::vector<float> interleaved (2 * 2 * fileLength);
        for (size_t o = 0; o < 2; ++o)
            for (size_t i = 0; i < 2; ++i)
            {
                const auto h = sampledLowPass (cells[o][i].cutoff, cells[o][i].delay, duration, c.fileRate);
                for (size_t n = 0; n < fileLength; ++n)
                    interleaved[(i * fileLength + n) * 2 + o] = h[n];
            }
        const auto file = scratch.file ("matrix.wav");
        ASSERT_TRUE (writeSoundFile (file, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, c.fileRate, interleaved));

        const auto logFile = scratch.file ("kestrune.log");
        logFile.deleteFile();
        TestProperties props;
        KS::Convolver convolver (std::make_shared<juce::FileLogger> (logFile, "", 0));
        convolver.create (props);
        convolver.setHostSampleRate (c.hostRate);
        ASSERT_GT (convolver.setFilterMatrix (file.getFullPathName(), 2, 2), 0);

        const auto& engine = convolver.freeEngine(); // the one loaded, until the switch
        const auto length = (size_t) std::ceil (fileLength * (double) c.hostRate / c.fileRate - 1e-9);
        EXPECT_EQ ((size_t) engine.filterLength, length) << "the same duration at the host's rate";
        EXPECT_TRUE (logFile.loadFileAsString().contains ("resampled from " + juce::String (c.fileRate) + " Hz to "
                                                          + juce::String (c.hostRate) + " Hz"));
        EXPECT_EQ (convolver.loadedMatrixRate(), c.hostRate);

        // The passband of libsoxr's very high quality setting reaches 91 % of the lower rate's
        // Nyquist frequency; compare up to 90 % of it (every filter here ends below that at both
        // rates). Its passband ripple and the float taps keep the difference of the complex
        // responses near 1e-7 of the unit passband gain; 1e-5 (100 dB down) leaves room, where a
        // stretched filter, a shifted one or a wrong gain is off by 1e-2 or more.
        const double top = 0.9 * 0.5 * std::min (c.fileRate, c.hostRate);
        constexpr double tolerance = 1e-5;
        for (int o = 0; o < 2; ++o)
            for (int i = 0; i < 2; ++i)
            {
                const auto wanted = sampledLowPass (cells[o][i].cutoff, cells[o][i].delay, duration, c.hostRate);
                KS::ArrayOf<float> kept; // the spectra are the engine's one copy of the taps
                engine.recoverCellTaps (*engine.cells.cell (o, i), kept);
                const auto* taps = kept.data;
                double worst = 0.0, at = 0.0;
                for (double f = 0.0; f <= top; f += 100.0)
                {
                    const double error = std::abs (response (taps, length, f, c.hostRate)
                                                   - response (wanted.data(), wanted.size(), f, c.hostRate));
                    if (error > worst)
                        worst = error, at = f;
                }
                EXPECT_LE (worst, tolerance) << "cell (" << o << ", " << i << ") at " << at << " Hz";
            }
    }
}

TEST (MatrixResample, AFileAtTheHostRateOrAnUnknownRateIsTakenAsItIs)
{
    ScratchDirectory scratch;
    const auto h = randomSignal (300, 7);
    const auto file = scratch.file ("matrix.wav");
    ASSERT_TRUE (writeSoundFile (file, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 44100, h));
    for (const int hostRate : { 44100, 0 })
    {
        SCOPED_TRACE (hostRate);
        const auto logFile = scratch.file ("kestrune.log");
        logFile.deleteFile();
        TestProperties props;
        props.ins = props.outs = 1;
        KS::Convolver convolver (std::make_shared<juce::FileLogger> (logFile, "", 0));
        convolver.create (props);
        convolver.setHostSampleRate (hostRate);
        ASSERT_GT (convolver.setFilterMatrix (file.getFullPathName(), 1, 1), 0);
        const auto& engine = convolver.freeEngine();
        ASSERT_EQ (engine.filterLength, 300);
        KS::ArrayOf<float> kept; // recovered from the spectra: equal to float rounding
        engine.recoverCellTaps (*engine.cells.cell (0, 0), kept);
        ASSERT_EQ (kept.size, h.size());
        for (size_t k = 0; k < h.size(); ++k)
            ASSERT_NEAR (kept.data[k], h[k], 1e-6) << "the samples as they are, tap " << k;
        EXPECT_FALSE (logFile.loadFileAsString().contains ("resampled"));
        EXPECT_EQ (convolver.loadedMatrixRate(), 44100);
    }
}

TEST (MatrixResample, RatesNoAudioFileUsesAndFiltersTooLongOnceResampledAreRefused)
{
    // Taken as they are, 64 taps "at 1 Hz" become 3072000 taps per filter at 48 kHz, minutes of
    // resampling and gigabytes for a matrix.
    struct Case
    {
        const char* name;
        int format, rate, frames;
        const char* reason;
    };
    const Case cases[] = {
        { "1hz.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 64,
          "its sample rate of 1 Hz is not one of audio files (1000 to 768000 Hz)" },
        { "7hz.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 7, 64,
          "its sample rate of 7 Hz is not one of audio files (1000 to 768000 Hz)" },
        { "long.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 700000,
          "its filters of 700000 taps at 8000 Hz would be 4200000 taps at 48000 Hz, more than the 4194304 a "
          "resampled filter may have" },
    };
    ScratchDirectory scratch;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = scratch.file (c.name);
        ASSERT_TRUE (writeSoundFile (file, c.format, 1, c.rate, randomSignal ((size_t) c.frames, 8)));
        const auto logFile = scratch.file ("kestrune.log");
        logFile.deleteFile();
        TestProperties props;
        props.ins = props.outs = 1;
        KS::Convolver convolver (std::make_shared<juce::FileLogger> (logFile, "", 0));
        convolver.create (props);
        convolver.setHostSampleRate (48000);
        EXPECT_EQ (convolver.setFilterMatrix (file.getFullPathName(), 1, 1), 0);
        EXPECT_TRUE (logFile.loadFileAsString().contains (c.reason)) << logFile.loadFileAsString();
        EXPECT_FALSE (convolver.handshake().switchRequested());
        EXPECT_TRUE (convolver.handshake().isMuted());
        EXPECT_FALSE (convolver.freeEngine().cells.cell (0, 0)->hasData) << "nothing written into the engine";
    }
}

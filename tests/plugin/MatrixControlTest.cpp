// SPDX-License-Identifier: GPL-3.0-or-later
// The processor's matrix control with the host's audio running on its own thread: loadMatrix and
// the crossfade from one matrix to the next, loads that fail (the warning, nothing else changes),
// loads that arrive while a switch is pending (kept, carried out by the timer, the last one
// wins), autoreload end to end (a matrix file rewritten on disk is heard after the reloader's
// period and settle delay), and matrix files at another rate than the host's (resampled, and
// loaded again when the host's rate changes). Every recorded block is checked against the
// double-precision reference for the matrix its engine held.
#include "MatrixControlFixture.h"
#include "ReferenceDsp.h"

#include <sndfile.h>

#include <cmath>
#include <limits>

using namespace KSTest;

namespace
{
using MatrixControl = MatrixControlFixture;

constexpr int kInputs = 2;
constexpr int kOutputs = 2;
} // namespace

TEST_F (MatrixControl, LoadsAndCrossfadesFromOneMatrixToTheNext)
{
    const auto a = randomMatrix (kOutputs, kInputs, 700, 1);
    // Both fit the history the first load made (two partitions of 512): a longer matrix would grow
    // it, and the new history holds only the frames from that load on.
    const auto b = randomMatrix (kOutputs, kInputs, 1000, 2);
    ASSERT_TRUE (writeMultiMatrixFile (files.file ("a.wav"), a));
    ASSERT_TRUE (writeMultiMatrixFile (files.file ("b.wav"), b));

    HostAudioThread host (*processor, kBlock, kRate, 8.0, kInputs, kOutputs, 11);
    host.start();
    host.waitSamples (samples (0.1)); // no matrix yet: silence

    auto at = host.position();
    const int first = loadMatrix (files.file ("a.wav"));
    ASSERT_GT (first, 0);
    host.registerMatrix (first, at, a);
    EXPECT_EQ (lastPath(), files.file ("a.wav").getFullPathName());
    ASSERT_TRUE (waitUntilPlaying (first));
    host.waitSamples (samples (0.3));

    at = host.position();
    const int second = loadMatrix (files.file ("b.wav"));
    ASSERT_GT (second, 0);
    ASSERT_NE (second, first);
    host.registerMatrix (second, at, b);
    ASSERT_TRUE (waitUntilPlaying (second));
    host.waitSamples (samples (0.3));
    host.stop();

    EXPECT_EQ (host.compareWithReference (kOutputs), "");
    EXPECT_EQ (lastPath(), files.file ("b.wav").getFullPathName());
    EXPECT_TRUE (shownWarnings().empty());
    EXPECT_FALSE (processor->m_matrixControl.reloader().isThreadRunning()) << "autoreload is off";
    EXPECT_FALSE (logText().contains ("Starting filter reloader..."));
}

TEST_F (MatrixControl, AMatrixIsResampledToTheHostRateAndLoadedAgainWhenTheRateChanges)
{
    // The same continuous filters sampled at both rates: the file holds the 44.1 kHz ones.
    const double cutoffs[kOutputs][kInputs] = { { 5000.0, 11000.0 }, { 8000.0, 3000.0 } };
    Matrix at44k (kOutputs, std::vector<std::vector<float>> (kInputs)), at48k = at44k;
    for (int o = 0; o < kOutputs; ++o)
        for (int i = 0; i < kInputs; ++i)
        {
            at44k[(size_t) o][(size_t) i] = sampledLowPass (cutoffs[o][i], 0.003, 0.01, 44100);
            at48k[(size_t) o][(size_t) i] = sampledLowPass (cutoffs[o][i], 0.003, 0.01, 48000);
        }
    ASSERT_TRUE (writeMultiMatrixFile (files.file ("decoder.wav"), at44k, 44100));

    // The host's audio thread played by hand: silence until the switch and the crossfade are
    // over and the history is clear, then an impulse into each input in turn.
    const auto impulseResponses = [this] (size_t length) {
        auto& convolver = processor->m_convolver;
        juce::AudioBuffer<float> block (64, kBlock);
        juce::MidiBuffer midi;
        const auto play = [&] { processor->processBlock (block, midi); };
        for (int n = 0; n < 400 && (convolver.switchPending() || convolver.handshake().mutedSamplesLeft() > 0); ++n)
            block.clear(), play();
        for (int n = 0; n < 40; ++n)
            block.clear(), play();
        Matrix heard (kOutputs, std::vector<std::vector<float>> (kInputs));
        const auto latency = (size_t) processor->getLatencySamples();
        for (int i = 0; i < kInputs; ++i)
        {
            std::vector<std::vector<float>> out (kOutputs);
            for (size_t t = 0; t < latency + length + 2 * (size_t) kBlock; t += kBlock)
            {
                block.clear();
                if (t == 0)
                    block.setSample (i, 0, 1.0f);
                play();
                for (int o = 0; o < kOutputs; ++o)
                    out[(size_t) o].insert (out[(size_t) o].end(), block.getReadPointer (o), block.getReadPointer (o) + kBlock);
            }
            for (int o = 0; o < kOutputs; ++o)
                heard[(size_t) o][(size_t) i] = std::vector<float> (out[(size_t) o].begin() + (long) latency,
                                                                    out[(size_t) o].begin() + (long) (latency + length));
        }
        return heard;
    };
    // The plug-in's level is 4 x the filter. Resampled taps keep within 1e-5 of the response at
    // every frequency (the loader's test), so within 4 x sqrt(L) x 1e-5 per sample (Parseval);
    // taken as they are, within the float FFT's round-off.
    const auto expectHeard = [] (const Matrix& heard, const Matrix& taps, double tolerance) {
        for (int o = 0; o < kOutputs; ++o)
            for (int i = 0; i < kInputs; ++i)
            {
                const auto& h = taps[(size_t) o][(size_t) i];
                double worst = 0.0;
                for (size_t t = 0; t < h.size(); ++t)
                    worst = std::max (worst, std::abs (heard[(size_t) o][(size_t) i][t] - 4.0 * h[t]));
                EXPECT_LE (worst, tolerance) << "cell (" << o << ", " << i << ")";
            }
    };

    // 1. Loaded in the 48 kHz host: resampled, the 48 kHz filters are heard.
    ASSERT_GT (loadMatrix (files.file ("decoder.wav")), 0);
    EXPECT_EQ (logLines ("resampled from 44100 Hz to 48000 Hz"), 1);
    EXPECT_EQ (processor->m_convolver.freeEngine().filterLength, 480);
    expectHeard (impulseResponses (480), at48k, 4.0 * std::sqrt (480.0) * 1e-5);

    // 2. The host goes to 44.1 kHz: the file is loaded again, now as it is, and crossfaded in.
    const int playing = processor->m_convolver.activeEngine().id;
    onMessageThread ([this] { processor->prepareToPlay (44100.0, kBlock); });
    EXPECT_TRUE (logText().contains ("Host sample rate now 44100 Hz, the matrix is at 48000 Hz: loading it again"));
    EXPECT_EQ (processor->m_convolver.freeEngine().filterLength, 441);
    const auto heard = impulseResponses (441);
    EXPECT_NE (processor->m_convolver.activeEngine().id, playing);
    expectHeard (heard, at44k, outputTolerance (at44k, 0, 1024, 1.0));
    EXPECT_EQ (logLines ("resampled from 44100 Hz to 48000 Hz"), 1) << "not resampled again";

    // 3. The same rate again changes nothing.
    onMessageThread ([this] { processor->prepareToPlay (44100.0, kBlock); });
    EXPECT_FALSE (processor->m_convolver.switchPending());
    EXPECT_TRUE (shownWarnings().empty());
}

TEST_F (MatrixControl, FailedLoadWarnsAndChangesNothingElse)
{
    const auto a = randomMatrix (kOutputs, kInputs, 700, 3);
    ASSERT_TRUE (writeMultiMatrixFile (files.file ("a.wav"), a));
    files.file ("notes.wav").replaceWithText ("not a sound file");
    ASSERT_TRUE (writeSoundFile (files.file ("empty.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, {}));
    // One frame for two inputs: filters of length 0.
    ASSERT_TRUE (writeSoundFile (files.file ("short.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, { 0.5f, 0.5f }));
    auto withInfinity = randomMatrix (kOutputs, kInputs, 700, 4);
    withInfinity[1][0][99] = std::numeric_limits<float>::infinity();
    ASSERT_TRUE (writeMultiMatrixFile (files.file ("infinity.wav"), withInfinity));

    HostAudioThread host (*processor, kBlock, kRate, 8.0, kInputs, kOutputs, 12);
    host.start();
    const int loaded = loadMatrix (files.file ("a.wav"));
    ASSERT_GT (loaded, 0);
    host.registerMatrix (loaded, 0, a);
    ASSERT_TRUE (waitUntilPlaying (loaded));

    const char* const failing[] = { "missing.wav", "notes.wav", "empty.wav", "short.wav", "infinity.wav" };
    for (const auto* name : failing)
    {
        SCOPED_TRACE (name);
        const auto path = files.file (name).getFullPathName();
        onMessageThread ([this] { warnings.clear(); });
        EXPECT_EQ (loadMatrix (path), 0);
        EXPECT_EQ (shownWarnings(), std::vector<juce::String> { kWarning });
        EXPECT_EQ (lastPath(), files.file ("a.wav").getFullPathName());
        EXPECT_TRUE (logText().contains ("Cannot load matrix " + path + "."));
        EXPECT_FALSE (processor->m_convolver.handshake().switchRequested()) << "nothing is switched to";
        host.waitSamples (samples (0.1));
    }
    host.stop();
    EXPECT_EQ (host.compareWithReference (kOutputs), "") << "the running matrix plays on";
}

TEST_F (MatrixControl, LoadDuringPendingSwitchIsCarriedOutAfterItLastRequestWinning)
{
    // Before the audio starts the first switch cannot complete, so the later loads find it pending.
    const auto a = randomMatrix (kOutputs, kInputs, 700, 4);
    const auto b = randomMatrix (kOutputs, kInputs, 700, 5);
    const auto c = randomMatrix (kOutputs, kInputs, 900, 6);
    ASSERT_TRUE (writeMultiMatrixFile (files.file ("a.wav"), a));
    ASSERT_TRUE (writeMultiMatrixFile (files.file ("b.wav"), b));
    ASSERT_TRUE (writeMultiMatrixFile (files.file ("c.wav"), c));

    struct Case
    {
        const char* name;
        const char* lastRequest;
        bool heard;
    };
    const Case cases[] = {
        { "the newest deferred file is loaded", "c.wav", true },
        { "a deferred file that does not load: the warning", "missing.wav", false },
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE (test.name);
        makeInstance();
        const int first = loadMatrix (files.file ("a.wav"));
        ASSERT_GT (first, 0);
        EXPECT_EQ (loadMatrix (files.file ("b.wav")), -1);
        EXPECT_EQ (loadMatrix (files.file (test.lastRequest)), -1);
        EXPECT_EQ (lastPath(), files.file (test.lastRequest).getFullPathName()) << "the load will happen";
        EXPECT_TRUE (logText().contains ("Cannot load new matrix. Filter change in progress."));

        // The other engine (active but empty so far) receives the deferred matrix once the first
        // one plays.
        const int other = processor->m_convolver.activeEngine().id;
        HostAudioThread host (*processor, kBlock, kRate, 8.0, kInputs, kOutputs, 13);
        host.registerMatrix (first, 0, a);
        host.start();
        ASSERT_TRUE (waitUntilPlaying (first));
        if (test.heard)
        {
            ASSERT_TRUE (waitUntilPlaying (other));
        }
        host.waitSamples (samples (0.2));
        host.stop();
        const auto* firstPlays = host.firstBlockOf (first);
        ASSERT_NE (firstPlays, nullptr);
        if (test.heard)
            host.registerMatrix (other, firstPlays->start, c);

        EXPECT_EQ (host.compareWithReference (kOutputs), "");
        EXPECT_EQ (shownWarnings().size(), test.heard ? 0u : 1u);
        EXPECT_FALSE (processor->m_convolver.hasDeferredMatrix());
    }
}

TEST_F (MatrixControl, AutoreloadPlaysTheRewrittenFileAfterPeriodAndSettleDelay)
{
    // A reload message arrives with no editor open: the matrix reloads without the editor's lines.
    constexpr int periodMs = 300;
    constexpr int settleMs = 300;
    const auto before = randomMatrix (kOutputs, kInputs, 700, 7);
    const auto after = randomMatrix (kOutputs, kInputs, 700, 8);
    const auto file = files.file ("watched.wav");
    ASSERT_TRUE (writeMultiMatrixFile (file, before));
    onMessageThread ([&] {
        processor->m_properties.m_parameters.state.setProperty (KS::propertyFilterAutoreloadPeriod, periodMs, nullptr);
        processor->m_matrixControl.setReloadSettleDelay (settleMs);
        setParameter (processor->m_properties.m_filterAutoreload, 1.0f);
    });

    HostAudioThread host (*processor, kBlock, kRate, 8.0, kInputs, kOutputs, 14);
    host.start();
    const int first = loadMatrix (file);
    ASSERT_GT (first, 0);
    host.registerMatrix (first, 0, before);
    ASSERT_TRUE (waitUntilPlaying (first));
    EXPECT_TRUE (processor->m_matrixControl.reloader().isThreadRunning());
    EXPECT_EQ (processor->m_matrixControl.reloader().getPath(), file.getFullPathName());
    EXPECT_EQ (processor->m_matrixControl.reloader().getPeriod(), periodMs);
    host.waitSamples (samples (0.2));

    // The reloader sees whole seconds: the new contents get a modification time a second later,
    // and replace the file in one step (a rename), as an editor saving the file does.
    const auto replacement = files.file ("replacement.wav");
    ASSERT_TRUE (writeMultiMatrixFile (replacement, after));
    ASSERT_TRUE (replacement.setLastModificationTime (file.getLastModificationTime() + juce::RelativeTime::seconds (1.0)));
    const auto at = host.position();
    ASSERT_TRUE (replacement.moveFileTo (file));
    const auto rewritten = std::chrono::steady_clock::now();
    const int reloaded = 1 - processor->m_convolver.handshake().activeIndex();
    const int second = processor->m_convolver.engine (reloaded).id;
    host.registerMatrix (second, at, after);
    ASSERT_TRUE (waitUntilPlaying (second, std::chrono::seconds (3)));
    const auto heardAfter = std::chrono::steady_clock::now() - rewritten;
    EXPECT_GE (heardAfter, std::chrono::milliseconds (settleMs));
    EXPECT_LE (heardAfter, std::chrono::milliseconds (periodMs + settleMs + 500));
    host.waitSamples (samples (0.2));
    host.stop();

    EXPECT_EQ (host.compareWithReference (kOutputs), "") << "no discontinuity but the crossfade";
    EXPECT_EQ (logLines ("Starting filter reloader..."), 2) << "at each of the two loads";
    EXPECT_EQ (logLines ("Reloading filter..."), 0);
    EXPECT_EQ (logLines ("Filter reloaded."), 0);
    EXPECT_TRUE (shownWarnings().empty());
}

TEST_F (MatrixControl, LateBackgroundWorkIsLoggedAndTheOutputStaysExact)
{
    // Background workers made far slower than their deadlines: the audio thread finishes the
    // work each block needs, and the timer reports how often, at most once a second.
    processor->m_convolver.forcedLevels = 3;          // 6000 taps at B = 512: levels of 512, 1024, 2048
    processor->m_convolver.smallFramesInline = false; // a matrix this small would skip the workers
    const auto taps = randomMatrix (kOutputs, kInputs, 6000, 12);
    ASSERT_TRUE (writeMultiMatrixFile (files.file ("long.wav"), taps));

    HostAudioThread host (*processor, kBlock, kRate, 8.0, kInputs, kOutputs, 13);
    host.start();
    const auto at = host.position();
    const int id = loadMatrix (files.file ("long.wav"));
    ASSERT_GT (id, 0);
    host.registerMatrix (id, at, taps);
    ASSERT_TRUE (waitUntilPlaying (id));
    ASSERT_EQ (processor->m_convolver.activeEngine().scheme.levelCount(), 3);

    processor->m_convolver.delayBackgroundJobs (20000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (5);
    while (! logText().contains ("Overload: background work was late") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    processor->m_convolver.delayBackgroundJobs (0);
    host.stop();

    EXPECT_TRUE (logText().contains ("Overload: background work was late"));
    EXPECT_GT (processor->m_convolver.lateBackgroundWork(), 0);
    EXPECT_EQ (host.compareWithReference (kOutputs), "");
}

TEST_F (MatrixControl, ChannelsTheHostGaveAsOutputsOnlyAreSilentInputs)
{
    // Three inputs and outputs in the engine, but the host gives two inputs and three outputs.
    // Output 0 plays input 2 alone, output 1 input 0. The host's third channel holds what it left
    // there (loud noise here; in JUCE's clients the plug-in's own previous output): read as an
    // input it would come out on output 0, and with a real matrix feed the output back.
    Matrix taps (3, std::vector<std::vector<float>> (3, std::vector<float> (16, 0.0f)));
    taps[0][2][0] = 1.0f;
    taps[1][0][0] = 1.0f;
    ASSERT_TRUE (writeMultiMatrixFile (files.file ("crossed.wav"), taps));
    onMessageThread ([&] {
        setParameter (processor->m_properties.m_inputs, 3);
        setParameter (processor->m_properties.m_outputs, 3);
        processor->setPlayConfigDetails (2, 3, kRate, kBlock);
    });
    const int loaded = loadMatrix (files.file ("crossed.wav"));
    ASSERT_GT (loaded, 0);

    juce::AudioBuffer<float> buffer (3, kBlock);
    juce::MidiBuffer midi;
    float outputZero = 0.0f, outputOne = 0.0f;
    for (int block = 0; block < 400; ++block)
    {
        const auto& convolver = processor->m_convolver;
        const bool playing = convolver.activeEngine().id == loaded && ! convolver.switchPending();
        for (int c = 0; c < 3; ++c)
            for (int t = 0; t < kBlock; ++t)
                buffer.setSample (c, t, (c == 2 ? 100.0f : 1.0f) * std::sin (0.01f * (float) (block * kBlock + t) + (float) c));
        processor->processBlock (buffer, midi);
        if (playing && block >= 300) // past the fade-in that followed the new channel counts
        {
            outputZero = std::max (outputZero, buffer.getMagnitude (0, 0, kBlock));
            outputOne = std::max (outputOne, buffer.getMagnitude (1, 0, kBlock));
        }
    }
    EXPECT_EQ (outputZero, 0.0f) << "the output-only channel was read as input 2";
    EXPECT_GT (outputOne, 3.0f) << "input 0 plays, 4 x as loud";
}

// SPDX-License-Identifier: GPL-3.0-or-later
// Reconfiguration while the host's audio runs on its own thread: channel counts and FFT size
// rebuild the engines with the callback held off (half a second attenuated afterwards), the FFT
// size reloads the last file, "Diagonal" crossfades to the diagonal of the playing matrix (or is
// refused for a non-square one), and zero latency re-partitions the playing matrix without a
// crossfade. Changes come from the message thread (the panel) or from the test thread (a host
// thread). Every recorded block is checked against the double-precision reference for the
// matrix its engine held. The instance's log says how long the FFT plans made ahead took, once
// they are made, and an instance destroyed before that leaves no such line.
#include "AllocationCounter.h"
#include "FftPlannerGate.h"
#include "MatrixControlFixture.h"

#include <regex>

using namespace KSTest;

namespace
{
class Reconfiguration : public MatrixControlFixture
{
protected:
    /** As a host thread changes a parameter (listeners run on this thread). */
    void setFromHost (juce::RangedAudioParameter* parameter, float value) { setParameter (parameter, value); }

    /** As the panel changes a parameter, on the message thread. */
    void setFromPanel (juce::RangedAudioParameter* parameter, float value)
    {
        onMessageThread ([&] { setParameter (parameter, value); });
    }

    KS::Properties& properties() { return processor->m_properties; }
    const KS::Convolver& convolver() { return processor->m_convolver; }

    /** Read on the message thread, where the timer releases the switched-out engine's cells. */
    bool engineHoldsData (int index)
    {
        return onMessageThread ([&] {
            const auto& cells = convolver().engine (index).cells;
            for (int c = 0; c < cells.cellCount(); ++c)
                if (cells.cells[c]->hasData)
                    return true;
            return false;
        });
    }

    /** Blocks of the pair whose first engine is `pairId` that were played attenuated. */
    static int attenuatedBlocks (const HostAudioThread& host, int pairId)
    {
        int count = 0;
        for (const auto& block : host.blocks())
            count += block.engineRan && block.firstEngineId == pairId && block.muteCountdown > 0 ? 1 : 0;
        return count;
    }

    /** Plays until the new pair has passed its half second of attenuation. */
    static void playPastTheFadeIn (HostAudioThread& host) { host.waitSamples (samples (0.6)); }

    /** The id of the engine (of the current pair) that holds a matrix. */
    int loadedEngine()
    {
        return engineHoldsData (0) ? convolver().engine (0).id : convolver().engine (1).id;
    }

    bool waitUntilNoSwitchPending()
    {
        for (int tries = 0; tries < 5000 && convolver().switchPending(); ++tries)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        return ! convolver().switchPending();
    }

    static constexpr int kHalfSecondBlocks = (24000 + kBlock - 1) / kBlock; // rate / 2 in blocks
};
} // namespace

TEST_F (Reconfiguration, InputsChangeRebuildsEmptyAndAttenuatesHalfASecond)
{
    const auto before = randomMatrix (2, 2, 700, 21);
    const auto after = randomMatrix (2, 4, 600, 22); // 4 inputs into 2 outputs
    ASSERT_TRUE (writeMultiMatrixFile (files.file ("before.wav"), before));
    ASSERT_TRUE (writeMultiMatrixFile (files.file ("after.wav"), after));

    HostAudioThread host (*processor, kBlock, kRate, 8.0, 4, 2, 23);
    host.start();
    const int first = loadMatrix (files.file ("before.wav"));
    host.registerMatrix (first, 0, before);
    ASSERT_TRUE (waitUntilPlaying (first));
    host.waitSamples (samples (0.2));

    const int oldPair = convolver().engine (0).id;
    const auto at = host.position();
    setFromHost (properties().m_inputs, 4);
    EXPECT_EQ (logLines ("Requested new inputs -> 4"), 1);
    const int newPair = convolver().engine (0).id;
    EXPECT_NE (newPair, oldPair) << "rebuilt";
    EXPECT_EQ (convolver().engine (0).numInputs, 4);
    EXPECT_FALSE (engineHoldsData (0));
    EXPECT_FALSE (engineHoldsData (1));
    // The host's audio thread counts the countdown down: it is read with the callback held off.
    processor->suspendProcessing (true);
    EXPECT_GT (convolver().handshake().mutedSamplesLeft(), 0);
    processor->suspendProcessing (false);

    // The panel loads a matrix for the new shape while the output is still attenuated.
    const int loaded = loadMatrix (files.file ("after.wav"));
    ASSERT_GT (loaded, 0);
    host.registerMatrix (loaded, at, after);
    ASSERT_TRUE (waitUntilPlaying (loaded));
    playPastTheFadeIn (host);
    host.stop();

    EXPECT_EQ (host.compareWithReference (2), "");
    EXPECT_EQ (attenuatedBlocks (host, newPair), kHalfSecondBlocks) << "half the sample rate, in blocks";
}

TEST_F (Reconfiguration, InputsChangeWhileSuspendedIsOnlyLogged)
{
    HostAudioThread host (*processor, kBlock, kRate, 0.3, 2, 2, 24);
    host.start();
    const int pair = convolver().engine (0).id;
    processor->suspendProcessing (true);
    setFromHost (properties().m_inputs, 3);
    processor->suspendProcessing (false);
    host.finish();

    EXPECT_EQ (logLines ("Requested new inputs -> 3"), 1);
    EXPECT_EQ (convolver().engine (0).id, pair) << "no rebuild";
    EXPECT_EQ (convolver().engine (0).numInputs, 2);
    EXPECT_EQ (convolver().handshake().mutedSamplesLeft(), 0);
    EXPECT_EQ (host.compareWithReference (2), "");
}

TEST_F (Reconfiguration, FftSizeChangeRebuildsAndReloadsTheLastFile)
{
    struct Case
    {
        const char* name;
        bool fileDeleted;
    };
    const Case cases[] = { { "the file is still there: heard at the new size", false },
                           { "the file was deleted: the warning, then silence", true } };
    for (const auto& test : cases)
    {
        SCOPED_TRACE (test.name);
        makeInstance();
        const auto taps = randomMatrix (2, 2, 1500, 25); // three partitions of 512, two of 1024
        const auto file = files.file ("matrix.wav");
        ASSERT_TRUE (writeMultiMatrixFile (file, taps));

        HostAudioThread host (*processor, kBlock, kRate, 8.0, 2, 2, 26);
        host.start();
        const int first = loadMatrix (file);
        host.registerMatrix (first, 0, taps);
        ASSERT_TRUE (waitUntilPlaying (first));
        host.waitSamples (samples (0.2));
        if (test.fileDeleted)
        {
            ASSERT_TRUE (file.deleteFile());
        }

        const auto at = host.position();
        setFromPanel (properties().m_fftSize, 1); // "2048"
        EXPECT_EQ (logLines ("Requested new fftSize -> 2048"), 1);
        EXPECT_EQ (convolver().engine (0).fftSize, 2048);
        EXPECT_EQ (processor->getLatencySamples(), 1024);
        if (test.fileDeleted)
        {
            EXPECT_EQ (shownWarnings(), std::vector<juce::String> { kWarning });
            EXPECT_EQ (lastPath(), file.getFullPathName()) << "kept";
        }
        else
        {
            const int reloaded = loadedEngine();
            host.registerMatrix (reloaded, at, taps);
            ASSERT_TRUE (waitUntilPlaying (reloaded));
            EXPECT_TRUE (shownWarnings().empty());
        }
        playPastTheFadeIn (host);
        host.stop();
        EXPECT_EQ (host.compareWithReference (2), "");
    }
}

TEST_F (Reconfiguration, DiagonalIsRefusedForANonSquareMatrix)
{
    HostAudioThread host (*processor, kBlock, kRate, 0.3, 2, 2, 27);
    host.start();
    setFromPanel (properties().m_outputs, 4);
    setFromPanel (properties().m_mode, 1);
    host.finish();

    EXPECT_EQ (properties().layout(), KS::Layout::multi) << "back to \"Multi\"";
    EXPECT_EQ (logLines ("New mode selected -> 0"), 1);
    EXPECT_EQ (logLines ("New mode selected -> 1"), 0);
    EXPECT_EQ (convolver().engine (0).layout, KS::Layout::multi);
    EXPECT_EQ (convolver().engine (1).layout, KS::Layout::multi);
}

TEST_F (Reconfiguration, DiagonalKeepsOnlyTheDiagonalAndMultiDoesNotBringTheRestBack)
{
    const auto taps = randomMatrix (4, 4, 600, 28);
    ASSERT_TRUE (writeMultiMatrixFile (files.file ("full.wav"), taps));
    setFromPanel (properties().m_inputs, 4);
    setFromPanel (properties().m_outputs, 4);

    HostAudioThread host (*processor, kBlock, kRate, 8.0, 4, 4, 29);
    host.start();
    const int full = loadMatrix (files.file ("full.wav"));
    host.registerMatrix (full, 0, taps);
    ASSERT_TRUE (waitUntilPlaying (full));
    host.waitSamples (samples (0.2));

    const auto at = host.position();
    const int diagonal = convolver().freeEngine().id;
    setFromHost (properties().m_mode, 1);
    host.registerMatrix (diagonal, at, diagonalOf (taps));
    ASSERT_TRUE (waitUntilPlaying (diagonal));
    EXPECT_EQ (logLines ("New mode selected -> 1"), 1);
    host.waitSamples (samples (0.2));

    setFromHost (properties().m_mode, 0);
    EXPECT_EQ (logLines ("New mode selected -> 0"), 1);
    EXPECT_FALSE (convolver().handshake().switchRequested()) << "the matrices are not touched";
    host.waitSamples (samples (0.2));
    host.stop();

    EXPECT_EQ (convolver().activeEngine().id, diagonal);
    EXPECT_EQ (host.compareWithReference (4, 3), "");
}

TEST_F (Reconfiguration, DiagonalCopyWaitsForAPendingSwitch)
{
    // Before the audio starts the load's switch cannot complete: the copy would write into the
    // engine being switched in, so it waits and the timer makes it after the switch.
    const auto taps = randomMatrix (2, 2, 600, 30);
    ASSERT_TRUE (writeMultiMatrixFile (files.file ("full.wav"), taps));
    const int full = loadMatrix (files.file ("full.wav"));
    ASSERT_GT (full, 0);
    const int diagonal = convolver().activeEngine().id;
    setFromPanel (properties().m_mode, 1);
    EXPECT_EQ (logLines ("New mode selected -> 1"), 1);

    HostAudioThread host (*processor, kBlock, kRate, 8.0, 2, 2, 31);
    host.registerMatrix (full, 0, taps);
    host.start();
    ASSERT_TRUE (waitUntilPlaying (full));
    ASSERT_TRUE (waitUntilPlaying (diagonal));
    host.waitSamples (samples (0.2));
    host.stop();

    const auto* fullPlays = host.firstBlockOf (full);
    ASSERT_NE (fullPlays, nullptr);
    host.registerMatrix (diagonal, fullPlays->start, diagonalOf (taps));
    EXPECT_EQ (host.compareWithReference (2), "");
}

TEST_F (Reconfiguration, MultiLoadAfterARebuildInDiagonalPlaysEveryCell)
{
    // Engines built while "Diagonal" is selected lay out spectra for the diagonal only; a "Multi"
    // matrix loaded after switching back needs them all.
    const auto taps = randomMatrix (2, 2, 600, 32);
    ASSERT_TRUE (writeMultiMatrixFile (files.file ("full.wav"), taps));
    setFromPanel (properties().m_mode, 1);
    setFromPanel (properties().m_fftSize, 1); // rebuilt in "Diagonal"
    ASSERT_EQ (convolver().engine (0).cells.layout, KS::Layout::diagonal);
    setFromPanel (properties().m_mode, 0);

    HostAudioThread host (*processor, kBlock, kRate, 8.0, 2, 2, 33);
    host.start();
    ASSERT_TRUE (waitUntilNoSwitchPending()) << "the FFT size change switched to the (empty) reloaded engine";
    const auto at = host.position();
    const int loaded = loadMatrix (files.file ("full.wav"));
    host.registerMatrix (loaded, at, taps);
    ASSERT_TRUE (waitUntilPlaying (loaded));
    playPastTheFadeIn (host);
    host.stop();
    EXPECT_EQ (host.compareWithReference (2), "");
}

TEST_F (Reconfiguration, ZeroLatencyRepartitionsThePlayingMatrixWithoutCrossfade)
{
    const auto taps = randomMatrix (2, 2, 1500, 34);
    ASSERT_TRUE (writeMultiMatrixFile (files.file ("matrix.wav"), taps));

    HostAudioThread host (*processor, kBlock, kRate, 8.0, 2, 2, 35);
    host.start();
    const int loaded = loadMatrix (files.file ("matrix.wav"));
    host.registerMatrix (loaded, 0, taps);
    ASSERT_TRUE (waitUntilPlaying (loaded));
    host.waitSamples (samples (0.2));

    const auto at = host.position();
    setFromHost (properties().m_zeroLatency, 1);
    EXPECT_EQ (logLines ("Requested zeroLatency on (fftSize -> 512)"), 1);
    EXPECT_EQ (processor->getLatencySamples(), kBlock) << "one host block";
    const int pair = convolver().engine (0).id;
    host.registerMatrix (convolver().activeEngine().id, at, taps);
    EXPECT_FALSE (convolver().handshake().switchRequested()) << "no crossfade";

    // The same state announced again (a host re-sending the value) changes and logs nothing.
    const auto logBefore = logText();
    properties().m_zeroLatency->sendValueChangedMessageToListeners (1.0f);
    EXPECT_EQ (logText(), logBefore);
    EXPECT_EQ (convolver().engine (0).id, pair);

    playPastTheFadeIn (host);
    host.stop();
    EXPECT_EQ (host.compareWithReference (2), "");
    for (const auto& block : host.blocks())
        EXPECT_FALSE (block.crossfade && block.firstEngineId == pair) << "at " << block.start;
}

TEST_F (Reconfiguration, ZeroLatencyWithoutAMatrixAppliesToTheNextLoad)
{
    setFromPanel (properties().m_zeroLatency, 1);
    EXPECT_EQ (logLines ("Requested zeroLatency on (fftSize -> 512)"), 1);
    EXPECT_EQ (convolver().engine (0).fftSize, 512);
    EXPECT_EQ (processor->getLatencySamples(), kBlock);
    EXPECT_TRUE (convolver().handshake().isMuted()) << "nothing to play yet";

    const auto taps = randomMatrix (2, 2, 700, 36);
    ASSERT_TRUE (writeMultiMatrixFile (files.file ("matrix.wav"), taps));
    HostAudioThread host (*processor, kBlock, kRate, 8.0, 2, 2, 37);
    host.start();
    const int loaded = loadMatrix (files.file ("matrix.wav"));
    host.registerMatrix (loaded, 0, taps);
    ASSERT_TRUE (waitUntilPlaying (loaded));
    playPastTheFadeIn (host);
    host.stop();
    EXPECT_EQ (host.compareWithReference (2), "");
}

TEST_F (Reconfiguration, HostBlockSizeChangeKeepsThePlayingMatrix)
{
    // Suspend, a new block size, resume: the host's prepareToPlay rebuilds the engines, and the
    // matrix that played plays on at the new sizes (before, the new engines stayed empty until the
    // user loaded a file by hand).
    const struct
    {
        const char* name;
        bool zeroLatency;
        int newBlock;
        int latency;
    } cases[] = {
        { "FFT 1024, 256 -> 128", false, 128, 512 },
        { "FFT 1024, 256 -> 512", false, 512, 512 },
        { "zero latency, 256 -> 1024", true, 1024, 1024 },
        { "zero latency, 256 -> 64", true, 64, 64 },
    };
    const auto taps = randomMatrix (2, 2, 1500, 41);
    ASSERT_TRUE (writeMultiMatrixFile (files.file ("matrix.wav"), taps));
    for (const auto& test : cases)
    {
        SCOPED_TRACE (test.name);
        makeInstance();
        if (test.zeroLatency)
            setFromPanel (properties().m_zeroLatency, 1);
        const int loaded = loadMatrix (files.file ("matrix.wav"));
        ASSERT_GT (loaded, 0);
        {
            HostAudioThread before (*processor, kBlock, kRate, 0.3, 2, 2, 42);
            before.start();
            ASSERT_TRUE (waitUntilPlaying (loaded));
            before.stop();
        }

        onMessageThread ([&] { processor->prepareToPlay (kRate, test.newBlock); });
        EXPECT_EQ (processor->getLatencySamples(), test.latency);
        HostAudioThread after (*processor, test.newBlock, kRate, 0.3, 2, 2, 43);
        after.registerMatrix (convolver().activeEngine().id, 0, taps);
        after.start();
        after.finish();
        EXPECT_EQ (after.compareWithReference (2), "");
        ASSERT_NE (after.firstBlockOf (convolver().activeEngine().id), nullptr) << "the matrix plays at once";
    }
}

TEST_F (Reconfiguration, ZeroLatencyFollowsTheBlocksTheHostReallySends)
{
    // Zero latency plays with B = the host's block, whatever block the host prepared for.
    const struct
    {
        const char* name;
        int prepared;
        int sent;
    } cases[] = {
        // The engine refuses the first blocks (20482) and is rebuilt for them at once.
        { "a buffer grown to 1024 without a new prepareToPlay", kBlock, 1024 },
        // After a second of shorter blocks the latency follows them down.
        { "prepared with the largest block, 128 sent", 1024, 128 },
    };
    const auto taps = randomMatrix (2, 2, 1500, 44);
    ASSERT_TRUE (writeMultiMatrixFile (files.file ("matrix.wav"), taps));
    for (const auto& test : cases)
    {
        SCOPED_TRACE (test.name);
        makeInstance();
        onMessageThread ([&] { processor->prepareToPlay (kRate, test.prepared); });
        setFromPanel (properties().m_zeroLatency, 1);
        const int loaded = loadMatrix (files.file ("matrix.wav"));
        ASSERT_GT (loaded, 0);

        HostAudioThread host (*processor, test.sent, kRate, 8.0, 2, 2, 45);
        // A block longer than B is refused (silence); a shorter one plays until the rebuild.
        if (test.sent < processor->getLatencySamples())
            host.registerMatrix (loaded, 0, taps);
        host.start();
        ASSERT_TRUE (waitOnMessageThreadUntil ([&] { return processor->getLatencySamples() == test.sent; },
                                               std::chrono::seconds (5)));
        const auto at = host.position();
        const int rebuilt = convolver().activeEngine().id;
        host.registerMatrix (rebuilt, 0, taps);
        host.waitSamples (samples (0.8));
        host.stop();
        EXPECT_EQ (host.compareWithReference (2), "");
        EXPECT_NE (host.firstBlockOf (rebuilt, at), nullptr) << "plays after the rebuild";
        EXPECT_EQ (logLines ("The host sends blocks of " + juce::String (test.sent)
                             + " samples: zero-latency engines rebuilt for them."),
                   1);
    }
}

TEST_F (Reconfiguration, OutOfMemoryWhileTheHostPreparesIsReportedSilentAndRecovers)
{
    // The n-th allocation of the host's prepareToPlay fails: nothing escapes into the host, the
    // output is silent, the status and the log say why; the next prepareToPlay that succeeds
    // brings the matrix back.
    const auto taps = randomMatrix (2, 2, 700, 46);
    ASSERT_TRUE (writeMultiMatrixFile (files.file ("matrix.wav"), taps));
    for (const long n : { 0L, 10L, 40L })
    {
        SCOPED_TRACE ("allocation " + std::to_string (n));
        makeInstance();
        {
            HostAudioThread warm (*processor, kBlock, kRate, 2.0, 2, 2, 49);
            warm.start();
            ASSERT_TRUE (waitUntilPlaying (loadMatrix (files.file ("matrix.wav"))));
            warm.stop();
        }

        bool escaped = false, injected = false;
        onMessageThread ([&] {
            failAllocationOnThisThread (n);
            try
            {
                processor->prepareToPlay (kRate, 512);
            }
            catch (...)
            {
                escaped = true;
            }
            injected = allocationFailureWasInjected();
            failAllocationOnThisThread (-1);
        });
        EXPECT_FALSE (escaped);
        ASSERT_TRUE (injected) << "fewer allocations than that";
        EXPECT_FALSE (convolver().hasEngines());
        EXPECT_EQ (processor->m_status.load(), KS::Status::outOfMemory);
        EXPECT_EQ (logLines ("Cannot build the filtering engines: not enough memory."), 1);
        {
            HostAudioThread silent (*processor, 512, kRate, 0.1, 2, 2, 47);
            silent.finish();
            for (int c = 0; c < 2; ++c)
                for (float sample : silent.output (c))
                    ASSERT_EQ (sample, 0.0f);
        }

        onMessageThread ([&] { processor->prepareToPlay (kRate, kBlock); });
        EXPECT_EQ (processor->m_status.load(), KS::Status::none);
        HostAudioThread host (*processor, kBlock, kRate, 4.0, 2, 2, 48);
        host.start();
        ASSERT_TRUE (waitOnMessageThreadUntil (
            [&] {
                return ! convolver().switchPending() && convolver().activeEngine().cells.cellCount() > 0
                       && convolver().activeEngine().cells.cells[0]->hasData;
            },
            std::chrono::seconds (5)));
        const int reloaded = convolver().activeEngine().id;
        host.registerMatrix (reloaded, 0, taps);
        host.waitSamples (samples (0.3));
        host.stop();
        EXPECT_EQ (host.compareWithReference (2), "");
        EXPECT_NE (host.firstBlockOf (reloaded), nullptr);
    }
}

TEST_F (Reconfiguration, ListenersHearOfEveryNewMatrixOnTheMessageThread)
{
    // What the editor's views follow: a load, a diagonal copy and a zero-latency re-partition each
    // hand a new matrix to the engines; a failed load does not.
    struct Recorder : KS::MatrixControl::Listener
    {
        void playingMatrixChanged() override
        {
            EXPECT_TRUE (juce::MessageManager::existsAndIsCurrentThread());
            ++changes;
        }
        int changes = 0;
    } recorder;
    onMessageThread ([&] { processor->m_matrixControl.addListener (&recorder); });
    const auto heard = [&] { return onMessageThread ([&] { return recorder.changes; }); };

    const auto taps = randomMatrix (2, 2, 600, 40);
    ASSERT_TRUE (writeMultiMatrixFile (files.file ("full.wav"), taps));
    HostAudioThread host (*processor, kBlock, kRate, 8.0, 2, 2, 41);
    host.start();
    const int full = loadMatrix (files.file ("full.wav"));
    ASSERT_TRUE (waitUntilPlaying (full));
    EXPECT_EQ (heard(), 1) << "load";

    EXPECT_EQ (loadMatrix (files.file ("missing.wav")), 0);
    EXPECT_EQ (heard(), 1) << "failed load";

    setFromHost (properties().m_mode, 1);
    ASSERT_TRUE (waitUntilNoSwitchPending());
    EXPECT_EQ (heard(), 2) << "diagonal copy";

    setFromHost (properties().m_zeroLatency, 1);
    EXPECT_EQ (heard(), 3) << "zero latency";
    host.stop();
    onMessageThread ([&] { processor->m_matrixControl.removeListener (&recorder); });
}

namespace
{
/** The log's lines on the FFT plans made ahead. */
int fftPlanningLines (const juce::File& log)
{
    const std::regex line (R"(FFT plans for \d+ sizes ready in \d+ ms: \d+ [^()]+ \(wisdom file /.+/Kestrune/fftw-wisdom-float\))");
    juce::StringArray lines;
    lines.addLines (log.loadFileAsString());
    int count = 0;
    for (const auto& l : lines)
        count += std::regex_match (l.toStdString(), line) ? 1 : 0;
    return count;
}
} // namespace

TEST (FftPlansAhead, TheLogSaysHowLongTheyTookOnceTheyAreMade)
{
    auto& planner = KS::FftPlanner::instance();
    auto gate = std::make_unique<FftPlannerGate>();
    planner.planInBackground ({ 2 }); // a size no engine here uses: the thread is held at it
    ASSERT_TRUE (gate->waitUntilHeld());

    // Blocks of 4: zero-latency sizes from 8 points on, which no other test plans, are queued
    // ahead of the held size (the constructor's request, with nothing to plan when other tests
    // planned its sizes, gives way to this one).
    auto processor = makeProcessor();
    onMessageThread ([&] { processor->prepareToPlay (48000.0, 4); });
    const auto log = processor->m_logger->getLogFile();
    EXPECT_EQ (fftPlanningLines (log), 0) << "nothing said while planning";
    gate.reset(); // released, idle
    EXPECT_EQ (fftPlanningLines (log), 1) << log.loadFileAsString();
}

TEST (FftPlansAhead, AnInstanceDestroyedWhilePlanningIsQueuedIsNotTold)
{
    auto& planner = KS::FftPlanner::instance();
    FftPlannerGate gate;
    planner.planInBackground ({ 4 }); // a size no engine here uses: the thread is held at it
    ASSERT_TRUE (gate.waitUntilHeld());

    auto processor = makeProcessor();
    const auto log = processor->m_logger->getLogFile();
    processor.reset();
    gate.release();
    planner.waitUntilIdle();
    EXPECT_EQ (fftPlanningLines (log), 0) << log.loadFileAsString();
}

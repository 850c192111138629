// SPDX-License-Identifier: GPL-3.0-or-later
// kestrune-jack as its users run it: the real binary, started as a child process against a JACK
// server of the test's own (jackd with the dummy driver, under a private server name; a server
// that does not come up fails the test). Two small JACK clients of the test play a known
// multichannel signal into its inputs and record its outputs in the same period, so that the
// recording is compared sample by sample with the double-precision direct-form reference (x 4 x
// the wet gain, the plug-in's level) at the latency the client reports on its ports.
#include "ChildProcess.h"
#include "EngineDriver.h"
#include "JackServer.h"
#include "ReferenceDsp.h"
#include "TestAudioFiles.h"

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <lo/lo.h>
#include <sndfile.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <limits>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace KSTest;

namespace
{

// Each test starts its own jackd through the fixture. Most tests then write a random matrix as a
// float WAV file and start kestrune-jack as a child with the options under test. Audio tests wrap
// the child in a SignalLoop, wait for the first matrix switch, call play, and compare the
// recording with expectReference at the latency the child reports. The other tests watch the
// child's standard error, exit status and ports, or talk to it over OSC through an OscPeer. Most
// tests end with expectCleanStop, which also checks that no ports stay registered.
constexpr int kRate = JackServer::sampleRate;
using Clock = std::chrono::steady_clock;

/** The test's two JACK clients around kestrune-jack: a player that plays one signal per channel
    into its inputs, and a recorder that records its outputs. Both run in the same period, the
    player before kestrune-jack and the recorder after it (the graph's order), so the recorder
    knows the player's position of the period it records: sample k of the recording is the
    response to the period in which sample k of the signal was played. The signal and the
    recording are allocated here, before the clients run. */
class SignalLoop
{
public:
    // Opens both clients on the named server, registers one player output per signal channel and
    // one recorder input per output, and activates them; any failure leaves ready false, which
    // connect then reports. recorded is sized to outputs x recordLength before activation, so the
    // record callback never resizes it.
    SignalLoop (const juce::String& serverName, std::vector<std::vector<float>> signalToPlay, int outputs,
                size_t recordLength)
        : recorded ((size_t) outputs, std::vector<float> (recordLength)), playing (std::move (signalToPlay))
    {
        // JackServerName makes the last argument of jack_client_open the server to use;
        // JackNoStartServer keeps JACK from starting a server of its own when that one is absent.
        const auto options = (jack_options_t) (JackNoStartServer | JackServerName);
        jack_status_t status {};
        player = jack_client_open ("kstest_player", options, &status, serverName.toRawUTF8());
        recorder = jack_client_open ("kstest_recorder", options, &status, serverName.toRawUTF8());
        // Returning here leaves ready false; the destructor closes whichever client did open.
        if (player == nullptr || recorder == nullptr)
            return;
        for (size_t c = 0; c < playing.size(); ++c)
            playPorts.push_back (jack_port_register (player, ("p_" + std::to_string (c + 1)).c_str(),
                                                     JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));
        for (int c = 0; c < outputs; ++c)
            recordPorts.push_back (jack_port_register (recorder, ("r_" + std::to_string (c + 1)).c_str(),
                                                       JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
        jack_set_process_callback (player, playCallback, this);
        jack_set_xrun_callback (player, xrunCallback, this);
        jack_set_process_callback (recorder, recordCallback, this);
        // The && skips the recorder's activation when the player's fails.
        ready = jack_activate (player) == 0 && jack_activate (recorder) == 0;
    }

    ~SignalLoop()
    {
        for (auto* client : { player, recorder })
            if (client != nullptr)
            {
                // Deactivating before closing stops the callbacks, which read this object's
                // members, before the object goes away.
                jack_deactivate (client);
                jack_client_close (client);
            }
    }

    bool isReady() const { return ready; }
    // The player client doubles as the handle for server-wide calls, such as the test's
    // jack_set_buffer_size.
    jack_client_t* client() const { return player; }

    /** Connects the player to `kestrune`'s in_1 ... in_N and out_1 ... out_M to the recorder. */
    bool connect (const juce::String& kestrune)
    {
        bool ok = ready;
        // Player port c goes to in_(c+1), so signal channel 0 feeds in_1; the loop stops at the
        // first failed connection and returns false.
        for (size_t c = 0; ok && c < playPorts.size(); ++c)
            ok = jack_connect (player, jack_port_name (playPorts[c]),
                               (kestrune + ":in_" + juce::String ((int) c + 1)).toRawUTF8())
                 == 0;
        for (size_t c = 0; ok && c < recordPorts.size(); ++c)
            ok = jack_connect (recorder, (kestrune + ":out_" + juce::String ((int) c + 1)).toRawUTF8(),
                               jack_port_name (recordPorts[c]))
                 == 0;
        return ok;
    }

    /** Plays the signal from a few periods on and records every output from the same moment
        until the recording is full; `whilePlaying` runs meanwhile. False on a time-out. */
    bool play (std::chrono::milliseconds timeout, const std::function<void()>& whilePlaying = nullptr)
    {
        // Setting notPlaying first makes recordCallback return early, so it cannot write into the
        // recording while it is being cleared.
        start.store (notPlaying);
        recordedFrames.store (0);
        for (auto& r : recorded)
            std::fill (r.begin(), r.end(), 0.0f);
        // The start lies four periods past the player's current position, so it is set before the
        // player's callback reaches it. With a period of 256 the signal begins 1024 frames from
        // now, and every play call replays it from its first sample.
        start.store (position.load() + 4 * (int64_t) jack_get_buffer_size (player));
        // whilePlaying runs on this thread while playback is already scheduled; the deadline is
        // only taken after it returns.
        if (whilePlaying)
            whilePlaying();
        const auto deadline = Clock::now() + timeout;
        // recordedFrames is the end of the last recorded period's span, which may exceed the
        // recording's length; the wait ends once it reaches it.
        while (recordedFrames.load() < (int64_t) recorded.front().size())
        {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
        // From here the player outputs silence and the recorder writes nothing until the next
        // play.
        start.store (notPlaying);
        return true;
    }

    /** How far into the signal the player is (negative before it starts). */
    int64_t playedSoFar() const { return position.load() - start.load(); }

    /** The latency JACK sees from kestrune's inputs to its output `port` (capture direction). */
    int latencyOf (const juce::String& port) const
    {
        // The range stays zero when the port is not found, so a missing port reads as latency 0.
        jack_latency_range_t range { 0, 0 };
        if (auto* p = jack_port_by_name (player, port.toRawUTF8()))
            jack_port_get_latency_range (p, JackCaptureLatency, &range);
        return (int) range.max;
    }

    std::vector<std::vector<float>> recorded;

private:
    // Stored in start in place of a position when no playback is scheduled.
    static constexpr int64_t notPlaying = std::numeric_limits<int64_t>::max();

    // Counts xruns on the player's client; the test only prints the count in a trace and asserts
    // nothing on it.
    static int xrunCallback (void* self)
    {
        static_cast<SignalLoop*> (self)->xruns.fetch_add (1);
        return 0;
    }

    // Runs once per period before kestrune-jack. It reads position and start once, so a start set
    // mid-period takes effect from the next period.
    static int playCallback (jack_nframes_t n, void* self)
    {
        auto& loop = *static_cast<SignalLoop*> (self);
        const int64_t at = loop.position.load(), from = loop.start.load();
        for (size_t c = 0; c < loop.playPorts.size(); ++c)
        {
            auto* out = static_cast<float*> (jack_port_get_buffer (loop.playPorts[c], n));
            const auto& x = loop.playing[c];
            for (jack_nframes_t k = 0; k < n; ++k)
            {
                // index is the signal sample due at frame k: at = 1000 and from = 1024 give -24
                // for k = 0 and 0 for k = 24, so the signal may begin mid-period. Frames before
                // the start, past the end or with no playback get silence.
                const int64_t index = from == notPlaying ? -1 : at + k - from;
                out[k] = index >= 0 && index < (int64_t) x.size() ? x[(size_t) index] : 0.0f;
            }
        }
        // periodStart is published for the recorder, which runs later in the same period, before
        // position moves on by n.
        loop.periodStart.store (at);
        loop.position.store (at + n);
        return 0;
    }

    // Runs after kestrune-jack in the same period, so periodStart still holds the start of the
    // period the player has just played.
    static int recordCallback (jack_nframes_t n, void* self)
    {
        auto& loop = *static_cast<SignalLoop*> (self);
        const int64_t from = loop.start.load();
        if (from == notPlaying)
            return 0;
        // first is the recording index of this period's frame 0. With from = 1024 and period 256,
        // the period starting at 768 gives first = -256 and writes nothing; the next gives 0 and
        // fills indices 0 to 255.
        const int64_t first = loop.periodStart.load() - from;
        for (size_t c = 0; c < loop.recordPorts.size(); ++c)
        {
            const auto* in = static_cast<const float*> (jack_port_get_buffer (loop.recordPorts[c], n));
            auto& r = loop.recorded[c];
            for (jack_nframes_t k = 0; k < n; ++k)
                if (first + k >= 0 && first + k < (int64_t) r.size())
                    r[(size_t) (first + k)] = in[k];
        }
        // Only periods reaching index 0 or later advance recordedFrames; periods before the start
        // leave it at 0.
        if (first + n > 0)
            loop.recordedFrames.store (first + n);
        return 0;
    }

    // One signal per player port; after construction only the play callback reads it.
    std::vector<std::vector<float>> playing;
    jack_client_t* player = nullptr;
    jack_client_t* recorder = nullptr;
    std::vector<jack_port_t*> playPorts, recordPorts;
    bool ready = false;
    // Frames the player has output since activation, advanced by n each period.
    std::atomic<int64_t> position { 0 };
    std::atomic<int64_t> periodStart { 0 };
    // The position at which signal sample 0 is played, or notPlaying.
    std::atomic<int64_t> start { notPlaying };
    // Written by the recorder; play polls it to know when the recording is full.
    std::atomic<int64_t> recordedFrames { 0 };

public:
    /** xruns the server reported since the loop started. */
    std::atomic<int> xruns { 0 };
};

/** One signal per channel, frames each, from a fixed seed, at half scale. */
std::vector<std::vector<float>> randomChannels (int channels, size_t frames, uint64_t seed)
{
    std::vector<std::vector<float>> x;
    for (int c = 0; c < channels; ++c)
    {
        // Channel c uses seed * 100 + c, so seed 23 gives 2300 for channel 0 and 2301 for channel
        // 1, and the channels differ.
        x.push_back (randomSignal (frames, seed * 100 + (uint64_t) c));
        for (auto& v : x.back())
            v *= 0.5f;
    }
    return x;
}

/** Writes `taps` as a matrix file: Multi, channel o holding the filters of inputs 1, 2, ... one
    after the other; Diagonal, channel k holding filter (k, k). */
bool writeMatrix (const juce::File& file, const Matrix& taps, bool diagonal)
{
    // One file channel per output o.
    std::vector<std::vector<float>> channels;
    for (size_t o = 0; o < taps.size(); ++o)
    {
        // Diagonal writes only taps[o][o]; any off-diagonal cells are left out of the file.
        if (diagonal)
            channels.push_back (taps[o][o]);
        else
        {
            // Multi lays the cells of row o end to end: with three inputs of 700 taps, channel o
            // holds 2100 samples, input 1's filter in 0 to 699 and input 2's in 700 to 1399.
            channels.emplace_back();
            for (const auto& cell : taps[o])
                channels.back().insert (channels.back().end(), cell.begin(), cell.end());
        }
    }
    return writeSoundFile (file, SF_FORMAT_WAV | SF_FORMAT_FLOAT, (int) channels.size(), kRate, interleave (channels));
}

/** Every output of the recording against the reference, from sample `from` on. */
void expectReference (const std::vector<std::vector<float>>& recorded, const std::vector<std::vector<float>>& inputs,
                      const Matrix& taps, int latency, double gain, bool diagonal, int fftSize, size_t from = 0)
{
    // The comparison covers the whole recording, tail included.
    const size_t length = recorded.front().size();
    const auto expected = expectedOutput (inputs, taps, latency, length, gain, diagonal);
    for (size_t o = 0; o < recorded.size(); ++o)
    {
        // Each output gets its own tolerance from its filters, the FFT size and the gain.
        const double tolerance = outputTolerance (taps, (int) o, fftSize, 0.5, gain);
        // worst and at give the largest difference and where it occurs, counted from index from
        // on.
        const auto deviation = maxDeviation (recorded[o], expected[o], from, length);
        EXPECT_LE (deviation.worst, tolerance) << "output " << o << " at sample " << deviation.at
                                               << " (latency " << latency << ")";
    }
}

/** A JACK server for the test and kestrune-jack runs against it. */
class KestruneJack : public ::testing::Test
{
protected:
    juce::File path (const juce::String& name) const { return scratch.file (name); }

    /** Starts the server; the test fails (not skips) when it does not come up. */
    void startServer (int period)
    {
        // ASSERT_TRUE in a void helper only returns from this function, so callers wrap
        // startServer in ASSERT_NO_FATAL_FAILURE to stop the test.
        server = std::make_unique<JackServer> (scratch.directory, period);
        ASSERT_TRUE (server->waitUntilUp()) << "jackd did not start:\n"
                                            << server->log();
    }

    /** kestrune-jack with `args` against the test's server (or `serverName`), as client `clientName`. */
    std::unique_ptr<ChildProcess> start (juce::StringArray args, const juce::String& serverName = {})
    {
        std::vector<std::string> argv { KS_JACK_BINARY };
        for (const auto& a : args)
            argv.push_back (a.toStdString());
        // An explicit server name lets the no-server case point the child at a server that was
        // never started.
        const auto name = serverName.isNotEmpty() ? serverName : server->name;
        // JACK_DEFAULT_SERVER makes the child's JACK calls find the chosen server; XDG_STATE_HOME
        // puts the child's state directory under the scratch directory.
        std::vector<std::string> environment {
            "JACK_DEFAULT_SERVER=" + name.toStdString(), "JACK_NO_AUDIO_RESERVATION=1",
            "XDG_STATE_HOME=" + scratch.directory.getChildFile ("state").getFullPathName().toStdString()
        };
        // runs numbers the children, so each gets a distinct label.
        return std::make_unique<ChildProcess> (argv, environment, scratch.directory, "kestrune-jack-" + juce::String (runs++));
    }

    /** Starts kestrune-jack and waits until it runs (its ports are active). */
    std::unique_ptr<ChildProcess> startRunning (const juce::StringArray& args)
    {
        auto process = start (args);
        // EXPECT rather than ASSERT, so the process is still returned; callers check HasFailure
        // right after.
        EXPECT_TRUE (process->waitForError ("running as JACK client", std::chrono::seconds (60)))
            << process->err().toStdString();
        return process;
    }

    /** The ports of `client` the server still knows. */
    int portsOf (const juce::String& client) const
    {
        // A short-lived probe client per call; -1 when it cannot open, which fails any comparison
        // with a port count.
        jack_status_t status {};
        auto* probe = jack_client_open ("kstest_probe", (jack_options_t) (JackNoStartServer | JackServerName), &status,
                                        server->name.toRawUTF8());
        if (probe == nullptr)
            return -1;
        // The regular expression is anchored at the client name plus a colon, so other clients
        // whose names merely contain it are not counted.
        const char** names = jack_get_ports (probe, ("^" + client + ":").toRawUTF8(), nullptr, 0);
        int count = 0;
        while (names != nullptr && names[count] != nullptr)
            ++count;
        // jack_get_ports returns a null-terminated array or null; the array is released with
        // jack_free.
        if (names != nullptr)
            jack_free (names);
        jack_client_close (probe);
        return count;
    }

    /** SIGTERM ends it with status 0 and leaves none of its ports. */
    void expectCleanStop (ChildProcess& process, const juce::String& client)
    {
        // The exit status must be 0 within 20 seconds, and the server must list no port of the
        // client afterwards.
        process.signal (SIGTERM);
        EXPECT_EQ (process.waitForExit (std::chrono::seconds (20)), 0) << process.err().toStdString();
        EXPECT_EQ (portsOf (client), 0) << "ports left behind by " << client;
    }

    ScratchDirectory scratch;
    std::unique_ptr<JackServer> server;
    int runs = 0;
};

//==============================================================================
struct PlayCase
{
    // Also the suffix of the instantiated test's name.
    const char* name;
    bool diagonal;
    int inputs, outputs;
    int fftSize; // 0: --zero-latency
    int period;
    // Filter length of each cell.
    size_t taps;
    // Seeds the matrix; the signal uses seed + 1.
    uint64_t seed;
};

class KestruneJackPlays : public KestruneJack, public ::testing::WithParamInterface<PlayCase>
{
};

// For each layout the child must register inputs + outputs ports, report the expected latency and
// play the reference scaled by -6 dB.
TEST_P (KestruneJackPlays, TheReferenceAtTheReportedLatency)
{
    const auto& c = GetParam();
    SCOPED_TRACE (std::string (c.name) + ", seed " + std::to_string (c.seed));
    ASSERT_NO_FATAL_FAILURE (startServer (c.period));
    const auto taps = randomMatrix (c.outputs, c.inputs, c.taps, c.seed, c.diagonal);
    ASSERT_TRUE (writeMatrix (path ("matrix.wav"), taps, c.diagonal));

    const auto client = privateName ("ks");
    juce::StringArray args { "--matrix", path ("matrix.wav").getFullPathName(), "--inputs", juce::String (c.inputs),
                             "--name", client, "--mode", c.diagonal ? "diagonal" : "multi", "--gain", "-6" };
    if (c.fftSize > 0)
        args.addArray ({ "--fft", juce::String (c.fftSize) });
    else
        args.add ("--zero-latency");
    auto process = startRunning (args);
    ASSERT_FALSE (HasFailure());
    EXPECT_EQ (portsOf (client), c.inputs + c.outputs);

    // With --fft N the expected latency is half the FFT size (1024 gives 512); with --zero-latency
    // it is one period (64 in the third case).
    const int latency = c.fftSize > 0 ? c.fftSize / 2 : c.period;
    const auto signal = randomChannels (c.inputs, 6000, c.seed + 1);
    // The recording runs past the signal by the filter length plus the latency, so every tail
    // fits: 6000 + 700 + 512 = 7212 frames in the first case.
    SignalLoop loop (server->name, signal, c.outputs, signal.front().size() + c.taps + (size_t) latency);
    ASSERT_TRUE (loop.connect (client));
    // The switch to the first matrix (warm-up and crossfade) happens in the first periods.
    std::this_thread::sleep_for (std::chrono::milliseconds (300));

    EXPECT_EQ (loop.latencyOf (client + ":out_1"), latency) << "the latency JACK sees";
    ASSERT_TRUE (loop.play (std::chrono::seconds (20)));
    SCOPED_TRACE ("xruns reported while the loop ran: " + std::to_string (loop.xruns.load()));
    // -6 dB is 10^(-6/20), about 0.501. The zero-latency case passes twice the period where the
    // others pass the FFT size: 128 for period 64.
    expectReference (loop.recorded, signal, taps, latency, std::pow (10.0, -6.0 / 20.0), c.diagonal,
                     c.fftSize > 0 ? c.fftSize : 2 * c.period);

    expectCleanStop (*process, client);
}

// The lambda names each instantiation after PlayCase::name.
INSTANTIATE_TEST_SUITE_P (
    Layouts, KestruneJackPlays,
    ::testing::Values (PlayCase { "multi_3x2_fft1024_period256", false, 3, 2, 1024, 256, 700, 11 },
                       PlayCase { "diagonal_4x4_fft2048_period128", true, 4, 4, 2048, 128, 1500, 12 },
                       PlayCase { "multi_2x3_zero_latency_period64", false, 2, 3, 0, 64, 300, 13 }),
    [] (const ::testing::TestParamInfo<PlayCase>& param) { return std::string (param.param.name); });

//==============================================================================
TEST_F (KestruneJack, FollowsAPeriodChangeWhilePlaying)
{
    ASSERT_NO_FATAL_FAILURE (startServer (128));
    const auto taps = randomMatrix (2, 2, 500, 21);
    ASSERT_TRUE (writeMatrix (path ("matrix.wav"), taps, false));
    const auto client = privateName ("ks");
    auto process = startRunning ({ "--matrix", path ("matrix.wav").getFullPathName(), "--inputs", "2", "--name", client,
                                   "--fft", "2048" });
    ASSERT_FALSE (HasFailure());
    const auto signal = randomChannels (2, 4 * kRate, 22);
    // The recording is exactly as long as the signal, so the comparison ends with it.
    SignalLoop loop (server->name, signal, 2, signal.front().size());
    ASSERT_TRUE (loop.connect (client));
    std::this_thread::sleep_for (std::chrono::milliseconds (300));

    // Four seconds of signal; the period goes from 128 to 512 half a second in. The rebuild
    // starts the engine's input history afresh, so the output is compared from one filter
    // length after kestrune-jack said it runs the new period.
    int64_t comparedFrom = 0;
    // Runs while the loop plays: waits until half a second of signal has played, asks JACK for
    // periods of 512, then waits for the child to say it runs them.
    const auto changePeriod = [&] {
        while (loop.playedSoFar() < kRate / 2)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        ASSERT_EQ (jack_set_buffer_size (loop.client(), 512), 0);
        ASSERT_TRUE (process->waitForError ("JACK now runs periods of 512", std::chrono::seconds (10)))
            << process->err().toStdString();
        // Comparison starts four new periods, one filter length and one latency past the point
        // reached: 30000 played would give 30000 + 2048 + 500 + 1024 = 33572.
        comparedFrom = loop.playedSoFar() + 4 * 512 + (int64_t) taps[0][0].size() + 1024;
    };
    ASSERT_TRUE (loop.play (std::chrono::seconds (30), changePeriod));
    // At least one second of signal must remain after comparedFrom for the comparison to cover
    // anything.
    ASSERT_LT (comparedFrom, (int64_t) signal.front().size() - kRate) << "the rebuild took too long to compare after";
    // The latency stays half the FFT size after the period change.
    EXPECT_EQ (loop.latencyOf (client + ":out_1"), 1024);
    expectReference (loop.recorded, signal, taps, 1024, 1.0, false, 2048, (size_t) comparedFrom);

    expectCleanStop (*process, client);
}

TEST_F (KestruneJack, HangupLoadsTheChangedMatrixFile)
{
    ASSERT_NO_FATAL_FAILURE (startServer (256));
    const auto first = randomMatrix (2, 2, 400, 31);
    const auto second = randomMatrix (2, 2, 400, 32);
    ASSERT_TRUE (writeMatrix (path ("matrix.wav"), first, false));
    const auto client = privateName ("ks");
    // No --fft: the comparisons below expect latency 512 and pass FFT size 1024.
    auto process = startRunning ({ "--matrix", path ("matrix.wav").getFullPathName(), "--inputs", "2", "--name", client });
    ASSERT_FALSE (HasFailure());
    const auto signal = randomChannels (2, 4000, 33);
    // Signal plus 400 taps plus the 512-frame latency.
    SignalLoop loop (server->name, signal, 2, 4000 + 400 + 512);
    ASSERT_TRUE (loop.connect (client));
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    ASSERT_TRUE (loop.play (std::chrono::seconds (20)));
    expectReference (loop.recorded, signal, first, 512, 1.0, false, 1024);

    // The file is rewritten in place; after SIGHUP the same loop plays the same signal against the
    // second matrix.
    ASSERT_TRUE (writeMatrix (path ("matrix.wav"), second, false));
    process->signal (SIGHUP);
    ASSERT_TRUE (process->waitForError ("loaded the matrix file", std::chrono::seconds (20))) << process->err().toStdString();
    std::this_thread::sleep_for (std::chrono::milliseconds (300)); // the crossfade to it
    ASSERT_TRUE (loop.play (std::chrono::seconds (20)));
    expectReference (loop.recorded, signal, second, 512, 1.0, false, 1024);

    expectCleanStop (*process, client);
}

TEST_F (KestruneJack, SavedStateCarriesTheSettingsToTheNextRun)
{
    ASSERT_NO_FATAL_FAILURE (startServer (256));
    const auto taps = randomMatrix (3, 2, 300, 61);
    ASSERT_TRUE (writeMatrix (path ("matrix.wav"), taps, false));
    const auto state = path ("live.state");

    // First run: settings from the command line; the state file does not exist yet.
    auto first = startRunning ({ "--matrix", path ("matrix.wav").getFullPathName(), "--inputs", "2", "--fft", "2048",
                                 "--gain", "-6", "--name", privateName ("ks"), "--state", state.getFullPathName() });
    ASSERT_FALSE (HasFailure());
    // SIGTERM must make the first run write the state file and exit with 0.
    first->signal (SIGTERM);
    ASSERT_EQ (first->waitForExit (std::chrono::seconds (20)), 0) << first->err().toStdString();
    juce::MemoryBlock saved;
    ASSERT_TRUE (state.loadFileAsData (saved));
    ASSERT_GT (saved.getSize(), 9u);
    // The first four bytes must match the tag exactly.
    EXPECT_EQ (std::memcmp (saved.getData(), "VC2!", 4), 0) << "the block a host keeps";

    // Second run: nothing but the state.
    const auto client = privateName ("ks");
    // Only --state and a new name, so the 2 + 3 ports, latency 1024 (from FFT 2048) and -6 dB gain
    // checked below must all come from the file.
    auto second = startRunning ({ "--state", state.getFullPathName(), "--name", client });
    ASSERT_FALSE (HasFailure());
    EXPECT_EQ (portsOf (client), 2 + 3);
    const auto signal = randomChannels (2, 3000, 62);
    // Signal plus 300 taps plus the 1024-frame latency.
    SignalLoop loop (server->name, signal, 3, 3000 + 300 + 1024);
    ASSERT_TRUE (loop.connect (client));
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    EXPECT_EQ (loop.latencyOf (client + ":out_1"), 1024);
    ASSERT_TRUE (loop.play (std::chrono::seconds (20)));
    expectReference (loop.recorded, signal, taps, 1024, std::pow (10.0, -6.0 / 20.0), false, 2048);
    expectCleanStop (*second, client);
}

//==============================================================================
TEST_F (KestruneJack, ErrorsNameTheProblemWithTheirOwnExitStatus)
{
    ASSERT_NO_FATAL_FAILURE (startServer (256));
    ASSERT_TRUE (writeMatrix (path ("matrix.wav"), randomMatrix (2, 2, 100, 41), false));
    auto nanMatrix = randomMatrix (2, 2, 100, 42);
    // One NaN tap in cell [1][0] gives a file that reads fine but that the child must refuse.
    nanMatrix[1][0][50] = std::numeric_limits<float>::quiet_NaN();
    ASSERT_TRUE (writeMatrix (path ("nan.wav"), nanMatrix, false));
    const auto matrix = path ("matrix.wav").getFullPathName();

    struct Case
    {
        const char* what;
        juce::StringArray args;
        bool withServer;
        int status;
        const char* message;
    };
    // Each failure has its own exit status; the no-server case runs the child against a private
    // name no server uses.
    const Case cases[] = {
        { "no server", { "--matrix", matrix, "--inputs", "2" }, false, 5, "no JACK server is running" },
        { "missing matrix", { "--matrix", path ("absent.wav").getFullPathName(), "--inputs", "2" }, true, 3, "cannot read the matrix file" },
        { "matrix the plug-in refuses", { "--matrix", path ("nan.wav").getFullPathName(), "--inputs", "2" }, true, 4, "could not load the matrix file" },
        { "unknown option", { "--matrix", matrix, "--bogus" }, true, 2, "unknown option --bogus" },
        { "bad value", { "--matrix", matrix, "--inputs", "2", "--fft", "1000" }, true, 2, "--fft must be 1024" },
        { "Multi without inputs", { "--matrix", matrix }, true, 2, "needs --inputs N" },
        { "OSC port taken", { "--matrix", matrix, "--inputs", "2", "--osc", "TAKEN" }, true, 8, "cannot listen for OSC" },
    };

    // A UDP port in use on 127.0.0.1, for the OSC case.
    const int taken = socket (AF_INET, SOCK_DGRAM, 0);
    // Port 0 in the address lets the kernel choose a free port on bind; getsockname reads back
    // which.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t length = sizeof (address);
    ASSERT_EQ (bind (taken, reinterpret_cast<sockaddr*> (&address), sizeof (address)), 0);
    getsockname (taken, reinterpret_cast<sockaddr*> (&address), &length);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto client = privateName ("ks");
        auto args = c.args;
        // A fresh client name per case, so portsOf can check that a failed start left no ports.
        args.addArray ({ "--name", client });
        // The placeholder TAKEN becomes the number of the port bound above, so the child finds it
        // in use.
        args.set (args.indexOf ("TAKEN"), juce::String (ntohs (address.sin_port)));
        auto process = start (args, c.withServer ? juce::String() : privateName ("nobody"));
        EXPECT_EQ (process->waitForExit (std::chrono::seconds (60)), c.status) << process->err().toStdString();
        EXPECT_TRUE (process->err().contains (c.message)) << process->err().toStdString();
        // The message must start a line with the program's prefix, at the start of the output or
        // after a newline.
        EXPECT_TRUE (process->err().startsWith ("kestrune-jack: ") || process->err().contains ("\nkestrune-jack: "));
        EXPECT_EQ (portsOf (client), 0) << "nothing half-started";
    }
    close (taken);
}

TEST_F (KestruneJack, AServerThatStopsEndsItWithItsOwnStatus)
{
    ASSERT_NO_FATAL_FAILURE (startServer (256));
    ASSERT_TRUE (writeMatrix (path ("matrix.wav"), randomMatrix (2, 2, 100, 71), false));
    auto process = startRunning ({ "--matrix", path ("matrix.wav").getFullPathName(), "--inputs", "2" });
    ASSERT_FALSE (HasFailure());
    // Resetting server destroys the JackServer while the child runs; the child must then exit with
    // status 7.
    server.reset();
    EXPECT_EQ (process->waitForExit (std::chrono::seconds (20)), 7) << process->err().toStdString();
    EXPECT_TRUE (process->err().contains ("kestrune-jack: the JACK server stopped")) << process->err().toStdString();
}

//==============================================================================
/** A UDP socket on 127.0.0.1 that sends OSC packets to kestrune-jack and reads its answers. */
class OscPeer
{
public:
    OscPeer()
    {
        fd = socket (AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local {};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        bind (fd, reinterpret_cast<sockaddr*> (&local), sizeof (local));
    }
    ~OscPeer() { close (fd); }

    /** A free UDP port on 127.0.0.1 (bound and released at once). */
    static int freePort()
    {
        // The probe's destructor closes the socket on return, releasing the port for the child to
        // bind.
        OscPeer probe;
        sockaddr_in address {};
        socklen_t length = sizeof (address);
        getsockname (probe.fd, reinterpret_cast<sockaddr*> (&address), &length);
        return ntohs (address.sin_port);
    }

    void sendRaw (int port, const void* data, size_t size) const
    {
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        to.sin_port = htons ((uint16_t) port);
        sendto (fd, data, size, 0, reinterpret_cast<const sockaddr*> (&to), sizeof (to));
    }

    // Takes ownership of message: it is freed after serialising, so callers pass a fresh
    // lo_message and never reuse it.
    void send (int port, lo_message message, const char* path) const
    {
        size_t size = 0;
        void* data = lo_message_serialise (message, path, nullptr, &size);
        sendRaw (port, data, size);
        free (data);
        lo_message_free (message);
    }

    /** The next answer's path and arguments as text, empty when none came within `timeout`. */
    juce::String receive (std::chrono::milliseconds timeout) const
    {
        pollfd descriptor { fd, POLLIN, 0 };
        // A timeout (0) or an error (negative) gives an empty string.
        if (poll (&descriptor, 1, (int) timeout.count()) <= 0)
            return {};
        // 65536 bytes hold any UDP datagram.
        std::vector<char> packet (65536);
        const auto size = recv (fd, packet.data(), packet.size(), 0);
        int result = 0;
        lo_message message = lo_message_deserialise (packet.data(), (size_t) size, &result);
        if (message == nullptr)
            return "(undecodable)";
        // lo_get_path reads the address pattern at the front of the packet.
        juce::String text = lo_get_path (packet.data(), size);
        const char* types = lo_message_get_types (message);
        lo_arg** argv = lo_message_get_argv (message);
        // Types other than s, i, h and f add only the separating space.
        for (int a = 0; types[a] != '\0'; ++a)
        {
            text << " ";
            if (types[a] == 's')
                text << juce::String (&argv[a]->s);
            else if (types[a] == 'i')
                text << argv[a]->i;
            else if (types[a] == 'h')
                text << (juce::int64) argv[a]->h;
            else if (types[a] == 'f')
                text << argv[a]->f;
        }
        lo_message_free (message);
        return text;
    }

    int fd = -1;
};

TEST_F (KestruneJack, OscControlsGainMuteAndMatrixAndIgnoresMalformedPackets)
{
    ASSERT_NO_FATAL_FAILURE (startServer (256));
    const auto taps = randomMatrix (2, 2, 300, 51);
    ASSERT_TRUE (writeMatrix (path ("matrix.wav"), taps, false));
    const auto client = privateName ("ks");
    // A port found free just before the child is told to listen on it.
    const int port = OscPeer::freePort();
    auto process = startRunning ({ "--matrix", path ("matrix.wav").getFullPathName(), "--inputs", "2", "--name", client,
                                   "--osc", juce::String (port) });
    ASSERT_FALSE (HasFailure());
    const auto signal = randomChannels (2, 3000, 52);
    SignalLoop loop (server->name, signal, 2, 3000 + 300 + 512);
    ASSERT_TRUE (loop.connect (client));
    std::this_thread::sleep_for (std::chrono::milliseconds (300));

    OscPeer peer;
    // Not OSC at all; an OSC address without its type tags' padding; a gain given as text; a
    // gain whose float argument is cut off; an address nobody answers to.
    const char garbage[] = "\x01\x02 not osc";
    // sizeof includes the trailing null.
    peer.sendRaw (port, garbage, sizeof (garbage));
    // 18 bytes: the 14-character path, two nulls, then ",f" with no padding and no float.
    peer.sendRaw (port, "/kestrune/gain\0\0,f", 18);
    auto* textGain = lo_message_new();
    lo_message_add_string (textGain, "-20");
    peer.send (port, textGain, "/kestrune/gain");
    auto* gain = lo_message_new();
    lo_message_add_float (gain, -20.0f);
    size_t size = 0;
    void* data = lo_message_serialise (gain, "/kestrune/gain", nullptr, &size);
    // size - 4 drops the 4-byte float, leaving a type tag that promises an argument that is not
    // there.
    peer.sendRaw (port, data, size - 4);
    free (data);
    lo_message_free (gain);
    peer.send (port, lo_message_new(), "/kestrune/explode");

    // Still answering, with the settings it had.
    peer.send (port, lo_message_new(), "/kestrune/status");
    // The answer must carry the first matrix's path and the numbers it had before the bad packets.
    const auto status = peer.receive (std::chrono::seconds (5));
    EXPECT_TRUE (status.startsWith ("/kestrune/status " + path ("matrix.wav").getFullPathName() + " 2 2 512 "))
        << status;
    EXPECT_TRUE (process->waitForError ("ignored", std::chrono::seconds (5), 5)) << process->err().toStdString();
    ASSERT_TRUE (loop.play (std::chrono::seconds (20)));
    // Gain 1.0: neither the text gain nor the cut-off gain changed anything.
    expectReference (loop.recorded, signal, taps, 512, 1.0, false, 1024);

    auto* lower = lo_message_new();
    lo_message_add_float (lower, -6.0f);
    peer.send (port, lower, "/kestrune/gain");
    const auto answer = peer.receive (std::chrono::seconds (5));
    // The -6 dB set here applies from the next play on.
    EXPECT_TRUE (answer.startsWith ("/kestrune/ok gain -6")) << answer;
    ASSERT_TRUE (loop.play (std::chrono::seconds (20)));
    expectReference (loop.recorded, signal, taps, 512, std::pow (10.0, -6.0 / 20.0), false, 1024);

    // Muted: silence; a matrix loaded remotely plays once it has been answered.
    auto* mute = lo_message_new();
    lo_message_add_int32 (mute, 1);
    peer.send (port, mute, "/kestrune/mute");
    EXPECT_EQ (peer.receive (std::chrono::seconds (5)), "/kestrune/ok mute 1");
    ASSERT_TRUE (loop.play (std::chrono::seconds (20)));
    // Muted output must be exactly zero: the sample of largest magnitude is compared with 0.0f.
    for (const auto& output : loop.recorded)
        EXPECT_EQ (*std::max_element (output.begin(), output.end(), [] (float a, float b) { return std::abs (a) < std::abs (b); }),
                   0.0f);
    auto* unmute = lo_message_new();
    lo_message_add_int32 (unmute, 0);
    peer.send (port, unmute, "/kestrune/mute");
    EXPECT_EQ (peer.receive (std::chrono::seconds (5)), "/kestrune/ok mute 0");

    const auto other = randomMatrix (2, 2, 300, 53);
    ASSERT_TRUE (writeMatrix (path ("other.wav"), other, false));
    auto* load = lo_message_new();
    lo_message_add_string (load, path ("other.wav").getFullPathName().toRawUTF8());
    peer.send (port, load, "/kestrune/load");
    // The answer echoes the loaded path; the 20 s wait allows for loading the file.
    EXPECT_EQ (peer.receive (std::chrono::seconds (20)), "/kestrune/ok load " + path ("other.wav").getFullPathName());
    std::this_thread::sleep_for (std::chrono::milliseconds (300)); // the crossfade to it
    ASSERT_TRUE (loop.play (std::chrono::seconds (20)));
    // The -6 dB set earlier still applies with the new matrix.
    expectReference (loop.recorded, signal, other, 512, std::pow (10.0, -6.0 / 20.0), false, 1024);

    expectCleanStop (*process, client);
}

} // namespace

// A text conf passed to --matrix sets the size (2 inputs, 1 output) without --inputs, names the
// ports and connects Mono where it says.
TEST_F (KestruneJack, AConfNamesThePortsAndConnectsThemWhereItSays)
{
    ASSERT_NO_FATAL_FAILURE (startServer (256));
    const auto ir = randomChannels (1, 300, 71);
    ASSERT_TRUE (writeSoundFile (path ("ir.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, kRate, interleave (ir)));
    // Both impulse lines read the same 300-sample ir.wav, named relative to the scratch directory
    // where the conf lies.
    ASSERT_TRUE (path ("named.conf").replaceWithText ("/convolver/new 2 1 1024 0\n"
                                                      "/input/name 1 Left\n/input/name 2 Right\n"
                                                      "/output/name 1 Mono system:playback_1\n"
                                                      "/impulse/read 1 1 1 0 0 0 1 ir.wav\n"
                                                      "/impulse/read 2 1 1 0 0 0 1 ir.wav\n"));
    const auto client = privateName ("ks");
    auto process = startRunning ({ "--matrix", path ("named.conf").getFullPathName(), "--name", client });
    ASSERT_FALSE (HasFailure());
    EXPECT_EQ (portsOf (client), 2 + 1) << "the conf's size";

    jack_status_t status {};
    auto* probe = jack_client_open ("kstest_probe", (jack_options_t) (JackNoStartServer | JackServerName), &status,
                                    server->name.toRawUTF8());
    ASSERT_NE (probe, nullptr);
    for (const char* name : { "Left", "Right", "Mono" })
        EXPECT_NE (jack_port_by_name (probe, (client + ":" + name).toRawUTF8()), nullptr) << name;
    // Mono must be connected to system:playback_1, as the conf's output line asks.
    if (auto* mono = jack_port_by_name (probe, (client + ":Mono").toRawUTF8()))
    {
        EXPECT_TRUE (jack_port_connected_to (mono, "system:playback_1"));
    }
    jack_client_close (probe);
    expectCleanStop (*process, client);
}

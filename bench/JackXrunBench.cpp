// SPDX-License-Identifier: GPL-3.0-or-later
// xruns of kestrune-jack on a JACK server, against an idle client on the same server (not a test):
//
//     build/bench/ks_jack_xrun_bench [--seconds S] [--realtime] [--driver dummy|alsa]
//
// For each period (64, 128, 256 frames at 48 kHz) it starts its own jackd under a private server
// name (the dummy driver unless --driver alsa; not real-time unless --realtime, which needs the
// limits an audio user has), then counts the xruns JACK reports in S seconds (60 by default):
//   1. with only an idle client (the baseline: what the machine and the server cause alone);
//   2. with kestrune-jack running a 32 x 32 "Multi" matrix of 16384-tap filters at FFT 4096;
//   3. the same with --zero-latency (the FFT follows the period).
// kestrune-jack's inputs are left unconnected: the engine does the same work on silence. The
// matrix file is written to a temporary folder first. The table goes to standard output.
#include "KSBlockWriter.h"
#include "KSNoise.h"

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{
constexpr int kRate = 48000;
constexpr int kInputs = 32;
constexpr int kOutputs = 32;
constexpr int kTaps = 16384;

void quiet (const char*) {}

/** A child process started with posix_spawnp, its output thrown away; SIGTERM on destruction. */
class Child
{
public:
    explicit Child (std::vector<std::string> args)
    {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back (a.data());
        argv.push_back (nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp (&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy (&actions);
    }
    ~Child()
    {
        if (pid <= 0)
            return;
        kill (pid, SIGTERM);
        for (int wait = 0; wait < 100 && waitpid (pid, nullptr, WNOHANG) == 0; ++wait)
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
        if (waitpid (pid, nullptr, WNOHANG) == 0)
        {
            kill (pid, SIGKILL);
            waitpid (pid, nullptr, 0);
        }
    }
    bool running() const { return pid > 0 && waitpid (pid, nullptr, WNOHANG) == 0; }

private:
    pid_t pid = -1;
};

/** The idle client: no ports, no work; it only counts the xruns the server reports. */
class XrunCounter
{
public:
    explicit XrunCounter (const std::string& server)
    {
        jack_status_t status {};
        for (int attempt = 0; attempt < 200 && client == nullptr; ++attempt)
        {
            client = jack_client_open ("ks_bench_idle", (jack_options_t) (JackNoStartServer | JackServerName), &status,
                                       server.c_str());
            if (client == nullptr)
                std::this_thread::sleep_for (std::chrono::milliseconds (50));
        }
        if (client == nullptr)
            return;
        jack_set_xrun_callback (client, onXrun, this);
        jack_activate (client);
    }
    ~XrunCounter()
    {
        if (client != nullptr)
            jack_client_close (client);
    }
    bool connected() const { return client != nullptr; }
    jack_client_t* handle() const { return client; }

    /** xruns in the next `seconds`. */
    int64_t count (int seconds)
    {
        const auto before = xruns.load();
        std::this_thread::sleep_for (std::chrono::seconds (seconds));
        return xruns.load() - before;
    }

private:
    static int onXrun (void* self)
    {
        static_cast<XrunCounter*> (self)->xruns.fetch_add (1);
        return 0;
    }
    jack_client_t* client = nullptr;
    std::atomic<int64_t> xruns { 0 };
};

bool writeMatrix (const juce::File& file)
{
    KS::BlockWriter writer;
    if (! writer.open (file.getFullPathName(), kOutputs, kRate))
        return false;
    // Channel o: the filters of inputs 1 ... 32 one after the other, decaying noise.
    constexpr int slice = 8192;
    juce::AudioBuffer<float> buffer (kOutputs, slice);
    KS::Noise noise (1);
    for (int64_t start = 0; start < (int64_t) kInputs * kTaps; start += slice)
    {
        for (int c = 0; c < kOutputs; ++c)
            for (int t = 0; t < slice; ++t)
            {
                const int tap = (int) ((start + t) % kTaps);
                buffer.setSample (c, t, 0.01f * noise.next() * std::exp (-6.0f * (float) tap / kTaps));
            }
        if (! writer.write (buffer, 0, slice))
            return false;
    }
    return true;
}

/** Waits until kestrune-jack's last output port exists (it has loaded the matrix and runs). */
bool waitForPorts (jack_client_t* client, const std::string& name, int seconds)
{
    const auto port = name + ":out_" + std::to_string (kOutputs);
    for (int wait = 0; wait < seconds * 20; ++wait)
    {
        if (jack_port_by_name (client, port.c_str()) != nullptr)
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
    return false;
}
} // namespace

int main (int argc, char** argv)
{
    int seconds = 60;
    bool realtime = false;
    std::string driver = "dummy";
    for (int a = 1; a < argc; ++a)
    {
        const std::string arg = argv[a];
        if (arg == "--seconds" && a + 1 < argc)
            seconds = std::max (1, std::atoi (argv[++a]));
        else if (arg == "--realtime")
            realtime = true;
        else if (arg == "--driver" && a + 1 < argc)
            driver = argv[++a];
        else
        {
            std::fprintf (stderr, "usage: ks_jack_xrun_bench [--seconds S] [--realtime] [--driver dummy|alsa]\n");
            return 2;
        }
    }
    jack_set_error_function (quiet);
    jack_set_info_function (quiet);

    const auto folder = juce::File::createTempFile ("ks-jack-bench");
    folder.createDirectory();
    const auto matrix = folder.getChildFile ("matrix-32x32x16384.wav");
    std::fprintf (stderr, "writing %s\n", matrix.getFullPathName().toRawUTF8());
    if (! writeMatrix (matrix))
    {
        std::fprintf (stderr, "cannot write the matrix file\n");
        return 1;
    }

    std::printf ("xruns in %d s, %d x %d matrix of %d taps, %s driver%s\n", seconds, kInputs, kOutputs, kTaps,
                 driver.c_str(), realtime ? ", real-time" : ", not real-time");
    std::printf ("%8s %12s %16s %16s\n", "period", "idle client", "FFT 4096", "zero latency");
    for (int period : { 64, 128, 256 })
    {
        const auto server = "ksbench" + std::to_string (getpid()) + "_" + std::to_string (period);
        std::vector<std::string> jackd { "jackd", "-n", server };
        jackd.push_back (realtime ? "-R" : "-r");
        for (const char* a : { "-d", driver.c_str(), "-r", "48000", "-p" })
            jackd.push_back (a);
        jackd.push_back (std::to_string (period));
        setenv ("JACK_NO_AUDIO_RESERVATION", "1", 1);
        Child jackServer (jackd);
        XrunCounter counter (server);
        if (! counter.connected())
        {
            std::fprintf (stderr, "jackd did not start at period %d\n", period);
            return 1;
        }
        const auto baseline = counter.count (seconds);

        int64_t counts[2] = { -1, -1 };
        for (int zeroLatency = 0; zeroLatency < 2; ++zeroLatency)
        {
            setenv ("JACK_DEFAULT_SERVER", server.c_str(), 1);
            std::vector<std::string> args { KS_JACK_BINARY, "--matrix", matrix.getFullPathName().toStdString(),
                                            "--inputs", std::to_string (kInputs), "--name", "ksbench" };
            if (zeroLatency == 1)
                args.push_back ("--zero-latency");
            else
                args.insert (args.end(), { "--fft", "4096" });
            Child kestrune (args);
            if (! waitForPorts (counter.handle(), "ksbench", 120))
            {
                std::fprintf (stderr, "kestrune-jack did not come up at period %d\n", period);
                continue;
            }
            std::this_thread::sleep_for (std::chrono::seconds (1)); // the switch to the matrix
            counts[zeroLatency] = counter.count (seconds);
        }
        std::printf ("%8d %12lld %16lld %16lld\n", period, (long long) baseline, (long long) counts[0],
                     (long long) counts[1]);
        std::fflush (stdout);
    }
    folder.deleteRecursively();
    return 0;
}

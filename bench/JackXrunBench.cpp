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
//   3. the same with --zero-latency (the FFT follows the period);
//   4. the LV2 build in jalv, its state naming the same matrix at FFT 4096, for comparison with a
//      general JACK host (skipped when jalv is not installed).
// The inputs are left unconnected: the engine does the same work on silence. The matrix file is
// written to a temporary folder first. The table goes to standard output.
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
/** A saved state for the LV2 build as jalv loads it (-l DIR): the plug-in's own state block
    naming the matrix at FFT 4096, stored as JUCE's LV2 wrapper stores it (its base64 text under
    "<URI>:StateString"). */
bool writeLv2State (const juce::File& folder, const juce::File& matrix)
{
    juce::XmlElement tree ("PARAMETERS");
    tree.setAttribute ("MultiLastPath", matrix.getFullPathName());
    // "FFTSIZE" is an index into the instance's list, which starts at 1024 (4096: index 2).
    for (auto [id, value] : { std::pair { "INS", kInputs }, { "OUTS", kOutputs }, { "FFTSIZE", 2 } })
    {
        auto* parameter = tree.createNewChildElement ("PARAM");
        parameter->setAttribute ("id", id);
        parameter->setAttribute ("value", value);
    }
    const auto text = tree.toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()).toStdString();
    juce::MemoryBlock block;
    juce::MemoryOutputStream out (block, false);
    out.writeInt (0x21324356); // "VC2!"
    out.writeInt ((int) text.size());
    out.write (text.c_str(), text.size() + 1);
    out.flush();

    const juce::String uri (KS_LV2_URI);
    const juce::String prefixes = "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                                  "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                                  "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                                  "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n\n";
    folder.createDirectory();
    return folder.getChildFile ("manifest.ttl")
               .replaceWithText (prefixes + "<state.ttl> a pset:Preset ;\n    lv2:appliesTo <" + uri
                                 + "> ;\n    rdfs:seeAlso <state.ttl> .\n")
           && folder.getChildFile ("state.ttl")
                  .replaceWithText (prefixes + "<> a pset:Preset ;\n    lv2:appliesTo <" + uri
                                    + "> ;\n    state:state [ <" + uri + ":StateString> \""
                                    + block.toBase64Encoding() + "\" ] .\n");
}

/** Waits until a log in `logFolder` says the matrix was loaded into engines of FFT 4096; false
    after `seconds`. */
bool waitForLoadInLog (const juce::File& logFolder, int seconds)
{
    for (int wait = 0; wait < seconds * 10; ++wait)
    {
        for (const auto& log : logFolder.findChildFiles (juce::File::findFiles, true, "*.txt;*.log"))
        {
            const auto text = log.loadFileAsString();
            if (text.contains ("matrix loaded in") && text.contains ("(FFT size: 4096)"))
                return true;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }
    return false;
}

bool jalvInstalled()
{
    return std::system ("command -v jalv >/dev/null 2>&1") == 0;
}

/** xruns in `seconds` with the LV2 build running in jalv on `server`; -1 when it did not come up. */
int64_t countWithJalv (XrunCounter& counter, const std::string& server, const juce::File& folder, int seconds)
{
    const auto stateHome = folder.getChildFile ("jalv-state-home-" + juce::String (server));
    stateHome.createDirectory();
    setenv ("JACK_DEFAULT_SERVER", server.c_str(), 1);
    setenv ("LV2_PATH", KS_LV2_BUNDLE_FOLDER, 1);
    setenv ("XDG_STATE_HOME", stateHome.getFullPathName().toRawUTF8(), 1);
    Child jalv ({ "jalv", "-i", "-n", "ksbench_lv2", "-l", folder.getChildFile ("lv2-state").getFullPathName().toStdString(),
                  KS_LV2_URI });
    unsetenv ("XDG_STATE_HOME");
    if (! waitForLoadInLog (stateHome, 120))
    {
        std::fprintf (stderr, "the LV2 build in jalv did not load the matrix at FFT 4096 (log in %s)\n",
                      stateHome.getFullPathName().toRawUTF8());
        return -1;
    }
    std::this_thread::sleep_for (std::chrono::seconds (1)); // the switch to the matrix
    return jalv.running() ? counter.count (seconds) : -1;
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
    const bool withJalv = jalvInstalled() && writeLv2State (folder.getChildFile ("lv2-state"), matrix);
    if (! withJalv)
        std::fprintf (stderr, "jalv is not installed: no LV2 column\n");
    std::printf ("%8s %12s %16s %16s %16s\n", "period", "idle client", "FFT 4096", "zero latency", "LV2 in jalv");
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
        const int64_t jalvCount = withJalv ? countWithJalv (counter, server, folder, seconds) : -1;
        std::printf ("%8d %12lld %16lld %16lld %16lld\n", period, (long long) baseline, (long long) counts[0],
                     (long long) counts[1], (long long) jalvCount);
        std::fflush (stdout);
    }
    folder.deleteRecursively();
    return 0;
}

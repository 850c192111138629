// SPDX-License-Identifier: GPL-3.0-or-later
#include "JackServer.h"

#include <jack/jack.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <unistd.h>

namespace KSTest
{

namespace
{
// Installed below as libjack's error and info callback; it discards every message, so the repeated
// failed probes while jackd starts print nothing.
void silentJackMessage (const char*) {}
} // namespace

// The process id separates concurrent test processes and the atomic counter separates calls within
// one process, e.g. "kstest" in process 4321 gives "kstest4321_0", then "kstest4321_1".
juce::String privateName (const char* prefix)
{
    static std::atomic<int> counter { 0 };
    return juce::String (prefix) + juce::String ((int) getpid()) + "_" + juce::String (counter++);
}

JackServer::JackServer (const juce::File& folder, int period) : name (privateName ("kstest"))
{
    // jackd starts at once; the options before "-d" go to jackd itself, the ones after it to the
    // dummy driver, whose own "-r" is the sample rate.
    process = std::make_unique<ChildProcess> (
        std::vector<std::string> { "jackd", "-n", name.toStdString(), "-r", "-S", "-t", "5000", "-d", "dummy", "-r",
                                   std::to_string (sampleRate), "-p", std::to_string (period) },
        std::vector<std::string> { "JACK_NO_AUDIO_RESERVATION=1" }, folder, "jackd-" + name);
}

JackServer::~JackServer()
{
    process->signal (SIGTERM);
    // A negative result means jackd is still running after five seconds, so it is killed.
    if (process->waitForExit (std::chrono::seconds (5)) < 0)
        process->signal (SIGKILL);
}

bool JackServer::waitUntilUp()
{
    // libjack explains every failed attempt on standard error; the test says it once.
    jack_set_error_function (silentJackMessage);
    jack_set_info_function (silentJackMessage);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    // The loop also stops once jackd has exited, so a server that dies at start fails at once
    // instead of after ten seconds.
    while (std::chrono::steady_clock::now() < deadline && process->running())
    {
        jack_status_t status {};
        // JackNoStartServer stops libjack from launching a server of its own, and JackServerName
        // makes it connect to this one by name; the probe is closed right away.
        if (auto* probe = jack_client_open ("kstest_probe", (jack_options_t) (JackNoStartServer | JackServerName),
                                            &status, name.toRawUTF8()))
        {
            jack_client_close (probe);
            return true;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
    return false;
}

} // namespace KSTest

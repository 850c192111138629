// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A JACK server of a test's own: jackd with the dummy driver under a private server name, not
// real-time (it then runs as root in a container and without limits set up for audio), in
// synchronous mode: each period waits for the whole graph, so that on a busy machine a late
// period delays the next one instead of being overtaken by it (the tests' clients play and record
// in the same period and would otherwise see two). A test that needs one fails when it does not
// come up; it never skips.

#include "ChildProcess.h"

#include <memory>

namespace KSTest
{

class JackServer
{
public:
    /** Starts jackd at 48 kHz with `period` frames; its output goes to `folder`. */
    JackServer (const juce::File& folder, int period);
    /** Ends the server (SIGTERM, then SIGKILL after five seconds). */
    ~JackServer();

    /** Waits until a client can connect: false when jackd does not come up within ten seconds. */
    bool waitUntilUp();

    /** What jackd printed, for a failure message. */
    juce::String log() const { return process->out() + process->err(); }

    /** The server's name, for JACK_DEFAULT_SERVER or jack_client_open's JackServerName. */
    const juce::String name;
    static constexpr int sampleRate = 48000;

private:
    std::unique_ptr<ChildProcess> process;
};

/** A name no other test run uses: the prefix, the process id and a counter. */
juce::String privateName (const char* prefix);

} // namespace KSTest

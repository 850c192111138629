// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSJackHost.h"

#include <cstdio>
#include <chrono>
#include <cstring>
#include <thread>

namespace KS
{

namespace
{
// Read by libraryMessage, which libjack may call from its own threads, and written by open()
// around jack_client_open; atomic so that each thread sees the latest store.
std::atomic<bool> libraryMessagesShown { true };

// libjack explains a failed connection at length on standard error; kestrune-jack says it in one
// line of its own, and passes on what the library says once the client runs.
void libraryMessage (const char* text)
{
    // Library errors are printed only while the flag is up; while open() connects, they are
    // dropped.
    if (libraryMessagesShown.load())
        std::fprintf (stderr, "kestrune-jack: JACK: %s\n", text);
}

// Informational messages from libjack are always discarded.
void libraryInfo (const char*) {}

juce::String portName (const char* prefix, int index, const juce::StringArray& names)
{
    // StringArray gives an empty string for an index past its end, so missing or empty names fall
    // back to the numbered default: prefix "in_", index 0, no names gives "in_1".
    return names[index].isNotEmpty() ? names[index] : prefix + juce::String (index + 1);
}
} // namespace

JackHost::JackHost() = default;

JackHost::~JackHost()
{
    close();
}

JackExit JackHost::open (const juce::String& name, juce::String& error)
{
    // The handlers are set before the client exists. Messages are switched off only around
    // jack_client_open, so a failed connection is told by the one line in `error`, and the
    // library's messages come through again from then on.
    jack_set_error_function (libraryMessage);
    jack_set_info_function (libraryInfo);
    libraryMessagesShown.store (false);
    jack_status_t status {};
    // JackNoStartServer: when no server runs, the open fails instead of launching one.
    client = jack_client_open (name.toRawUTF8(), JackNoStartServer, &status);
    libraryMessagesShown.store (true);

    const auto* server = std::getenv ("JACK_DEFAULT_SERVER");
    // The server's name for the messages is JACK_DEFAULT_SERVER when it is set and not empty,
    // "default" otherwise.
    const juce::String serverName = server != nullptr && *server != '\0' ? juce::String (server) : "default";
    if (client == nullptr)
    {
        // The JackServerFailed bit means nothing could be reached; every other failure counts as a
        // refusal, with the raw status bits shown in hex.
        if ((status & JackServerFailed) != 0)
        {
            error = "no JACK server is running (server '" + serverName + "'): start one (jackd, or PipeWire's JACK)"
                                                                         " and try again";
            return JackExit::noServer;
        }
        error = "the JACK server '" + serverName + "' refused the client '" + name + "' (status 0x"
                + juce::String::toHexString ((int) status) + ")";
        return JackExit::refused;
    }

    // Stored now, before any callback has run, so that period() and sampleRate() answer from here
    // on and createProcessor can prepare for them.
    serverRate.store ((int) jack_get_sample_rate (client));
    serverPeriod.store ((int) jack_get_buffer_size (client));
    // All five callbacks must be in place before activation; the first refusal stops the chain,
    // and the open client is left for close() to release.
    if (jack_set_process_callback (client, processCallback, this) != 0
        || jack_set_buffer_size_callback (client, periodCallback, this) != 0
        || jack_set_sample_rate_callback (client, rateCallback, this) != 0
        || jack_set_latency_callback (client, latencyCallback, this) != 0
        || jack_set_xrun_callback (client, xrunCallback, this) != 0)
    {
        error = "the JACK server refused the client's callbacks";
        return JackExit::refused;
    }
    // The shutdown notice only raises shutDown; close() then skips deactivation and port removal.
    jack_on_info_shutdown (client, shutdownCallback, this);
    return JackExit::ok;
}

juce::String JackHost::clientName() const
{
    return client != nullptr ? juce::String::fromUTF8 (jack_get_client_name (client)) : juce::String();
}

bool JackHost::createProcessor (OfflineHost::Configuration configuration)
{
    // The block size and rate the caller passed are overridden, as JACK's period and rate decide
    // them.
    configuration.blockSize = period();
    configuration.sampleRate = sampleRate();
    offline = std::make_unique<OfflineHost> (configuration);
    offline->processor().setNonRealtime (false);
    // Called while no process callback can run (not yet active): inProcess is low, so adopt() does
    // not wait. preparedFrames is set here, without which every period would play silence.
    adopt (configuration.blockSize, serverRate.load());
    return offline->ready();
}

int JackHost::loadFirstMatrix (const juce::String& fullPath)
{
    // The client is not active yet: this thread plays the processor's audio thread meanwhile.
    jassert (! active);
    return offline->loadMatrix (fullPath);
}

JackExit JackHost::registerPorts (int inputs, int outputs, juce::String& error, const juce::StringArray& inputNames,
                                  const juce::StringArray& outputNames)
{
    // The processor reads and writes a buffer of `channels`; ports beyond it would never play.
    jassert (inputs <= channels && outputs <= channels);
    // Inputs first, then outputs. With 2 inputs and 2 outputs, k = 0, 1 gives in_1, in_2 and k =
    // 2, 3 gives out_1, out_2. On a refusal the ports already registered stay in the vectors, for
    // close() to unregister.
    for (int k = 0; k < inputs + outputs; ++k)
    {
        const bool input = k < inputs;
        const auto name = input ? portName ("in_", k, inputNames) : portName ("out_", k - inputs, outputNames);
        auto* port = jack_port_register (client, name.toRawUTF8(), JACK_DEFAULT_AUDIO_TYPE,
                                         input ? JackPortIsInput : JackPortIsOutput, 0);
        if (port == nullptr)
        {
            error = "the JACK server refused the port " + name;
            return JackExit::refused;
        }
        (input ? inputPorts : outputPorts).push_back (port);
    }
    return JackExit::ok;
}

JackExit JackHost::activate (juce::String& error)
{
    // Stored before activation so that the first latency callback already reports the prepared
    // processor's delay.
    latency.store (processor().getLatencySamples());
    if (jack_activate (client) != 0)
    {
        error = "the JACK server refused to activate the client";
        return JackExit::refused;
    }
    // Only a successful activation sets `active`, which decides whether close() deactivates and
    // followServer() recomputes latencies.
    active = true;
    return JackExit::ok;
}

void JackHost::connect (const juce::StringArray& toInputs, const juce::StringArray& fromOutputs,
                        const std::function<void (const juce::String&)>& warn)
{
    // Our inputs take the signal of others' outputs, and the other way round.
    const auto connectAll = [&] (const juce::StringArray& patterns, const std::vector<jack_port_t*>& ours, bool ourInputs) {
        // `next` carries over from pattern to pattern. If the first pattern matches two ports,
        // they take in_1 and in_2, and the second pattern starts at in_3; matches beyond our last
        // port are left unconnected.
        size_t next = 0;
        for (const auto& pattern : patterns)
        {
            const char** names = jack_get_ports (client, pattern.toRawUTF8(), JACK_DEFAULT_AUDIO_TYPE,
                                                 ourInputs ? JackPortIsOutput : JackPortIsInput);
            if (names == nullptr || names[0] == nullptr)
                warn ("no JACK port matches '" + pattern + "'" + (ourInputs ? " (--connect-in)" : " (--connect-out)"));
            for (int n = 0; names != nullptr && names[n] != nullptr && next < ours.size(); ++n)
            {
                const char* own = jack_port_name (ours[next++]);
                const int result = ourInputs ? jack_connect (client, names[n], own) : jack_connect (client, own, names[n]);
                // EEXIST, an existing connection, is not reported as a failure.
                if (result != 0 && result != EEXIST)
                    warn (juce::String ("the JACK server refused to connect ") + (ourInputs ? names[n] : own) + " to "
                          + (ourInputs ? own : names[n]));
            }
            // The array from jack_get_ports is released with jack_free once its names are used.
            if (names != nullptr)
                jack_free (names);
        }
    };
    connectAll (toInputs, inputPorts, true);
    connectAll (fromOutputs, outputPorts, false);
}

void JackHost::connectEach (const juce::StringArray& toInputs, const juce::StringArray& fromOutputs,
                            const std::function<void (const juce::String&)>& warn)
{
    const auto connectEach = [&] (const juce::StringArray& others, const std::vector<jack_port_t*>& ours, bool ourInputs) {
        for (size_t k = 0; k < ours.size(); ++k)
        {
            // An index past the end of `others` gives an empty string, so a shorter list leaves
            // the remaining ports unconnected.
            const auto other = others[(int) k];
            if (other.isEmpty())
                continue;
            const char* own = jack_port_name (ours[k]);
            const int result = ourInputs ? jack_connect (client, other.toRawUTF8(), own)
                                         : jack_connect (client, own, other.toRawUTF8());
            if (result != 0 && result != EEXIST)
                warn ("the JACK server refused to connect " + (ourInputs ? other : juce::String (own)) + " to "
                      + (ourInputs ? juce::String (own) : other));
        }
    };
    connectEach (toInputs, inputPorts, true);
    connectEach (fromOutputs, outputPorts, false);
}

bool JackHost::followServer()
{
    bool rebuilt = false;
    const int frames = serverPeriod.load(), rate = serverRate.load();
    // A period or rate of 0 (not announced) never triggers a rebuild; otherwise any difference
    // from what was prepared does.
    if (frames > 0 && rate > 0 && (frames != preparedFrames.load() || rate != preparedRate))
    {
        adopt (frames, rate);
        rebuilt = true;
    }
    // Rebuilds (ours, and the processor's own for a longer zero-latency block) change the latency.
    const int now = processor().getLatencySamples();
    // Checked on every call, not only after a rebuild. JACK is asked to recompute only when the
    // client is active; before that, activate() stores the value anyway.
    if (now != latency.load())
    {
        latency.store (now);
        if (active)
            jack_recompute_total_latencies (client);
    }
    return rebuilt;
}

void JackHost::adopt (int frames, int rate)
{
    // The process callback plays silence while `adopting` is up and never waits for the rebuild.
    // It raises inProcess before it reads `adopting`, and this raises `adopting` before it reads
    // inProcess (both sequentially consistent): once inProcess is seen low, no callback touches
    // the buffer or the processor until `adopting` drops.
    adopting.store (true);
    // Polls in 50 µs sleeps until any callback already past its `adopting` check has finished.
    while (inProcess.load())
        std::this_thread::sleep_for (std::chrono::microseconds (50));
    buffer.setSize (channels, frames);
    buffer.clear();
    processor().setRateAndBufferSizeDetails ((double) rate, frames);
    processor().prepareToPlay ((double) rate, frames);
    preparedRate = rate;
    // preparedFrames is stored last, just before `adopting` drops, so the callback never sees the
    // new period with the old buffer.
    preparedFrames.store (frames);
    adopting.store (false);
}

void JackHost::close()
{
    // After the first close() the client is null, so a second call (such as the destructor's) does
    // nothing.
    if (client == nullptr)
        return;
    // A server that has gone takes the ports with it; only the handle is left to close.
    if (! shutDown.load())
    {
        if (active)
            jack_deactivate (client);
        for (auto* port : inputPorts)
            jack_port_unregister (client, port);
        for (auto* port : outputPorts)
            jack_port_unregister (client, port);
    }
    active = false;
    inputPorts.clear();
    outputPorts.clear();
    jack_client_close (client);
    client = nullptr;
}

//==============================================================================
int JackHost::processCallback (jack_nframes_t frames, void* self)
{
    static_cast<JackHost*> (self)->process (frames);
    return 0;
}

void JackHost::silence (jack_nframes_t frames) noexcept
{
    for (auto* port : outputPorts)
        std::memset (jack_port_get_buffer (port, frames), 0, sizeof (float) * frames);
}

void JackHost::process (jack_nframes_t frames) noexcept
{
    inProcess.store (true);
    // A period that differs from the prepared one arrives when JACK changed its period before
    // followServer() adopted it; each such period plays silence until the rebuild.
    if (adopting.load() || (int) frames != preparedFrames.load())
    {
        silence (frames);
        inProcess.store (false);
        return;
    }

    // Only as many buffer channels as there are input ports are filled from JACK.
    for (size_t k = 0; k < inputPorts.size(); ++k)
        buffer.copyFrom ((int) k, 0, static_cast<const float*> (jack_port_get_buffer (inputPorts[k], frames)), (int) frames);
    processor().processBlock (buffer, midi);
    // Muted, the engine runs on all the same: unmuting then plays the present, not a stale ring.
    if (muted.load (std::memory_order_relaxed))
        silence (frames);
    else
        for (size_t k = 0; k < outputPorts.size(); ++k)
            std::memcpy (jack_port_get_buffer (outputPorts[k], frames), buffer.getReadPointer ((int) k),
                         sizeof (float) * frames);
    // Lowered on both paths, as adopt() waits for it.
    inProcess.store (false);
}

int JackHost::periodCallback (jack_nframes_t frames, void* self)
{
    // Not rebuilt here: the server waits for this callback. The message thread rebuilds.
    static_cast<JackHost*> (self)->serverPeriod.store ((int) frames);
    return 0;
}

int JackHost::rateCallback (jack_nframes_t rate, void* self)
{
    static_cast<JackHost*> (self)->serverRate.store ((int) rate);
    return 0;
}

int JackHost::xrunCallback (void* self)
{
    // Counts every xrun the server reports; xruns() reads the total.
    static_cast<JackHost*> (self)->xrunCount.fetch_add (1);
    return 0;
}

void JackHost::shutdownCallback (jack_status_t, const char*, void* self)
{
    // Only the flag is set here; the message thread decides what to do via serverStopped().
    static_cast<JackHost*> (self)->shutDown.store (true);
}

void JackHost::latencyCallback (jack_latency_callback_mode_t mode, void* self)
{
    static_cast<JackHost*> (self)->reportLatency (mode);
}

void JackHost::reportLatency (jack_latency_callback_mode_t mode)
{
    // Every output depends on every input (Multi), so each side gets the other side's largest
    // latency plus the processor's own delay.
    const bool capture = mode == JackCaptureLatency;
    const auto& from = capture ? inputPorts : outputPorts;
    const auto& to = capture ? outputPorts : inputPorts;
    // Starts at zero, so with no ports on the `from` side, the range is the processor's delay
    // alone.
    jack_latency_range_t range { 0, 0 };
    for (auto* port : from)
    {
        jack_latency_range_t r;
        jack_port_get_latency_range (port, mode, &r);
        range.min = juce::jmax (range.min, r.min);
        range.max = juce::jmax (range.max, r.max);
    }
    // A negative stored latency is clamped to 0 before the unsigned cast.
    const auto own = (jack_nframes_t) juce::jmax (0, latency.load());
    range.min += own;
    range.max += own;
    for (auto* port : to)
        jack_port_set_latency_range (port, mode, &range);
}

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSJackExit.h"
#include "KSOfflineHost.h"
#include "PluginProcessor.h"

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace KS
{

/** A JACK client that plays the plug-in's processor live: ports in_1 ... in_N and out_1 ...
    out_M, JACK's period as the host block, the processor's latency reported on the ports, and
    JACK's period and rate changes followed.

    Order of use: open() (the server's period and rate are known from then on) ->
    createProcessor() -> registerPorts() -> activate() -> connect() -> followServer() on every
    tick of the message thread -> close() or destruction. A failure before activate() leaves
    nothing registered with the server once close() has run.

    The process callback is the processor's audio thread. It allocates nothing, logs nothing,
    takes no lock and never waits: it calls processBlock on every period (a period left out would
    shift the engine's stream against JACK's for good), except while this host adopts a new
    period or rate, when it plays silence. The processor holds itself off by its own flags during
    its rebuilds; JUCE's callback lock and suspension are not used, as nothing here suspends it.

    Threading: [message thread] unless said otherwise. JACK's notification thread calls the
    period, rate, latency, xrun and shutdown callbacks; they only store atomics, except the
    latency callback, which reads port latencies and writes the client's. */
class JackHost
{
public:
    JackHost();
    ~JackHost();

    /** Connects to the server (never starts one) as `clientName`. noServer when there is no
        server, refused when it turns the client away (a name in use is taken as it is). */
    JackExit open (const juce::String& clientName, juce::String& error);

    /** The server's sample rate and period at open(). */
    double sampleRate() const { return (double) serverRate.load(); }
    int period() const { return serverPeriod.load(); }
    /** The name JACK gave the client (it may differ from the one asked for). */
    juce::String clientName() const;

    /** Creates the processor, prepared for the server's period and rate, with `configuration`'s
        settings (its block size and rate are the server's). False when the engines did not take
        them. */
    bool createProcessor (OfflineHost::Configuration configuration);
    /** Before activate(): loads the matrix file and plays silence through the processor until
        it plays the matrix, so that the ports never carry the fade from the empty engine.
        Returns the processor's result (0: not loaded, -1: it stayed busy, else an engine id). */
    int loadFirstMatrix (const juce::String& fullPath);
    KestruneAudioProcessor& processor() { return offline->processor(); }
    const KestruneAudioProcessor& processor() const { return offline->processor(); }
    bool hasProcessor() const { return offline != nullptr; }

    /** Ports in_1, in_2, ... and out_1, out_2, ...; a channel with a name (a conf's
        /input/name, /output/name) takes its name instead. */
    JackExit registerPorts (int inputs, int outputs, juce::String& error, const juce::StringArray& inputNames = {},
                            const juce::StringArray& outputNames = {});
    JackExit activate (juce::String& error);

    /** Connects in_1, in_2, ... to the output ports matching each pattern of `toInputs` in turn,
        and out_1, out_2, ... to the input ports matching `fromOutputs`. A pattern that matches
        nothing, or a connection the server refuses, is told to `warn`; the client keeps running. */
    void connect (const juce::StringArray& toInputs, const juce::StringArray& fromOutputs,
                  const std::function<void (const juce::String&)>& warn);

    /** Connects input k to the port toInputs[k] and output k to fromOutputs[k], where one is
        named (a conf's /input/name N NAME PORT); what the server refuses is told to `warn`. */
    void connectEach (const juce::StringArray& toInputs, const juce::StringArray& fromOutputs,
                      const std::function<void (const juce::String&)>& warn);

    /** Follows the server: rebuilds for a new period or rate (silent meanwhile) and reports a new
        latency on the ports. Returns true when it rebuilt. */
    bool followServer();

    /** Deactivates the client, unregisters its ports and closes it; the processor stays. */
    void close();

    /** [any thread] Outputs silence while set. */
    void setMuted (bool shouldMute) { muted.store (shouldMute); }
    bool isMuted() const { return muted.load(); }
    /** [any thread] The server shut down or threw the client out. */
    bool serverStopped() const { return shutDown.load(); }
    /** [any thread] xruns JACK reported since activation. */
    int64_t xruns() const { return xrunCount.load(); }
    /** [any thread] The latency reported on the ports, in samples. */
    int reportedLatency() const { return latency.load(); }
    int inputCount() const { return (int) inputPorts.size(); }
    int outputCount() const { return (int) outputPorts.size(); }

    static constexpr int channels = OfflineHost::channels;

private:
    static int processCallback (jack_nframes_t frames, void* self);
    static int periodCallback (jack_nframes_t frames, void* self);
    static int rateCallback (jack_nframes_t rate, void* self);
    static void latencyCallback (jack_latency_callback_mode_t mode, void* self);
    static int xrunCallback (void* self);
    static void shutdownCallback (jack_status_t code, const char* reason, void* self);

    void process (jack_nframes_t frames) noexcept;
    void silence (jack_nframes_t frames) noexcept;
    void adopt (int frames, int rate);
    void reportLatency (jack_latency_callback_mode_t mode);

    jack_client_t* client = nullptr;
    bool active = false;
    std::vector<jack_port_t*> inputPorts;
    std::vector<jack_port_t*> outputPorts;

    /** The processor, and what brings it up before the client is active. */
    std::unique_ptr<OfflineHost> offline;
    /** channels x the period the processor is prepared for. Written under the callback lock. */
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    /** The period `buffer` and the processor have (0: none yet). */
    std::atomic<int> preparedFrames { 0 };
    /** Raised by adopt() while it replaces the buffer and prepares the processor. */
    std::atomic<bool> adopting { false };
    /** Raised by the process callback for the whole of each call. */
    std::atomic<bool> inProcess { false };
    int preparedRate = 0;

    /** What the server announced last (notification thread writes, message thread reads). */
    std::atomic<int> serverPeriod { 0 };
    std::atomic<int> serverRate { 0 };
    std::atomic<int> latency { 0 };
    std::atomic<bool> muted { false };
    std::atomic<bool> shutDown { false };
    std::atomic<int64_t> xrunCount { 0 };

    JUCE_DECLARE_NON_COPYABLE (JackHost)
};

} // namespace KS

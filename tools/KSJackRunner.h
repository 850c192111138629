// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSJackExit.h"
#include "KSJackHost.h"
#include "KSJackSettings.h"

#include <juce_events/juce_events.h>

#include <cstdint>
#include <memory>

namespace KS
{

class OscControl;

/** One run of kestrune-jack: reads the saved state, decides the channels from the matrix file,
    connects to JACK, brings up the processor with the matrix loaded, registers and activates the
    ports, connects them, then runs the message loop until a signal or the server ends it.

    Everything that can fail is done before the client is activated: a failure leaves nothing
    registered with the server and says why on standard error, with its own exit status.

    While it runs, the message thread (a 20 ms timer) polls the signal flags (SIGHUP loads the
    matrix file again, in the background; SIGINT and SIGTERM stop), follows the server's period
    and rate, and once a second logs the xruns JACK reported and the engine's late work that ran
    on the process thread, and writes the saved state when it changed.

    Threading: [message thread], the main thread, which runs JUCE's dispatch loop inside run(). */
class JackRunner : private juce::Timer, private MatrixControl::Listener
{
public:
    explicit JackRunner (const JackSettings& settings);
    ~JackRunner() override;

    /** Runs until stopped; returns the exit status. */
    JackExit run();

    /** What the remote control asks for and reads. [message thread] */
    void loadMatrix (const juce::String& path, std::function<void (int result)> done);
    void setGain (float decibels);
    void setMuted (bool muted) { host.setMuted (muted); }
    juce::String matrixPath() const;
    int inputs() const { return host.inputCount(); }
    int outputs() const { return host.outputCount(); }
    int latency() const { return host.reportedLatency(); }
    int64_t xruns() const { return host.xruns(); }
    juce::String lastError() const { return m_lastError; }
    /** Logs a remote-control event (standard error and the instance log). */
    void noteRemote (const juce::String& text) { note (text); }

private:
    JackExit readSavedState();
    JackExit decideChannels();
    JackExit prepareLog();
    JackExit bringUp();
    JackExit loadFirstMatrix();

    void timerCallback() override;
    void matrixLoaded (const juce::String& path, int result) override;
    void matrixReloaded (int filterLength) override;
    void reportOnce();
    void writeStateIfChanged();
    void finish (JackExit status);
    void error (const juce::String& text);
    void note (const juce::String& text);

    JackSettings settings;
    juce::String matrixFullPath;
    // A conf's names of channels and the ports they connect to; empty for any other file.
    juce::StringArray inputNames, outputNames, inputPorts, outputPorts;
    juce::MemoryBlock savedState;
    juce::MemoryBlock writtenState;
    JackHost host;
    std::unique_ptr<OscControl> osc;
    JackExit exitStatus = JackExit::ok;
    juce::String m_lastError;
    std::function<void (int)> loadDone;

    int64_t reportedXruns = 0;
    int64_t reportedLateWork = 0;
    juce::uint32 lastReportMs = 0;

    JUCE_DECLARE_NON_COPYABLE (JackRunner)
};

} // namespace KS

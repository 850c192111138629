// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSJackRunner.h"

#include "KSLogFile.h"
#include "KSOscControl.h"
#include "KSSignalFlags.h"
#include "KSMatrixConf.h"
#include "KSSofaFile.h"
#include "KSSoundFile.h"
#include "KSStateBlock.h"

#include <cstdio>

namespace KS
{

namespace
{
constexpr int tickMs = 20;

// Resolves a path given on the command line against the current working directory; JUCE's
// getChildFile keeps an absolute path as it is, so only relative paths change.
juce::File fromWorkingDirectory (const juce::String& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (path);
}
} // namespace

JackRunner::JackRunner (const JackSettings& s) : settings (s) {}

// The timer stops first so that no callback runs while members are torn down. The remote control
// is dropped next because it holds a reference to this runner. The listener is removed only when a
// processor exists, since bringUp may have failed before creating one.
JackRunner::~JackRunner()
{
    stopTimer();
    osc.reset();
    if (host.hasProcessor())
        host.processor().m_matrixControl.removeListener (this);
}

// Goes to standard error only, so failures before the processor exists are still reported.
void JackRunner::error (const juce::String& text)
{
    std::fprintf (stderr, "kestrune-jack: %s\n", text.toRawUTF8());
}

// Also reaches the instance log once the processor has a logger; before that, only standard error.
void JackRunner::note (const juce::String& text)
{
    std::fprintf (stderr, "kestrune-jack: %s\n", text.toRawUTF8());
    if (host.hasProcessor() && host.processor().m_logger != nullptr)
        host.processor().m_logger->logMessage (text);
}

// The steps run in order, and the first status other than ok ends the run. In that case the remote
// control and the JACK client are closed before returning, so a failed start leaves nothing
// registered with the server.
JackExit JackRunner::run()
{
    // The order matters: the saved state can supply the matrix path and channel counts that
    // decideChannels reads, and the log target is set before bringUp creates the processor.
    for (auto step : { &JackRunner::readSavedState, &JackRunner::decideChannels, &JackRunner::prepareLog,
                       &JackRunner::bringUp })
        if (const auto status = (this->*step)(); status != JackExit::ok)
        {
            osc.reset();
            host.close();
            return status;
        }

    note ("running as JACK client '" + host.clientName() + "': " + juce::String (host.inputCount()) + " inputs, "
          + juce::String (host.outputCount()) + " outputs, latency " + juce::String (host.reportedLatency())
          + " samples, period " + juce::String (host.period()) + " at " + juce::String ((int) host.sampleRate())
          + " Hz");
    // Starting the count here puts the first report one second after start.
    lastReportMs = juce::Time::getMillisecondCounter();
    startTimer (tickMs);
    // Blocks until finish() stops the loop from the timer.
    juce::MessageManager::getInstance()->runDispatchLoop();
    stopTimer();

    // Ports unregistered and the client closed before the processor goes (its workers join then).
    osc.reset();
    host.close();
    // Saves the final state, but only when a processor is still held and its state differs from
    // the bytes last written.
    writeStateIfChanged();
    // The status stays ok only when the stop flag ended the loop; a server stop has already been
    // reported by error().
    if (exitStatus == JackExit::ok)
        note ("stopped by signal " + juce::String (SignalFlags::stopSignal()));
    return exitStatus;
}

// Parse skipped check() when a state path was given, so every branch that continues without a
// usable state must run it here.
JackExit JackRunner::readSavedState()
{
    if (settings.statePath.isEmpty())
        return JackExit::ok;
    const auto file = fromWorkingDirectory (settings.statePath);
    juce::String problem;
    // A state file that does not exist yet is written at the first change: a new installation.
    if (! file.exists())
        return settings.check (problem) ? JackExit::ok : (error (problem), JackExit::usage);
    // A path that exists but is a directory or cannot be read ends the run here, unlike a path
    // that does not exist yet.
    if (! file.existsAsFile() || ! file.loadFileAsData (savedState))
    {
        error ("cannot read the saved state '" + settings.statePath + "'");
        return JackExit::unreadableFile;
    }
    const auto state = StateBlock::read (savedState.getData(), (int) savedState.getSize());
    if (state == nullptr || ! state->getTagName().equalsIgnoreCase ("PARAMETERS"))
    {
        error ("'" + settings.statePath + "' is not a saved Kestrune state (\"VC2!\" and the settings as XML)");
        return JackExit::unreadableFile;
    }
    // Counting the loaded bytes as already written keeps an unchanged state from being rewritten
    // at the first report.
    writtenState = savedState;
    // Options given on the command line win over the state's values.
    if (! settings.takeFromSavedState (*state, problem))
    {
        error (problem);
        return JackExit::usage;
    }
    return JackExit::ok;
}

// Only SOFA sets and confs give a measurement count; for a plain sound file it stays 0, and only
// its channel count is known.
JackExit JackRunner::decideChannels()
{
    const auto file = fromWorkingDirectory (settings.matrixPath);
    matrixFullPath = file.getFullPathName();
    int channels = 0, measurements = 0;
    if (SofaFile::isSofaPath (matrixFullPath))
    {
        SofaFile sofa;
        if (! sofa.read (matrixFullPath))
        {
            error ("cannot read the matrix file '" + settings.matrixPath + "': " + sofa.errorText);
            return JackExit::unreadableFile;
        }
        channels = sofa.receivers();
        measurements = sofa.measurements();
    }
    else if (MatrixConf::isConfPath (matrixFullPath))
    {
        MatrixConf conf;
        if (! conf.read (matrixFullPath, false))
        {
            error ("cannot read the matrix file '" + settings.matrixPath + "': " + conf.errorText);
            return JackExit::unreadableFile;
        }
        channels = conf.outputs();
        // Storing a conf's input count as measurements lets the Multi branch below treat it
        // exactly like a SOFA set.
        measurements = conf.inputs(); // a conf says its inputs as a SOFA set does
        inputNames = conf.inputNames;
        outputNames = conf.outputNames;
        inputPorts = conf.inputPorts;
        outputPorts = conf.outputPorts;
    }
    else
    {
        SoundFile sound;
        sound.open (matrixFullPath.toRawUTF8(), SFM_READ);
        if (sound.handle == nullptr)
        {
            error ("cannot read the matrix file '" + settings.matrixPath + "': " + juce::String (sound.errorText));
            return JackExit::unreadableFile;
        }
        channels = sound.info.channels;
    }

    const int maxChannels = JackSettings::maxChannels;
    // Diagonal example: an 8-channel file with neither count given gives inputs = min(8,
    // maxChannels) = 8 and outputs = 8. With --outputs 4 alone, both counts become 4. The check
    // below fails only when both were given with different values.
    if (settings.layout == Layout::diagonal)
    {
        if (settings.inputs == 0)
            settings.inputs = settings.outputs > 0 ? settings.outputs : juce::jmin (channels, maxChannels);
        if (settings.outputs == 0)
            settings.outputs = settings.inputs;
        if (settings.outputs != settings.inputs)
        {
            error ("the Diagonal mode needs as many outputs as inputs");
            return JackExit::usage;
        }
        return JackExit::ok;
    }
    // In Multi layout a plain sound file has 0 measurements, so it needs --inputs. A measurement
    // count above maxChannels is refused rather than clamped.
    if (settings.inputs == 0)
    {
        if (measurements == 0 || measurements > maxChannels)
        {
            error ("a Multi matrix file needs --inputs N: its taps per cell follow from the number of inputs");
            return JackExit::usage;
        }
        settings.inputs = measurements;
    }
    // Example: a 6-channel Multi file without --outputs gives 6 outputs, capped at maxChannels.
    if (settings.outputs == 0)
        settings.outputs = juce::jmin (channels, maxChannels);
    return JackExit::ok;
}

JackExit JackRunner::prepareLog()
{
    if (settings.logPath.isEmpty())
        return JackExit::ok;
    const auto file = fromWorkingDirectory (settings.logPath);
    // Opening the file for output only probes it, so an unwritable log fails the start before JACK
    // is touched. The stream closes when this scope ends.
    juce::FileOutputStream probe (file);
    if (! probe.openedOk())
    {
        error ("cannot write the log '" + settings.logPath + "': " + probe.getStatus().getErrorMessage());
        return JackExit::unreadableFile;
    }
    LogFile::logNewInstancesTo (file);
    return JackExit::ok;
}

// Everything that can fail comes before activation: opening the client, creating the processor,
// loading the matrix, registering ports and opening the OSC port. Only the connections come after
// it.
JackExit JackRunner::bringUp()
{
    juce::String problem;
    if (const auto status = host.open (settings.clientName, problem); status != JackExit::ok)
    {
        error (problem);
        return status;
    }

    // savedState is empty when no state file was read.
    auto configuration = OfflineHost::configurationOf (settings, savedState);
    configuration.autoreloadMs = settings.autoreloadMs;
    if (! host.createProcessor (configuration))
    {
        error ("the plug-in did not take the settings (" + juce::String (settings.inputs) + " inputs, "
               + juce::String (settings.outputs) + " outputs, FFT " + juce::String (settings.fftSize) + ", period "
               + juce::String (host.period()) + ")");
        return JackExit::failed;
    }
    auto& control = host.processor().m_matrixControl;
    // Warnings are logged instead of shown in a dialog, and the last one is kept for the status
    // answer of the remote control.
    control.m_warningPresenter = [this] (const juce::String& title, const juce::String& text) {
        m_lastError = title + " " + text;
        note (m_lastError);
    };
    control.addListener (this);

    // The matrix is loaded before any port is registered, so a failed load leaves no ports behind.
    if (const auto status = loadFirstMatrix(); status != JackExit::ok)
        return status;
    if (const auto status = host.registerPorts (settings.inputs, settings.outputs, problem, inputNames, outputNames);
        status != JackExit::ok)
    {
        error (problem);
        return status;
    }
    if (settings.oscPort > 0)
    {
        osc = std::make_unique<OscControl> (*this);
        if (! osc->open (settings.oscHost, settings.oscPort, problem))
        {
            error (problem);
            return JackExit::oscUnavailable;
        }
    }
    if (const auto status = host.activate (problem); status != JackExit::ok)
    {
        error (problem);
        return status;
    }
    // Connection messages go through note(); their outcome does not change the returned status.
    host.connect (settings.connectIn, settings.connectOut, [this] (const juce::String& text) { note (text); });
    host.connectEach (inputPorts, outputPorts, [this] (const juce::String& text) { note (text); });
    return JackExit::ok;
}

JackExit JackRunner::loadFirstMatrix()
{
    // A result above 0 means the matrix loaded, 0 means the plug-in refused it, and anything below
    // 0 means it stayed busy.
    const int result = host.loadFirstMatrix (matrixFullPath);
    // A restored state asks the timer to load its matrix too: it is loaded already.
    host.processor().m_matrixControl.dropRestoredMatrixLoad();
    if (result > 0)
        return JackExit::ok;
    if (result == 0)
    {
        error ("the plug-in could not load the matrix file '" + settings.matrixPath + "' for "
               + juce::String (settings.inputs) + " inputs and " + juce::String (settings.outputs)
               + " outputs; see its log");
        return JackExit::matrixNotLoaded;
    }
    error ("the plug-in stayed busy and did not load the matrix file; see its log");
    return JackExit::failed;
}

//==============================================================================
void JackRunner::timerCallback()
{
    // A stop request is checked first, so a SIGTERM arriving together with a SIGHUP ends the run
    // without reloading the matrix.
    if (SignalFlags::stopRequested())
        return finish (JackExit::ok);
    if (host.serverStopped())
    {
        error ("the JACK server stopped");
        return finish (JackExit::serverStopped);
    }
    // Taking the flag clears it, so each SIGHUP gives one background reload. No callback is passed
    // because no remote sender waits for the answer.
    if (SignalFlags::takeHangup())
    {
        const auto path = matrixPath();
        note ("SIGHUP: loading the matrix file '" + path + "' again");
        loadMatrix (path, nullptr);
    }
    // followServer() is true only when the server's period or sample rate changed, so this is
    // logged once per change.
    if (host.followServer())
        note ("JACK now runs periods of " + juce::String (host.period()) + " at " + juce::String ((int) host.sampleRate())
              + " Hz: latency " + juce::String (host.reportedLatency()) + " samples");

    // The unsigned subtraction stays correct when the 32-bit millisecond counter wraps around.
    if (juce::Time::getMillisecondCounter() - lastReportMs >= 1000)
    {
        lastReportMs = juce::Time::getMillisecondCounter();
        reportOnce();
        writeStateIfChanged();
    }
}

void JackRunner::reportOnce()
{
    // Example: with 3 xruns reported before and 5 now, the line says "2 xruns reported by JACK (5
    // in all)". When neither count moved, nothing is logged.
    const int64_t xruns = host.xruns();
    const int64_t lateWork = host.processor().m_convolver.lateBackgroundWork();
    if (xruns == reportedXruns && lateWork == reportedLateWork)
        return;
    // Picks the singular word only for exactly one: "1 xrun", but "0 xruns" and "2 xruns".
    const auto count = [] (int64_t n, const char* one, const char* many) {
        return juce::String ((juce::int64) n) + " " + (n == 1 ? one : many);
    };
    note ("in the last second: " + count (xruns - reportedXruns, "xrun", "xruns") + " reported by JACK ("
          + juce::String ((juce::int64) xruns) + " in all); the engine's late work ran on the process thread "
          + count (lateWork - reportedLateWork, "time", "times"));
    reportedXruns = xruns;
    reportedLateWork = lateWork;
}

void JackRunner::writeStateIfChanged()
{
    if (settings.statePath.isEmpty() || ! host.hasProcessor())
        return;
    juce::MemoryBlock state;
    host.processor().getStateInformation (state);
    // Byte comparison with the last written state; an unchanged state costs no disk write.
    if (state == writtenState)
        return;
    // On failure writtenState keeps its old bytes, so the write is tried again at the next report.
    if (fromWorkingDirectory (settings.statePath).replaceWithData (state.getData(), state.getSize()))
        writtenState = state;
    else
        note ("cannot write the saved state '" + settings.statePath + "'");
}

void JackRunner::finish (JackExit status)
{
    exitStatus = status;
    // The timer stops before the loop does, so no further tick can call finish() a second time.
    stopTimer();
    juce::MessageManager::getInstance()->stopDispatchLoop();
}

//==============================================================================
void JackRunner::loadMatrix (const juce::String& path, std::function<void (int)> done)
{
    // A load started while another is pending replaces its callback, so only the latest caller is
    // answered.
    loadDone = std::move (done);
    host.processor().m_matrixControl.loadMatrixInBackground (fromWorkingDirectory (path).getFullPathName());
}

void JackRunner::matrixLoaded (const juce::String& path, int result)
{
    if (result > 0)
        note ("loaded the matrix file '" + path + "'");
    else
        note (m_lastError = "could not load the matrix file '" + path + "'; the previous matrix plays on");
    // Clearing loadDone before the call means each callback runs once, and it may safely start
    // another load.
    if (auto done = std::exchange (loadDone, nullptr))
        done (result);
}

void JackRunner::matrixReloaded (int filterLength)
{
    note ("the matrix file changed on disk and was loaded again (" + juce::String (filterLength) + " taps per cell)");
}

void JackRunner::setGain (float decibels)
{
    auto* gain = host.processor().m_properties.m_wetGain;
    // The parameter takes a normalised value, so the decibels are converted through the
    // parameter's own range.
    gain->setValueNotifyingHost (gain->convertTo0to1 (decibels));
}

juce::String JackRunner::matrixPath() const
{
    // Before the processor exists, this is the resolved path that decideChannels chose.
    return host.hasProcessor() ? host.processor().m_properties.lastSelectedPath() : matrixFullPath;
}

} // namespace KS

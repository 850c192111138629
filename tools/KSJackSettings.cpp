// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSJackSettings.h"

#include "KSCommandLine.h"

namespace KS
{

// walk records every option seen in `given`; the later checks and the saved state rely on that
// record to know what the user set.
bool JackSettings::parse (const juce::StringArray& args, juce::String& error)
{
    juce::StringArray positional;
    if (! CommandLine::walk (args, options(), given, positional, error))
        return false;
    // Help and version return before any other check, so neither needs a matrix.
    if (help || version)
        return true;
    if (! positional.isEmpty())
    {
        error = "unexpected argument '" + positional[0] + "' (the matrix is given with --matrix M)";
        return false;
    }
    // The final check is left for after the saved state is read when --state is given, since the
    // state may supply the matrix and the counts.
    if (given.contains ("--fft") && zeroLatency)
    {
        error = "--fft and --zero-latency exclude each other (zero latency: the FFT follows JACK's period)";
        return false;
    }
    // With a saved state the settings are complete only once it has been read.
    return statePath.isNotEmpty() || check (error);
}

// The readers capture this object, so the table is valid only while these settings live.
std::vector<CommandLineOption> JackSettings::options()
{
    using Value = CommandLineOption::Value;
    // A name or address of blanks only is none.
    const auto readTrimmed = [] (juce::String& target) -> CommandLineOption::Reader {
        // The target is captured by reference and written before the test, and badValue is reached
        // only when the trimmed value is empty.
        return [&target] (const juce::String& name, const juce::String& value, juce::String& error) {
            target = value.trim();
            return target.isNotEmpty() || badValue (name, value, error);
        };
    };

    // Each occurrence appends another pattern, so the option can be repeated.
    const CommandLineOption::Reader readConnectIn = [this] (const juce::String&, const juce::String& value, juce::String&) {
        connectIn.add (value);
        return true;
    };
    const CommandLineOption::Reader readConnectOut = [this] (const juce::String&, const juce::String& value, juce::String&) {
        connectOut.add (value);
        return true;
    };
    // The default is set first, so a bare --autoreload gives 1000 ms and "--autoreload 250" gives
    // 250. A non-positive or non-numeric value reaches badValue.
    const CommandLineOption::Reader readAutoreload = [this] (const juce::String& name, const juce::String& value, juce::String& error) {
        autoreloadMs = defaultAutoreloadMs;
        return value.isEmpty() || CommandLine::positiveInteger (value, autoreloadMs)
               || badValue (name, value, error);
    };
    // The port must lie from 1 to 65535; 0 stays reserved for no remote control.
    const CommandLineOption::Reader readOscPort = [this] (const juce::String& name, const juce::String& value, juce::String& error) {
        return (CommandLine::positiveInteger (value, oscPort) && oscPort <= 65535)
               || badValue (name, value, error);
    };

    // pluginOption entries are the options shared with the plug-in's own settings; the remaining
    // entries are specific to the JACK client.
    return {
        { "--matrix", "-m", Value::required, "M", readText (matrixPath),
          "the filter matrix file (WAV, W64, CAF, ... or a SOFA set). Multi layout:\n"
          "channel o holds output o's filters, one after the other for input 1, 2,\n"
          "... Diagonal: channel k holds filter (k, k)." },
        pluginOption ("--inputs", "input ports (\"INS\", 1-64). Needed for a Multi file (its taps per cell\n"
                                  "follow from it); a SOFA set's measurements, a Diagonal file's channels\n"
                                  "otherwise."),
        pluginOption ("--outputs", "output ports (\"OUTS\", 1-64; default: Multi, the channel count of M;\n"
                                   "Diagonal, the number of inputs)"),
        pluginOption ("--mode", "multi (default: every output sums all inputs) or diagonal (output k is\n"
                                "input k through filter (k, k))"),
        pluginOption ("--fft", "FFT size: 1024 (default), 2048, 4096 or 8192. Latency N/2."),
        pluginOption ("--zero-latency", "the FFT follows JACK's period: latency of one period, at a higher cost"),
        pluginOption ("--gain", "wet gain in dB, -24 to +24 (default 0). The level is the plug-in's:\n"
                                "4 x the convolution x the gain (-12.04 dB gives the plain convolution)."),
        { "--name", {}, Value::required, "NAME", readTrimmed (clientName), "the JACK client name (default kestrune)" },
        { "--connect-in", {}, Value::required, "P", readConnectIn, "connect in_1, in_2, ... to the output ports matching the regular\n"
                                                                   "expression P in turn, e.g. --connect-in 'system:capture_.*'" },
        { "--connect-out", {}, Value::required, "P", readConnectOut, "connect out_1, out_2, ... to the input ports matching P in turn" },
        { "--autoreload", {}, Value::optional, "[MS]", readAutoreload, "load the matrix file again when it changes on disk, looking every MS\n"
                                                                       "milliseconds (default 1000)" },
        { "--state", {}, Value::required, "FILE", readText (statePath), "the plug-in's saved state (the block a host keeps in its project): read\n"
                                                                        "at start when FILE exists (options given here win), written whenever\n"
                                                                        "the settings or the matrix change and at exit" },
        { "--log", {}, Value::required, "FILE", readText (logPath), "append the instance's log to FILE (default: a new log in\n"
                                                                    "${XDG_STATE_HOME:-~/.local/state}/Kestrune, as the plug-in writes)" },
        { "--osc", {}, Value::required, "PORT", readOscPort, "remote control over OSC on UDP PORT (off by default)" },
        { "--osc-host", {}, Value::required, "ADDR", readTrimmed (oscHost), "the address the OSC port listens on (default 127.0.0.1: this machine\n"
                                                                            "only)" },
        { "--version", {}, Value::none, {}, readSwitch (version, true), "the version" },
        { "--help", "-h", Value::none, {}, readSwitch (help, true), "this text" },
    };
}

bool JackSettings::check (juce::String& error) const
{
    const auto fail = [&] (const juce::String& text) {
        error = text;
        return false;
    };

    if (! checkMatrixAndPluginSettings (matrixPath, statePath, error))
        return false;
    // A listening address without a port would have no effect, so the pair is refused.
    if (given.contains ("--osc-host") && oscPort == 0)
        return fail ("--osc-host goes with --osc PORT");
    return true;
}

bool JackSettings::takeFromSavedState (const juce::XmlElement& state, juce::String& error)
{
    // --fft and --zero-latency both decide the FFT size: either one keeps the state's from it.
    const bool fftGiven = given.contains ("--fft") || given.contains ("--zero-latency");
    // Each flag is true when the matching option was absent, so the state fills only what the
    // command line left open. Either FFT option blocks both FFT size and zero latency.
    takePluginSettings (state, { ! given.contains ("--inputs"), ! given.contains ("--outputs"),
                                 ! given.contains ("--mode"), ! fftGiven, ! fftGiven, ! given.contains ("--gain") });
    // The saved parameter counts as on at 0.5 or above. A missing or non-positive period attribute
    // falls back to 1000 ms.
    if (! given.contains ("--autoreload") && savedParameter (state, "FilterAutoreload", 0) >= 0.5)
    {
        const int period = state.getIntAttribute ("FilterAutoreloadPeriod", defaultAutoreloadMs);
        autoreloadMs = period > 0 ? period : defaultAutoreloadMs;
    }
    if (! given.contains ("--matrix"))
        matrixPath = savedMatrixPath (state);
    // Checked again because the state may have brought a matrix path or counts that are not valid
    // together; the error names the state file.
    if (! check (error))
    {
        error = "with the saved state " + statePath + ": " + error;
        return false;
    }
    return true;
}

juce::String JackSettings::helpText()
{
    // A fresh JackSettings supplies the option table, since options() binds its readers to an
    // instance.
    return juce::String (R"(Usage: kestrune-jack [options] --matrix M
       kestrune-jack [options] --state FILE
       kestrune-jack --version | --help

Runs the Kestrune plug-in's processor as a JACK client, without a window: the filter matrix file
M filters the ports in_1 ... in_N into out_1 ... out_M. The client's latency (half the FFT size,
or one period with --zero-latency) is reported on its ports for JACK's latency compensation.
It follows JACK's period and sample rate changes (silent while it rebuilds) and runs until
SIGINT or SIGTERM; SIGHUP loads the matrix file again.

Options:
)") + CommandLine::describe (JackSettings().options())
           + R"(
OSC messages (each answered to its sender):
  /kestrune/load s PATH     load a matrix file (answer when it has loaded)
  /kestrune/gain f DB       set the wet gain (-24 to +24 dB)
  /kestrune/mute i 0|1      mute or unmute the outputs
  /kestrune/status          matrix path, inputs, outputs, latency, xruns, last error
Answers: /kestrune/ok s WHAT ..., /kestrune/error s TEXT, /kestrune/status s i i i h s.

Once a second the log (and standard error) says how many xruns JACK reported and how often the
engine's late work had to run on the process thread, when there was any.

Exit status: 0 stopped by SIGINT or SIGTERM; 1 the plug-in did not come up; 2 bad command line;
3 M or FILE missing or unreadable; 4 the plug-in could not load M; 5 no JACK server; 6 the server
refused the client, its ports or its activation; 7 the server stopped while running; 8 the OSC
port could not be opened.
)";
}

} // namespace KS

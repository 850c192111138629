// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSRenderSettings.h"

#include "KSCommandLine.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace KS
{

namespace
{
/** A finite decimal number ("30", "-110", "22.5") and nothing else. */
bool parseNumber (const juce::String& text, double& value)
{
    const auto trimmed = text.trim().toStdString();
    // Only signs, digits and points may appear, so exponents, "inf" and "nan" are refused before
    // strtod sees them.
    if (trimmed.empty() || trimmed.find_first_not_of ("+-.0123456789") != std::string::npos)
        return false;
    char* end = nullptr;
    // strtod must consume the whole text: "1-2" passes the character filter but stops at the '-',
    // so end falls short and it fails; a value too large for a double fails isfinite.
    value = std::strtod (trimmed.c_str(), &end);
    return end == trimmed.c_str() + trimmed.size() && std::isfinite (value);
}
} // namespace

// Picks the mode from the options given, in a fixed order: help, version or --make-demo need
// nothing more, then plot, make-matrix, write-matrix, and last the render with its two file names.
// Each branch runs only its own checks, so options of a later mode given alongside an earlier one
// are not checked by this call.
bool RenderSettings::parse (const juce::StringArray& args, juce::String& error)
{
    juce::StringArray positional;
    // walk is handed `given`, which gave() and takeFromSavedState() later consult to tell which
    // settings the command line fixed.
    if (! CommandLine::walk (args, options(), given, positional, error))
        return false;

    if (help || version || demoDirectory.isNotEmpty())
        return true;
    // plotCellOutput above 0 alone also routes here, so --plot-cell without --plot gets its own
    // error from checkPlot.
    if (plotPath.isNotEmpty() || plotCellOutput > 0)
        return checkPlot (positional, error);
    // Likewise --sofa or --layout without --make-matrix land in checkMakeMatrix, whose first test
    // reports that.
    if (makeMatrixPath.isNotEmpty() || sofaPath.isNotEmpty() || ! loudspeakers.empty())
        return checkMakeMatrix (positional, error);
    if (writeMatrixPath.isNotEmpty())
        return checkWriteMatrix (positional, error);
    // A render takes exactly two positional names: a lone "in.wav" is refused with "got 1 file
    // name(s)".
    if (positional.size() != 2)
    {
        error = "expected an input and an output file, got " + juce::String (positional.size()) + " file name(s)";
        return false;
    }
    inputPath = positional[0];
    outputPath = positional[1];
    // Only the output is refused as "-"; the input may be "-" for standard input.
    if (outputPath == "-")
    {
        error = "the output must be a file: standard output carries the summary";
        return false;
    }
    // The output format is fixed from OUT's name and --bits before the rest is checked, so a bad
    // extension is reported even when a saved state would fill in the other settings.
    if (! outputFormat.choose (outputPath, bits, error))
        return false;
    if (! inputChannels.empty())
    {
        // inputs 0 means --inputs was not given; a nonzero value must equal the list's length, so
        // --inputs 4 with --channels 1-3 fails, while --channels 1-3 alone sets inputs to 3.
        if (inputs != 0 && inputs != (int) inputChannels.size())
        {
            error = "--inputs " + juce::String (inputs) + " and the " + juce::String ((int) inputChannels.size())
                    + " channels of --channels disagree";
            return false;
        }
        inputs = (int) inputChannels.size();
    }
    // With a saved state the settings are complete only once it has been read.
    return statePath.isNotEmpty() || check (error);
}

// The first failing test sets `error` and falls through to the shared false; only a complete
// request reaches outputFormat.choose for OUT's format.
bool RenderSettings::checkMakeMatrix (const juce::StringArray& positional, juce::String& error)
{
    if (makeMatrixPath.isEmpty())
        error = "--sofa and --layout go with --make-matrix OUT";
    else if (sofaPath.isEmpty() || loudspeakers.empty())
        error = "--make-matrix needs --sofa SET and --layout \"AZ,EL AZ,EL ...\"";
    else if (! positional.isEmpty())
        error = "--make-matrix writes one file and reads no input: unexpected '" + positional[0] + "'";
    else if (matrixPath.isNotEmpty() || statePath.isNotEmpty())
        error = "--make-matrix takes its filters from --sofa, not from --matrix or --state";
    else
        return outputFormat.choose (makeMatrixPath, bits, error);
    return false;
}

bool RenderSettings::checkWriteMatrix (const juce::StringArray& positional, juce::String& error)
{
    // A write needs --matrix and refuses --state; unlike a render it checks only the plug-in
    // settings, not the host block size that check() tests.
    if (matrixPath.isEmpty() || statePath.isNotEmpty())
        error = "--write-matrix OUT writes the matrix file given with --matrix M";
    else if (! positional.isEmpty())
        error = "--write-matrix writes one file and reads no input: unexpected '" + positional[0] + "'";
    else if (CommandLine::checkPluginSettings (inputs, outputs, layout, fftSize, gainDb, error))
        return outputFormat.choose (writeMatrixPath, bits, error);
    return false;
}

// directions is cleared first, so a second --layout replaces the first; on failure it keeps the
// items read before the bad one.
bool RenderSettings::parseLayout (const juce::String& text, std::vector<Direction>& directions, juce::String& error)
{
    directions.clear();
    const auto items = juce::StringArray::fromTokens (text, " \t\n", "");
    for (const auto& item : items)
    {
        // An empty token is skipped rather than refused.
        if (item.isEmpty())
            continue;
        Direction direction;
        const auto fields = juce::StringArray::fromTokens (item, ",", "");
        // Each item must be exactly azimuth,elevation: "30,0" gives 30 and 0, "30" or "30,0,5" has
        // the wrong field count, and "400,0" or "0,95" is out of range.
        if (fields.size() != 2 || ! parseNumber (fields[0], direction.azimuth)
            || ! parseNumber (fields[1], direction.elevation) || std::abs (direction.azimuth) > 360.0
            || std::abs (direction.elevation) > 90.0)
        {
            error = "bad --layout item '" + item
                    + "': expected azimuth,elevation in degrees (azimuth -360 to 360, elevation -90 to 90), "
                      "such as 30,0";
            return false;
        }
        directions.push_back (direction);
    }
    // A text of only whitespace reads no item and is refused here instead of giving an empty
    // layout.
    if (directions.empty())
    {
        error = "--layout names no loudspeaker: give azimuth,elevation per loudspeaker, such as \"30,0 -30,0\"";
        return false;
    }
    // Each loudspeaker becomes one matrix input, so the count is capped at maxChannels.
    if ((int) directions.size() > maxChannels)
    {
        error = "--layout names " + juce::String ((int) directions.size())
                + " loudspeakers: the plug-in has at most 64 inputs";
        return false;
    }
    return true;
}

// Each flag passed to takePluginSettings is true for a setting the command line left open; the
// input count stays open only when neither --inputs nor --channels was given, since a channel list
// fixes it.
bool RenderSettings::takeFromSavedState (const juce::XmlElement& state, juce::String& error)
{
    // --channels names the inputs too.
    takePluginSettings (state, { ! given.contains ("--inputs") && ! given.contains ("--channels"),
                                 ! given.contains ("--outputs"), ! given.contains ("--mode"), ! given.contains ("--fft"),
                                 ! given.contains ("--zero-latency"), ! given.contains ("--gain") });
    if (! given.contains ("--block"))
    {
        // The saved host block replaces blockSize only when it is 1 to maxBlockSize; a missing
        // attribute reads as 512, and an out-of-range one leaves blockSize as it was.
        const int block = state.getIntAttribute ("SamplesPerBlock", 512);
        if (block >= 1 && block <= maxBlockSize)
            blockSize = block;
    }
    // An explicit --matrix overrides the matrix file the state names.
    if (! given.contains ("--matrix"))
        matrixPath = savedMatrixPath (state);
    // The merged settings are checked only now, since parse skips check() when --state is given;
    // the error is prefixed with the state's path.
    if (! check (error))
    {
        error = "with the saved state " + statePath + ": " + error;
        return false;
    }
    return true;
}

// Builds the table afresh on each call; the readers capture `this`, so each value read is stored
// in the fields of the object that built the table.
std::vector<CommandLineOption> RenderSettings::options()
{
    using Value = CommandLineOption::Value;
    // A bad --channels list gets its message from badValue, whereas readLoudspeakers passes on
    // parseLayout's own, more specific error.
    const CommandLineOption::Reader readChannels = [this] (const juce::String& name, const juce::String& value, juce::String& error) {
        return parseChannelList (value, inputChannels) || badValue (name, value, error);
    };
    const CommandLineOption::Reader readCell = [this] (const juce::String& name, const juce::String& value, juce::String& error) {
        return parseCell (value, plotCellOutput, plotCellInput) || badValue (name, value, error);
    };
    const CommandLineOption::Reader readLoudspeakers = [this] (const juce::String&, const juce::String& value, juce::String& error) {
        return parseLayout (value, loudspeakers, error);
    };

    // Each entry gives the long name, an optional short name, whether a value follows, the value's
    // placeholder, its reader and its help text, in that order.
    return {
        { "--matrix", "-m", Value::required, "M", readText (matrixPath),
          "the filter matrix file (required). Multi layout: channel o holds output\n"
          "o's filters, one after the other for input 1, 2, ... (L = frames / inputs).\n"
          "Diagonal: channel k holds filter (k, k); a mono file holds them one after\n"
          "the other." },
        pluginOption ("--inputs", "inputs used (\"INS\", 1-64; default: the channel count of IN, or of\n"
                                  "--channels). Without --channels, the first N channels of IN. A Multi\n"
                                  "file does not say how many inputs its filters are for: without\n"
                                  "--inputs the render says how it read M, and a file that records its\n"
                                  "count (--make-matrix writes one) is warned about when it differs."),
        { "--channels", {}, Value::required, "LIST", readChannels, "the channels of IN that feed inputs 1, 2, ...: numbers from 1 and\n"
                                                                   "ranges, e.g. --channels 1-16,33 (at most 64)" },
        pluginOption ("--outputs", "outputs written (\"OUTS\", 1-64; default: Multi, the channel count of M;\n"
                                   "Diagonal, the number of inputs)"),
        pluginOption ("--mode", "multi (default: every output sums all inputs) or diagonal (output k is\n"
                                "input k through filter (k, k))"),
        pluginOption ("--fft", "FFT size: 1024 (default), 2048, 4096 or 8192. The plug-in's latency is N/2."),
        pluginOption ("--zero-latency", "the FFT follows the host block (N = 2 x block, rounded up to a power of\n"
                                        "two): latency of about one block, at a higher cost"),
        pluginOption ("--gain", "wet gain in dB, -24 to +24 (default 0)"),
        { "--block", {}, Value::required, "N", readPositive (blockSize), "host block size in samples (default 512): 1 to N/2, or 1 to 4096 with\n"
                                                                         "--zero-latency; blocks that do not divide N/2 are fine" },
        { "--raw", {}, Value::none, {}, readSwitch (raw, true), "write the stream as a host records it: as long as IN, with the plug-in's\n"
                                                                "latency at the start. By default the latency is removed and the output\n"
                                                                "holds the whole tail: length of IN + filter length - 1." },
        { "--no-resample", {}, Value::none, {}, readSwitch (resample, false), "refuse a matrix file at another sample rate than IN (see below)" },
        { "--bits", {}, Value::required, "N", readPositive (bits), "sample width of OUT: 16 or 24 (integer; louder than full scale is\n"
                                                                   "clipped, with a warning), 32 (float, the default) or 64 (float)" },
        { "--state", {}, Value::required, "S", readText (statePath), "a saved plug-in state (the block a host keeps in its project, \"VC2!\"\n"
                                                                     "followed by the settings as XML), restored before rendering: its\n"
                                                                     "inputs, outputs, mode, FFT size, zero latency, gain, host block and the\n"
                                                                     "matrix file of its mode are used unless given here" },
        { "--log", {}, Value::required, "FILE", readText (logPath), "append the plug-in instance's log to FILE (default: a new log in\n"
                                                                    "${XDG_STATE_HOME:-~/.local/state}/Kestrune, as the plug-in writes)" },
        { "--no-progress", {}, Value::none, {}, readSwitch (progress, false), "no progress display" },
        { "--quiet", "-q", Value::none, {}, readSwitch (quiet, true), "errors only: no progress, warnings or summary" },
        { "--plot", {}, Value::required, "FILE", readText (plotPath), "render nothing: draw the matrix M as a PNG picture instead, a grid of\n"
                                                                      "outputs x inputs coloured by each cell's energy in dB relative to the\n"
                                                                      "loudest cell (silent cells grey), laid out by --mode, --inputs and\n"
                                                                      "--outputs (--inputs is needed for a Multi file; a SOFA file's inputs are\n"
                                                                      "its measurements). No IN or OUT is given." },
        { "--plot-cell", {}, Value::required, "O,I", readCell, "with --plot: also draw cell (output O, input I)'s impulse response and\n"
                                                               "its magnitude response (log frequency up to Nyquist at M's own rate) into\n"
                                                               "a second PNG beside FILE, named FILE's name + \"-outO-inI\", e.g.\n"
                                                               "matrix-out2-in3.png" },
        { "--make-demo", {}, Value::required, "DIR", readText (demoDirectory), "write a demo matrix (4 inputs x 2 outputs) and a 4-channel demo input to\n"
                                                                               "DIR as kestrune-demo-matrix.wav and kestrune-demo-input.wav" },
        // --sofa and --layout are described with --make-matrix, which they go with.
        { "--make-matrix", {}, Value::required, "OUT --sofa SET --layout \"AZ,EL AZ,EL ...\"", readText (makeMatrixPath), "write a matrix file for listening to a loudspeaker layout over\n"
                                                                                                                          "headphones: for each virtual loudspeaker (azimuth,elevation in degrees,\n"
                                                                                                                          "azimuth counter-clockwise from the front, e.g. \"0,0 30,0 -30,0 110,0\n"
                                                                                                                          "-110,0\") the measurement of the SOFA set SET nearest to it (great-circle\n"
                                                                                                                          "distance, no interpolation). OUT is a Multi-layout matrix of one input\n"
                                                                                                                          "per loudspeaker x one output per receiver of SET (2 for an HRIR set), at\n"
                                                                                                                          "SET's sample rate; its format follows its extension and --bits as for\n"
                                                                                                                          "a render, and it records its input count in its comment (\"kestrune\n"
                                                                                                                          "inputs=N\"; a .w64 file keeps none). The picks are listed on standard\n"
                                                                                                                          "output." },
        { "--sofa", {}, Value::required, "SET", readText (sofaPath), {} },
        { "--layout", {}, Value::required, "\"AZ,EL AZ,EL ...\"", readLoudspeakers, {} },
        { "--write-matrix", {}, Value::required, "OUT", readText (writeMatrixPath), "render nothing: write the matrix M as the one Multi-layout file that\n"
                                                                                    "plays as M does (a conf, a SOFA set or a Diagonal file become one\n"
                                                                                    "file a plain Multi reader takes), cells M leaves silent as zeros, at\n"
                                                                                    "M's sample rate, recording its input count. The counts are --inputs,\n"
                                                                                    "--outputs and --mode, by default what M says of itself (a conf's size,\n"
                                                                                    "a SOFA set's measurements, a recorded count)." },
        { "--version", {}, Value::none, {}, readSwitch (version, true), "the version" },
        { "--help", "-h", Value::none, {}, readSwitch (help, true), "this text" },
    };
}

// Checks what a render needs beyond the plug-in settings, which the inherited
// checkMatrixAndPluginSettings handles first together with matrixPath and statePath.
bool RenderSettings::check (juce::String& error) const
{
    // fail stores the message and returns false, so each test is a single return.
    const auto fail = [&] (const juce::String& text) {
        error = text;
        return false;
    };

    if (! checkMatrixAndPluginSettings (matrixPath, statePath, error))
        return false;
    // This cap holds even with zero latency, where the FFT size follows the block; without it the
    // next test also applies, e.g. with --fft 1024 a block of 512 passes and 600 fails.
    if (blockSize > maxBlockSize)
        return fail ("--block must be 1 to 4096");
    // Without zero latency the engine refuses blocks longer than B = N/2; with it, N follows d.
    if (! zeroLatency && blockSize > fftSize / 2)
        return fail ("--block " + juce::String (blockSize) + " is longer than half the FFT size ("
                     + juce::String (fftSize / 2) + "): raise --fft or use --zero-latency");
    return true;
}

// Reached with --plot or --plot-cell; a plot reads no audio, so positional names and --state are
// refused, and the rest goes through check() as for a render, block size included.
bool RenderSettings::checkPlot (const juce::StringArray& positional, juce::String& error) const
{
    if (plotPath.isEmpty())
        error = "--plot-cell needs --plot";
    else if (! positional.isEmpty())
        error = "--plot takes no input or output file";
    else if (statePath.isNotEmpty())
        error = "--plot takes its matrix from --matrix, not from a saved state";
    else
        return check (error);
    return false;
}

// Splits at the first comma: "2,3" sets output 2 and input 3; "2" fails the containsChar test.
// output and input may already be written when the result is false, and the reader then leaves the
// error to badValue.
bool RenderSettings::parseCell (const juce::String& text, int& output, int& input)
{
    const auto outputText = text.upToFirstOccurrenceOf (",", false, false);
    const auto inputText = text.fromFirstOccurrenceOf (",", false, false);
    // Both numbers are capped at maxChannels, the largest cell index the plug-in has.
    return text.containsChar (',') && CommandLine::positiveInteger (outputText, output) && CommandLine::positiveInteger (inputText, input)
           && output <= maxChannels && input <= maxChannels;
}

bool RenderSettings::parseChannelList (const juce::String& text, std::vector<int>& channels)
{
    // A channel number: 1 up to a bound well above any file; the plug-in's 64 inputs limit the count.
    constexpr int maxChannelNumber = 65535;
    // The 65535 bound also keeps last - first + 1 small, so the count test below cannot overflow
    // an int.
    const auto number = [] (const juce::String& t, int& n) { return CommandLine::positiveInteger (t, n) && n <= maxChannelNumber; };

    // Clearing first makes a repeated --channels replace the earlier list.
    channels.clear();
    for (const auto& item : juce::StringArray::fromTokens (text, ",", ""))
    {
        int first = 0, last = 0;
        // An item holding '-' is a range split at its first '-'; any other item is one channel,
        // read as both ends. A reversed range such as "5-3" fails the last < first test.
        const bool range = item.containsChar ('-');
        // The running total of channels must stay within maxChannels, so an item that would carry
        // the list past it fails even if every number in it is valid.
        if (! number (range ? item.upToFirstOccurrenceOf ("-", false, false) : item, first)
            || ! number (range ? item.fromFirstOccurrenceOf ("-", false, false) : item, last) || last < first
            || (int) channels.size() + (last - first + 1) > maxChannels)
            return false;
        // Channels are stored from 0: "1-3,33" gives 0, 1, 2 and 32. Repeats such as "1,1" are
        // kept.
        for (int c = first; c <= last; ++c)
            channels.push_back (c - 1);
    }
    // A text that names no channel, such as an empty one, is refused.
    return ! channels.empty();
}

juce::String RenderSettings::synopsis()
{
    // The usage block ends at helpText's first blank line; the cut drops that line's newline, so
    // one is added back.
    return helpText().upToFirstOccurrenceOf ("\n\n", false, false) + "\n";
}

juce::String RenderSettings::helpText()
{
    // The option list comes from a default-constructed RenderSettings, because this is static and
    // the table's readers need an object to write into; describe turns the table into the Options
    // section.
    return juce::String (R"(Usage: kestrune-render [options] --matrix M IN OUT
       kestrune-render [options] --state S IN OUT
       kestrune-render [options] --matrix M --plot PICTURE.png [--plot-cell O,I]
       kestrune-render --make-demo DIR
       kestrune-render --make-matrix OUT --sofa SET --layout "AZ,EL AZ,EL ..."
       kestrune-render [--inputs N] [--outputs N] [--mode MODE] --matrix M --write-matrix OUT
       kestrune-render --version | --help

Renders the audio file IN through the Kestrune plug-in loaded with the filter matrix file M and
writes the result to OUT. The plug-in's own processor is driven as a host drives it: prepared
for the host block size, configured, the matrix loaded, then fed block after block on a
64-channel buffer. IN and M may be any file libsndfile reads (WAV, W64, RF64, CAF, FLAC, AIFF,
...); IN may be - for standard input (a stream of unknown length is read to its end). M may also
be a SOFA set (.sofa: measurements are inputs, receivers outputs) or a conf (.conf: a matrix
described cell by cell in jconvolver's format, see the README).

OUT's format follows its extension: .wav (RF64 past 4 GiB), .w64, .rf64, .flac, .caf, .aiff;
32-bit float unless --bits says otherwise (FLAC: 24-bit integer, at most 8 channels).
OUT is written under a temporary name beside it and takes its place only when the render has
succeeded: a failed render leaves OUT as it was. A name that is a link is followed.

Options:
)") + CommandLine::describe (RenderSettings().options())
           + R"(
Output level: the plug-in's own. Every output is 4 x the sum of the convolutions of its inputs
with their filters, times the wet gain. For the plain convolution give --gain -12.04.

The sample rate is the input's. A matrix file at another rate is resampled to it as the plug-in
does in a host at that rate (libsoxr, very high quality, every filter on its own, its frequency
response kept); --no-resample refuses it instead, before anything is written (exit status 6).

Progress goes to standard error (a bar on a terminal, lines otherwise), with warnings (unused
channels or frames of M or IN, an input shorter than its header says, M made for another input
count, an output past full scale: clipped in an integer file, kept in a float one) and errors.
The summary line alone goes to standard output: the output's duration and format, the matrix
(cells and taps per cell), the time the matrix took to load, the real-time factor (time spent
rendering after the load / duration: 0.1 is ten times faster than real time) and the peak of
every output. The plug-in's own console lines go only to its log.

Exit status: 0 done (the only status that writes OUT); 1 the plug-in did not come up; 2 bad
command line (or none: the usage is shown), OUT would overwrite IN, M, S (the same file under any name) or the log, or OUT's
format cannot hold the result; 3 IN, M or S missing or unreadable (or S not a saved state);
4 the plug-in could not load M; 5 IN lacks a channel that --inputs or --channels asks for;
6 M and IN have different sample rates and --no-resample was given; 7 OUT or the log cannot be written (a missing folder,
a full disk); 8 IN is damaged (a read failed partway); 9 the result holds NaN or infinity.
With --make-matrix: 2 also for a set of more than 64 receivers, 3 for a SET that cannot be read.
)";
}

} // namespace KS

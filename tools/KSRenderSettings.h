// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSOutputFormat.h"

#include "KSPluginSettings.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace KS
{

/** What kestrune-render was asked to do, read from its command line:

        kestrune-render [options] --matrix M IN OUT
        kestrune-render [options] --matrix M --plot PICTURE.png [--plot-cell O,I]
        kestrune-render --make-demo DIR
        kestrune-render --make-matrix OUT --sofa SET --layout "AZ,EL AZ,EL ..."
        kestrune-render [options] --matrix M --write-matrix OUT

    parse() checks every value against what the plug-in accepts (1 to 64 channels, FFT sizes 1024
    to 8192, a host block of at most half the FFT size, a wet gain of -24 to +24 dB), so that a
    render never asks the plug-in for something it would clamp or refuse. Channel counts left at 0
    are decided from the files (see KS::Renderer).

    Threading: [any thread]; plain data. */
class RenderSettings : public PluginSettings
{
public:
    /** Reads `args` (without the program name). False on a bad command line, with the reason in
        `error`. A request for help, the version or the demo files needs no other argument. */
    bool parse (const juce::StringArray& args, juce::String& error);

    /** The --help text. */
    static juce::String helpText();
    /** Its first lines, the ways to run the program ("Usage: ..."), each ending in a newline. */
    static juce::String synopsis();

    /** Reads a channel list such as "1-16,33" (numbers from 1, ranges, commas) into channel
        indices from 0. False when it is not one, or names more than `maxChannels` channels. */
    static bool parseChannelList (const juce::String& text, std::vector<int>& channels);

    /** A direction in degrees: azimuth counter-clockwise from the front, elevation up. */
    struct Direction
    {
        double azimuth = 0.0;
        double elevation = 0.0;
    };

    /** Reads a loudspeaker layout such as "0,0 30,0 -30,0 110,15": azimuth,elevation in degrees
        per loudspeaker, separated by spaces (azimuth -360 to 360, elevation -90 to 90). False,
        with the reason in `error`, when it is not one or names more than `maxChannels`. */
    static bool parseLayout (const juce::String& text, std::vector<Direction>& loudspeakers, juce::String& error);

    /** Takes the plug-in settings that the command line left open from a saved plug-in state (the
        root element of the block a host keeps, see KS::StateBlock): inputs, outputs, layout,
        FFT size, zero latency, wet gain, the host block it was prepared for, and the matrix file
        of its layout. Options given on the command line win. False (with the reason) when the
        result is not a render the plug-in can do, or names no matrix file. */
    bool takeFromSavedState (const juce::XmlElement& state, juce::String& error);

    /** Whether the command line gave the option (by its long name, e.g. "--inputs"). */
    bool gave (const juce::String& option) const { return given.contains (option); }

    static constexpr int minFftSize = 1024;
    static constexpr int maxFftSize = 8192;
    static constexpr int maxBlockSize = maxFftSize / 2;
    static constexpr float minGainDb = -24.0f;
    static constexpr float maxGainDb = 24.0f;

    juce::String matrixPath;
    juce::String inputPath;
    juce::String outputPath;
    juce::String demoDirectory;          // --make-demo: write the demo files there instead of rendering
    juce::String makeMatrixPath;         // --make-matrix: write a matrix file from a SOFA set instead
    juce::String sofaPath;               // --sofa: the SOFA set --make-matrix picks from
    juce::String writeMatrixPath;        // --write-matrix: write M as one Multi file instead
    std::vector<Direction> loudspeakers; // --layout: the virtual loudspeakers, one matrix input each
    juce::String plotPath;               // --plot: draw the matrix into this PNG instead of rendering
    int plotCellOutput = 0;              // --plot-cell O,I: also that cell's responses (from 1); 0: none
    int plotCellInput = 0;
    juce::String statePath;         // --state: a saved plug-in state, restored before rendering
    juce::String logPath;           // --log: the instance log's file; empty: the plug-in's log folder
    std::vector<int> inputChannels; // --channels: the input file's channels (from 0) feeding
                                    // inputs 1, 2, ...; empty: the first `inputs`
    int blockSize = 512;            // the host block, d
    bool raw = false;               // the stream as a host records it, latency included, input length
    bool resample = true;           // a matrix at another rate is resampled; --no-resample refuses it
    int bits = 0;                   // --bits of the output; 0: the format's default
    OutputFormat outputFormat;      // from the output's extension and `bits`
    bool progress = true;           // --no-progress turns the progress display off
    bool quiet = false;             // --quiet: errors only
    bool help = false;
    bool version = false;

private:
    /** The options' table: every option, what it reads into these settings, its --help entry. */
    std::vector<CommandLineOption> options();
    bool check (juce::String& error) const;
    bool checkMakeMatrix (const juce::StringArray& positional, juce::String& error);
    bool checkWriteMatrix (const juce::StringArray& positional, juce::String& error);
    bool checkPlot (const juce::StringArray& positional, juce::String& error) const;
    static bool parseCell (const juce::String& text, int& output, int& input);
};

} // namespace KS

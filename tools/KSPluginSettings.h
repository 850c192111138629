// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSCommandLineOption.h"
#include "KSLayout.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace KS
{

/** The plug-in settings every tool passes on to the processor, with the options that set them
    (--inputs, --outputs, --mode, --fft, --zero-latency, --gain) and the saved-state parameters
    that fill in what the command line left open. The tools' own settings derive from it, so
    that both read these the same way.

    Threading: [any thread]; plain data. */
class PluginSettings
{
public:
    static constexpr int maxChannels = 64;

    int inputs = 0;                // "INS"; 0: decided from the files
    int outputs = 0;               // "OUTS"; 0: decided from the files
    Layout layout = Layout::multi; // "MODE"
    int fftSize = 1024;            // "FFTSIZE"
    bool zeroLatency = false;      // "ZeroLatency"
    float gainDb = 0.0f;           // "WGAIN"

protected:
    /** Which settings to take from a saved state: those the command line did not give. */
    struct OpenSettings
    {
        bool inputs, outputs, layout, fftSize, zeroLatency, gain;
    };

    /** The plug-in options' table, read into these settings. Their help is left to each tool,
        which describes them in its own terms: see pluginOption(). */
    std::vector<CommandLineOption> pluginOptions();

    /** The row of pluginOptions() named `longName`, with the tool's `help`. */
    CommandLineOption pluginOption (const juce::String& longName, const juce::String& help);

    /** Readers for the tools' tables: the value as it is; a whole positive number (else "bad
        value"); a switch that sets `target` to `state`. */
    static CommandLineOption::Reader readText (juce::String& target);
    static CommandLineOption::Reader readPositive (int& target);
    static CommandLineOption::Reader readSwitch (bool& target, bool state);

    /** The open settings from a saved state's parameters (the root element), each clamped to
        what the plug-in accepts. */
    void takePluginSettings (const juce::XmlElement& state, const OpenSettings& open);

    /** The saved state's last matrix file of the layout. */
    juce::String savedMatrixPath (const juce::XmlElement& state) const;

    /** A parameter's value as the state stores it (in its own units), or `fallback`. */
    static double savedParameter (const juce::XmlElement& state, const char* id, double fallback);

    /** A matrix file is named (by the command line or the saved state) and the plug-in settings
        are in range; false with the reason in `error`. */
    bool checkMatrixAndPluginSettings (const juce::String& matrixPath, const juce::String& statePath,
                                       juce::String& error) const;

    /** "bad value for NAME: 'VALUE'" in `error`; false. */
    static bool badValue (const juce::String& name, const juce::String& value, juce::String& error);

    juce::StringArray given; // the options on the command line, by their long names
};

} // namespace KS

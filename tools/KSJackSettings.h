// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSPluginSettings.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace KS
{

/** What kestrune-jack was asked to do, read from its command line:

        kestrune-jack --matrix M [--inputs N] [--outputs M] [--mode multi|diagonal]
                      [--fft N | --zero-latency] [--gain dB] [--name NAME]
                      [--connect-in PATTERN] [--connect-out PATTERN] [--autoreload [MS]]
                      [--state FILE] [--log FILE] [--osc PORT [--osc-host ADDRESS]]

    The options are spelled and checked as kestrune-render's (KS::CommandLine): the same ranges
    as the plug-in accepts, so that the plug-in never clamps or refuses a value silently. Channel
    counts left at 0 are decided from the matrix file (see KS::JackRunner).

    Threading: [any thread]; plain data. */
class JackSettings : public PluginSettings
{
public:
    /** Reads `args` (without the program name). False on a bad command line, with the reason in
        `error`. A request for help or the version needs no other argument. */
    bool parse (const juce::StringArray& args, juce::String& error);

    /** Takes what the command line left open from a saved plug-in state (its root element):
        inputs, outputs, layout, FFT size, zero latency, gain, autoreload and the matrix file of
        its layout. False (with the reason) when the result is not something the plug-in can play. */
    bool takeFromSavedState (const juce::XmlElement& state, juce::String& error);

    /** The checks of parse() that a saved state can change. */
    bool check (juce::String& error) const;

    static juce::String helpText();

    static constexpr int defaultAutoreloadMs = 1000;

    juce::String matrixPath;
    int autoreloadMs = 0; // 0: off
    juce::String clientName { "kestrune" };
    juce::StringArray connectIn; // port name patterns (regular expressions, as jack_get_ports takes)
    juce::StringArray connectOut;
    juce::String statePath; // read at start when it exists, written on every change and at exit
    juce::String logPath;   // the instance log's file; empty: the plug-in's log folder
    int oscPort = 0;        // 0: no remote control
    juce::String oscHost { "127.0.0.1" };
    bool help = false;
    bool version = false;

private:
    /** The options' table: every option, what it reads into these settings, its --help entry. */
    std::vector<CommandLineOption> options();
};

} // namespace KS

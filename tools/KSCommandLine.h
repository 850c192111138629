// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSCommandLineOption.h"
#include "KSLayout.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace KS
{

/** The command-line conventions the Kestrune tools share: "--name value", "--name=value",
    switches without a value, options whose value may be left out ("--autoreload" or
    "--autoreload 500"), and the plug-in settings' values read the same way everywhere (whole
    positive numbers, decibels, "multi" / "diagonal").

    Threading: [any thread]; no state. */
class CommandLine
{
public:
    /** Walks `args` (without the program name): every option of the table `options` is read by
        its reader and noted in `given` by its long name; everything else (and a lone "-") goes
        to `positional`. False, with the reason in `error`, for an option the table does not
        have, a missing value, or a value the reader refuses. */
    static bool walk (const juce::StringArray& args, const std::vector<CommandLineOption>& options,
                      juce::StringArray& given, juce::StringArray& positional, juce::String& error);

    /** The options part of --help: one entry per option that has a help text, in the table's
        order, its names on the left and the help in a column beside them (below them when the
        names are too wide), each line ending in a newline. */
    static juce::String describe (const std::vector<CommandLineOption>& options);

    /** A positive whole decimal number and nothing else ("12", not "0", "12k" or "1.5"). */
    static bool positiveInteger (const juce::String& text, int& value);
    /** A number of decibels such as "-6", "+3.5" or "0". */
    static bool decibels (const juce::String& text, float& value);
    /** "multi" or "diagonal", in any case. */
    static bool layout (const juce::String& text, Layout& value);

    /** The plug-in settings every program passes on, checked against what the plug-in accepts
        (1 to 64 channels, as many outputs as inputs in "Diagonal", FFT sizes 1024 to 8192, a wet
        gain of -24 to +24 dB), so that the plug-in never clamps or refuses one silently. Channel
        counts of 0 are still open and pass. False with the reason, in the options' words. */
    static bool checkPluginSettings (int inputs, int outputs, Layout layout, int fftSize, float gainDb,
                                     juce::String& error);
};

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSLayout.h"

#include <juce_core/juce_core.h>

#include <functional>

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
    /** Reads one option: its name as given (short or long) and its value, empty for a switch.
        False stops the walk; the reader has set the error. */
    using OptionReader = std::function<bool (const juce::String& name, const juce::String& value, juce::String& error)>;

    /** Walks `args` (without the program name): every option goes to `read`, everything else
        (and a lone "-") to `positional`. Options in `withValue` take the next argument; those in
        `withOptionalValue` take it only when it is a whole positive number. False, with the
        reason in `error`, when a value is missing or `read` refuses an option. */
    static bool walk (const juce::StringArray& args, const juce::StringArray& withValue,
                      const juce::StringArray& withOptionalValue, const OptionReader& read,
                      juce::StringArray& positional, juce::String& error);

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

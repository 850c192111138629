// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSPluginSettings.h"

#include "KSCommandLine.h"

#include <cmath>

namespace KS
{

std::vector<CommandLineOption> PluginSettings::pluginOptions()
{
    using Value = CommandLineOption::Value;
    // The reader writes straight into the member. badValue runs only when parsing fails, and then
    // it fills `error` and returns false.
    const CommandLineOption::Reader readLayout = [this] (const juce::String& name, const juce::String& value, juce::String& error) {
        return CommandLine::layout (value, layout) || badValue (name, value, error);
    };
    const CommandLineOption::Reader readGain = [this] (const juce::String& name, const juce::String& value, juce::String& error) {
        return CommandLine::decibels (value, gainDb) || badValue (name, value, error);
    };

    // Every reader refers to members of this object, so the table is usable only while the object
    // lives.
    return {
        { "--inputs", {}, Value::required, "N", readPositive (inputs), {} },
        { "--outputs", {}, Value::required, "N", readPositive (outputs), {} },
        { "--mode", {}, Value::required, "MODE", readLayout, {} },
        { "--fft", {}, Value::required, "N", readPositive (fftSize), {} },
        { "--zero-latency", {}, Value::none, {}, readSwitch (zeroLatency, true), {} },
        { "--gain", {}, Value::required, "DB", readGain, {} },
    };
}

CommandLineOption PluginSettings::pluginOption (const juce::String& longName, const juce::String& help)
{
    // A fresh table is built on each call, and the matching row is returned as a copy with its
    // help replaced.
    for (auto& option : pluginOptions())
        if (option.longName == longName)
        {
            option.help = help;
            return option;
        }
    // An unknown name asserts in debug builds and yields an empty option.
    jassertfalse; // not a plug-in option
    return {};
}

CommandLineOption::Reader PluginSettings::readText (juce::String& target)
{
    // Never fails. It keeps a reference, so `target` must outlive the reader.
    return [&target] (const juce::String&, const juce::String& value, juce::String&) {
        target = value;
        return true;
    };
}

CommandLineOption::Reader PluginSettings::readPositive (int& target)
{
    return [&target] (const juce::String& name, const juce::String& value, juce::String& error) {
        return CommandLine::positiveInteger (value, target) || badValue (name, value, error);
    };
}

CommandLineOption::Reader PluginSettings::readSwitch (bool& target, bool state)
{
    // The option's value is ignored; the switch always stores the fixed `state`.
    return [&target, state] (const juce::String&, const juce::String&, juce::String&) {
        target = state;
        return true;
    };
}

void PluginSettings::takePluginSettings (const juce::XmlElement& state, const OpenSettings& open)
{
    // Rounds and clamps to 1..64: 2.6 becomes 3, 0 becomes 1, 100 becomes 64.
    const auto count = [] (double value) { return juce::jlimit (1, maxChannels, juce::roundToInt (value)); };
    if (open.inputs)
        inputs = count (savedParameter (state, "INS", 2));
    if (open.outputs)
        outputs = count (savedParameter (state, "OUTS", 2));
    // The stored value is rounded to the nearest whole index before it picks a layout.
    if (open.layout)
        layout = layoutFromIndex (juce::roundToInt (savedParameter (state, "MODE", 0)));
    // "FFTSIZE" is an index into 1024, 2048, 4096, 8192.
    if (open.fftSize)
        fftSize = 1024 << juce::jlimit (0, 3, juce::roundToInt (savedParameter (state, "FFTSIZE", 0)));
    // Stored as a number, it counts as on from 0.5 up.
    if (open.zeroLatency)
        zeroLatency = savedParameter (state, "ZeroLatency", 0) >= 0.5;
    // WGAIN is clamped to ±24 dB: 30 becomes 24.
    if (open.gain)
        gainDb = (float) juce::jlimit (-24.0, 24.0, savedParameter (state, "WGAIN", 0));
}

juce::String PluginSettings::savedMatrixPath (const juce::XmlElement& state) const
{
    // The diagonal layout reads "OneToOneLastPath" and every other layout reads "MultiLastPath". A
    // missing attribute gives an empty string.
    return state.getStringAttribute (layout == Layout::diagonal ? "OneToOneLastPath" : "MultiLastPath");
}

double PluginSettings::savedParameter (const juce::XmlElement& state, const char* id, double fallback)
{
    // The value is looked up on a child whose "id" attribute matches, for example FFTSIZE 2 with
    // 1024 << 2 giving 4096, while 7 is clamped to 3 and gives 8192.
    const auto* parameter = state.getChildByAttribute ("id", id);
    const double value = parameter != nullptr ? parameter->getDoubleAttribute ("value", fallback) : fallback;
    // A missing child, a missing "value" attribute, NaN or infinity all yield `fallback`.
    return std::isfinite (value) ? value : fallback;
}

bool PluginSettings::badValue (const juce::String& name, const juce::String& value, juce::String& error)
{
    // It always returns false, so it can end a `parse || badValue` chain.
    error = "bad value for " + name + ": '" + value + "'";
    return false;
}

bool PluginSettings::checkMatrixAndPluginSettings (const juce::String& matrixPath, const juce::String& statePath,
                                                   juce::String& error) const
{
    // The message differs depending on whether a state file was given, since a state can also name
    // the matrix.
    if (matrixPath.isEmpty())
    {
        error = statePath.isEmpty() ? "no matrix file: give --matrix M" : "no matrix file: the state names none, give --matrix M";
        return false;
    }
    // Only with a matrix named does the range check of the plug-in settings run.
    return CommandLine::checkPluginSettings (inputs, outputs, layout, fftSize, gainDb, error);
}

} // namespace KS

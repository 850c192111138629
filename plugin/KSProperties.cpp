// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSProperties.h"

#include "KSNoAutoParameterBool.h"
#include "KSNoAutoParameterChoice.h"
#include "KSNoAutoParameterInt.h"

#include <cstdlib>

namespace KS
{

namespace
{
// Used while the processor has no block size yet (0 before it is prepared); the FFT list and the
// smallest FFT size then start at 1024.
constexpr int fallbackBlockSize = 512;
// The list stops at the first entry at or above this.
constexpr int largestListedFftSize = 8192;
// Answers for a state tree that has no "SamplesPerBlock" or "SampleRate".
constexpr int defaultSamplesPerBlock = 512;
constexpr int defaultSampleRate = 48000;
const juce::Identifier stateType ("PARAMETERS");
} // namespace

// The FFT list and m_minFftSize come from the same block size, so choice index 0 is always
// m_minFftSize; setFftSize() counts its doublings from there.
Properties::Properties (juce::AudioProcessor& processor)
    : m_parameters (processor, nullptr, stateType, makeLayout (makeFftList (processor.getBlockSize())))
{
    const int blockSize = processor.getBlockSize();
    // E.g. block 0 gives 1024, block 256 gives 512.
    m_minFftSize = blockSize > 0 ? 2 * blockSize : 2 * fallbackBlockSize;

    // These IDs must match those added in makeLayout(), or the pointers stay null.
    m_inputs = m_parameters.getParameter ("INS");
    m_outputs = m_parameters.getParameter ("OUTS");
    m_wetGain = m_parameters.getParameter ("WGAIN");
    m_mode = m_parameters.getParameter ("MODE");
    m_fftSize = m_parameters.getParameter ("FFTSIZE");
    m_zeroLatency = m_parameters.getParameter ("ZeroLatency");
    m_filterAutoreload = m_parameters.getParameter ("FilterAutoreload");
}

juce::StringArray Properties::makeFftList (int blockSize)
{
    // E.g. b = 512 gives "1024" "2048" "4096" "8192"; b = 3000 gives "6000" "12000"; b = 8192
    // gives "16384" alone.
    const int b = blockSize > 0 ? blockSize : fallbackBlockSize;
    juce::StringArray list;
    // 2b, 4b, ... ending with the first entry that reaches 8192. 64-bit so that an absurd block
    // size cannot overflow into an endless loop.
    for (juce::int64 size = 2 * (juce::int64) b;; size *= 2)
    {
        list.add (juce::String (size));
        if (size >= largestListedFftSize)
            break;
    }
    return list;
}

juce::AudioProcessorValueTreeState::ParameterLayout Properties::makeLayout (const juce::StringArray& fftList)
{
    using Attributes = juce::AudioParameterIntAttributes;
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    // The order of the adds is the host's parameter index order.
    layout.add (std::make_unique<NoAutoParameterInt> (juce::ParameterID ("INS", 1), "Inputs", 1, 64, 2,
                                                      Attributes().withLabel ("Ins:")));
    layout.add (std::make_unique<NoAutoParameterInt> (juce::ParameterID ("OUTS", 1), "Outputs", 1, 64, 2,
                                                      Attributes().withLabel ("Outs:")));
    // A continuous, linear range from -24 to +24 dB (no step, no skew), with 0 dB as the default.
    const juce::NormalisableRange<float> decibels (-24.0f, 24.0f, 0.0f, 1.0f, false);
    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID ("WGAIN", 1), "Output Gain",
                                                             decibels, 0.0f));
    // Starts on index 0, the smallest size in the list.
    layout.add (std::make_unique<NoAutoParameterChoice> (juce::ParameterID ("FFTSIZE", 1), "FFT:", fftList,
                                                         0));
    layout.add (std::make_unique<NoAutoParameterChoice> (juce::ParameterID ("MODE", 1), "Mode",
                                                         juce::StringArray ("Multi", "Diagonal"), 0));
    layout.add (std::make_unique<NoAutoParameterBool> (juce::ParameterID ("ZeroLatency", 1),
                                                       "Enables zero-latency", false));
    layout.add (std::make_unique<NoAutoParameterBool> (juce::ParameterID ("FilterAutoreload", 1),
                                                       "Autoreload current matrix", false));
    return layout;
}

int Properties::roundedIndex (const juce::RangedAudioParameter* parameter)
{
    // Maps the normalised value back into the parameter's own range and rounds it: for a choice
    // this gives the index, and for an int parameter the count.
    return juce::roundToInt (parameter->convertFrom0to1 (parameter->getValue()));
}

int Properties::inputs() const
{
    return roundedIndex (m_inputs);
}

int Properties::outputs() const
{
    return roundedIndex (m_outputs);
}

Layout Properties::layout() const
{
    return layoutFromIndex (roundedIndex (m_mode));
}

bool Properties::zeroLatency() const
{
    // A bool parameter's normalised value is 0 or 1; the 0.5 threshold reads it as a switch.
    return m_zeroLatency->getValue() >= 0.5f;
}

int Properties::fftSize() const
{
    // The cast holds because makeLayout() creates "FFTSIZE" as a choice parameter.
    const auto& list = static_cast<const juce::AudioParameterChoice*> (m_fftSize)->choices;
    const int index = roundedIndex (m_fftSize);
    if (! juce::isPositiveAndBelow (index, list.size()))
        return 0;
    // The entries are decimal sizes, so the digits are the FFT size.
    return std::atoi (list[index].toRawUTF8());
}

bool Properties::setFftSize (int n)
{
    if (n < m_minFftSize)
        return false;

    // k = the number of doublings of the smallest size that reach at least n. For n = min·2^k this
    // is exact; any other n lands on the next larger entry. Bounded: at most 31 doublings.
    int k = 0;
    // E.g. min 1024 and n 3000: 1024 < 3000 gives k 1, 2048 < 3000 gives k 2, and 4096 stops, so k
    // 2 ("4096"). n = 1024 gives k 0.
    for (juce::int64 size = m_minFftSize; size < n; size *= 2)
        ++k;

    // An unchanged index sends nothing, so listeners hear no change when there is none.
    if (k != roundedIndex (m_fftSize))
    {
        const float normalised = m_fftSize->convertTo0to1 ((float) k);
        // setValue only stores the value; the next line is what tells the parameter's listeners.
        m_fftSize->setValue (normalised);
        m_fftSize->sendValueChangedMessageToListeners (normalised);
    }
    return true;
}

int Properties::samplesPerBlock() const
{
    const juce::var value = stateProperty (propertySamplesPerBlock);
    return value.isVoid() ? defaultSamplesPerBlock : (int) value;
}

int Properties::sampleRate() const
{
    const juce::var value = stateProperty (propertySamplerate);
    return value.isVoid() ? defaultSampleRate : (int) value;
}

const juce::Identifier& Properties::lastPathProperty() const
{
    // Each layout keeps its own last path, so a change of "MODE" changes which path is read and
    // written.
    return layout() == Layout::diagonal ? propertyDiagonalLastPath : propertyMultiLastPath;
}

juce::String Properties::lastSelectedPath() const
{
    return stateProperty (lastPathProperty()).toString();
}

void Properties::setLastSelectedPath (const juce::File& file)
{
    setStateProperty (lastPathProperty(), file.getFullPathName());
}

juce::var Properties::stateProperty (const juce::Identifier& name) const
{
    // Every read, write, copy and replacement of the tree takes this one lock, because a host
    // restoring on its own thread can race the message thread's writes.
    const juce::ScopedLock lock (m_stateLock);
    return m_parameters.state.getProperty (name);
}

void Properties::setStateProperty (const juce::Identifier& name, const juce::var& value)
{
    const juce::ScopedLock lock (m_stateLock);
    m_parameters.state.setProperty (name, value, nullptr);
}

juce::ValueTree Properties::copyState()
{
    const juce::ScopedLock lock (m_stateLock);
    return m_parameters.copyState();
}

void Properties::replaceState (const juce::ValueTree& tree)
{
    const juce::ScopedLock lock (m_stateLock);
    m_parameters.replaceState (tree);
}

juce::String Properties::lastDirectory() const
{
    const juce::String path = lastSelectedPath();
    const int lastSlash = path.lastIndexOfChar ('/');
    // E.g. "/a/b/m.wav" gives "/a/b"; "/m.wav" gives an empty string (slash at 0), which then
    // falls back to the home directory.
    const juce::String directory = lastSlash < 0 ? path : path.substring (0, lastSlash);
    if (directory.isEmpty())
        return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName();
    return directory;
}

} // namespace KS

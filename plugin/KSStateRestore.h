// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSMatrixControl.h"
#include "KSProperties.h"
#include "KSReconfiguration.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <thread>

namespace KS
{

/** The instance's saved state: the state tree as a "VC2!" block (see KS::StateBlock) for the
    host's project, and its restore. A restore replaces the state tree (a root tag of any case),
    reconfigures for every changed parameter in index order, rebuilds the engines with the audio
    callback held off when they no longer match, and has the timer load the restored matrix file.
    A block that is refused changes nothing but that: the current matrix file is loaded again and
    the zero-latency state is taken from the current parameter.

    Threading: [host thread] (whichever thread the host saves and restores on); the parameter
    notifications of the restoring thread are held back until the whole tree is in. */
class StateRestore
{
public:
    /** `handleParameterChange` reconfigures for one parameter (index, new normalised value). */
    StateRestore (juce::AudioProcessor& processor, Properties& properties, Reconfiguration& reconfiguration,
                  MatrixControl& matrixControl, std::function<void (int, float)> handleParameterChange);

    void save (juce::MemoryBlock& destData) const;
    void restore (const void* data, int sizeInBytes);

    /** True on the thread that is replacing the state tree right now. [any thread] */
    bool isRestoringOnThisThread() const { return m_restoringThread.load() == std::this_thread::get_id(); }

    /** "INS" ... "ZeroLatency": the parameters a restore reconfigures for, indices 0 to 5. */
    static constexpr int reconfiguredParameters = 6;

private:
    juce::ValueTree restorableTree (const juce::XmlElement& element) const;
    void replaceStateAndReconfigure (const juce::ValueTree& restored);

    juce::AudioProcessor& processor;
    Properties& properties;
    Reconfiguration& reconfiguration;
    MatrixControl& matrixControl;
    std::function<void (int, float)> handleParameterChange;
    std::atomic<std::thread::id> m_restoringThread {};

    JUCE_DECLARE_NON_COPYABLE (StateRestore)
};

} // namespace KS

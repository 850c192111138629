// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A processor as a host runs it (64 channels, prepared for 256-sample blocks at 48 kHz) with its
// warnings recorded instead of shown, matrix files in a scratch directory, and the host's audio
// thread (HostAudioThread) to play through it.

#include "HostAudioThread.h"
#include "KSFftPlanner.h"
#include "MatrixFiles.h"
#include "ProcessorFixture.h"
#include "TestAudioFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace KSTest
{

class MatrixControlFixture : public ::testing::Test
{
protected:
    static constexpr int kBlock = 256;
    static constexpr double kRate = 48000.0;
    static constexpr const char* kWarning = "File Open Error...|Multichannel format unsupported.";

    void SetUp() override { makeInstance(); }

    /** A new processor in place of the current one, with no warnings shown yet. */
    void makeInstance()
    {
        processor.reset();
        warnings.clear();
        processor = makeProcessor();
        onMessageThread ([this] {
            processor->setPlayConfigDetails (64, 64, kRate, kBlock);
            processor->prepareToPlay (kRate, kBlock);
            processor->m_matrixControl.m_warningPresenter = [this] (const juce::String& title, const juce::String& text) {
                warnings.push_back (title + "|" + text);
            };
        });
        // The log's line on the FFT plans made ahead is in: the tests compare logs.
        KS::FftPlanner::instance().waitUntilIdle();
    }

    void TearDown() override { processor.reset(); }

    int loadMatrix (const juce::File& file) { return loadMatrix (file.getFullPathName()); }
    int loadMatrix (const juce::String& path)
    {
        return onMessageThread ([&] { return processor->loadMatrix (path); });
    }

    /** The warnings shown so far (once the message thread has shown everything posted). */
    std::vector<juce::String> shownWarnings()
    {
        return onMessageThread ([this] { return warnings; });
    }

    juce::String lastPath()
    {
        return onMessageThread ([this] { return processor->m_properties.lastSelectedPath(); });
    }

    juce::String logText() { return processor->m_logger->getLogFile().loadFileAsString(); }

    /** How many lines of the log are exactly `line`. */
    int logLines (const juce::String& line)
    {
        juce::StringArray lines;
        lines.addLines (logText());
        int count = 0;
        for (const auto& l : lines)
            count += l == line ? 1 : 0;
        return count;
    }

    /** Waits until engine `id` plays and no switch is pending. */
    bool waitUntilPlaying (int id, std::chrono::milliseconds timeout = std::chrono::seconds (5))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        const auto& convolver = processor->m_convolver;
        // Playing alone: flipped to and crossfaded in (until then a load is deferred).
        while (! (convolver.hasEngines() && convolver.activeEngine().id == id && ! convolver.switchPending()))
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        return true;
    }

    static int64_t samples (double seconds) { return (int64_t) (seconds * kRate); }

    ProcessorPtr processor;
    ScratchDirectory files;
    std::vector<juce::String> warnings; // [message thread]
};

} // namespace KSTest

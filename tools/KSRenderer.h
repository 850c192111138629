// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSRenderExit.h"
#include "KSRenderSettings.h"
#include "KSSoundFile.h"

#include <cstdint>

namespace KS
{

class BlockWriter;
class OfflineHost;

/** One offline render: opens the input and the matrix file, decides the channel counts, brings
    up the plug-in in a KS::OfflineHost, loads the matrix, streams the input through it block by
    block and writes the result.

    Length and alignment. The plug-in delays its output by its latency D (reported to hosts) and a
    filter of L taps rings on for L - 1 samples after the input ends. By default the first D
    samples of the stream are dropped and the render runs on (the input padded with silence) until
    the output holds n + L - 1 samples for an input of n: sample t of the output is the response
    to input sample t. With `raw`, the output is the first n samples of the stream, as a host
    records the plug-in: latency included, tail cut.

    Messages go to standard error, the closing summary to standard output.

    Threading: run() on the thread that created JUCE's message manager (see KS::OfflineHost). */
class Renderer
{
public:
    explicit Renderer (const RenderSettings& settings);

    /** Renders and returns the exit status. */
    RenderExit run();

private:
    RenderExit readSavedState();
    RenderExit openFiles();
    RenderExit decideChannels();
    void compareSampleRates();
    RenderExit loadMatrix (OfflineHost& host);
    RenderExit render (OfflineHost& host);
    void printSummary (const BlockWriter& writer, int64_t length, int latency, double seconds) const;
    juce::String whyTheMatrixDidNotLoad() const;

    RenderSettings settings;
    juce::MemoryBlock savedState; // --state: the block as the host kept it
    SoundFile input;
    SoundFile matrix;
    bool sampleRatesDiffer = false;
    double loadSeconds = 0.0; // the matrix load and the switch to it
};

} // namespace KS

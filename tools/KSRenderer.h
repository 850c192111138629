// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSBlockWriter.h"
#include "KSMatrixFile.h"
#include "KSRenderExit.h"
#include "KSRenderSettings.h"
#include "KSSoundFile.h"
#include "KSTemporaryOutput.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace KS
{

class BlockReader;
class OfflineHost;
class RenderConsole;

/** One offline render: checks that the output can replace nothing it is made from, opens the
    input and the matrix file, decides the channels, prepares the output, brings up the plug-in
    in a KS::OfflineHost, loads the matrix, streams the input through it block by block and puts
    the result in place.

    Length and alignment. The plug-in delays its output by its latency D (reported to hosts) and a
    filter of L taps rings on for L - 1 samples after the input ends. By default the first D
    samples of the stream are dropped and the render runs on (the input padded with silence) until
    the output holds n + L - 1 samples for an input of n: sample t of the output is the response
    to input sample t. With `raw`, the output is the first n samples of the stream, as a host
    records the plug-in: latency included, tail cut. n is the number of frames the input really
    holds, read to its end: a header's frame count is only an estimate for the progress display.

    Nothing is written to the output's name unless the render succeeds: the result goes to a
    temporary file beside it (KS::TemporaryOutput) that replaces it at the end.

    A "Multi" file does not say how many inputs its filters are for, so unless --inputs was given
    the render says how it read the matrix; a file that records the count it was made for (see
    KS::RecordedInputs) is warned about when the render's count differs.

    Messages go through KS::RenderConsole: errors and warnings to standard error, the closing
    summary to standard output.

    Threading: run() on the thread that created JUCE's message manager (see KS::OfflineHost). */
class Renderer
{
public:
    Renderer (const RenderSettings& settings, RenderConsole& console);

    /** Renders and returns the exit status. */
    RenderExit run();

private:
    RenderExit readSavedState();
    RenderExit checkNothingIsOverwritten();
    RenderExit openFiles();
    RenderExit describeConf();
    RenderExit refuseUnreadable (const juce::String& what, const juce::String& path, const juce::String& reason);
    RenderExit decideChannels();
    void tellHowTheMatrixIsRead();
    juce::String whereTheInputCountComesFrom() const;
    void warnAboutUnusedMatrixData();
    RenderExit checkSampleRates();
    RenderExit prepareLog();
    RenderExit prepareOutput();
    RenderExit loadMatrix (OfflineHost& host);
    RenderExit render (OfflineHost& host);
    RenderExit finishOutput (const BlockReader& reader);
    void warnAboutClipping();
    void printSummary (int latency, int64_t filterLength, double seconds);
    int64_t announcedInputFrames() const;
    juce::String inputName() const;
    juce::String whyTheMatrixDidNotLoad() const;
    std::optional<KS::MatrixFile::NonFiniteTap> firstNonFiniteTap() const;

    RenderSettings settings;
    RenderConsole& console;
    juce::MemoryBlock savedState; // --state: the block as the host kept it
    SoundFile input;
    SoundFile matrix;
    std::vector<int> inputChannels; // the input file's channels feeding inputs 1, 2, ...
    int sofaMeasurements = 0;       // a SOFA matrix: its measurements (inputs); 0 otherwise
    int confInputs = 0;             // a conf: the inputs of its matrix; 0 otherwise
    int recordedInputs = 0;         // the inputs the matrix file says it was made for; 0: it does not say
    TemporaryOutput output;
    BlockWriter writer;
    double loadSeconds = 0.0; // the matrix load and the switch to it
};

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
// How long the matrix view takes to read a large matrix (not a test), on the view's own thread:
// the summary of every cell, read back from the engines of a processor that plays the matrix,
// and one cell's responses; and, for kestrune-render --plot, the same summary from the file.
//
//     build/bench/ks_render_bench_files DIR 64 64 48000 1
//     build/bench/ks_matrix_view_bench DIR/bench-matrix.wav 64
#include "KSCellResponse.h"
#include "KSMatrixFileCells.h"
#include "KSMatrixSummary.h"
#include "KSPlayingMatrixCells.h"
#include "PluginProcessor.h"

#include <chrono>
#include <cstdio>

namespace
{
// Wall-clock seconds since `start`, on the steady clock so a change of the system time does not
// skew the figures.
double secondsSince (std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
}

// Takes a plain value (for example 64 inputs), maps it through the parameter's own range to 0...1,
// and sets it so that listeners are notified.
void setParameter (juce::RangedAudioParameter* parameter, float value)
{
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf (stderr, "usage: ks_matrix_view_bench MATRIX.wav INPUTS (64 outputs)\n");
        return 2;
    }
    // A relative path is resolved against the working directory, so both the file reader and the
    // processor get the same full path.
    const juce::String path = juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]).getFullPathName();
    const int inputs = juce::String (argv[2]).getIntValue();
    const juce::ScopedJuceInitialiser_GUI juce;
    // The cancel flag for both summaries; it stays false, so `compute` runs to the end unless
    // something else stops it.
    const std::atomic<bool> never { false };

    {
        // The file and its cells live only in this block, so they are released before the
        // processor loads its own copy of the matrix.
        KS::MatrixFile file;
        auto start = std::chrono::steady_clock::now();
        if (! file.read (path))
            return 1;
        std::printf ("file read:                          %7.2f s\n", secondsSince (start));
        KS::MatrixFileCells cells (file, KS::Layout::multi, inputs, file.channels());
        KS::MatrixSummary summary;
        start = std::chrono::steady_clock::now();
        summary.compute (cells, never);
        std::printf ("summary from the file (%d x %d, %lld taps): %7.2f s\n", summary.outputs(), summary.inputs(),
                     (long long) cells.length(), secondsSince (start));
    }

    KestruneAudioProcessor processor;
    processor.setPlayConfigDetails (64, 64, 48000.0, 512);
    processor.prepareToPlay (48000.0, 512);
    processor.m_matrixControl.m_warningPresenter = nullptr;
    // Inputs and outputs are set before the load so that the engines are shaped for the file's
    // matrix.
    setParameter (processor.m_properties.m_inputs, (float) inputs);
    setParameter (processor.m_properties.m_outputs, 64.0f);
    auto start = std::chrono::steady_clock::now();
    if (processor.loadMatrix (path) <= 0)
        return 1;
    std::printf ("matrix load into the processor:     %7.2f s\n", secondsSince (start));

    KS::PlayingMatrixCells cells (processor.m_convolver);
    KS::MatrixSummary summary;
    start = std::chrono::steady_clock::now();
    // `complete` is false when the summary stopped before covering every cell; the line then ends
    // in INCOMPLETE.
    const bool complete = summary.compute (cells, never);
    const double summarySeconds = secondsSince (start);
    // Per-cell time is the total over outputs x inputs: for example, 8.19 s for 64 x 64 cells
    // prints 2.00 ms a cell.
    std::printf ("summary from the engines (%d x %d):  %7.2f s (%.2f ms a cell)%s\n", summary.outputs(), summary.inputs(),
                 summarySeconds, 1000.0 * summarySeconds / (summary.outputs() * summary.inputs()),
                 complete ? "" : " INCOMPLETE");

    std::vector<float> taps;
    // The timing covers both reading cell (0, 0) back from the playing engines and computing its
    // responses.
    start = std::chrono::steady_clock::now();
    cells.readCell (0, 0, taps);
    KS::CellResponse response;
    response.compute (taps.data(), taps.size(), cells.sampleRate());
    std::printf ("one cell's responses (%zu taps):   %7.2f ms\n", taps.size(), 1000.0 * secondsSince (start));
    return 0;
}

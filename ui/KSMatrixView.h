// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSCellResponse.h"
#include "KSMatrixSummary.h"
#include "KSMatrixViewJob.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace KS
{

/** The matrix view: on the left the grid of outputs x inputs coloured by each cell's energy
    relative to the loudest (KS::MatrixGridPainter), on the right the chosen cell's impulse
    response (linear, or its level envelope with "dB") and magnitude response
    (KS::CellResponsePainter). The line at the top says what the mouse is over (see
    KS::MatrixSummary::describe), or that the picture is being computed.

    refresh() reads the matrix again in a background job (KS::MatrixViewJob), keeping the
    chosen cell; until its result arrives the old picture stays. A job that found the matrix
    changing under it is asked again a little later.

    Threading: [message thread] only. */
class MatrixView : public juce::Component, private juce::Timer
{
public:
    static constexpr int kTopLine = 28;
    static constexpr int kGridWidth = 700;

    explicit MatrixView (MatrixViewJob::SourceFactory makeSource);
    ~MatrixView() override;

    /** Reads the matrix (and the chosen cell) again. */
    void refresh();

    /** The names of the matrix's inputs and outputs (a conf gives them), shown with their
        numbers; empty names show the number alone. */
    void setChannelNames (const juce::StringArray& inputs, const juce::StringArray& outputs);

    /** The hover line for the point (the grid's cell there, or nothing). */
    void hoverAt (juce::Point<int> point);
    /** Chooses the cell at the point, if any, and computes its responses. */
    void chooseAt (juce::Point<int> point);

    const MatrixSummary* summary() const noexcept { return currentSummary.get(); }
    const CellResponse* response() const noexcept { return currentResponse.get(); }
    const juce::String& topLine() const noexcept { return line; }
    /** True while a job runs. */
    bool computing() const noexcept { return job != nullptr; }
    juce::Rectangle<int> gridArea() const;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void mouseMove (const juce::MouseEvent& event) override;
    void mouseExit (const juce::MouseEvent& event) override;
    void mouseDown (const juce::MouseEvent& event) override;

private:
    void startJob (bool withSummary);
    void jobDone (const MatrixViewJob::Result& result);
    void timerCallback() override;
    juce::String idleLine() const;

    MatrixViewJob::SourceFactory makeSource;
    std::unique_ptr<MatrixViewJob> job;
    bool jobReadsSummary = false;
    std::shared_ptr<const MatrixSummary> currentSummary;
    std::shared_ptr<const CellResponse> currentResponse;
    int chosenOutput = -1;
    int chosenInput = -1;
    juce::String line;
    juce::StringArray inputNames, outputNames;
    juce::ToggleButton envelopeInDb { "dB" };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MatrixView)
};

} // namespace KS

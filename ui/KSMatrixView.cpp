// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSMatrixView.h"

#include "KSCellResponsePainter.h"
#include "KSLookAndFeel.h"
#include "KSMatrixGridPainter.h"

namespace KS
{

namespace
{
// The delay before an incomplete result is asked for again as a full refresh.
constexpr int kRetryMilliseconds = 300;

const LookAndFeel& styleOf (juce::Component& component)
{
    // The window installs the plug-in's style; anything else would be a programming error.
    auto* style = dynamic_cast<LookAndFeel*> (&component.getLookAndFeel());
    jassert (style != nullptr);
    // Release builds fall back to the shared instance, so paint still has colours and fonts even
    // if the assertion would have failed.
    return style != nullptr ? *style : *LookAndFeel::getInstance();
}
} // namespace

// The view starts reading the matrix at once. The dB toggle only repaints, because the response
// painter chooses linear or dB from the toggle's state at paint time.
MatrixView::MatrixView (MatrixViewJob::SourceFactory factory) : makeSource (std::move (factory))
{
    envelopeInDb.setTooltip ("Impulse response as its level in dBFS");
    envelopeInDb.onClick = [this] { repaint(); };
    addAndMakeVisible (envelopeInDb);
    refresh();
}

// The timer stops first so that no retry can start a new job. Destroying the job then cancels it,
// waits for its thread, and empties its callback, so a delivery already queued does nothing.
MatrixView::~MatrixView()
{
    stopTimer();
    job.reset();
}

void MatrixView::refresh()
{
    startJob (true);
}

// The running job is destroyed before the new one is made, so at most one thread reads the source
// and a stale result cannot arrive. jobReadsSummary is kept so that chooseAt can tell whether the
// job it replaces was a refresh.
void MatrixView::startJob (bool withSummary)
{
    stopTimer();
    job.reset();
    jobReadsSummary = withSummary;
    line = withSummary ? "Reading the matrix..." : "Reading cell " + juce::String (chosenOutput + 1) + ", " + juce::String (chosenInput + 1) + "...";
    // The SafePointer makes a delivery that arrives after the view is deleted a no-op, in addition
    // to the job's own emptied callback.
    job = std::make_unique<MatrixViewJob> (makeSource, withSummary, chosenOutput, chosenInput,
                                           [safe = juce::Component::SafePointer<MatrixView> (this)] (const auto& result) {
                                               if (safe != nullptr)
                                                   safe->jobDone (result);
                                           });
    repaint();
}

void MatrixView::jobDone (const MatrixViewJob::Result& result)
{
    // Any incomplete result keeps the old picture. The retry always rereads the summary and the
    // chosen cell, even when the failed job was a cell-only read.
    job.reset();
    if (! result.complete)
    {
        // The matrix changed (or was being loaded) while it was read: ask again shortly.
        startTimer (kRetryMilliseconds);
        return;
    }
    // The summary is replaced only when the job asked for one; a cell-only job leaves it null and
    // the current one stays.
    if (result.summary != nullptr)
    {
        currentSummary = result.summary;
        // A chosen cell that the new matrix no longer has is forgotten.
        if (chosenOutput >= 0 && (chosenOutput >= currentSummary->outputs() || chosenInput >= currentSummary->inputs() || ! currentSummary->cell (chosenOutput, chosenInput).present))
            chosenOutput = chosenInput = -1;
    }
    // The response is always replaced, so a refresh with no cell chosen clears it. A cell
    // forgotten just above hides any response, because paint requires chosenOutput >= 0.
    currentResponse = result.response;
    line = idleLine();
    repaint();
}

void MatrixView::timerCallback()
{
    startJob (true);
}

juce::String MatrixView::idleLine() const
{
    // Empty until the first summary arrives. A negative loudest output means no cell has any
    // energy. Numbers are shown 1-based.
    if (currentSummary == nullptr)
        return {};
    if (currentSummary->loudestOutput() < 0)
        return "Every cell is silent: no matrix plays.";
    return juce::String (currentSummary->outputs()) + " outputs x " + juce::String (currentSummary->inputs()) + " inputs"
           + (currentSummary->layout() == Layout::diagonal ? " (Diagonal)" : "") + ", loudest cell: out "
           + juce::String (currentSummary->loudestOutput() + 1) + ", in " + juce::String (currentSummary->loudestInput() + 1)
           + ". Click a cell for its responses.";
}

void MatrixView::setChannelNames (const juce::StringArray& inputs, const juce::StringArray& outputs)
{
    inputNames = inputs;
    outputNames = outputs;
    repaint();
}

juce::Rectangle<int> MatrixView::gridArea() const
{
    // Painting, hovering and clicking all build the painter from this same area, so the cell that
    // is hit is always the cell that is drawn.
    return getLocalBounds().withTrimmedTop (kTopLine).withWidth (kGridWidth);
}

void MatrixView::hoverAt (juce::Point<int> point)
{
    // Hovering is ignored while a job runs, so the "Reading..." line stays until the result comes
    // in.
    if (job != nullptr || currentSummary == nullptr)
        return;
    int o = 0, i = 0;
    const bool overCell = MatrixGridPainter (*currentSummary, gridArea()).cellAt (point, o, i);
    const auto text = overCell ? currentSummary->describe (o, i, inputNames, outputNames) : idleLine();
    // Only the top strip is repainted, and only when the text changes, so moving over one cell
    // does not redraw the grid.
    if (text != line)
    {
        line = text;
        repaint (getLocalBounds().withHeight (kTopLine));
    }
}

void MatrixView::chooseAt (juce::Point<int> point)
{
    int o = 0, i = 0;
    // The chosen cell is set before startJob, because startJob reads it for both the top line and
    // the job's request.
    if (currentSummary == nullptr || ! MatrixGridPainter (*currentSummary, gridArea()).cellAt (point, o, i))
        return;
    chosenOutput = o;
    chosenInput = i;
    // A refresh under way is kept: its job now also reads the chosen cell.
    startJob (job != nullptr && jobReadsSummary);
}

void MatrixView::mouseMove (const juce::MouseEvent& event)
{
    hoverAt (event.getPosition());
}

void MatrixView::mouseExit (const juce::MouseEvent&)
{
    // (-1, -1) is rejected by cellAt, so leaving the view restores the idle line.
    hoverAt ({ -1, -1 });
}

void MatrixView::mouseDown (const juce::MouseEvent& event)
{
    chooseAt (event.getPosition());
}

void MatrixView::resized()
{
    // The toggle sits at the top right inside the kTopLine strip. paint keeps the line's text 90
    // pixels short of the right edge so the two do not overlap.
    envelopeInDb.setBounds (getWidth() - 70, 2, 64, 24);
}

void MatrixView::paint (juce::Graphics& g)
{
    const auto& style = styleOf (*this);
    g.fillAll (style.controlColour);
    g.setColour (style.textColour);
    g.setFont (style.bodyFont);
    g.drawText (line, 8, 0, getWidth() - 90, kTopLine, juce::Justification::centredLeft);

    if (currentSummary != nullptr)
        MatrixGridPainter (*currentSummary, gridArea()).paint (g, style, chosenOutput, chosenInput);

    const auto responseArea = getLocalBounds().withTrimmedTop (kTopLine).withTrimmedLeft (kGridWidth).reduced (8);
    // The responses need a response, a summary for the cell's description, and a chosen cell;
    // without all three the hint text is shown instead.
    if (currentResponse != nullptr && currentSummary != nullptr && chosenOutput >= 0)
        CellResponsePainter::paint (g, responseArea, *currentResponse, currentSummary->describe (chosenOutput, chosenInput, inputNames, outputNames),
                                    envelopeInDb.getToggleState(), style);
    else
        g.drawText ("Click a cell of the grid to see its impulse and magnitude responses.", responseArea,
                    juce::Justification::centred);
}

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSLookAndFeel.h"
#include "KSMatrixSummary.h"

#include <juce_graphics/juce_graphics.h>

namespace KS
{

/** Draws a matrix as a grid of outputs (rows) x inputs (columns) with the numbers of both, each
    cell coloured by its energy in dB relative to the loudest cell (KS::ColourScale), silent cells
    in grey, cells outside the "Diagonal" layout left empty, and a legend to the right. The matrix
    view window and kestrune-render --plot draw the same picture through it.

    The grid sits kLeft pixels from the area's left edge and kTop from its top, in square cells of
    at most kMaxCell pixels; the legend takes the kLegendWidth pixels to the right of the grid.

    Threading: [message thread] in the editor, or the thread that owns the image it draws into. */
class MatrixGridPainter
{
public:
    static constexpr int kLeft = 56;
    static constexpr int kTop = 40;
    static constexpr int kBottom = 12;
    static constexpr int kLegendWidth = 110;
    static constexpr int kLegendMinHeight = 200;
    static constexpr int kMaxCell = 48;

    MatrixGridPainter (const MatrixSummary& summary, juce::Rectangle<int> area);

    /** The size of a picture of this shape on its own (kestrune-render --plot): cells of
        768 / max(outputs, inputs) pixels, from 8 to kMaxCell. */
    static juce::Rectangle<int> imageBounds (int outputs, int inputs);

    void paint (juce::Graphics& g, const LookAndFeel& style, int selectedOutput = -1, int selectedInput = -1) const;

    /** The cell of the matrix under `point`, if there is one (off-diagonal cells of a "Diagonal"
        matrix are not). */
    bool cellAt (juce::Point<int> point, int& output, int& input) const;

    juce::Rectangle<int> cellBounds (int output, int input) const;
    int cellSize() const noexcept { return cell; }

private:
    void paintNumbers (juce::Graphics& g, const LookAndFeel& style) const;
    void paintLegend (juce::Graphics& g, const LookAndFeel& style) const;

    const MatrixSummary& summary;
    juce::Point<int> origin;
    int cell = 1;
};

} // namespace KS

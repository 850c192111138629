// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSMatrixGridPainter.h"

#include "KSColourScale.h"

namespace KS
{

namespace
{
/** Every how many rows or columns a number fits at this cell size. */
int numberStep (int cell)
{
    // Maps the cell size in pixels to a labelling step: 16 or more labels every row and column, 10
    // to 15 every second, 6 to 9 every fourth, and anything smaller every eighth. paintNumbers
    // always labels the first one, so with a step of 4 the labels read 1, 4, 8, 12 and so on.
    return cell >= 16 ? 1 : cell >= 10 ? 2
                        : cell >= 6    ? 4
                                       : 8;
}
} // namespace

// Chooses the largest square cell that fits both the width and the height left after the margins
// and the legend. For example, a 700 x 632 area with 16 outputs and 16 inputs gives byWidth (700 -
// 56 - 110) / 16 = 33 and byHeight (632 - 40 - 12) / 16 = 36, so the cell is 33. Counts are raised
// to at least 1 so that an empty summary cannot divide by zero.
MatrixGridPainter::MatrixGridPainter (const MatrixSummary& matrix, juce::Rectangle<int> area)
    : summary (matrix), origin (area.getX() + kLeft, area.getY() + kTop)
{
    const int rows = juce::jmax (1, summary.outputs());
    const int cols = juce::jmax (1, summary.inputs());
    const int byWidth = (area.getWidth() - kLeft - kLegendWidth) / cols;
    const int byHeight = (area.getHeight() - kTop - kBottom) / rows;
    // An area too small for the margins gives zero or negative sizes, and the clamp still leaves
    // one pixel per cell.
    cell = juce::jlimit (1, kMaxCell, juce::jmin (byWidth, byHeight));
}

juce::Rectangle<int> MatrixGridPainter::imageBounds (int outputs, int inputs)
{
    // For example, 64 x 64 gives 768 / 64 = 12-pixel cells and a 934 x 820 image. A 2 x 2 matrix
    // would give 384, which is clamped to 48, and the legend's minimum height then sets the image
    // height to 40 + 200 + 12 = 252.
    const int size = juce::jlimit (8, kMaxCell, 768 / juce::jmax (1, outputs, inputs));
    return { 0, 0, kLeft + inputs * size + kLegendWidth, kTop + juce::jmax (outputs * size, kLegendMinHeight) + kBottom };
}

juce::Rectangle<int> MatrixGridPainter::cellBounds (int output, int input) const
{
    // Does no range check, so a cell outside the matrix still gets a rectangle on the grid's
    // lattice.
    return { origin.x + input * cell, origin.y + output * cell, cell, cell };
}

bool MatrixGridPainter::cellAt (juce::Point<int> point, int& output, int& input) const
{
    // Negative offsets must be rejected before dividing, because integer division rounds toward
    // zero: -5 / 33 would otherwise land in row 0.
    const auto offset = point - origin;
    if (offset.x < 0 || offset.y < 0)
        return false;
    // output and input are written even when the function returns false, so callers may only use
    // them after a true result.
    output = offset.y / cell;
    input = offset.x / cell;
    return output < summary.outputs() && input < summary.inputs() && summary.cell (output, input).present;
}

void MatrixGridPainter::paint (juce::Graphics& g, const LookAndFeel& style, int selectedOutput, int selectedInput) const
{
    // A gap of one pixel between cells once they are big enough to show it.
    const int gap = cell >= 6 ? 1 : 0;
    // Absent cells are skipped and left showing the background. The gap is trimmed from the right
    // and bottom only, so each cell still starts on the lattice that cellBounds and cellAt use.
    for (int o = 0; o < summary.outputs(); ++o)
        for (int i = 0; i < summary.inputs(); ++i)
        {
            const auto& c = summary.cell (o, i);
            if (! c.present)
                continue;
            g.setColour (c.silent ? ColourScale::silentColour() : ColourScale::forDb (c.energyDb));
            g.fillRect (cellBounds (o, i).withTrimmedRight (gap).withTrimmedBottom (gap));
        }
    // The outline is drawn 2 pixels wide on the cell grown by one pixel, so it overlaps the
    // neighbouring cells' edges rather than covering the cell's own colour.
    if (selectedOutput >= 0 && selectedInput >= 0)
    {
        g.setColour (style.textColour);
        g.drawRect (cellBounds (selectedOutput, selectedInput).expanded (1), 2);
    }
    paintNumbers (g, style);
    paintLegend (g, style);
}

void MatrixGridPainter::paintNumbers (juce::Graphics& g, const LookAndFeel& style) const
{
    // Numbers are 1-based. Column labels are centred over their cell in a 40-pixel box just above
    // the grid; row labels are right-aligned in a 36-pixel box that ends 4 pixels left of the
    // grid.
    const int step = numberStep (cell);
    const int textHeight = 16;
    g.setColour (style.textColour);
    g.setFont (style.bodyFont.withHeight (12.0f));
    // origin.x - kLeft is the area's left edge, so the corner caption sits in the left margin,
    // level with the column numbers.
    g.drawText ("out \\ in", origin.x - kLeft + 4, origin.y - kTop, kLeft, textHeight, juce::Justification::centredLeft);
    for (int i = 0; i < summary.inputs(); ++i)
        if (i == 0 || (i + 1) % step == 0)
            g.drawText (juce::String (i + 1), origin.x + i * cell + cell / 2 - 20, origin.y - textHeight - 2, 40, textHeight,
                        juce::Justification::centredBottom);
    for (int o = 0; o < summary.outputs(); ++o)
        if (o == 0 || (o + 1) % step == 0)
            g.drawText (juce::String (o + 1), origin.x - 40, origin.y + o * cell + cell / 2 - textHeight / 2, 36, textHeight,
                        juce::Justification::centredRight);
}

void MatrixGridPainter::paintLegend (juce::Graphics& g, const LookAndFeel& style) const
{
    // Uses the same at-least-one counts as the constructor, so an empty matrix still has a legend
    // beside one cell's space.
    const int gridHeight = juce::jmax (summary.outputs(), 1) * cell;
    const int x = origin.x + juce::jmax (summary.inputs(), 1) * cell + 16;
    const int barWidth = 16;
    // The 36 pixels taken off leave room below the bar for the silent swatch. Because barHeight is
    // at least 200 - 36 = 164, the (barHeight - 1) divisors are never zero.
    const int barHeight = juce::jmax (gridHeight, kLegendMinHeight) - 36;
    const int y = origin.y;

    for (int row = 0; row < barHeight; ++row)
    {
        // Row 0 takes scale position 1.0 and the last row takes 0.0, one pixel-high strip per row,
        // so the loudest colour is at the top.
        g.setColour (ColourScale::at (1.0 - (double) row / (barHeight - 1)));
        g.fillRect (x, y + row, barWidth, 1);
    }
    g.setColour (style.textColour);
    g.setFont (style.bodyFont.withHeight (12.0f));
    g.drawText ("dB re loudest", x - 4, y - 26, kLegendWidth - 12, 16, juce::Justification::centredLeft);
    // One tick every 20 dB from 0 down to kBottomDb, placed linearly: 0 dB lands on the top row,
    // kBottomDb on the last row, and a value at half of kBottomDb halfway down. A bottom that is
    // not a multiple of 20 gets no tick at its own end.
    for (double db = 0.0; db >= ColourScale::kBottomDb; db -= 20.0)
    {
        const int tickY = y + juce::roundToInt ((db / ColourScale::kBottomDb) * (barHeight - 1));
        g.fillRect (x + barWidth, tickY, 4, 1);
        g.drawText (juce::String ((int) db), x + barWidth + 6, tickY - 7, 40, 14, juce::Justification::centredLeft);
    }

    // The silent swatch sits 12 pixels below the bar, outside the colour scale, because silent
    // cells are drawn in their own colour and not from the dB scale.
    const int swatchY = y + barHeight + 12;
    g.setColour (ColourScale::silentColour());
    g.fillRect (x, swatchY, barWidth, 12);
    g.setColour (style.textColour);
    g.drawText ("silent", x + barWidth + 6, swatchY - 1, 60, 14, juce::Justification::centredLeft);
}

} // namespace KS

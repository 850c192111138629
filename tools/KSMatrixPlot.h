// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSRenderConsole.h"
#include "KSRenderExit.h"
#include "KSRenderSettings.h"

#include <juce_graphics/juce_graphics.h>

namespace KS
{

/** kestrune-render --plot: the picture of a matrix file as PNG, without rendering anything. The
    grid (outputs x inputs, each cell coloured by its energy relative to the loudest cell) goes to
    the --plot file; with --plot-cell O,I that cell's impulse and magnitude responses go to a
    second file beside it, named after the first with "-out<O>-in<I>" before the extension.

    The matrix is laid out as the plug-in lays it out (--mode, --inputs, --outputs), at the
    file's own rate. Inputs default to the measurements of a SOFA file and to the channels of a
    "Diagonal" file; a "Multi" file needs --inputs, since its taps per cell follow from it.

    Threading: [message thread] of the renderer (JUCE's graphics are initialised). */
class MatrixPlot
{
public:
    MatrixPlot (const RenderSettings& settings, RenderConsole& console);

    RenderExit run();

    /** Where the cell picture of `gridPath` for cell (output, input), both from 1, goes. */
    static juce::File cellPicturePath (const juce::File& gridPath, int output, int input);

private:
    bool decideShape (int channels, int matrixInputs, int& inputs, int& outputs);
    bool writePng (const juce::Image& image, const juce::File& file);

    const RenderSettings& settings;
    RenderConsole& console;
};

} // namespace KS

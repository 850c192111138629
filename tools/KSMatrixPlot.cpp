// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSMatrixPlot.h"

#include "KSCellResponsePainter.h"
#include "KSMatrixFileCells.h"
#include "KSMatrixGridPainter.h"
#include "KSSofaFile.h"
#include "KSUnreadableFile.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace KS
{

namespace
{
/** The look and feel for the time of one picture: fonts and colours of the plug-in. */
struct ScopedStyle
{
    // The destructor's release pairs with this acquire, so the style stays held for as long as a
    // ScopedStyle lives.
    ScopedStyle() : style (*LookAndFeel::acquire()) {}
    ~ScopedStyle() { LookAndFeel::release(); }
    LookAndFeel& style;
};

juce::Image blankImage (juce::Rectangle<int> bounds, const LookAndFeel& style)
{
    // The image is created without clearing, so fillAll is what gives every pixel a defined colour
    // before painting.
    juce::Image image (juce::Image::RGB, bounds.getWidth(), bounds.getHeight(), false);
    juce::Graphics g (image);
    g.fillAll (style.controlColour);
    return image;
}
} // namespace

MatrixPlot::MatrixPlot (const RenderSettings& renderSettings, RenderConsole& renderConsole)
    : settings (renderSettings), console (renderConsole)
{
}

juce::File MatrixPlot::cellPicturePath (const juce::File& gridPath, int output, int input)
{
    // For example, "plot.png" with cell (2, 3) becomes "plot-out2-in3.png" in the same folder.
    const auto suffix = "-out" + juce::String (output) + "-in" + juce::String (input);
    return gridPath.getSiblingFile (gridPath.getFileNameWithoutExtension() + suffix + gridPath.getFileExtension());
}

bool MatrixPlot::decideShape (int channels, int matrixInputs, int& inputs, int& outputs)
{
    inputs = settings.inputs > 0 ? settings.inputs : matrixInputs; // a conf says its inputs
    outputs = settings.outputs;
    // A SOFA file gives one input per measurement, capped at maxChannels. An unreadable set leaves
    // 0 and falls through to the rules below.
    if (inputs == 0 && SofaFile::isSofaPath (settings.matrixPath))
    {
        SofaFile sofa;
        inputs = sofa.read (settings.matrixPath) ? juce::jmin (sofa.measurements(), RenderSettings::maxChannels) : 0;
    }
    if (inputs == 0 && settings.layout == Layout::diagonal)
        inputs = channels >= 2 ? juce::jmin (channels, RenderSettings::maxChannels) : outputs;
    if (inputs == 0)
    {
        console.error ("give --inputs N: the taps per cell of a Multi matrix file follow from its input count");
        return false;
    }
    // With inputs known, a diagonal layout mirrors them; otherwise outputs default to the file's
    // channels, capped at maxChannels.
    if (outputs == 0)
        outputs = settings.layout == Layout::diagonal ? inputs : juce::jmin (channels, RenderSettings::maxChannels);
    if (settings.layout == Layout::diagonal && inputs != outputs)
    {
        console.error ("the Diagonal mode needs as many outputs as inputs");
        return false;
    }
    return true;
}

bool MatrixPlot::writePng (const juce::Image& image, const juce::File& file)
{
    // Beside it under another name first: a picture that cannot be written leaves the file as it was.
    juce::TemporaryFile temporary (file);
    bool written = false;
    {
        juce::FileOutputStream out (temporary.getFile());
        written = out.openedOk() && juce::PNGImageFormat().writeImageToStream (image, out);
        // The flush comes before the status check so that a failed final write shows up. The
        // stream's scope then closes the file before it replaces the target.
        out.flush();
        written = written && out.getStatus().wasOk();
    }
    // On failure the juce::TemporaryFile destructor deletes the temporary, so the target stays as
    // it was.
    if (! written || ! temporary.overwriteTargetFileWithTemporary())
    {
        console.error ("cannot write the picture '" + file.getFullPathName() + "'");
        return false;
    }
    return true;
}

RenderExit MatrixPlot::run()
{
    MatrixFile file;
    bool readable = false;
    // A file too large to load is reported as unreadable instead of ending the program.
    try
    {
        readable = file.read (settings.matrixPath);
    }
    catch (const std::bad_alloc&)
    {
        file.errorText = "it does not fit in memory";
    }
    if (! readable)
    {
        console.error (UnreadableFile::describe ("matrix file", settings.matrixPath, file.errorText));
        return RenderExit::unreadableFile;
    }

    int inputs = 0, outputs = 0;
    if (! decideShape (file.channels(), file.matrixInputs, inputs, outputs))
        return RenderExit::usage;
    MatrixFileCells cells (file, settings.layout, inputs, outputs);
    // A zero length means the cell map gave no taps for this input count.
    if (cells.length() < 1)
    {
        console.error ("the matrix file has fewer frames than inputs (" + juce::String (inputs) + ")");
        return RenderExit::usage;
    }
    // Both are counted from 1; a cell output of 0 means no --plot-cell was given.
    const int cellOutput = settings.plotCellOutput, cellInput = settings.plotCellInput;
    if (cellOutput > 0 && (cellOutput > outputs || cellInput > inputs || (settings.layout == Layout::diagonal && cellOutput != cellInput)))
    {
        console.error ("--plot-cell " + juce::String (cellOutput) + "," + juce::String (cellInput) + " is not a cell of the "
                       + juce::String (outputs) + " x " + juce::String (inputs) + (settings.layout == Layout::diagonal ? " diagonal" : "")
                       + " matrix");
        return RenderExit::usage;
    }

    MatrixSummary summary;
    // compute takes a cancel flag; this one is never set, so the summary always runs to the end.
    const std::atomic<bool> never { false };
    summary.compute (cells, never);

    // Held until return, so both pictures use the same style.
    const ScopedStyle look;
    const auto gridFile = juce::File::getCurrentWorkingDirectory().getChildFile (settings.plotPath);
    auto grid = blankImage (MatrixGridPainter::imageBounds (outputs, inputs), look.style);
    {
        juce::Graphics g (grid);
        // Passes 0-based indices; without a cell this gives -1, -1.
        MatrixGridPainter (summary, grid.getBounds()).paint (g, look.style, cellOutput - 1, cellInput - 1);
    }
    // The grid is written first, so a failure on the cell picture still leaves the grid file in
    // place.
    if (! writePng (grid, gridFile))
        return RenderExit::cannotWriteOutput;
    console.note ("wrote the picture of the " + juce::String (outputs) + " x " + juce::String (inputs) + " matrix ("
                  + juce::String (cells.length()) + " taps per cell) to " + gridFile.getFullPathName());

    if (cellOutput > 0)
    {
        std::vector<float> taps;
        cells.readCell (cellOutput - 1, cellInput - 1, taps);
        CellResponse response;
        response.compute (taps.data(), taps.size(), cells.sampleRate());
        auto picture = blankImage (CellResponsePainter::imageBounds(), look.style);
        {
            juce::Graphics g (picture);
            // reduced (8) leaves an 8-pixel margin of the background colour around the plot.
            CellResponsePainter::paint (g, picture.getBounds().reduced (8), response,
                                        summary.describe (cellOutput - 1, cellInput - 1), false, look.style);
        }
        const auto cellFile = cellPicturePath (gridFile, cellOutput, cellInput);
        if (! writePng (picture, cellFile))
            return RenderExit::cannotWriteOutput;
        console.note ("wrote the responses of cell (" + juce::String (cellOutput) + ", " + juce::String (cellInput) + ") to "
                      + cellFile.getFullPathName());
    }
    return RenderExit::ok;
}

} // namespace KS

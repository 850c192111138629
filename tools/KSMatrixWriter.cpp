// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSMatrixWriter.h"

#include "KSFileIdentity.h"
#include "KSMatrixConf.h"
#include "KSRecordedInputs.h"
#include "KSRenderConsole.h"
#include "KSSofaFile.h"
#include "KSUnreadableFile.h"

namespace KS
{

// M is resolved to a full path once, so reading, identity checks and conf lookups all use the same
// file. Messages show settings.matrixPath as the user typed it.
MatrixWriter::MatrixWriter (const RenderSettings& s, RenderConsole& c)
    : settings (s), console (c),
      matrixPath (juce::File::getCurrentWorkingDirectory().getChildFile (s.matrixPath).getFullPathName()),
      output (s.writeMatrixPath, s.outputFormat, c)
{
}

RenderExit MatrixWriter::run()
{
    // Runs before M is read, so a clash is found without loading the matrix.
    if (const auto status = checkNothingIsOverwritten(); status != RenderExit::ok)
        return status;
    MatrixFile file;
    if (const auto status = read (file); status != RenderExit::ok)
        return status;

    const int inputs = inputsOf (file);
    if (inputs == 0)
    {
        console.error ("the matrix file '" + settings.matrixPath
                       + "' does not say how many inputs its filters are for: give --inputs");
        return RenderExit::usage;
    }
    // --outputs wins; otherwise a diagonal layout mirrors the inputs, and other layouts take M's
    // channel count capped at maxChannels.
    const int outputs = settings.outputs > 0                  ? settings.outputs
                        : settings.layout == Layout::diagonal ? inputs
                                                              : juce::jmin (file.channels(), RenderSettings::maxChannels);
    // Only reachable when --outputs was given, since the default for a diagonal layout already
    // equals the inputs.
    if (settings.layout == Layout::diagonal && outputs != inputs)
    {
        console.error ("the Diagonal mode needs as many outputs as inputs (" + juce::String (inputs) + "), not "
                       + juce::String (outputs));
        return RenderExit::usage;
    }
    return write (file, inputs, outputs);
}

RenderExit MatrixWriter::checkNothingIsOverwritten() const
{
    // A conf's sound files are sources too.
    juce::StringArray sources (matrixPath);
    // A conf lists other files, and each of them must also differ from OUT.
    if (MatrixConf::isConfPath (matrixPath))
        sources.addArray (MatrixConf::filesNamedBy (matrixPath));
    const auto out = FileIdentity::of (settings.writeMatrixPath);
    // An absent output identity (OUT not yet created) matches nothing.
    for (const auto& source : sources)
        if (const auto id = FileIdentity::of (source); id && out && *id == *out)
        {
            console.error ("the output '" + settings.writeMatrixPath + "' is '" + source
                           + "' (the same file), which the matrix is made from: it would overwrite it");
            return RenderExit::usage;
        }
    return RenderExit::ok;
}

RenderExit MatrixWriter::read (MatrixFile& file)
{
    try
    {
        if (file.read (matrixPath))
            return RenderExit::ok;
    }
    catch (const std::bad_alloc&)
    {
        file.errorText = "it does not fit in memory";
    }
    console.error (UnreadableFile::describe ("matrix file", settings.matrixPath, file.errorText));
    return RenderExit::unreadableFile;
}

int MatrixWriter::inputsOf (const MatrixFile& file) const
{
    // Precedence: --inputs, then the count M itself carries, then a SOFA set's measurements, then
    // the channels of a diagonal file with at least two channels, and last a count recorded in the
    // file's comment. For example, a 4-channel diagonal file with no other source gives 4.
    if (settings.inputs > 0)
        return settings.inputs;
    if (file.matrixInputs > 0)
        return file.matrixInputs;
    if (SofaFile::isSofaPath (matrixPath))
    {
        SofaFile sofa;
        return sofa.read (matrixPath) ? sofa.measurements() : 0;
    }
    if (settings.layout == Layout::diagonal && file.channels() >= 2)
        return juce::jmin (file.channels(), RenderSettings::maxChannels);
    return RecordedInputs::ofFile (matrixPath);
}

RenderExit MatrixWriter::write (const MatrixFile& file, int inputs, int outputs)
{
    const auto cellMap = file.cellMap (settings.layout, inputs, outputs);
    const auto length = (int) cellMap.length;
    juce::String error;
    // A zero length ends the run before anything is created on disk.
    if (length == 0)
    {
        console.error ("the matrix file '" + settings.matrixPath + "' gives filters of no taps for "
                       + juce::String (inputs) + " inputs");
        return RenderExit::matrixNotLoaded;
    }
    // Checked before open(), so an unsuitable format never creates a temporary file.
    if (! settings.outputFormat.canHold (outputs, file.sampleRate(), error))
    {
        console.error ("the output '" + settings.writeMatrixPath + "': " + error);
        return RenderExit::usage;
    }
    if (! output.open (outputs, file.sampleRate()))
        return RenderExit::cannotWriteOutput;
    output.recordInputs (inputs);

    // One input's filters at a time: channel o gets cell (o, i), zeros where M has none.
    juce::AudioBuffer<float> filters (outputs, length);
    for (int i = 0; i < inputs; ++i)
    {
        // Only cells in column i fill rows, so clearing leaves zeros in every output that has no
        // cell, or a null one, for this input.
        filters.clear();
        for (const auto& cell : cellMap.cells)
            if (cell.col == i && cell.samples != nullptr)
                filters.copyFrom (cell.row, 0, cell.samples, length);
        // A failed write stops the loop; finish() then discards the temporary file and returns the
        // error status.
        if (! output.write (filters, length))
            break;
    }
    // The label numbers outputs from 1 in each clipping warning.
    const auto written = output.finish (outputs, [] (int o) { return "output " + juce::String (o + 1) + "'s filters"; });
    if (written != RenderExit::ok)
        return written;
    console.summary ("kestrune-render: " + settings.writeMatrixPath + ": a Multi matrix of " + juce::String (inputs)
                     + " inputs x " + juce::String (outputs) + " outputs of " + juce::String (length) + " taps at "
                     + juce::String (file.sampleRate()) + " Hz (" + settings.outputFormat.description() + ") from '"
                     + settings.matrixPath + "'");
    return RenderExit::ok;
}

} // namespace KS

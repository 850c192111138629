// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSBlockWriter.h"
#include "KSRenderExit.h"
#include "KSOutputFormat.h"
#include "KSTemporaryOutput.h"

#include <functional>

namespace KS
{

class RenderConsole;

/** A "Multi" matrix file the renderer writes (--make-matrix, --write-matrix): written under a
    temporary name that takes the file's place only when complete, so that an error leaves it as
    it was, and checked for filters clipped by an integer format once written.

    Threading: [one thread]; writes files. */
class MatrixFileOutput
{
public:
    MatrixFileOutput (const juce::String& path, const OutputFormat& format, RenderConsole& console);

    /** Opens the temporary file for `channels` channels at `rate`; says why on the console when
        it cannot. */
    bool open (int channels, int rate);

    /** Appends `length` frames of every channel of `filters`; false (the reason kept for
        finish()) once a write has failed. */
    bool write (const juce::AudioBuffer<float>& filters, int length);

    /** Notes the input count in the file's comment. */
    bool recordInputs (int inputs) { return writer.recordInputs (inputs); }

    /** Closes the file and puts it in place, or discards it after an error; then warns, for
        each channel that passed full scale in an integer format, with `clippedChannel (c)`
        (for instance "output 2's filters"). Returns the exit status. */
    RenderExit finish (int channels, const std::function<juce::String (int channel)>& clippedChannel);

private:
    const juce::String path;
    const OutputFormat& format;
    RenderConsole& console;
    TemporaryOutput output;
    BlockWriter writer;
    juce::String error;
};

} // namespace KS

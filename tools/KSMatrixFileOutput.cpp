// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSMatrixFileOutput.h"

#include "KSRenderConsole.h"

namespace KS
{

MatrixFileOutput::MatrixFileOutput (const juce::String& p, const OutputFormat& f, RenderConsole& c)
    : path (p), format (f), console (c)
{
}

bool MatrixFileOutput::open (int channels, int rate)
{
    // The writer works on the descriptor of the output created here, and the message prefers the
    // output's own error over the writer's.
    if (output.create (path, error) && writer.open (output.descriptor(), format, channels, rate))
        return true;
    console.error ("cannot write '" + path + "': " + (error.isNotEmpty() ? error : writer.errorText));
    return false;
}

bool MatrixFileOutput::write (const juce::AudioBuffer<float>& filters, int length)
{
    // After the first failure later writes are skipped, and every call returns false.
    if (error.isEmpty() && ! writer.write (filters, 0, length))
        error = writer.errorText;
    return error.isEmpty();
}

RenderExit MatrixFileOutput::finish (int channels, const std::function<juce::String (int channel)>& clippedChannel)
{
    // The file is committed only when every write and the close succeeded; otherwise it is
    // discarded and any existing file stays as it was.
    if (error.isEmpty() && ! writer.close())
        error = writer.errorText;
    if (error.isEmpty())
        output.commit (error);
    if (error.isNotEmpty())
    {
        output.discard();
        console.error ("cannot write '" + path + "': " + error + "; it was left as it was");
        return RenderExit::cannotWriteOutput;
    }
    for (int c = 0; c < channels; ++c)
        if (format.isInteger() && writer.peak (c) > 1.0f)
            console.warning (clippedChannel (c) + " pass full scale and were clipped in the " + format.description()
                             + " file: write floating point (--bits 32)");
    return RenderExit::ok;
}

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSRenderer.h"

#include "KSBlockReader.h"
#include "KSBlockWriter.h"
#include "KSOfflineHost.h"
#include "KSRenderProgress.h"
#include "KSStateBlock.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace KS
{

namespace
{
void printError (const juce::String& text)
{
    std::fprintf (stderr, "kestrune-render: %s\n", text.toRawUTF8());
    std::fflush (stderr);
}

void printWarning (const juce::String& text)
{
    printError ("warning: " + text);
}

juce::String decibels (float peak)
{
    return peak > 0.0f ? juce::String (20.0 * std::log10 ((double) peak), 1) : juce::String ("-inf");
}

juce::String describeFile (const juce::String& path, const SF_INFO& info)
{
    return "'" + path + "' (" + juce::String (info.channels) + " channels, " + juce::String ((juce::int64) info.frames)
           + " frames at " + juce::String (info.samplerate) + " Hz)";
}
} // namespace

Renderer::Renderer (const RenderSettings& s) : settings (s) {}

RenderExit Renderer::run()
{
    if (const auto status = readSavedState(); status != RenderExit::ok)
        return status;
    if (const auto status = openFiles(); status != RenderExit::ok)
        return status;
    if (const auto status = decideChannels(); status != RenderExit::ok)
        return status;
    compareSampleRates();

    OfflineHost::Configuration configuration;
    configuration.inputs = settings.inputs;
    configuration.outputs = settings.outputs;
    configuration.mode = settings.mode;
    configuration.fftSize = settings.fftSize;
    configuration.zeroLatency = settings.zeroLatency;
    configuration.gainDb = settings.gainDb;
    configuration.blockSize = settings.blockSize;
    configuration.sampleRate = input.info.samplerate;
    configuration.savedState = savedState;
    OfflineHost host (configuration);
    if (! host.ready())
    {
        printError ("the plug-in did not take the settings (" + juce::String (settings.inputs) + " inputs, "
                    + juce::String (settings.outputs) + " outputs, FFT " + juce::String (settings.fftSize)
                    + ", block " + juce::String (settings.blockSize) + ")");
        return RenderExit::failed;
    }

    const auto loadStarted = std::chrono::steady_clock::now();
    if (const auto status = loadMatrix (host); status != RenderExit::ok)
        return status;
    loadSeconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - loadStarted).count();
    if (const auto status = render (host); status != RenderExit::ok)
        return status;
    return sampleRatesDiffer ? RenderExit::sampleRateMismatch : RenderExit::ok;
}

RenderExit Renderer::readSavedState()
{
    if (settings.statePath.isEmpty())
        return RenderExit::ok;
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (settings.statePath);
    if (! file.existsAsFile() || ! file.loadFileAsData (savedState))
    {
        printError ("cannot read the saved state '" + settings.statePath + "'");
        return RenderExit::unreadableFile;
    }
    const auto state = StateBlock::read (savedState.getData(), (int) savedState.getSize());
    if (state == nullptr || ! state->getTagName().equalsIgnoreCase ("PARAMETERS"))
    {
        printError ("'" + settings.statePath + "' is not a saved Kestrune state (\"VC2!\" and the settings as XML)");
        return RenderExit::unreadableFile;
    }
    juce::String error;
    if (! settings.takeFromSavedState (*state, error))
    {
        printError (error);
        return RenderExit::usage;
    }
    return RenderExit::ok;
}

RenderExit Renderer::openFiles()
{
    // Writing the result over a file being read would destroy it.
    const auto output = juce::File::getCurrentWorkingDirectory().getChildFile (settings.outputPath);
    for (const auto* path : { &settings.inputPath, &settings.matrixPath })
        if (juce::File::getCurrentWorkingDirectory().getChildFile (*path) == output)
        {
            printError ("the output '" + settings.outputPath + "' would overwrite the file it is made from");
            return RenderExit::usage;
        }

    const std::pair<SoundFile*, const juce::String*> files[] = { { &input, &settings.inputPath },
                                                                 { &matrix, &settings.matrixPath } };
    for (const auto& [file, path] : files)
    {
        file->open (path->toRawUTF8(), SFM_READ);
        if (file->handle == nullptr)
        {
            printError (juce::String ("cannot read the ") + (file == &input ? "input" : "matrix file") + " '"
                        + *path + "': " + juce::String (file->errorText));
            return RenderExit::unreadableFile;
        }
    }
    return RenderExit::ok;
}

RenderExit Renderer::decideChannels()
{
    const int available = input.info.channels;
    if (settings.inputs == 0)
    {
        if (available > RenderSettings::maxChannels)
        {
            printError ("the input " + describeFile (settings.inputPath, input.info)
                        + " has more channels than the plug-in's 64 inputs: choose them with --inputs");
            return RenderExit::usage;
        }
        settings.inputs = available;
    }
    if (available < settings.inputs)
    {
        printError ("the input " + describeFile (settings.inputPath, input.info) + " has fewer channels than the "
                    + juce::String (settings.inputs) + " inputs asked for (--inputs)");
        return RenderExit::tooFewInputChannels;
    }

    if (settings.mode == 1)
    {
        if (settings.outputs != 0 && settings.outputs != settings.inputs)
        {
            printError ("the Diagonal mode needs as many outputs as inputs (" + juce::String (settings.inputs)
                        + "), not " + juce::String (settings.outputs));
            return RenderExit::usage;
        }
        settings.outputs = settings.inputs;
    }
    else if (settings.outputs == 0)
    {
        settings.outputs = juce::jmin (matrix.info.channels, RenderSettings::maxChannels);
    }

    // A matrix with fewer channels than the layout reads leaves those filters silent.
    const bool oneChannelHoldsAll = settings.mode == 1 && matrix.info.channels == 1;
    if (! oneChannelHoldsAll && matrix.info.channels < settings.outputs)
        printWarning ("the matrix file " + describeFile (settings.matrixPath, matrix.info) + " has no filters for outputs "
                      + juce::String (matrix.info.channels + 1) + " to " + juce::String (settings.outputs)
                      + ": they stay silent");
    return RenderExit::ok;
}

void Renderer::compareSampleRates()
{
    if (matrix.info.samplerate == input.info.samplerate)
        return;
    sampleRatesDiffer = true;
    printWarning ("the matrix file is at " + juce::String (matrix.info.samplerate) + " Hz, the input at "
                  + juce::String (input.info.samplerate) + " Hz: rendering at the input's "
                  + juce::String (input.info.samplerate) + " Hz with the filters as they are");
}

RenderExit Renderer::loadMatrix (OfflineHost& host)
{
    // The plug-in reads the matrix file itself; this handle was only for its description.
    matrix.close();
    const int result = host.loadMatrix (juce::File::getCurrentWorkingDirectory()
                                            .getChildFile (settings.matrixPath)
                                            .getFullPathName());
    if (result > 0)
        return RenderExit::ok;
    if (result == 0)
    {
        printError ("the plug-in could not load the matrix file " + describeFile (settings.matrixPath, matrix.info)
                    + " for " + juce::String (settings.inputs) + " inputs and " + juce::String (settings.outputs)
                    + " outputs: " + whyTheMatrixDidNotLoad());
        return RenderExit::matrixNotLoaded;
    }
    printError ("the plug-in did not switch to the matrix (it stayed busy); see its log");
    return RenderExit::failed;
}

juce::String Renderer::whyTheMatrixDidNotLoad() const
{
    const auto frames = (juce::int64) matrix.info.frames;
    if (frames == 0)
        return "the file has no frames";
    const bool dividedAmongInputs = settings.mode == 0 || matrix.info.channels < 2;
    if (dividedAmongInputs && frames < settings.inputs)
        return "its " + juce::String (frames) + " frames are fewer than one per input";
    return "see the plug-in's log";
}

RenderExit Renderer::render (OfflineHost& host)
{
    const int d = settings.blockSize;
    const int rate = input.info.samplerate;
    const int64_t inputFrames = input.info.frames;
    const int latency = host.latency();
    const int64_t skip = settings.raw ? 0 : latency;
    const int64_t length = settings.raw ? inputFrames : inputFrames > 0 ? inputFrames + host.filterLength() - 1 : 0;

    BlockWriter writer;
    if (! writer.open (settings.outputPath, settings.outputs, rate, length))
    {
        printError ("cannot write the output '" + settings.outputPath + "': " + writer.errorText);
        return RenderExit::cannotWriteOutput;
    }

    BlockReader reader (input);
    RenderProgress progress (length, rate, settings.progress);
    juce::AudioBuffer<float> block (OfflineHost::channels, d);
    const auto started = std::chrono::steady_clock::now();

    // `played`: stream samples so far; stream sample skip + t is output sample t.
    int64_t played = 0;
    int64_t written = 0;
    while (written < length)
    {
        reader.read (block, settings.inputs, d);
        for (int c = settings.inputs; c < OfflineHost::channels; ++c)
            juce::FloatVectorOperations::clear (block.getWritePointer (c), d);
        host.process (block);

        const int from = (int) juce::jlimit<int64_t> (0, d, skip - played);
        const int count = (int) juce::jmin<int64_t> (d - from, length - written);
        if (count > 0 && ! writer.write (block, from, count))
        {
            printError ("cannot write the output '" + settings.outputPath + "': " + writer.errorText);
            return RenderExit::cannotWriteOutput;
        }
        played += d;
        written += juce::jmax (count, 0);
        progress.update (written);
    }
    const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
    progress.finish();

    if (! writer.close())
    {
        printError ("cannot complete the output '" + settings.outputPath + "': " + writer.errorText);
        return RenderExit::cannotWriteOutput;
    }
    printSummary (writer, length, latency, seconds);
    return RenderExit::ok;
}

void Renderer::printSummary (const BlockWriter& writer, int64_t length, int latency, double seconds) const
{
    const int rate = input.info.samplerate;
    const double duration = (double) length / rate;
    const bool w64 = (BlockWriter::formatFor (length, settings.outputs) & SF_FORMAT_TYPEMASK) == SF_FORMAT_W64;

    juce::String peaks;
    for (int o = 0; o < settings.outputs; ++o)
        peaks << (o > 0 ? ", " : "") << (o + 1) << ": " << decibels (writer.peak (o));

    juce::String line;
    line << "kestrune-render: " << settings.outputPath << ": " << settings.outputs << " outputs x "
         << juce::String (duration, 3) << " s (" << juce::String ((juce::int64) length) << " frames at " << rate
         << " Hz, float " << (w64 ? "W64" : "WAV") << ", "
         << (settings.raw ? "raw: latency " + juce::String (latency) + " included"
                          : "aligned: latency " + juce::String (latency) + " removed, tail included")
         << ") in " << juce::String (seconds, 3) << " s after loading the matrix in " << juce::String (loadSeconds, 3)
         << " s, real-time factor "
         << juce::String (duration > 0.0 ? seconds / duration : 0.0, 4) << "; peak per output (dBFS): " << peaks;
    std::printf ("%s\n", line.toRawUTF8());
    std::fflush (stdout);
}

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSRenderer.h"

#include "KSBlockReader.h"
#include "KSFileIdentity.h"
#include "KSLogFile.h"
#include "KSMatrixConf.h"
#include "KSOfflineHost.h"
#include "KSRecordedInputs.h"
#include "KSRenderConsole.h"
#include "KSRenderProgress.h"
#include "KSSofaFile.h"
#include "KSStateBlock.h"
#include "KSUnreadableFile.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <sys/stat.h>

namespace KS
{

namespace
{
constexpr int64_t unknownLength = std::numeric_limits<int64_t>::max();

// Gives a peak as decibels with one decimal, 20·log10(peak): 0.5 gives "-6.0" and 2.0 gives "6.0".
// A peak of zero or below gives "-inf" and log10 is never called on it.
juce::String decibels (float peak)
{
    return peak > 0.0f ? juce::String (20.0 * std::log10 ((double) peak), 1) : juce::String ("-inf");
}

// Adds "s" for every count but 1: plural (0, "frame") is "0 frames" and plural (1, "frame") is "1
// frame".
juce::String plural (int64_t n, const char* word)
{
    return juce::String ((juce::int64) n) + " " + word + (n == 1 ? "" : "s");
}

/** "1-16, 33": channel indices from 0 written as the numbers from 1 that users give. */
juce::String channelList (const std::vector<int>& channels)
{
    // Each run of consecutive indices becomes one item, so {0, 1, 2, 3, 5} gives "1-4, 6". An
    // index that is not one more than the one before starts a new run, and an empty vector gives
    // an empty string.
    juce::StringArray items;
    for (size_t k = 0; k < channels.size();)
    {
        size_t end = k + 1;
        while (end < channels.size() && channels[end] == channels[end - 1] + 1)
            ++end;
        const int first = channels[k] + 1, last = channels[end - 1] + 1;
        items.add (first == last ? juce::String (first) : juce::String (first) + "-" + juce::String (last));
        k = end;
    }
    return items.joinIntoString (", ");
}

// With framesKnown false the frame count is left out, as in "the input 'x.wav' (2 channels, at
// 48000 Hz)". A stream's announced length is not printed as if it were true.
juce::String describeFile (const juce::String& name, const SF_INFO& info, bool framesKnown = true)
{
    return name + " (" + plural (info.channels, "channel") + ", "
           + (framesKnown ? plural (info.frames, "frame") + " at " : juce::String ("at "))
           + juce::String (info.samplerate) + " Hz)";
}
} // namespace

// The settings are kept as a copy because later steps fill in inputs and outputs. The console is
// held by reference and must outlive the renderer.
Renderer::Renderer (const RenderSettings& s, RenderConsole& c) : settings (s), console (c) {}

RenderExit Renderer::run()
{
    // Steps run in this order, and the first status other than ok ends the render. The saved
    // state's settings are taken before anything reads them, and the files are open before the
    // channels are decided. The counts are settled before the rates, log and output are checked.
    // The output file is created last, only after every earlier check has passed.
    for (auto step : { &Renderer::readSavedState, &Renderer::checkNothingIsOverwritten, &Renderer::openFiles,
                       &Renderer::decideChannels, &Renderer::checkSampleRates, &Renderer::prepareLog,
                       &Renderer::prepareOutput })
        if (const auto status = (this->*step)(); status != RenderExit::ok)
            return status;
    // Both steps only warn. They run after every check so that their messages give the counts this
    // render really uses.
    tellHowTheMatrixIsRead();
    warnAboutUnusedMatrixData();

    // The plug-in runs at the input's sample rate, so a matrix at another rate is brought to the
    // input's rate (see checkSampleRates).
    auto configuration = OfflineHost::configurationOf (settings, savedState);
    configuration.blockSize = settings.blockSize;
    configuration.sampleRate = input.info.samplerate;
    OfflineHost host (configuration);
    // The settings passed to the plug-in are repeated in the error so the user can see which ones
    // it refused.
    if (! host.ready())
    {
        console.error ("the plug-in did not take the settings (" + juce::String (settings.inputs) + " inputs, "
                       + juce::String (settings.outputs) + " outputs, FFT " + juce::String (settings.fftSize)
                       + ", block " + juce::String (settings.blockSize) + ")");
        return RenderExit::failed;
    }

    // The measured time covers the matrix load and the switch to it. loadSeconds is set only when
    // the load succeeds and appears in the summary.
    const auto loadStarted = std::chrono::steady_clock::now();
    if (const auto status = loadMatrix (host); status != RenderExit::ok)
        return status;
    loadSeconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - loadStarted).count();
    return render (host);
}

RenderExit Renderer::readSavedState()
{
    // Without --state nothing is read and savedState stays empty.
    if (settings.statePath.isEmpty())
        return RenderExit::ok;
    // A relative path is resolved against the current working directory, like every other path in
    // this class.
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (settings.statePath);
    if (! file.existsAsFile() || ! file.loadFileAsData (savedState))
    {
        console.error ("cannot read the saved state '" + settings.statePath + "'");
        return RenderExit::unreadableFile;
    }
    // The block must parse into an element whose tag is PARAMETERS, compared without regard to
    // case. Anything else is refused as unreadable before any setting is taken from it.
    const auto state = StateBlock::read (savedState.getData(), (int) savedState.getSize());
    if (state == nullptr || ! state->getTagName().equalsIgnoreCase ("PARAMETERS"))
    {
        console.error ("'" + settings.statePath + "' is not a saved Kestrune state (\"VC2!\" and the settings as XML)");
        return RenderExit::unreadableFile;
    }
    juce::String error;
    // A state that parses but whose settings cannot be taken ends with the usage status and the
    // message takeFromSavedState gives.
    if (! settings.takeFromSavedState (*state, error))
    {
        console.error (error);
        return RenderExit::usage;
    }
    return RenderExit::ok;
}

RenderExit Renderer::checkNothingIsOverwritten()
{
    // The same file under any name (a link, another spelling) is the same device and inode.
    // Files that do not exist yet clash only by name.
    const auto sameFile = [] (const juce::String& a, const juce::String& b) {
        // When both paths exist, their identities are compared. When only one exists, they are
        // never the same file. When neither exists, their absolute paths under the working
        // directory are compared, so "out.wav" and "./out.wav" clash.
        const auto idA = FileIdentity::of (a), idB = FileIdentity::of (b);
        if (idA && idB)
            return *idA == *idB;
        const auto cwd = juce::File::getCurrentWorkingDirectory();
        return ! idA && ! idB && cwd.getChildFile (a) == cwd.getChildFile (b);
    };
    // A path paired with the word the error message uses for it.
    struct Source
    {
        const juce::String& path;
        const char* what;
    };
    const Source sources[] = { { settings.inputPath, "input" },
                               { settings.matrixPath, "matrix file" },
                               { settings.statePath, "saved state" } };
    // Sources are checked in the order input, matrix file, saved state, and the first clash is
    // reported. An empty path, such as no saved state, is skipped. Each source is checked against
    // the output first and then against the log.
    for (const auto& source : sources)
    {
        if (source.path.isEmpty())
            continue;
        if (sameFile (settings.outputPath, source.path))
        {
            console.error ("the output '" + settings.outputPath + "' is the " + source.what + " '" + source.path
                           + "' (the same file): it would overwrite the file it is made from");
            return RenderExit::usage;
        }
        if (settings.logPath.isNotEmpty() && sameFile (settings.logPath, source.path))
        {
            console.error ("the log '" + settings.logPath + "' is the " + source.what + " '" + source.path
                           + "': the log would be written into it");
            return RenderExit::usage;
        }
    }
    // Log and output are compared outside the loop because neither is a source.
    if (settings.logPath.isNotEmpty() && sameFile (settings.logPath, settings.outputPath))
    {
        console.error ("the log '" + settings.logPath + "' and the output are the same file");
        return RenderExit::usage;
    }
    return RenderExit::ok;
}

RenderExit Renderer::openFiles()
{
    if (SofaFile::isSofaPath (settings.matrixPath))
    {
        // A SOFA set is described as the "Multi" file it stands for: receivers are channels,
        // measurements hold one filter each after the other.
        SofaFile sofa;
        if (! sofa.read (settings.matrixPath))
            return refuseUnreadable ("matrix file", settings.matrixPath, sofa.errorText);
        // The channels and frames describe the set as a Multi file. For example, 2 receivers and 4
        // measurements of 256 samples become 2 channels of 1024 frames.
        matrix.info.channels = sofa.receivers();
        matrix.info.frames = (sf_count_t) sofa.measurements() * sofa.length();
        matrix.info.samplerate = sofa.sampleRate();
        sofaMeasurements = sofa.measurements();
        console.note ("the matrix file is a " + sofa.description() + ": measurements are inputs, receivers outputs");
    }
    // A conf is read and described before any sound file is opened.
    if (MatrixConf::isConfPath (settings.matrixPath))
        if (const auto status = describeConf(); status != RenderExit::ok)
            return status;
    // The input is opened first, so a missing input is reported before a problem with the matrix
    // file.
    const std::pair<SoundFile*, const juce::String*> files[] = { { &input, &settings.inputPath },
                                                                 { &matrix, &settings.matrixPath } };
    // The input may be a stream (standard input, a pipe); the matrix is a file.
    input.regularFilesOnly = false;
    for (const auto& [file, path] : files)
    {
        // A SOFA set or a conf was already described above and is not opened as a sound file.
        if (file == &matrix && (sofaMeasurements > 0 || confInputs > 0))
            continue;
        file->open (path->toRawUTF8(), SFM_READ);
        if (file->handle == nullptr)
            return refuseUnreadable (file == &input ? "input file" : "matrix file", *path, file->errorText);
    }
    // Set to 0 when the file does not record an input count. tellHowTheMatrixIsRead compares this
    // value with the render's input count.
    recordedInputs = RecordedInputs::read (matrix.handle);
    // A conf of unit impulses alone plays at the input's rate.
    if (confInputs > 0 && matrix.info.samplerate == 0)
        matrix.info.samplerate = input.info.samplerate;
    return RenderExit::ok;
}

RenderExit Renderer::describeConf()
{
    // Read and checked through (the files' headers only) before anything else, so that an error
    // in it ends the render at once with its file and line; described as the "Multi" file it
    // stands for.
    MatrixConf conf;
    const auto path = juce::File::getCurrentWorkingDirectory().getChildFile (settings.matrixPath).getFullPathName();
    if (! conf.read (path, false))
        return refuseUnreadable ("matrix file", settings.matrixPath, conf.errorText);
    // The conf is described with the same layout as a Multi file, each input's filters one after
    // the other. For example, 3 inputs, 2 outputs and 512 taps become 2 channels of 1536 frames.
    matrix.info.channels = conf.outputs();
    matrix.info.frames = (sf_count_t) conf.inputs() * conf.length();
    matrix.info.samplerate = conf.sampleRate();
    // From here on, confInputs > 0 tells later steps that the matrix is a conf. decideChannels,
    // checkSampleRates and the warnings all branch on it.
    confInputs = conf.inputs();
    const juce::String times (juce::CharPointer_UTF8 (" \xc3\x97 "));
    console.note ("the matrix file is a conf of " + plural (conf.inputs(), "input") + times
                  + plural (conf.outputs(), "output") + ", " + plural (conf.responses(), "response") + ", "
                  + plural (conf.length(), "tap") + " per cell");
    return RenderExit::ok;
}

// Shared by openFiles and describeConf. It prints UnreadableFile::describe's message and returns
// the unreadableFile status.
RenderExit Renderer::refuseUnreadable (const juce::String& what, const juce::String& path, const juce::String& reason)
{
    console.error (UnreadableFile::describe (what, path, reason));
    return RenderExit::unreadableFile;
}

juce::String Renderer::inputName() const
{
    // "-" names standard input. Any other name is quoted as it was given.
    return settings.inputPath == "-" ? juce::String ("standard input") : "'" + settings.inputPath + "'";
}

int64_t Renderer::announcedInputFrames() const
{
    // A stream (standard input from a pipe) may announce any length, often a placeholder; so
    // does a FLAC file that says "unknown" (libsndfile's largest count).
    struct stat status
    {
    };
    // For "-", fstat on descriptor 0 is used: a file redirected into standard input counts as
    // regular, a pipe or terminal does not. Any other name is checked with stat.
    const bool regular = settings.inputPath == "-" ? fstat (0, &status) == 0 && S_ISREG (status.st_mode)
                                                   : stat (settings.inputPath.toRawUTF8(), &status) == 0
                                                         && S_ISREG (status.st_mode);
    const auto frames = (int64_t) input.info.frames;
    // The count is trusted only for a regular file and only within [0, max/2). A regular file
    // announcing 48000 frames gives 48000. A pipe gives -1 whatever its header says, and so does a
    // count near the largest int64.
    return regular && frames >= 0 && frames < unknownLength / 2 ? frames : -1;
}

RenderExit Renderer::decideChannels()
{
    const int available = input.info.channels;
    // The description drops the frame count whenever it is not trusted.
    const auto description = describeFile ("the input " + inputName(), input.info, announcedInputFrames() >= 0);
    inputChannels = settings.inputChannels;
    // Each --channels index, counted from 0, must exist in the input. For example, channel index 2
    // on a stereo file is refused as "has no channel 3".
    for (int c : inputChannels)
        if (c >= available)
        {
            console.error (description + " has no channel " + juce::String (c + 1) + " (--channels)");
            return RenderExit::tooFewInputChannels;
        }
    // A conf says how many inputs its matrix has.
    if (settings.inputs == 0 && confInputs > 0 && inputChannels.empty())
        settings.inputs = confInputs;
    // With no input count from --inputs or a conf, the input's own channel count is taken. It is
    // refused above RenderSettings::maxChannels so the user picks channels explicitly.
    if (settings.inputs == 0)
    {
        if (available > RenderSettings::maxChannels)
        {
            console.error (description + " has more channels than the plug-in's 64 inputs: choose them with "
                                         "--channels (for example --channels 1-64) or --inputs");
            return RenderExit::usage;
        }
        settings.inputs = available;
    }
    // Without --channels, inputs 1..n take the file's first n channels. For example, --inputs 4 on
    // a 6-channel file uses channels 1-4, and a file with fewer channels than asked for is an
    // error.
    if (inputChannels.empty())
    {
        if (available < settings.inputs)
        {
            console.error (description + " has fewer channels than the " + juce::String (settings.inputs)
                           + " inputs asked for (--inputs)");
            return RenderExit::tooFewInputChannels;
        }
        for (int c = 0; c < settings.inputs; ++c)
            inputChannels.push_back (c);
    }
    // The note appears only when channels were chosen or some were left out, as in "using channels
    // 1-4 of the 6 of 'x.wav' as inputs 1-4".
    if ((int) inputChannels.size() != available || ! settings.inputChannels.empty())
        console.note ("using channel" + juce::String (inputChannels.size() == 1 ? " " : "s ")
                      + channelList (inputChannels) + " of the " + juce::String (available) + " of " + inputName()
                      + " as inputs 1-" + juce::String ((int) inputChannels.size()));

    // Diagonal needs exactly one output per input: an unset count (0) takes the input count, and
    // any other value is refused. In other layouts an unset output count takes the matrix's
    // channels, capped at maxChannels.
    if (settings.layout == Layout::diagonal)
    {
        if (settings.outputs != 0 && settings.outputs != settings.inputs)
        {
            console.error ("the Diagonal mode needs as many outputs as inputs (" + juce::String (settings.inputs)
                           + "), not " + juce::String (settings.outputs));
            return RenderExit::usage;
        }
        settings.outputs = settings.inputs;
    }
    else if (settings.outputs == 0)
    {
        settings.outputs = juce::jmin (matrix.info.channels, RenderSettings::maxChannels);
    }
    return RenderExit::ok;
}

void Renderer::tellHowTheMatrixIsRead()
{
    // A "Multi" file does not say how many inputs its filters are for: a count taken from
    // elsewhere may cut them in the wrong places, and the result still plays.
    if (recordedInputs > 0 && recordedInputs != settings.inputs)
        console.warning ("the matrix file '" + settings.matrixPath + "' says it was made for "
                         + plural (recordedInputs, "input") + ", not the " + juce::String (settings.inputs)
                         + " of this render: give --inputs " + juce::String (recordedInputs)
                         + " (or --channels) to play it as made");
    // With --inputs or a conf the input count was not inferred, so how the matrix is cut is not
    // described.
    if (settings.gave ("--inputs") || confInputs > 0)
        return;
    // MatrixFile::plan gives the taps per cell for these counts and this layout, which is how the
    // matrix file will be cut.
    const auto taps = MatrixFile::plan (settings.layout, settings.inputs, settings.outputs, matrix.info.channels,
                                        (int64_t) matrix.info.frames)
                          .length;
    const juce::String times (juce::CharPointer_UTF8 (" \xc3\x97 "));
    console.note ("matrix read as " + plural (settings.inputs, "input") + times + plural (taps, "tap")
                  + " per cell (from " + whereTheInputCountComesFrom()
                  + "); give --inputs if it was made for another count");
}

juce::String Renderer::whereTheInputCountComesFrom() const
{
    // Checked in the order --channels, saved state, then the input's channel count. The input is
    // named by its file name alone, without its directory.
    if (settings.gave ("--channels"))
        return "the " + plural (settings.inputs, "channel") + " --channels names";
    if (settings.statePath.isNotEmpty())
        return "the saved state's " + plural (settings.inputs, "input");
    const auto name = settings.inputPath == "-" ? juce::String ("standard input")
                                                : juce::File::getCurrentWorkingDirectory()
                                                      .getChildFile (settings.inputPath)
                                                      .getFileName();
    return name + "'s " + plural (input.info.channels, "channel");
}

void Renderer::warnAboutUnusedMatrixData()
{
    // shortfall is non-empty when the matrix file's data ends before its header says.
    if (const auto shortfall = matrix.shortfall(); shortfall.isNotEmpty())
        console.warning ("the matrix file '" + settings.matrixPath + "' is cut short: " + shortfall
                         + "; its filters hold what is there");
    // Only a size mismatch is warned about for a conf. Its cells need none of the channel and
    // frame checks below, so the method returns early.
    if (confInputs > 0)
    {
        if (confInputs != settings.inputs || matrix.info.channels != settings.outputs)
            console.warning ("the conf's matrix has " + plural (confInputs, "input") + " and "
                             + plural (matrix.info.channels, "output") + ", the render " + plural (settings.inputs, "input")
                             + " and " + plural (settings.outputs, "output") + ": cells outside either are silent");
        return;
    }
    // A SOFA set whose measurement count differs from the render's inputs has its filters divided
    // among the render's inputs instead.
    if (sofaMeasurements > 0 && sofaMeasurements != settings.inputs)
        console.warning ("the SOFA set has " + plural (sofaMeasurements, "measurement") + " (inputs), the render "
                         + plural (settings.inputs, "input") + ": its filters are divided among those");
    const auto name = describeFile ("the matrix file '" + settings.matrixPath + "'", matrix.info);
    const int channels = matrix.info.channels;
    const auto frames = (int64_t) matrix.info.frames;
    // In Diagonal with one channel, that channel holds every cell's filter one after the other, so
    // only one channel is read.
    const bool oneChannelHoldsAll = settings.layout == Layout::diagonal && channels == 1;
    // The channels the layout reads: one per output (Multi) or per diagonal cell.
    const int read = oneChannelHoldsAll ? 1 : settings.outputs;

    // "channel 3", "channels 3-5": numbers from 1 in [first, last].
    const auto span = [] (const char* noun, int first, int last) {
        return juce::String (noun)
               + (first == last ? " " + juce::String (first) : "s " + juce::String (first) + "-" + juce::String (last));
    };
    // For example, Multi with 4 outputs and a 2-channel file warns "has no filters for outputs
    // 3-4".
    if (channels < read)
        console.warning (name + " has no filters for " + span (settings.layout == Layout::diagonal ? "cell" : "output", channels + 1, read)
                         + ": they stay silent");
    // For example, 6 channels with 4 read warns "channels 5-6 are not used".
    if (channels > read)
        console.warning (name + ": " + span ("channel", read + 1, channels) + (channels == read + 1 ? " is" : " are")
                         + " not used (the layout reads " + plural (read, "channel") + ")");

    // Multi and the one-channel diagonal put the inputs' filters one after the other.
    const bool dividedAmongInputs = settings.layout == Layout::multi || oneChannelHoldsAll;
    // For example, 1000 frames for 3 inputs gives each filter 333 taps and leaves 1 frame unused.
    // A file with fewer frames than inputs is not warned about here and is left to the plug-in's
    // load, which refuses it (see whyTheMatrixDidNotLoad).
    const auto leftOver = frames % settings.inputs;
    if (dividedAmongInputs && frames >= settings.inputs && leftOver != 0)
        console.warning (name + ": " + plural (frames, "frame") + " are not a multiple of the "
                         + juce::String (settings.inputs) + " inputs; each filter takes "
                         + juce::String ((juce::int64) (frames / settings.inputs)) + " taps and the last "
                         + plural (leftOver, "frame") + (leftOver == 1 ? " is" : " are") + " not used");
}

RenderExit Renderer::checkSampleRates()
{
    // from is the matrix file's rate and to is the input's rate, which the render runs at.
    const int from = matrix.info.samplerate, to = input.info.samplerate;
    // The plug-in would refuse a rate no audio file uses, or filters too long once resampled.
    const auto length = confInputs > 0 ? (int64_t) matrix.info.frames / confInputs
                                       : MatrixFile::plan (settings.layout, settings.inputs, settings.outputs,
                                                           matrix.info.channels, (int64_t) matrix.info.frames)
                                             .length;
    if (const auto problem = MatrixFile::rateProblem (from, length, settings.resample ? to : 0);
        problem.isNotEmpty())
    {
        console.error ("the matrix file '" + settings.matrixPath + "' cannot be used: " + problem);
        return RenderExit::matrixNotLoaded;
    }
    // Equal rates need nothing. Otherwise resampling is either noted or refused, and a refusal
    // comes before the output exists, so nothing was written.
    if (from == to)
        return RenderExit::ok;
    if (settings.resample)
    {
        console.note ("the matrix file is at " + juce::String (from) + " Hz: its filters are resampled to the input's "
                      + juce::String (to) + " Hz");
        return RenderExit::ok;
    }
    console.error ("the matrix file is at " + juce::String (from) + " Hz, the input at " + juce::String (to)
                   + " Hz, and --no-resample forbids bringing the filters to the input's rate. Nothing was written");
    return RenderExit::sampleRateMismatch;
}

RenderExit Renderer::prepareLog()
{
    if (settings.logPath.isEmpty())
        return RenderExit::ok;
    // Opening a stream shows, before the render starts, whether the log can be written. The stream
    // closes when this method returns.
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (settings.logPath);
    juce::FileOutputStream probe (file);
    if (! probe.openedOk())
    {
        console.error ("cannot write the log '" + settings.logPath + "': " + probe.getStatus().getErrorMessage());
        return RenderExit::cannotWriteOutput;
    }
    // Must run before run() builds the OfflineHost, so that the plug-in instance it creates logs
    // to this file.
    LogFile::logNewInstancesTo (file);
    return RenderExit::ok;
}

RenderExit Renderer::prepareOutput()
{
    juce::String error;
    // Checked before any file is created, so an unsuitable format leaves nothing behind.
    if (! settings.outputFormat.canHold (settings.outputs, input.info.samplerate, error))
    {
        console.error ("the output '" + settings.outputPath + "': " + error);
        return RenderExit::usage;
    }
    // create makes the temporary file beside the output, and the writer writes through its
    // descriptor. The error text from create comes first, and the writer's text is used only when
    // create gave none.
    if (! output.create (settings.outputPath, error)
        || ! writer.open (output.descriptor(), settings.outputFormat, settings.outputs, input.info.samplerate))
    {
        console.error ("cannot write the output '" + settings.outputPath + "': "
                       + (error.isNotEmpty() ? error : writer.errorText));
        return RenderExit::cannotWriteOutput;
    }
    return RenderExit::ok;
}

RenderExit Renderer::loadMatrix (OfflineHost& host)
{
    // The plug-in reads the matrix file itself; this handle was only for its description.
    matrix.close();

    // A long load shows how far it has come (the plug-in reports it after half a second).
    struct LoadDisplay : MatrixControl::Listener
    {
        // The display reports the plug-in's load percentage to the console's progress stream.
        explicit LoadDisplay (std::FILE* stream) : progress (stream, 1.0) {}
        void matrixLoadProgress (int percent) override { progress.loading (percent); }
        RenderProgress progress;
    } display (console.progressStream());
    // The listener is attached only for the load and removed straight after, because display lives
    // in this stack frame.
    auto& control = host.processor().m_matrixControl;
    control.addListener (&display);
    const int result = host.loadMatrix (juce::File::getCurrentWorkingDirectory()
                                            .getChildFile (settings.matrixPath)
                                            .getFullPathName());
    control.removeListener (&display);
    // A positive result means the matrix loaded and 0 means the plug-in refused it. Any other
    // value means it never switched to the new matrix.
    if (result > 0)
    {
        // A stream that ended early while the plug-in read it (the header had promised more).
        if (host.processor().m_convolver.loadedMatrixCutShort() && matrix.shortfall().isEmpty())
            console.warning ("the matrix file '" + settings.matrixPath
                             + "' is cut short: its data ends before its header says; its filters hold what is there");
        return RenderExit::ok;
    }
    if (result == 0)
    {
        console.error ("the plug-in could not load the matrix file "
                       + describeFile ("'" + settings.matrixPath + "'", matrix.info) + " for "
                       + juce::String (settings.inputs) + " inputs and " + juce::String (settings.outputs)
                       + " outputs: " + whyTheMatrixDidNotLoad());
        return RenderExit::matrixNotLoaded;
    }
    console.error ("the plug-in did not switch to the matrix (it stayed busy); see its log");
    return RenderExit::failed;
}

juce::String Renderer::whyTheMatrixDidNotLoad() const
{
    const auto frames = (juce::int64) matrix.info.frames;
    // Reasons are tried in order: no frames, fewer frames than inputs when the filters are divided
    // among inputs, then a NaN or infinite tap. Failing all three, the user is sent to the log.
    if (frames == 0)
        return "the file has no frames";
    const bool dividedAmongInputs = settings.layout == Layout::multi || matrix.info.channels < 2;
    if (dividedAmongInputs && frames < settings.inputs)
        return "its " + juce::String (frames) + " frames are fewer than one per input";
    if (const auto bad = firstNonFiniteTap())
        return "its filter for output " + juce::String (bad->row + 1) + ", input " + juce::String (bad->col + 1)
               + " holds NaN or infinity at sample " + juce::String (bad->index) + " (channel "
               + juce::String (bad->channel + 1) + ", frame " + juce::String (bad->frame) + ")";
    return "see the plug-in's log";
}

std::optional<KS::MatrixFile::NonFiniteTap> Renderer::firstNonFiniteTap() const
{
    // The file read again, as the plug-in read it, only to say why it refused it.
    try
    {
        KS::MatrixFile file;
        if (! file.read (juce::File::getCurrentWorkingDirectory().getChildFile (settings.matrixPath).getFullPathName()))
            return std::nullopt;
        const auto cellMap = file.cellMap (settings.layout, settings.inputs, settings.outputs);
        return file.firstNonFiniteTap (cellMap, settings.outputs, settings.inputs);
    }
    catch (const std::bad_alloc&)
    {
        return std::nullopt;
    }
}

RenderExit Renderer::render (OfflineHost& host)
{
    // d is the block size passed to the host and the reader.
    const int d = settings.blockSize;
    const int rate = input.info.samplerate;
    const int latency = host.latency();
    const int64_t filterLength = host.filterLength();
    // Unless raw, the first D samples of the stream, D being the plug-in's latency, are dropped so
    // output sample t answers input sample t.
    const int64_t skip = settings.raw ? 0 : latency;
    // The output's length once the input's is known: n, or n + L - 1 (nothing for no input).
    const auto lengthFor = [&] (int64_t n) { return settings.raw || n == 0 ? n : n + filterLength - 1; };

    // The chosen input channels fill the block's first channels, in the order of inputChannels.
    BlockReader reader (input, inputChannels);
    RenderProgress progress (console.progressStream(), rate);
    const auto announced = announcedInputFrames();
    // The trusted announced length gives the progress total at once. Otherwise the total stays
    // unknown until the input ends.
    progress.setTotal (announced >= 0 ? lengthFor (announced) : -1);
    juce::AudioBuffer<float> block (OfflineHost::channels, d);
    const auto started = std::chrono::steady_clock::now();

    // `played`: stream samples so far; stream sample skip + t is output sample t.
    int64_t played = 0;
    int64_t length = unknownLength;
    // length stays unknownLength until the reader reaches the end, so blocks keep flowing, padded
    // with silence, until the tail is written.
    while (writer.frames() < length)
    {
        if (reader.read (block, d) < 0)
        {
            progress.finish();
            console.error ("the input " + inputName() + " is damaged: " + reader.errorText + " after "
                           + plural (reader.framesRead(), "frame") + "; nothing was written");
            return RenderExit::damagedInput;
        }
        // The final length is fixed once. For example, n = 1000 and L = 256 give 1255 aligned, and
        // 1000 with raw.
        if (reader.ended() && length == unknownLength)
        {
            length = lengthFor (reader.framesRead());
            progress.setTotal (length);
        }
        // The host processes in place, so the unused channels still hold the previous block's
        // output and are cleared to give it silence.
        for (int c = (int) inputChannels.size(); c < OfflineHost::channels; ++c)
            juce::FloatVectorOperations::clear (block.getWritePointer (c), d);
        host.process (block);

        // from skips what is still inside the dropped latency. With d = 512 and D = 700, the first
        // block writes nothing and the second writes 324 samples from offset 188. count stops at
        // the final length.
        const int from = (int) juce::jlimit<int64_t> (0, d, skip - played);
        const int count = (int) juce::jmin<int64_t> (d - from, length - writer.frames());
        if (count > 0 && ! writer.write (block, from, count))
        {
            progress.finish();
            console.error ("cannot write the output '" + settings.outputPath + "': " + writer.errorText
                           + "; it was left as it was");
            return RenderExit::cannotWriteOutput;
        }
        // played counts every sample passed through the host, written or not.
        played += d;
        progress.update (writer.frames());
    }
    const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
    progress.finish();

    // A header that promised more frames than arrived only warns; the render keeps what the input
    // holds.
    if (announced >= 0 && reader.framesRead() < announced)
        console.warning ("the input " + inputName() + " ended after " + plural (reader.framesRead(), "frame")
                         + " of the " + juce::String ((juce::int64) announced)
                         + " its header announces: rendered what it holds");
    if (const auto status = finishOutput (reader); status != RenderExit::ok)
        return status;
    warnAboutClipping();
    printSummary (latency, filterLength, seconds);
    return RenderExit::ok;
}

RenderExit Renderer::finishOutput (const BlockReader& reader)
{
    for (int o = 0; o < settings.outputs; ++o)
    {
        // Any NaN or infinity in any output discards the temporary file, so whatever had the
        // output's name stays as it was.
        const auto at = writer.firstNonFinite (o);
        if (at < 0)
            continue;
        // The cause depends on whether the reader met a non-finite sample in the input, and names
        // its first one.
        const auto cause = reader.firstNonFiniteFrame >= 0
                               ? "the input holds one at channel " + juce::String (reader.firstNonFiniteChannel + 1)
                                     + ", frame " + juce::String ((juce::int64) reader.firstNonFiniteFrame)
                               : juce::String ("the input holds none: the matrix file or an overflow made it");
        console.error ("output " + juce::String (o + 1) + " holds NaN or infinity (from frame "
                       + juce::String ((juce::int64) at) + " on); " + cause + ". Nothing was written");
        output.discard();
        return RenderExit::nonFiniteOutput;
    }

    juce::String error;
    // The writer is closed before the temporary file replaces the output. If either step fails,
    // the temporary file is discarded and the old output is kept.
    if (! writer.close())
        error = writer.errorText;
    else
        output.commit (error);
    if (error.isEmpty())
        return RenderExit::ok;
    output.discard();
    console.error ("cannot write the output '" + settings.outputPath + "': " + error + "; it was left as it was");
    return RenderExit::cannotWriteOutput;
}

void Renderer::warnAboutClipping()
{
    // A float file keeps what passes full scale, but every player and converter clips it there.
    const auto what = settings.outputFormat.isInteger()
                          ? " and was clipped in the " + settings.outputFormat.description()
                                + " file: lower --gain by that much or write floating point (--bits 32)"
                          : " and will be clipped wherever it is played or converted to integer samples: lower "
                            "--gain by that much";
    for (int o = 0; o < settings.outputs; ++o)
        if (writer.peak (o) > 1.0f)
            console.warning ("output " + juce::String (o + 1) + " peaks at +" + decibels (writer.peak (o)) + " dBFS"
                             + what);
}

void Renderer::printSummary (int latency, int64_t filterLength, double seconds)
{
    const int rate = input.info.samplerate;
    const auto length = writer.frames();
    // The real-time factor is render seconds divided by this duration, so 10 s of audio rendered
    // in 2 s gives 0.2. With no frames the factor is 0, avoiding a division by zero.
    const double duration = (double) length / rate;

    juce::String peaks;
    for (int o = 0; o < settings.outputs; ++o)
        peaks << (o > 0 ? ", " : "") << (o + 1) << ": " << decibels (writer.peak (o));
    // Diagonal counts one cell per input, and the other layouts count inputs times outputs.
    const auto cells = settings.layout == Layout::diagonal ? juce::String (settings.inputs) + " diagonal cells"
                                                           : juce::String (settings.inputs) + " x " + juce::String (settings.outputs)
                                                                 + " cells";

    juce::String line;
    line << "kestrune-render: " << settings.outputPath << ": " << settings.outputs << " outputs x "
         << juce::String (duration, 3) << " s (" << juce::String ((juce::int64) length) << " frames at " << rate
         << " Hz, " << settings.outputFormat.description() << ", "
         << (settings.raw ? "raw: latency " + juce::String (latency) + " included"
                          : "aligned: latency " + juce::String (latency) + " removed, tail included")
         << "; " << cells << " of " << juce::String ((juce::int64) filterLength) << " taps"
         << (matrix.info.samplerate != rate ? ", resampled from " + juce::String (matrix.info.samplerate) + " Hz" : "")
         << ") in "
         << juce::String (seconds, 3) << " s after loading the matrix in " << juce::String (loadSeconds, 3)
         << " s, real-time factor " << juce::String (duration > 0.0 ? seconds / duration : 0.0, 4)
         << "; peak per output (dBFS): " << peaks;
    // The summary is the one line written to standard output.
    console.summary (line);
}

} // namespace KS

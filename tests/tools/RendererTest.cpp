// SPDX-License-Identifier: GPL-3.0-or-later
// The offline renderer as its users run it: the real kestrune-render binary, started as a child
// process on matrix and input files written with libsndfile. Its output file is read back and
// compared with the double-precision direct-form reference (x 4 x the wet gain, the plug-in's
// level), aligned or raw; every error gives its message and its own exit status.
#include "EngineDriver.h"
#include "KSFftPlanner.h"
#include "KSMatrixFile.h"
#include "ReferenceDsp.h"
#include "TestAudioFiles.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <regex>
#include <thread>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace KSTest;

namespace
{

constexpr int kRate = 48000;

struct RenderRun
{
    int exitCode = -1; // 128 + the signal when a signal ended it
    juce::String out;  // standard output
    juce::String err;  // standard error
    juce::String output() const { return out + err; }
};

/** How a render process is started besides its arguments. */
struct ProcessOptions
{
    bool pipedInput = false;  // standard input is a pipe that feed() fills
    juce::String inputFile;   // or standard input is this file
    rlim_t fileSizeLimit = 0; // RLIMIT_FSIZE in bytes; 0: none
    juce::String cacheHome;   // XDG_CACHE_HOME (FFTW's wisdom file); empty: inherited
};

/** kestrune-render as a child process, its standard output and error in files of `folder`, its
    instance log in `folder`/state/Kestrune (XDG_STATE_HOME). */
class RenderProcess
{
public:
    RenderProcess (const juce::StringArray& args, const juce::File& folder, const ProcessOptions& options = {})
        : outFile (folder.getChildFile ("stdout.txt")), errFile (folder.getChildFile ("stderr.txt"))
    {
        // A renderer that stops reading its piped input must fail the feed, not end the test.
        std::signal (SIGPIPE, SIG_IGN);
        // Every string the child needs is built here, before fork, so the child does not have to
        // allocate or convert anything between fork and exec.
        std::vector<std::string> strings { KS_RENDER_BINARY };
        for (const auto& a : args)
            strings.push_back (a.toStdString());
        // execv takes mutable char pointers, so these point into `strings`; the child's copy of
        // this stack frame keeps them valid until execv replaces the program.
        std::vector<char*> argv;
        for (auto& a : strings)
            argv.push_back (a.data());
        // execv needs the argument list ended by a null pointer.
        argv.push_back (nullptr);
        // The child's instance log goes under the scratch folder's "state" directory, which is
        // where Renderer::defaultLogs() counts the *.log files.
        const auto stateHome = "XDG_STATE_HOME=" + folder.getChildFile ("state").getFullPathName().toStdString();
        const auto outPath = outFile.getFullPathName().toStdString(), errPath = errFile.getFullPathName().toStdString();
        const auto inPath = options.inputFile.toStdString();
        // Built in every case, but put into the child's environment only when cacheHome is not
        // empty.
        const auto cacheHome = "XDG_CACHE_HOME=" + options.cacheHome.toStdString();

        // fds[0] is the read end that becomes the child's standard input; fds[1] is the write end
        // the test keeps for feed().
        int fds[2] = { -1, -1 };
        if (options.pipedInput && pipe (fds) != 0)
            return;
        // fork returns 0 in the child, the child's id in the parent and -1 on failure. A failed
        // pipe or fork leaves pid at -1, so started() is false and wait() records a failure
        // instead of blocking.
        pid = fork();
        if (pid == 0)
        {
            // Only async-signal-safe calls between fork and exec.
            if (options.pipedInput)
            {
                // The read end becomes descriptor 0 and both originals are closed in the child.
                // The test's copy is then the only write end, so the renderer sees end of file
                // once the test closes it.
                dup2 (fds[0], 0);
                close (fds[0]);
                close (fds[1]);
            }
            else if (! inPath.empty())
            {
                // Standard input is redirected from the named file, as `< file` does in a shell.
                dup2 (open (inPath.c_str(), O_RDONLY), 0);
            }
            // Output and error go to files that each run truncates, so nothing has to drain them
            // while the renderer runs; wait() reads them whole once the child has ended.
            dup2 (open (outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            dup2 (open (errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            // 0 keeps the inherited file-size limit.
            if (options.fileSizeLimit > 0)
            {
                // The soft and hard limits are set alike, so the renderer cannot raise its own
                // limit. The limit holds for every file the child writes, including its standard
                // output and error files.
                const rlimit limit { options.fileSizeLimit, options.fileSizeLimit };
                setrlimit (RLIMIT_FSIZE, &limit);
            }
            // putenv keeps the pointer it is given rather than a copy. The string lives in the
            // child's copy of this frame, and execv passes the resulting environment to the new
            // program.
            putenv (const_cast<char*> (stateHome.c_str()));
            if (options.cacheHome.isNotEmpty())
                putenv (const_cast<char*> (cacheHome.c_str()));
            // execv does not search PATH, so KS_RENDER_BINARY must be a path. On success the call
            // does not return.
            execv (KS_RENDER_BINARY, argv.data());
            // Reached only when the exec failed, with 127 as a shell reports a command it cannot
            // run. _exit, unlike exit, runs none of the test process's exit handlers and flushes
            // none of its stdio buffers in the child.
            _exit (127);
        }
        // The parent closes the read end it does not use and keeps the write end for feed() and
        // closeInput().
        if (options.pipedInput)
        {
            close (fds[0]);
            inputPipe = fds[1];
        }
    }

    // A child that wait() has not reaped is killed and reaped here. An ASSERT that leaves a test
    // early therefore leaves no renderer running.
    ~RenderProcess()
    {
        // The pipe is closed first, so a renderer blocked reading its piped input gets end of
        // file.
        closeInput();
        if (pid > 0 && ! finished)
        {
            kill (pid, SIGKILL);
            waitpid (pid, nullptr, 0);
        }
    }

    // True once fork has returned a child id in the parent.
    bool started() const { return pid > 0; }
    /** Writes `data` to the piped standard input. */
    bool feed (const juce::MemoryBlock& data)
    {
        // The loop is needed because write on a pipe may accept fewer bytes than asked, for
        // instance when the renderer reads more slowly than the test writes.
        const auto* bytes = static_cast<const char*> (data.getData());
        for (size_t done = 0; done < data.getSize();)
        {
            const auto n = write (inputPipe, bytes + done, data.getSize() - done);
            // With SIGPIPE ignored, writing after the renderer has closed its input makes write
            // fail instead of ending the test process. The failure is returned as false.
            if (n <= 0)
                return false;
            done += (size_t) n;
        }
        return true;
    }
    // The descriptor is reset to -1 after closing, so the later calls from wait() and the
    // destructor close nothing a second time.
    void closeInput()
    {
        if (inputPipe >= 0)
            close (inputPipe);
        inputPipe = -1;
    }
    // SIGTERM is how a test interrupts a render; SIGKILL is how waitAtMost() ends one that has not
    // finished.
    void signal (int number) { kill (pid, number); }

    // Closes the input, reaps the child, then reads both output files. A second call fails,
    // because waitpid on a child that has already been reaped does not return its id.
    RenderRun wait()
    {
        closeInput();
        RenderRun run;
        int status = 0;
        // Blocks until the child ends. A child that never started, or a waitpid that fails,
        // records a test failure and returns the default RenderRun with exit code -1.
        if (pid <= 0 || waitpid (pid, &status, 0) != pid)
        {
            ADD_FAILURE() << "cannot run " << KS_RENDER_BINARY;
            return run;
        }
        // Marks the child as reaped, so the destructor does not send SIGKILL to an id that may
        // have been reused.
        finished = true;
        // A normal exit gives its own status; a death by signal gives 128 + the signal number,
        // e.g. 128 + 15 = 143 for SIGTERM, as a shell reports it.
        run.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
        run.out = outFile.loadFileAsString();
        run.err = errFile.loadFileAsString();
        return run;
    }

    /** wait(), but a render that has not ended after `limit` is killed and fails the test. */
    RenderRun waitAtMost (std::chrono::seconds limit)
    {
        // The deadline is taken on the monotonic clock, so changes to the wall clock do not
        // stretch or cut the limit.
        const auto end = std::chrono::steady_clock::now() + limit;
        // Asks whether the child has ended without reaping it. WNOWAIT leaves it for wait() below,
        // and WNOHANG returns at once with si_pid 0 while it still runs. An error from waitid also
        // counts as ended, so the loop cannot wait on a child that does not exist.
        const auto ended = [this] {
            siginfo_t info {};
            return pid <= 0 || waitid (P_PID, (id_t) pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
        };
        // Polls every 10 ms until the child ends or the limit passes.
        while (! ended() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        // Checked again after the loop, so a child that ended during the last sleep is not killed.
        if (! ended())
        {
            ADD_FAILURE() << "the render did not end within " << limit.count() << " s";
            signal (SIGKILL);
        }
        // The child is reaped whether it ended or was killed. A killed render still returns its
        // output, with exit code 128 + 9 = 137.
        return wait();
    }

private:
    // stdout.txt and stderr.txt in the folder given to the constructor; each run truncates them.
    juce::File outFile, errFile;
    // -1 until fork succeeds, then the child's id, which signal(), wait() and the destructor use.
    pid_t pid = -1;
    // The write end of the piped input; -1 when there is no pipe or after closeInput().
    int inputPipe = -1;
    // Set by wait() once the child has been reaped.
    bool finished = false;
};

// Starts the render and waits for it in one call, for tests that neither feed input nor send
// signals. Because wait() has reaped the child, the destructor kills nothing.
RenderRun runRenderer (const juce::StringArray& args, const juce::File& folder, const ProcessOptions& options = {})
{
    RenderProcess process (args, folder, options);
    return process.wait();
}

/** One signal per channel, frames each, from a fixed seed. */
std::vector<std::vector<float>> randomChannels (int channels, size_t frames, uint64_t seed)
{
    // Channel c uses the seed seed × 100 + c, so seed 3 gives channels seeded 300, 301 and 302.
    // Channels differ, and different seeds never share a channel seed while fewer than 100
    // channels are asked for.
    std::vector<std::vector<float>> x;
    for (int c = 0; c < channels; ++c)
        x.push_back (randomSignal (frames, seed * 100 + (uint64_t) c));
    return x;
}

// How a matrix's taps are laid out in a matrix file's channels. The renderer is told which layout
// to read with --mode, and both diagonal layouts are read with "diagonal".
enum class MatrixLayout
{
    multi,       // channel o: the filters of inputs 0, 1, ... one after the other
    diagonal,    // channel k: filter (k, k)
    diagonalMono // one channel: filters (0, 0), (1, 1), ... one after the other
};

/** The matrix file of `taps` (every cell L taps, or empty off the diagonal) in a layout. */
std::vector<std::vector<float>> matrixFileChannels (const Matrix& taps, size_t length, MatrixLayout layout)
{
    // Counts are taken from taps[output][input], so `taps` must hold at least one row.
    const size_t outputs = taps.size(), inputs = taps.front().size();
    switch (layout)
    {
        case MatrixLayout::multi:
        {
            // Each output channel holds inputs × length frames and starts as zeros, so a cell
            // shorter than `length` is padded with zeros. Cell i begins at frame i × length; with
            // length 700, input 1's filter starts at frame 700.
            std::vector<std::vector<float>> file (outputs, std::vector<float> (inputs * length));
            for (size_t o = 0; o < outputs; ++o)
                for (size_t i = 0; i < inputs; ++i)
                    std::copy (taps[o][i].begin(), taps[o][i].end(), file[o].begin() + (long) (i * length));
            return file;
        }
        // One channel per output, holding that output's own diagonal cell; cells off the diagonal
        // are never read.
        case MatrixLayout::diagonal:
        {
            std::vector<std::vector<float>> file;
            for (size_t k = 0; k < outputs; ++k)
                file.push_back (taps[k][k]);
            return file;
        }
        // All diagonal cells one after another in a single channel; 3 cells of 400 taps give one
        // channel of 1200 frames.
        case MatrixLayout::diagonalMono:
        {
            std::vector<std::vector<float>> file (1);
            for (size_t k = 0; k < outputs; ++k)
                file[0].insert (file[0].end(), taps[k][k].begin(), taps[k][k].end());
            return file;
        }
    }
    // Reached by no enumerator of the layout. The switch has no default, so a value outside the
    // enum needs this return.
    return {};
}

// Writes 32-bit float WAV, interleaving the per-channel vectors. When `comment` is given it is
// stored as the file's comment string, which the input-count tests read back.
bool writeChannels (const juce::File& file, const std::vector<std::vector<float>>& channels, int rate = kRate,
                    const char* comment = nullptr)
{
    return writeSoundFile (file, SF_FORMAT_WAV | SF_FORMAT_FLOAT, (int) channels.size(), rate, interleave (channels),
                           comment);
}

/** The file's comment string as libsndfile reads it; empty when it has none. */
juce::String commentOf (const juce::File& file)
{
    // SF_INFO is zeroed, as libsndfile expects for a file opened for reading.
    SF_INFO info {};
    SNDFILE* sf = sf_open (file.getFullPathName().toRawUTF8(), SFM_READ, &info);
    // The returned string belongs to the open file, so it is copied into a juce::String before
    // sf_close. A file that cannot be opened, or that has no comment, gives an empty string.
    const char* text = sf != nullptr ? sf_get_string (sf, SF_STR_COMMENT) : nullptr;
    const auto comment = text != nullptr ? juce::String::fromUTF8 (text) : juce::String();
    if (sf != nullptr)
        sf_close (sf);
    return comment;
}

/** A saved plug-in state as a host keeps it: "VC2!", the text's length, the XML text, a zero byte. */
bool writeSavedState (const juce::File& file, const juce::String& rootAttributes, const juce::String& parameters)
{
    // `rootAttributes` is placed straight after the sample rate, so it must begin with a space, as
    // the callers' " SamplesPerBlock=..." and " MultiLastPath=..." do.
    const auto text = "<PARAMETERS SampleRate=\"48000.0\"" + rootAttributes + ">" + parameters + "</PARAMETERS>";
    // The length field counts UTF-8 bytes, not characters, and does not include the zero byte
    // appended below.
    const auto length = (uint32_t) text.getNumBytesAsUTF8();
    juce::MemoryBlock block;
    block.append ("VC2!", 4);
    // The four bytes of `length` are written in the machine's own byte order.
    block.append (&length, 4);
    block.append (text.toRawUTF8(), length);
    // Appends the string literal's terminating zero: a single 0 byte after the text.
    block.append ("", 1);
    return file.replaceWithData (block.getData(), block.getSize());
}

juce::String savedParameter (const char* id, double value)
{
    // A PARAM element with the id and value attributes, the value converted by juce::String's
    // double constructor.
    return "<PARAM id=\"" + juce::String (id) + "\" value=\"" + juce::String (value) + "\"/>";
}

/** Every cell of `taps` scaled so that each output stays below `peak` for inputs in [-1, 1]
    (the plug-in's level, 4 x the convolution): integer formats then hold it unclipped. */
Matrix quietMatrix (Matrix taps, double peak)
{
    // For each output row, `sum` is the L1 norm over every tap of every cell: the most an output
    // can reach for inputs in [-1, 1] is 4 × sum. Scaling each tap by peak / (4 × sum) brings that
    // bound down to `peak`; e.g. sum 20 and peak 0.5 give a factor of 0.00625 and a bound of 4 ×
    // 20 × 0.00625 = 0.5.
    for (auto& row : taps)
    {
        double sum = 0.0;
        for (const auto& cell : row)
            for (float h : cell)
                sum += std::abs (h);
        for (auto& cell : row)
            for (auto& h : cell)
                h = (float) (h * peak / (4.0 * sum));
    }
    return taps;
}

/** Checks every output of `out` against the double-precision reference of `inputs` through
    `taps` (at the plug-in's level), within the FFT round-off plus `quantisation` (the step of an
    integer format). */
void expectReference (const SoundFileContents& out, const std::vector<std::vector<float>>& inputs, const Matrix& taps,
                      int latency, size_t length, double gain, bool diagonal, int fftSize, double quantisation = 0.0)
{
    // An ASSERT inside a helper returns only from the helper. The failure is recorded, but the
    // calling test carries on.
    ASSERT_EQ (out.channels, (int) taps.size());
    // The frame count must match exactly: input + L - 1 for aligned output, the input's own length
    // for raw output.
    ASSERT_EQ (out.frames(), length);
    // `latency` delays the reference to match raw output, and `gain` is linear, so callers convert
    // from dB (-10 dB gives about 0.316).
    const auto expected = expectedOutput (inputs, taps, latency, length, gain, diagonal);
    for (int o = 0; o < out.channels; ++o)
    {
        // Each output gets its own bound, computed from its row of taps and widened by one
        // quantisation step for integer formats.
        const double tolerance = outputTolerance (taps, o, fftSize, 1.0, gain) + quantisation;
        // The comparison covers the whole length from sample 0; `at` locates the worst deviation
        // in the failure message.
        const auto deviation = maxDeviation (out.samples[(size_t) o], expected[(size_t) o], 0, length);
        EXPECT_LE (deviation.worst, tolerance) << "output " << o << " at sample " << deviation.at;
    }
}

/** The FLAC file's STREAMINFO total-samples field (36 bits at byte 21.5 of the file) set to
    `total`: 0 is "unknown". */
bool setFlacTotalSamples (const juce::File& file, uint64_t total)
{
    // The file must be at least 26 bytes, so that byte 25 exists, and must begin with the FLAC
    // signature. Any other file is left unchanged and false is returned.
    juce::MemoryBlock data;
    if (! file.loadFileAsData (data) || data.getSize() < 26 || std::memcmp (data.getData(), "fLaC", 4) != 0)
        return false;
    auto* bytes = static_cast<uint8_t*> (data.getData());
    // Only the low nibble of byte 21 changes; it holds the top 4 of the 36 bits. Example: total
    // 18000 (0x4650) leaves that nibble at 0 and sets bytes 22 to 25 to 0x00, 0x00, 0x46, 0x50.
    bytes[21] = (uint8_t) ((bytes[21] & 0xF0) | ((total >> 32) & 0x0F));
    // The low 32 bits go into bytes 22 to 25, most significant byte first.
    for (int k = 0; k < 4; ++k)
        bytes[22 + k] = (uint8_t) (total >> (8 * (3 - k)));
    return file.replaceWithData (data.getData(), data.getSize());
}

/** A WAV file as a streaming writer leaves it: RIFF and data sizes 0xFFFFFFFF ("until the end"). */
juce::MemoryBlock asStreamedWav (const juce::File& wav)
{
    // A file that cannot be loaded gives an empty block, which the loop below leaves as it is.
    juce::MemoryBlock data;
    wav.loadFileAsData (data);
    auto* bytes = static_cast<char*> (data.getData());
    const auto dataChunk = juce::String (juce::CharPointer_ASCII ("data")); // first "data" tag
    // The search starts after the 12-byte RIFF header and stops once fewer than 8 bytes remain, so
    // the tag and its 4-byte size both lie inside the data. Only the first match is changed: bytes
    // 4 to 7 (the RIFF size) and the data size both become 0xFFFFFFFF.
    for (size_t k = 12; k + 8 <= data.getSize(); ++k)
        if (std::memcmp (bytes + k, dataChunk.toRawUTF8(), 4) == 0)
        {
            std::memset (bytes + 4, 0xFF, 4);
            std::memset (bytes + k + 4, 0xFF, 4);
            break;
        }
    return data;
}

/** Files in `folder` whose names contain `part`. */
juce::StringArray filesContaining (const juce::File& folder, const juce::String& part)
{
    juce::StringArray names;
    // Not recursive, and files only. The tests use it with ".partial-" to look for temporary
    // output files left in a folder.
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFiles))
        if (entry.getFile().getFileName().contains (part))
            names.add (entry.getFile().getFileName());
    return names;
}

// gtest builds a new fixture for each test, so each test has its own ScratchDirectory holding the
// child's stdout.txt, stderr.txt and state folder.
class Renderer : public testing::Test
{
protected:
    juce::File path (const char* name) const { return scratch.file (name); }
    juce::String full (const char* name) const { return scratch.file (name).getFullPathName(); }
    // All renders of a test share the scratch folder, so each render overwrites the previous
    // render's stdout.txt and stderr.txt.
    RenderRun render (const juce::StringArray& args, const ProcessOptions& options = {})
    {
        return runRenderer (args, scratch.directory, options);
    }
    /** The instance logs the plug-in wrote into its default folder. */
    int defaultLogs() const
    {
        // Counts only the *.log files directly in the folder that XDG_STATE_HOME points the child
        // at, with Kestrune beneath it.
        return scratch.file ("state/Kestrune").getNumberOfChildFiles (juce::File::findFiles, "*.log");
    }

    ScratchDirectory scratch;
};

} // namespace

// Each case renders random filters and a random input through the real binary and checks every
// output sample against the reference.
TEST_F (Renderer, OutputIsTheReferenceConvolutionAtThePluginsLevel)
{
    struct Case
    {
        const char* name;
        int inputs, outputs;
        size_t length; // L, taps per filter
        MatrixLayout layout;
        int inputChannels;       // of the input file; more than `inputs` when --inputs or --channels pick
        std::vector<int> picked; // the input file's channels that feed the inputs; empty: the first
        juce::StringArray options;
        int fftSize; // N of the engine, for the tolerance
        int latency; // the plug-in's, in the raw stream
        double gainDb;
        bool raw;
    };
    // clang-format off
    const Case cases[] = {
        { "Multi 2 x 3, L 700 (two partitions, not a multiple of B), outputs from the matrix file",
          2, 3, 700, MatrixLayout::multi, 2, {}, {}, 1024, 512, 0.0, false },
        { "Multi 3 x 2, FFT 2048, block 300 (does not divide B), +6 dB",
          3, 2, 1500, MatrixLayout::multi, 3, {}, { "--fft", "2048", "--block", "300", "--gain", "6" }, 2048, 1024,
          6.0, false },
        { "Diagonal 4 x 4 from a 4-channel file, block 128",
          4, 4, 333, MatrixLayout::diagonal, 4, {}, { "--mode", "diagonal", "--block", "128" }, 1024, 512, 0.0,
          false },
        { "Diagonal 3 x 3 from a mono file; the first 3 of 5 input channels, -10 dB",
          3, 3, 400, MatrixLayout::diagonalMono, 5, {}, { "--mode", "diagonal", "--inputs", "3", "--gain", "-10" },
          1024, 512, -10.0, false },
        { "channels 5, 2 and 3 of 5 as inputs 1-3 (--channels 5,2-3)",
          3, 2, 300, MatrixLayout::multi, 5, { 4, 1, 2 }, { "--channels", "5,2-3" }, 1024, 512, 0.0, false },
        { "zero latency, block 100: N = 256",
          2, 2, 500, MatrixLayout::multi, 2, {}, { "--zero-latency", "--block", "100" }, 256, 128, 0.0, false },
        { "block of one sample",
          1, 2, 50, MatrixLayout::multi, 1, {}, { "--block", "1" }, 1024, 512, 0.0, false },
        { "raw: as long as the input, latency B = 2048 included (FFT 4096, block 256)",
          2, 2, 300, MatrixLayout::multi, 2, {}, { "--raw", "--fft", "4096", "--block", "256" }, 4096, 2048, 0.0,
          true },
    };
    // clang-format on

    constexpr size_t inputFrames = 4000;
    // The seed goes up by one per case, so each case has its own matrix and input, and the trace
    // message names the seed for reproducing a failure.
    uint64_t seed = 0;
    for (const auto& c : cases)
    {
        ++seed;
        SCOPED_TRACE (testing::Message() << c.name << " (seed " << seed << ")");
        // Both diagonal layouts give a diagonal matrix and a diagonal reference; only the file
        // layout differs.
        const bool diagonal = c.layout != MatrixLayout::multi;
        const auto taps = randomMatrix (c.outputs, c.inputs, c.length, seed, diagonal);
        const auto input = randomChannels (c.inputChannels, inputFrames, seed);
        // matrix.wav, in.wav and out.wav are overwritten by every case.
        ASSERT_TRUE (writeChannels (path ("matrix.wav"), matrixFileChannels (taps, c.length, c.layout)));
        ASSERT_TRUE (writeChannels (path ("in.wav"), input));

        auto args = c.options;
        args.addArray ({ "--no-progress", "--matrix", full ("matrix.wav"), full ("in.wav"), full ("out.wav") });
        const auto run = render (args);
        ASSERT_EQ (run.exitCode, 0) << run.output();
        // The summary on standard output reports the real-time factor.
        EXPECT_TRUE (run.out.contains ("real-time factor")) << run.output();

        const auto out = readSoundFile (path ("out.wav"));
        EXPECT_EQ (out.sampleRate, kRate);
        EXPECT_EQ (out.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT) << "32-bit float by default";
        // `used` maps each input to its file channel. With picked {4, 1, 2} (--channels 5,2-3
        // counted from 1), input 1 reads file channel 5; with nothing picked, the first `inputs`
        // channels are used.
        std::vector<std::vector<float>> used;
        for (int i = 0; i < c.inputs; ++i)
            used.push_back (input[(size_t) (c.picked.empty() ? i : c.picked[(size_t) i])]);
        // Aligned output is the full convolution, e.g. 4000 + 700 - 1 = 4699 frames. Raw output
        // keeps the input's 4000 frames and includes the latency.
        const size_t length = c.raw ? inputFrames : inputFrames + c.length - 1;
        // In every case the latency is half the FFT size: 512 for 1024, 1024 for 2048, 128 for 256
        // and 2048 for 4096.
        expectReference (out, used, taps, c.raw ? c.latency : 0, length, std::pow (10.0, c.gainDb / 20.0), diagonal,
                         c.fftSize);
    }
}

TEST_F (Renderer, SavedStateGivesTheSettingsAndTheMatrixUnlessTheCommandLineDoes)
{
    // A host's state: 2 inputs into 3 outputs, -6 dB, FFT 2048, prepared for blocks of 300.
    const auto saved = randomMatrix (3, 2, 900, 51);
    // The two matrices differ in length, 900 and 400 taps, so the output length alone shows which
    // one was used.
    const auto other = randomMatrix (3, 2, 400, 52);
    const auto input = randomChannels (2, 3000, 53);
    ASSERT_TRUE (writeChannels (path ("saved.wav"), matrixFileChannels (saved, 900, MatrixLayout::multi)));
    ASSERT_TRUE (writeChannels (path ("other.wav"), matrixFileChannels (other, 400, MatrixLayout::multi)));
    ASSERT_TRUE (writeChannels (path ("in.wav"), input));
    // The state names saved.wav through MultiLastPath; the first case gives no --matrix, so the
    // filters can only come from there.
    ASSERT_TRUE (writeSavedState (path ("project.state"), " SamplesPerBlock=\"300\" MultiLastPath=\"" + full ("saved.wav") + "\"",
                                  savedParameter ("INS", 2) + savedParameter ("OUTS", 3) + savedParameter ("WGAIN", -6)
                                      + savedParameter ("FFTSIZE", 1) + savedParameter ("MODE", 0)
                                      + savedParameter ("ZeroLatency", 0) + savedParameter ("FilterAutoreload", 1)));
    struct Case
    {
        const char* name;
        juce::StringArray options;
        const Matrix* taps;
        size_t length;
        double gainDb;
    };
    // The second case overrides gain and matrix but not the FFT size, so both cases are compared
    // with the tolerance for 2048 points.
    const Case cases[] = {
        { "everything from the state", {}, &saved, 900, -6.0 },
        { "gain and matrix from the command line", { "--gain", "0", "--matrix", full ("other.wav") }, &other, 400, 0.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto args = c.options;
        args.addArray ({ "--no-progress", "--state", full ("project.state"), full ("in.wav"), full ("out.wav") });
        const auto run = render (args);
        ASSERT_EQ (run.exitCode, 0) << run.output();
        // Output length is the input's 3000 frames plus the chosen matrix's length minus one.
        expectReference (readSoundFile (path ("out.wav")), input, *c.taps, 0, input.front().size() + c.length - 1,
                         std::pow (10.0, c.gainDb / 20.0), false, 2048);
    }
}

TEST_F (Renderer, OutputFormatFollowsTheExtensionAndBits)
{
    // Outputs well below full scale, so that the integer formats hold them unclipped.
    const auto taps = quietMatrix (randomMatrix (2, 2, 300, 61), 0.5);
    const auto input = randomChannels (2, 3000, 61);
    ASSERT_TRUE (writeChannels (path ("matrix.wav"), matrixFileChannels (taps, 300, MatrixLayout::multi)));
    ASSERT_TRUE (writeChannels (path ("in.wav"), input));
    struct Case
    {
        const char* output;
        juce::StringArray options;
        int containers[2]; // the major format libsndfile reads back (WAV may come back as WAVEX)
        int encoding;
        double step; // quantisation step of the encoding
    };
    // The extension picks the container whatever its letter case (out.WAV). --bits picks the
    // encoding, 64 meaning double. With no --bits, FLAC is 24-bit integer and the other containers
    // are float.
    const Case cases[] = {
        { "out.wav", {}, { SF_FORMAT_WAV, SF_FORMAT_WAVEX }, SF_FORMAT_FLOAT, 0.0 },
        { "out.WAV", { "--bits", "24" }, { SF_FORMAT_WAV, SF_FORMAT_WAVEX }, SF_FORMAT_PCM_24, 1.0 / (1 << 23) },
        { "out.w64", {}, { SF_FORMAT_W64, 0 }, SF_FORMAT_FLOAT, 0.0 },
        { "out.rf64", { "--bits", "64" }, { SF_FORMAT_RF64, 0 }, SF_FORMAT_DOUBLE, 0.0 },
        { "out.flac", {}, { SF_FORMAT_FLAC, 0 }, SF_FORMAT_PCM_24, 1.0 / (1 << 23) },
        { "out.caf", { "--bits", "16" }, { SF_FORMAT_CAF, 0 }, SF_FORMAT_PCM_16, 1.0 / (1 << 15) },
        { "out.aiff", {}, { SF_FORMAT_AIFF, 0 }, SF_FORMAT_FLOAT, 0.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.output);
        auto args = c.options;
        args.addArray ({ "--no-progress", "-m", full ("matrix.wav"), full ("in.wav"), full (c.output) });
        const auto run = render (args);
        ASSERT_EQ (run.exitCode, 0) << run.output();
        const auto out = readSoundFile (path (c.output));
        const int container = out.format & SF_FORMAT_TYPEMASK;
        // A second entry of 0 leaves only the first container accepted.
        EXPECT_TRUE (container == c.containers[0] || container == c.containers[1]) << std::hex << out.format;
        EXPECT_EQ (out.format & SF_FORMAT_SUBMASK, c.encoding) << std::hex << out.format;
        // 3000 + 300 - 1 = 3299 frames. The step widens the tolerance by one quantisation step,
        // e.g. 1 / 2^23 for 24 bits.
        expectReference (out, input, taps, 0, input.front().size() + 299, 1.0, false, 1024, c.step);
    }

    // Louder than full scale in 16 bits: clipped at full scale (never wrapped round), with a warning.
    const auto loudTaps = randomMatrix (2, 2, 300, 62);
    // loudTaps is not scaled down, so its outputs pass full scale.
    ASSERT_TRUE (writeChannels (path ("loud-matrix.wav"), matrixFileChannels (loudTaps, 300, MatrixLayout::multi)));
    const auto run = render ({ "--no-progress", "--bits", "16", "-m", full ("loud-matrix.wav"), full ("in.wav"),
                               full ("loud.wav") });
    ASSERT_EQ (run.exitCode, 0) << run.output();
    EXPECT_TRUE (run.err.contains ("output 1 peaks at +") && run.err.contains ("clipped")) << run.output();
    const auto loud = readSoundFile (path ("loud.wav"));
    // The reference with its default gain and layout, at the length actually written.
    const auto expected = expectedOutput (input, loudTaps, 0, loud.frames());
    for (int o = 0; o < 2; ++o)
        for (size_t t = 0; t < loud.frames(); ++t)
        {
            const double wanted = expected[(size_t) o][t];
            // Only samples whose reference exceeds 1.01 are checked. Clipped at full scale they
            // keep their sign and reach 0.999 or more in magnitude; a value that wrapped round
            // would come out with the opposite sign and fail.
            if (std::abs (wanted) > 1.01)
            {
                ASSERT_GE (loud.samples[(size_t) o][t] * std::copysign (1.0, wanted), 0.999)
                    << "output " << o << " at " << t << ": " << wanted;
            }
        }
}

TEST_F (Renderer, ErrorsNameTheProblemWithTheirOwnExitStatus)
{
    // Files shared by the cases: a 2-channel input, a 2 x 2 matrix and some that do not work.
    ASSERT_TRUE (writeChannels (path ("in2.wav"), randomChannels (2, 1000, 1)));
    // 2 channels of 200 frames: 2 outputs and, for the 2 channels of in2.wav, cells of 100 taps.
    ASSERT_TRUE (writeChannels (path ("matrix.wav"), randomChannels (2, 2 * 100, 2)));
    // A single frame cannot give a tap to each of 2 inputs.
    ASSERT_TRUE (writeChannels (path ("one-frame.wav"), randomChannels (2, 1, 3)));
    // 9 channels mean 9 outputs, more than the FLAC case accepts.
    ASSERT_TRUE (writeChannels (path ("matrix-9.wav"), randomChannels (9, 2 * 100, 4)));
    auto nanMatrix = randomChannels (2, 2 * 100, 5);
    // Channel 2, frame 150: with 100 taps per cell this is output 2's filter for input 2, at
    // sample 50, as the expected message says.
    nanMatrix[1][150] = std::numeric_limits<float>::quiet_NaN();
    ASSERT_TRUE (writeChannels (path ("nan-matrix.wav"), nanMatrix));
    // A text file under a sound file's name.
    ASSERT_TRUE (path ("text.wav").replaceWithText ("not a sound file"));
    // A state holding a parameter but no matrix path.
    ASSERT_TRUE (writeSavedState (path ("no-matrix.state"), "", savedParameter ("INS", 2)));

    struct Case
    {
        const char* name;
        juce::StringArray args; // before IN and OUT
        const char* input;
        const char* output;
        int exitCode;
        juce::String message;
    };
    // The working matrix, used wherever a case tests something other than the matrix.
    const auto m = full ("matrix.wav");
    // A folder named like a sound file, for the "it is a folder" message.
    ASSERT_TRUE (path ("folder.wav").createDirectory());
    // clang-format off
    const Case cases[] = {
        { "input missing", { "--matrix", m }, "missing.wav", "out.wav", 3,
          "cannot open the input file '" + full ("missing.wav") + "': no such file\n" },
        { "input a folder", { "--matrix", m }, "folder.wav", "out.wav", 3,
          "cannot open the input file '" + full ("folder.wav") + "': it is a folder, not a file\n" },
        { "matrix missing", { "--matrix", full ("none.wav") }, "in2.wav", "out.wav", 3,
          "cannot open the matrix file '" + full ("none.wav") + "': no such file\n" },
        { "SOFA matrix missing", { "--matrix", full ("none.sofa") }, "in2.wav", "out.wav", 3,
          "cannot open the matrix file '" + full ("none.sofa") + "': no such file\n" },
        { "matrix not a sound file", { "--matrix", full ("text.wav") }, "in2.wav", "out.wav", 3,
          "cannot read the matrix file '" + full ("text.wav") + "': " },
        { "matrix with fewer frames than inputs", { "--matrix", full ("one-frame.wav") }, "in2.wav", "out.wav", 4,
          "fewer than one per input" },
        { "matrix holding NaN", { "--matrix", full ("nan-matrix.wav") }, "in2.wav", "out.wav", 4,
          "its filter for output 2, input 2 holds NaN or infinity at sample 50 (channel 2, frame 150)" },
        { "input with fewer channels than --inputs", { "--inputs", "3", "--matrix", m }, "in2.wav", "out.wav", 5,
          "has fewer channels than the 3 inputs" },
        { "--channels names a channel the input lacks", { "--channels", "1,3", "--matrix", m }, "in2.wav",
          "out.wav", 5, "has no channel 3" },
        { "--channels 0", { "--channels", "0", "--matrix", m }, "in2.wav", "out.wav", 2, "bad value for --channels" },
        { "--channels backwards", { "--channels", "3-1", "--matrix", m }, "in2.wav", "out.wav", 2,
          "bad value for --channels" },
        { "--channels more than 64", { "--channels", "1-65", "--matrix", m }, "in2.wav", "out.wav", 2,
          "bad value for --channels" },
        { "--channels and --inputs disagree", { "--channels", "1", "--inputs", "2", "--matrix", m }, "in2.wav",
          "out.wav", 2, "disagree" },
        { "block longer than B", { "--block", "600", "--matrix", m }, "in2.wav", "out.wav", 2,
          "longer than half the FFT size" },
        { "no matrix", {}, "in2.wav", "out.wav", 2, "no matrix file" },
        { "unknown mode", { "--mode", "triangle", "--matrix", m }, "in2.wav", "out.wav", 2, "bad value for --mode" },
        { "Diagonal, not square", { "--mode", "diagonal", "--outputs", "3", "--matrix", m }, "in2.wav", "out.wav",
          2, "as many outputs as inputs" },
        { "output over the input", { "--matrix", m }, "in2.wav", "in2.wav", 2, "would overwrite" },
        { "output format unknown", { "--matrix", m }, "in2.wav", "out.mp3", 2, "cannot tell the output format" },
        { "output without extension", { "--matrix", m }, "in2.wav", "out", 2, "cannot tell the output format" },
        { "--bits 12", { "--bits", "12", "--matrix", m }, "in2.wav", "out.wav", 2, "--bits must be 16, 24, 32 or 64" },
        { "FLAC in float", { "--bits", "32", "--matrix", m }, "in2.wav", "out.flac", 2, "FLAC holds 16 or 24 bits" },
        { "FLAC of 9 channels", { "--matrix", full ("matrix-9.wav") }, "in2.wav", "out.flac", 2,
          "FLAC holds at most 8 channels" },
        { "output on standard output", { "--matrix", m }, "in2.wav", "-", 2, "the output must be a file" },
        { "output folder missing", { "--matrix", m }, "in2.wav", "no-such-folder/out.wav", 7,
          "cannot write the output" },
        { "log folder missing", { "--log", full ("no-such-folder/x.log"), "--matrix", m }, "in2.wav", "out.wav", 7,
          "cannot write the log" },
        { "state missing", { "--state", full ("none.state") }, "in2.wav", "out.wav", 3, "cannot read the saved state" },
        { "state not a saved state", { "--state", full ("text.wav") }, "in2.wav", "out.wav", 3,
          "is not a saved Kestrune state" },
        { "state naming no matrix", { "--state", full ("no-matrix.state") }, "in2.wav", "out.wav", 2,
          "the state names none" },
    };
    // clang-format on
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto args = c.args;
        // "-" passes through unchanged as the name of a standard stream; every other name becomes
        // a full path in the scratch folder.
        const auto inOrDash = [&] (const char* name) { return juce::String (name) == "-" ? juce::String ("-") : full (name); };
        args.add (inOrDash (c.input));
        args.add (inOrDash (c.output));
        const auto run = render (args);
        EXPECT_EQ (run.exitCode, c.exitCode) << run.output();
        EXPECT_TRUE (run.err.contains (c.message)) << run.output();
        // The pattern matches a library's "System error" text or a bracketed error number, neither
        // of which may reach the user.
        EXPECT_FALSE (std::regex_search (run.err.toStdString(), std::regex (R"(System error| \[\d+\])")))
            << "a library's raw text and error number: " << run.err;
        EXPECT_TRUE (run.out.isEmpty()) << "errors go to standard error: " << run.out;
        // out.wav is the output name of most cases, and no failed case may leave it behind.
        EXPECT_FALSE (path ("out.wav").exists()) << "a failed render writes nothing";
    }

    // Run bare, it shows how it is run, as a bad command line.
    const auto bare = render ({});
    // Run without arguments, the renderer prints its usage on standard error and counts it as a
    // bad command line.
    EXPECT_EQ (bare.exitCode, 2);
    EXPECT_TRUE (bare.err.startsWith ("Usage: kestrune-render [options] --matrix M IN OUT\n")) << bare.err;
    EXPECT_TRUE (bare.err.contains ("kestrune-render --make-matrix OUT --sofa SET")) << bare.err;
    EXPECT_TRUE (bare.out.isEmpty()) << bare.out;
    // None of these got as far as loading the matrix: a bad output or log is reported before
    // the plug-in starts (only the two load-error cases started it).
    EXPECT_EQ (defaultLogs(), 2);
}

TEST_F (Renderer, NeverWritesOverAFileItReadsUnderAnyName)
{
    ASSERT_TRUE (writeChannels (path ("in.wav"), randomChannels (2, 1000, 5)));
    ASSERT_TRUE (writeChannels (path ("matrix.wav"), randomChannels (2, 2 * 100, 6)));
    ASSERT_TRUE (writeSavedState (path ("project.state"), " MultiLastPath=\"" + full ("matrix.wav") + "\"",
                                  savedParameter ("INS", 2) + savedParameter ("OUTS", 2)));
    ASSERT_TRUE (path ("sub").createDirectory());
    // createSymbolicLink is called on the target with the link's name as its argument, so each
    // link points at an existing file.
    for (const auto& [link, target] : { std::pair { "in-link.wav", "in.wav" }, { "matrix-link.wav", "matrix.wav" }, { "state-link.wav", "project.state" } })
        ASSERT_TRUE (path (target).createSymbolicLink (path (link), false));
    // POSIX hard links: a second name for the same file, which comparing names alone would not
    // reveal.
    ASSERT_EQ (link (full ("in.wav").toRawUTF8(), full ("in-hard.wav").toRawUTF8()), 0);
    ASSERT_EQ (link (full ("matrix.wav").toRawUTF8(), full ("matrix-hard.wav").toRawUTF8()), 0);

    // The contents before the cases; after every case they are compared byte for byte, to prove
    // nothing was written into them.
    juce::MemoryBlock inBefore, matrixBefore, stateBefore;
    ASSERT_TRUE (path ("in.wav").loadFileAsData (inBefore) && path ("matrix.wav").loadFileAsData (matrixBefore)
                 && path ("project.state").loadFileAsData (stateBefore));

    struct Case
    {
        const char* name;
        juce::StringArray args;
    };
    const auto m = full ("matrix.wav"), in = full ("in.wav");
    // Each case reaches a file the render reads by another name: a symbolic link, a hard link, a
    // path through "..", or standard input.
    const Case cases[] = {
        { "output a symbolic link to the input", { "-m", m, in, full ("in-link.wav") } },
        { "output a hard link to the input", { "-m", m, in, full ("in-hard.wav") } },
        { "output the input by another spelling", { "-m", m, in, full ("sub") + "/../in.wav" } },
        { "output a symbolic link to the matrix", { "-m", m, in, full ("matrix-link.wav") } },
        { "output a hard link to the matrix", { "-m", m, in, full ("matrix-hard.wav") } },
        { "output a link to the saved state", { "--state", full ("project.state"), in, full ("state-link.wav") } },
        { "input given through a link, output the file", { "-m", m, full ("in-link.wav"), in } },
        { "input on standard input, output the same file", { "-m", m, "-", in } },
        { "log into the input", { "--log", full ("in-link.wav"), "-m", m, in, full ("out.wav") } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ProcessOptions options;
        // Only the case whose input is "-" gets in.wav as its standard input.
        if (c.args.contains ("-"))
            options.inputFile = in; // as `< in.wav` gives it
        const auto run = render (c.args, options);
        // Every case must be refused on the command line with exit 2, whichever of the two
        // messages it gives.
        EXPECT_EQ (run.exitCode, 2) << run.output();
        EXPECT_TRUE (run.err.contains ("would overwrite") || run.err.contains ("would be written into"))
            << run.output();
        juce::MemoryBlock inAfter, matrixAfter, stateAfter;
        ASSERT_TRUE (path ("in.wav").loadFileAsData (inAfter) && path ("matrix.wav").loadFileAsData (matrixAfter)
                     && path ("project.state").loadFileAsData (stateAfter));
        EXPECT_TRUE (inAfter == inBefore && matrixAfter == matrixBefore && stateAfter == stateBefore);
        // The link itself must survive and not be replaced by an ordinary file.
        EXPECT_TRUE (path ("in-link.wav").isSymbolicLink());
    }
    EXPECT_EQ (defaultLogs(), 0) << "refused before the plug-in started";
}

TEST_F (Renderer, ReadsTheInputToTheEndOfItsDataWhateverTheHeaderSays)
{
    // 6000 input frames and 250 taps, so aligned output is 6000 + 250 - 1 = 6249 frames.
    constexpr size_t frames = 6000, length = 250;
    // Below full scale, so that a warning can only be about the input.
    const auto taps = quietMatrix (randomMatrix (2, 2, length, 71), 0.5);
    ASSERT_TRUE (writeChannels (path ("matrix.wav"), matrixFileChannels (taps, length, MatrixLayout::multi)));
    const auto signal = randomChannels (2, frames, 71);
    // Written as 24-bit FLAC and as 16-bit WAV, which quantises the signal differently in each
    // file.
    ASSERT_TRUE (writeSoundFile (path ("in.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2, kRate, interleave (signal)));
    ASSERT_TRUE (writeSoundFile (path ("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, kRate, interleave (signal)));
    // The reference takes the decoded samples rather than the float signal, so that any difference
    // comes from the render.
    const auto flacInput = readSoundFile (path ("in.flac")).samples; // as decoded: the reference's input
    const auto wavInput = readSoundFile (path ("in.wav")).samples;

    // The damaged files: FLAC headers that announce no length or three times the real one; a
    // FLAC cut in the middle of its data.
    for (const auto& [name, total] : { std::pair { "unknown.flac", (uint64_t) 0 }, { "more.flac", (uint64_t) 3 * frames } })
    {
        // Each damaged FLAC starts as a copy of in.flac. Total 0 announces no length; 3 × 6000 =
        // 18000 announces more frames than the file holds.
        ASSERT_TRUE (path ("in.flac").copyFileTo (path (name)));
        ASSERT_TRUE (setFlacTotalSamples (path (name), total));
    }
    juce::MemoryBlock flac;
    ASSERT_TRUE (path ("in.flac").loadFileAsData (flac));
    // Keeps half the bytes, so the data ends partway through.
    ASSERT_TRUE (path ("cut.flac").replaceWithData (flac.getData(), flac.getSize() / 2));

    struct Case
    {
        const char* name;
        const char* input;
        bool streamed; // piped into standard input as a streaming writer leaves a WAV
        bool raw;
        const std::vector<std::vector<float>>* samples;
        const char* warning; // on standard error; null: none
    };
    const Case cases[] = {
        { "a WAV streamed on standard input, sizes 0xFFFFFFFF", "in.wav", true, false, &wavInput, nullptr },
        { "the same stream, raw", "in.wav", true, true, &wavInput, nullptr },
        { "a FLAC that announces no length", "unknown.flac", false, false, &flacInput, nullptr },
        { "a FLAC that announces no length, raw", "unknown.flac", false, true, &flacInput, nullptr },
        { "a FLAC that announces more than it holds", "more.flac", false, false, &flacInput,
          "ended after 6000 frames of the 18000 its header announces" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::StringArray args { "--no-progress", "-m", full ("matrix.wav") };
        if (c.raw)
            args.add ("--raw");
        // A streamed case names "-" as its input and sends the file through the pipe instead.
        args.addArray ({ c.streamed ? juce::String ("-") : full (c.input), full ("out.wav") });
        ProcessOptions options;
        options.pipedInput = c.streamed;
        RenderProcess process (args, scratch.directory, options);
        // The whole file is written before wait(), and wait() then closes the pipe, which ends the
        // stream.
        if (c.streamed)
            process.feed (asStreamedWav (path (c.input)));
        const auto run = process.wait();
        ASSERT_EQ (run.exitCode, 0) << run.output();
        if (c.warning != nullptr)
            EXPECT_TRUE (run.err.contains (c.warning)) << run.output();
        else
            EXPECT_FALSE (run.err.contains ("warning")) << run.output();
        // Raw output keeps 6000 frames and includes a latency of 512, half the default FFT size of
        // 1024.
        const size_t expectedLength = c.raw ? frames : frames + length - 1;
        expectReference (readSoundFile (path ("out.wav")), *c.samples, taps, c.raw ? 512 : 0, expectedLength, 1.0,
                         false, 1024);
    }

    // A FLAC cut in the middle must stop the render with exit 8 and write no output.
    const auto run = render ({ "--no-progress", "-m", full ("matrix.wav"), full ("cut.flac"), full ("out-cut.wav") });
    EXPECT_EQ (run.exitCode, 8) << run.output();
    EXPECT_TRUE (run.err.contains ("is damaged") && run.err.contains ("lost sync")) << run.output();
    EXPECT_FALSE (path ("out-cut.wav").exists());
}

TEST_F (Renderer, NonFiniteOutputIsAnErrorThatSaysWhereItCameFrom)
{
    const auto taps = randomMatrix (2, 2, 100, 81);
    ASSERT_TRUE (writeChannels (path ("matrix.wav"), matrixFileChannels (taps, 100, MatrixLayout::multi)));
    struct Case
    {
        const char* name;
        // Channel 2 counts from 1, so the code writes index 1.
        float value; // put into input channel 2 at frame 1000
        const char* cause;
    };
    const Case cases[] = {
        { "NaN in the input", std::numeric_limits<float>::quiet_NaN(), "the input holds one at channel 2, frame 1000" },
        { "infinity in the input", std::numeric_limits<float>::infinity(), "the input holds one at channel 2, frame 1000" },
        { "a finite input too loud for float", 3.0e38f, "the input holds none" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto input = randomChannels (2, 3000, 81);
        input[1][1000] = c.value;
        ASSERT_TRUE (writeChannels (path ("in.wav"), input));
        const auto run = render ({ "--no-progress", "-m", full ("matrix.wav"), full ("in.wav"), full ("out.wav") });
        EXPECT_EQ (run.exitCode, 9) << run.output();
        EXPECT_TRUE (run.err.contains ("holds NaN or infinity") && run.err.contains (c.cause)) << run.output();
        // A non-finite result must not show up in the summary as -inf dBFS, the level of silence.
        EXPECT_FALSE (run.out.contains ("-inf")) << "no summary reports the result as silence: " << run.out;
        EXPECT_FALSE (path ("out.wav").exists());
    }
}

TEST_F (Renderer, AFailedRenderLeavesTheOutputAsItWasAndNoPartialFile)
{
    // One second at 48 kHz.
    constexpr size_t frames = 48000;
    const auto taps = randomMatrix (2, 2, 100, 91);
    ASSERT_TRUE (writeChannels (path ("matrix.wav"), matrixFileChannels (taps, 100, MatrixLayout::multi)));
    // The same taps stored at 44.1 kHz, for the --no-resample case.
    ASSERT_TRUE (writeChannels (path ("matrix-44k.wav"), matrixFileChannels (taps, 100, MatrixLayout::multi), 44100));
    auto signal = randomChannels (2, frames, 91);
    ASSERT_TRUE (writeChannels (path ("in.wav"), signal));
    ASSERT_TRUE (writeSoundFile (path ("in.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, kRate, interleave (signal)));
    juce::MemoryBlock flac;
    ASSERT_TRUE (path ("in.flac").loadFileAsData (flac));
    // The cut FLAC is made from the clean one.
    ASSERT_TRUE (path ("cut.flac").replaceWithData (flac.getData(), flac.getSize() / 2));
    // The NaN goes in after in.wav and in.flac are written, so only nan.wav holds it.
    signal[0][40000] = std::numeric_limits<float>::quiet_NaN();
    ASSERT_TRUE (writeChannels (path ("nan.wav"), signal));

    struct Case
    {
        const char* name;
        const char* matrix;
        const char* input; // null: an endless stream on standard input, ended by SIGTERM
        rlim_t fileSizeLimit;
        int exitCode;
        const char* message;
    };
    // Every failure must leave out.wav with its earlier text and leave no temporary file.
    const Case cases[] = {
        // 48000 frames x 2 x 4 bytes need 384 kB: the limit stops the write as a full disk does.
        { "the disk fills up", "matrix.wav", "in.wav", 100 * 1024, 7, "cannot write the output" },
        { "the input is damaged", "matrix.wav", "cut.flac", 0, 8, "is damaged" },
        { "the result is not finite", "matrix.wav", "nan.wav", 0, 9, "NaN" },
        { "the sample rates differ, with --no-resample", "matrix-44k.wav", "in.wav", 0, 6, "--no-resample forbids" },
        { "the render is interrupted", "matrix.wav", nullptr, 0, 128 + SIGTERM, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A known text is put in out.wav before each case and must still be there after the
        // failure.
        ASSERT_TRUE (path ("out.wav").replaceWithText ("the previous result"));
        ProcessOptions options;
        options.fileSizeLimit = c.fileSizeLimit;
        // With no input file, the case is fed through the pipe.
        options.pipedInput = c.input == nullptr;
        // Every case passes --no-resample; only matrix-44k.wav has a rate different from in.wav's,
        // so only that case trips it.
        RenderProcess process ({ "--no-progress", "--no-resample", "-m", full (c.matrix),
                                 c.input != nullptr ? full (c.input) : "-", full ("out.wav") },
                               scratch.directory, options);
        if (c.input == nullptr)
        {
            // A stream that goes on: the header, then audio until the temporary file has grown.
            ASSERT_TRUE (process.feed (asStreamedWav (path ("in.wav"))));
            // The pipe stays open after in.wav's header and audio, so the renderer keeps waiting
            // for more. The test polls up to 1000 times every 10 ms (10 s) for a .partial- file
            // before interrupting.
            for (int wait = 0; wait < 1000 && filesContaining (scratch.directory, ".partial-").isEmpty(); ++wait)
                juce::Thread::sleep (10);
            EXPECT_FALSE (filesContaining (scratch.directory, ".partial-").isEmpty()) << "the render never started";
            process.signal (SIGTERM);
        }
        const auto run = process.wait();
        // For the interrupted case this is 128 + SIGTERM.
        EXPECT_EQ (run.exitCode, c.exitCode) << run.output();
        // The interrupted case's empty message is contained in any output.
        EXPECT_TRUE (run.err.contains (c.message)) << run.output();
        EXPECT_EQ (path ("out.wav").loadFileAsString(), "the previous result");
        // No .partial- file may remain after any of the failures.
        EXPECT_TRUE (filesContaining (scratch.directory, ".partial-").isEmpty())
            << filesContaining (scratch.directory, ".partial-").joinIntoString (" ");
    }
}

TEST_F (Renderer, AMatrixAtAnotherRateIsResampledToTheInputsRate)
{
    // Each cell one continuous filter: sampled at 44.1 kHz for the file, at 48 kHz for the
    // reference. Resampled to the input's 48 kHz, the render must match the reference within
    // what the resampling leaves (about 1e-7 of the passband gain per frequency, see the
    // loader's test), not be off by the 8.8 % of unscaled taps or a stretched response.
    const double cutoffs[2][2] = { { 4000.0, 9000.0 }, { 7000.0, 2500.0 } };
    // at48k starts as a copy of the 2 × 2 empty cells and receives the same filters sampled at 48
    // kHz.
    Matrix at44k (2, std::vector<std::vector<float>> (2)), at48k = at44k;
    for (int o = 0; o < 2; ++o)
        for (int i = 0; i < 2; ++i)
        {
            at44k[(size_t) o][(size_t) i] = sampledLowPass (cutoffs[o][i], 0.004, 0.01, 44100);
            at48k[(size_t) o][(size_t) i] = sampledLowPass (cutoffs[o][i], 0.004, 0.01, kRate);
        }
    // 441 taps at 44.1 kHz span 10 ms; the same span is 480 taps at 48 kHz, the count the summary
    // must print.
    ASSERT_EQ (at44k[0][0].size(), 441u);
    ASSERT_TRUE (writeChannels (path ("matrix.wav"), matrixFileChannels (at44k, 441, MatrixLayout::multi), 44100));
    const auto input = randomChannels (2, 5000, 31);
    ASSERT_TRUE (writeChannels (path ("in.wav"), input));

    const auto run = render ({ "--no-progress", "-m", full ("matrix.wav"), full ("in.wav"), full ("out.wav") });
    ASSERT_EQ (run.exitCode, 0) << run.output();
    EXPECT_TRUE (run.out.contains ("2 x 2 cells of 480 taps, resampled from 44100 Hz")) << run.out;
    EXPECT_TRUE (run.err.contains ("resampled to the input's 48000 Hz")) << run.err;
    const auto out = readSoundFile (path ("out.wav"));
    EXPECT_EQ (out.sampleRate, kRate);
    // The taps' error d bounds the output's by 4 (the plug-in's level) x |d|1 for inputs in
    // [-1, 1], and |d|1 <= sqrt(L) |d|2 <= sqrt(L) max|D(f)| (Parseval), with max|D(f)| <= 1e-5
    // as the loader's own test holds it.
    const double resampling = 4.0 * std::sqrt (480.0) * 1e-5;
    // The reference uses the 48 kHz taps: 5000 + 480 - 1 = 5479 frames. The added bound is 4 ×
    // sqrt(480) × 1e-5, about 8.8e-4.
    expectReference (out, input, at48k, 0, 5000 + 480 - 1, 1.0, false, 1024, resampling);
}

TEST_F (Renderer, ASofaSetIsAMatrixOfMeasurementsByReceivers)
{
    // tests/fixtures/sofa/general-3x4.sofa: 3 measurements x 4 receivers of 20 taps, sofaTestTap().
    Matrix taps (4, std::vector<std::vector<float>> (3));
    // Measurements become inputs and receivers become outputs: taps[receiver][measurement], with
    // sofaTestTap taking the measurement first.
    for (int o = 0; o < 4; ++o)
        for (int i = 0; i < 3; ++i)
            for (int n = 0; n < 20; ++n)
                taps[(size_t) o][(size_t) i].push_back (sofaTestTap (i, o, n));
    const auto input = randomChannels (3, 2000, 41);
    ASSERT_TRUE (writeChannels (path ("in.wav"), input));
    const auto sofa = juce::File (KS_SOFA_FIXTURES).getChildFile ("general-3x4.sofa").getFullPathName();

    auto run = render ({ "--no-progress", "-m", sofa, full ("in.wav"), full ("out.wav") });
    ASSERT_EQ (run.exitCode, 0) << run.output();
    EXPECT_TRUE (run.err.contains ("SOFA GeneralFIR, 3 measurements x 4 receivers")) << run.err;
    EXPECT_TRUE (run.out.contains ("3 x 4 cells of 20 taps")) << run.out;
    // 2000 + 20 - 1 = 2019 frames.
    expectReference (readSoundFile (path ("out.wav")), input, taps, 0, 2000 + 19, 1.0, false, 1024);

    run = render ({ "--no-progress", "-m", juce::File (KS_SOFA_FIXTURES).getChildFile ("too-many-65x1.sofa").getFullPathName(),
                    full ("in.wav"), full ("out2.wav") });
    // This set is refused with exit 4, and no output is written.
    EXPECT_EQ (run.exitCode, 4) << run.output();
    EXPECT_FALSE (path ("out2.wav").exists());
}

TEST_F (Renderer, MatrixFilesThatWouldHangOrMisleadAreRefusedOrNamed)
{
    ASSERT_TRUE (writeChannels (path ("in.wav"), randomChannels (2, 1000, 51)));
    // general-3x4.sofa with an attribute's size (3) changed in byte 6: about 1.1e16 elements.
    ASSERT_TRUE (writePatched (juce::File (KS_SOFA_FIXTURES).getChildFile ("general-3x4.sofa"), path ("damaged.sofa"),
                               { { 0x27e0, 3, 3 + (uint64_t (0x27) << 48) } }));
    // A matrix file at 7 Hz: 2 channels of 100 frames.
    ASSERT_TRUE (writeChannels (path ("7hz.wav"), randomChannels (2, 2 * 50, 52), 7));
    const auto matrix = randomChannels (2, 2 * 700, 53);
    ASSERT_TRUE (writeChannels (path ("cut.wav"), matrix));
    ASSERT_TRUE (cutShort (path ("cut.wav"), 800)); // 100 frames of 2 float channels
    std::vector<float> interleaved;
    // Interleaved by hand with every sample halved, for the 24-bit FLAC matrix.
    for (size_t t = 0; t < matrix[0].size(); ++t)
        for (const auto& c : matrix)
            interleaved.push_back (0.5f * c[t]);
    // 1400 frames per channel: 700 taps per cell for in.wav's 2 inputs, the count the summary must
    // show.
    ASSERT_TRUE (writeSoundFile (path ("unknown.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2, kRate, interleaved));
    ASSERT_TRUE (forgetFlacLength (path ("unknown.flac")));

    struct Case
    {
        const char* matrix;
        int exitCode;
        juce::String message;
    };
    const Case cases[] = {
        { "damaged.sofa", 3,
          "cannot read the matrix file '" + full ("damaged.sofa") + "': damaged: an attribute's dataspace at byte " },
        { "7hz.wav", 4,
          "the matrix file '" + full ("7hz.wav")
              + "' cannot be used: its sample rate of 7 Hz is not one of audio files (1000 to 768000 Hz)" },
        { "cut.wav", 0,
          "the matrix file '" + full ("cut.wav")
              + "' is cut short: its data ends 800 bytes before its header says; its filters hold what is there" },
        { "unknown.flac", 0, "2 x 2 cells of 700 taps" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.matrix);
        path ("out.wav").deleteFile();
        // Each render gets at most 60 s, so a matrix that makes the loader hang fails this test
        // rather than stalling the run.
        RenderProcess process ({ "--no-progress", "-m", full (c.matrix), full ("in.wav"), full ("out.wav") },
                               scratch.directory);
        const auto run = process.waitAtMost (std::chrono::seconds (60));
        EXPECT_EQ (run.exitCode, c.exitCode) << run.output();
        EXPECT_TRUE (run.output().contains (c.message)) << run.output();
        // The output exists exactly when the run succeeded; deleting it before each case keeps one
        // case's output from passing for the next.
        EXPECT_EQ (path ("out.wav").exists(), c.exitCode == 0);
    }
}

TEST_F (Renderer, OutputThroughALinkReplacesTheLinkedFileAndKeepsItsPermissions)
{
    const auto taps = randomMatrix (1, 1, 50, 95);
    const auto input = randomChannels (1, 1000, 95);
    ASSERT_TRUE (writeChannels (path ("matrix.wav"), matrixFileChannels (taps, 50, MatrixLayout::multi)));
    ASSERT_TRUE (writeChannels (path ("in.wav"), input));
    ASSERT_TRUE (path ("sub").createDirectory());
    ASSERT_TRUE (path ("sub/result.wav").replaceWithText ("old"));
    // The permissions are set on the target, and the file that replaces it must keep them.
    ASSERT_EQ (chmod (full ("sub/result.wav").toRawUTF8(), 0640), 0);
    // latest.wav is a symbolic link to sub/result.wav; the render writes to the link's name.
    ASSERT_TRUE (path ("sub/result.wav").createSymbolicLink (path ("latest.wav"), false));

    const auto run = render ({ "--no-progress", "-m", full ("matrix.wav"), full ("in.wav"), full ("latest.wav") });
    ASSERT_EQ (run.exitCode, 0) << run.output();
    EXPECT_TRUE (path ("latest.wav").isSymbolicLink());
    // Read through the target: 1000 + 50 - 1 = 1049 frames.
    expectReference (readSoundFile (path ("sub/result.wav")), input, taps, 0, 1049, 1.0, false, 1024);
    struct stat status
    {
    };
    ASSERT_EQ (stat (full ("sub/result.wav").toRawUTF8(), &status), 0);
    EXPECT_EQ (status.st_mode & 0777, 0640u);
    // No temporary file may remain in sub, the folder of the file the link resolves to.
    EXPECT_TRUE (filesContaining (path ("sub"), ".partial-").isEmpty());
}

TEST_F (Renderer, StandardOutputHoldsOnlyTheSummaryAndTheLogGoesWhereAsked)
{
    const auto taps = randomMatrix (2, 2, 300, 97);
    ASSERT_TRUE (writeChannels (path ("matrix.wav"), matrixFileChannels (taps, 300, MatrixLayout::multi)));
    // The input has 3 channels while --inputs asks for 2, which draws the "using channels" note.
    ASSERT_TRUE (writeChannels (path ("in.wav"), randomChannels (3, 2000, 97))); // a channel more than the matrix's inputs
    const juce::StringArray files { "-m", full ("matrix.wav"), "--inputs", "2", full ("in.wav"), full ("out.wav") };

    // Default: one summary line with the taps per cell; the plug-in's console lines stay in its log.
    auto run = render (files);
    ASSERT_EQ (run.exitCode, 0) << run.output();
    EXPECT_TRUE (run.out.startsWith ("kestrune-render: " + full ("out.wav") + ": 2 outputs x ")) << run.out;
    // Standard output must hold exactly one line.
    EXPECT_EQ (juce::StringArray::fromLines (run.out.trimEnd()).size(), 1) << run.out;
    EXPECT_TRUE (run.out.contains ("2 x 2 cells of 300 taps")) << run.out;
    EXPECT_TRUE (run.err.contains ("using channels 1-2 of the 3")) << run.err;
    for (const char* line : { "Log file in", "Created QDR engine", "matrix loaded" })
        EXPECT_FALSE (run.output().contains (line)) << line;
    // The default run writes one instance log into the state folder.
    ASSERT_EQ (defaultLogs(), 1);

    // --quiet: nothing but errors.
    auto quiet = files;
    // --quiet is placed first; the same files must then give no output at all.
    quiet.insert (0, "--quiet");
    run = render (quiet);
    EXPECT_EQ (run.exitCode, 0);
    EXPECT_EQ (run.output(), "");
    run = render ({ "--quiet", "-m", full ("matrix.wav"), full ("missing.wav"), full ("out.wav") });
    EXPECT_EQ (run.exitCode, 3);
    EXPECT_TRUE (run.err.contains ("cannot open the input file")) << run.err;

    // --log: the instance's log, appended to that file; nothing in the log folder.
    ASSERT_TRUE (path ("render.log").replaceWithText ("earlier lines\n"));
    // --log comes first, and the log file already holds a line that must stay at its start.
    auto logged = juce::StringArray { "--log", full ("render.log") };
    logged.addArray (files);
    run = render (logged);
    ASSERT_EQ (run.exitCode, 0) << run.output();
    const auto log = path ("render.log").loadFileAsString();
    EXPECT_TRUE (log.startsWith ("earlier lines")) << log;
    EXPECT_TRUE (log.contains ("This is Kestrune version") && log.contains ("matrix loaded")) << log;
    EXPECT_EQ (defaultLogs(), 2) << "only the first two runs log into the folder";

    run = render ({ "--version" });
    EXPECT_EQ (run.exitCode, 0);
    // KS_VERSION is a string literal, joined to the prefix at compile time.
    EXPECT_TRUE (run.out.startsWith ("kestrune-render (Kestrune) " KS_VERSION)) << run.out;
}

TEST_F (Renderer, WarnsAboutMatrixAndInputDataTheRenderDoesNotUse)
{
    struct Case
    {
        const char* name;
        int matrixChannels;
        int matrixFrames;
        int inputChannels;
        juce::StringArray options;
        const char* warning;
    };
    // clang-format off
    const Case cases[] = {
        { "a matrix channel more than the outputs", 3, 200, 2, { "--outputs", "2" }, "channel 3 is not used" },
        { "a 65th matrix channel", 65, 20, 2, {}, "channel 65 is not used" },
        { "matrix frames not a multiple of the inputs", 2, 201, 2, {},
          "201 frames are not a multiple of the 2 inputs; each filter takes 100 taps and the last 1 frame is not used" },
        { "input channels the inputs do not take", 2, 200, 4, { "--inputs", "2" }, "using channels 1-2 of the 4" },
        { "input channels picked", 2, 200, 4, { "--channels", "4,2" }, "using channels 4, 2 of the 4" },
        { "a matrix with fewer channels than the outputs", 2, 200, 2, { "--outputs", "3" },
          "has no filters for output 3: they stay silent" },
    };
    // clang-format on
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Every case uses seed 99. The matrix has matrixFrames frames per channel; with 201 frames
        // and 2 inputs, each filter takes 100 taps and 1 frame is left over.
        ASSERT_TRUE (writeChannels (path ("matrix.wav"), randomChannels (c.matrixChannels, (size_t) c.matrixFrames, 99)));
        ASSERT_TRUE (writeChannels (path ("in.wav"), randomChannels (c.inputChannels, 500, 99)));
        auto args = c.options;
        args.addArray ({ "--no-progress", "-m", full ("matrix.wav"), full ("in.wav"), full ("out.w64") });
        const auto run = render (args);
        EXPECT_EQ (run.exitCode, 0) << run.output();
        // The warnings go to standard error, and every case must still exit 0.
        EXPECT_TRUE (run.err.contains (c.warning)) << run.err;
    }
}

TEST_F (Renderer, SaysHowItReadTheMatrixAndWhenTheFileWasMadeForAnotherInputCount)
{
    // Multi files of 2 outputs x 8192 frames: 4096 taps per cell for 2 inputs, 2048 for 4. One
    // records that it was made for 4 inputs, as --make-matrix writes it; one records 2.
    const auto times = juce::String (juce::CharPointer_UTF8 (" \xc3\x97 "));
    // 8192 frames give 4096 taps per cell read as 2 inputs, 2048 as 4, and 8192 as the single
    // input of --channels 3.
    ASSERT_TRUE (writeChannels (path ("plain.wav"), randomChannels (2, 8192, 31)));
    // The comment records the input count, in the form --make-matrix writes.
    ASSERT_TRUE (writeChannels (path ("made-for-4.wav"), randomChannels (2, 8192, 32), kRate, "kestrune inputs=4"));
    ASSERT_TRUE (writeChannels (path ("made-for-2.wav"), randomChannels (2, 8192, 33), kRate, "kestrune inputs=2"));
    ASSERT_TRUE (writeChannels (path ("in2.wav"), randomChannels (2, 500, 34)));
    ASSERT_TRUE (writeChannels (path ("in4.wav"), randomChannels (4, 500, 35)));
    // The state names plain.wav with 4 inputs, the count the third case must report.
    ASSERT_TRUE (writeSavedState (path ("project.state"), " MultiLastPath=\"" + full ("plain.wav") + "\"",
                                  savedParameter ("INS", 4) + savedParameter ("OUTS", 2)));
    const juce::String madeFor4 = "says it was made for 4 inputs, not the 2 of this render: give --inputs 4";
    struct Case
    {
        const char* name;
        juce::StringArray args; // before OUT
        juce::String note;      // the note on how the matrix was read; empty: none
        juce::String warning;   // about the recorded count; empty: none
    };
    // clang-format off
    const Case cases[] = {
        { "the count from the input's channels", { "-m", full ("plain.wav"), full ("in2.wav") },
          "matrix read as 2 inputs" + times + "4096 taps per cell (from in2.wav's 2 channels); give --inputs if it "
          "was made for another count",
          {} },
        { "the count from --channels", { "-m", full ("plain.wav"), "--channels", "3", full ("in4.wav") },
          "matrix read as 1 input" + times + "8192 taps per cell (from the 1 channel --channels names)", {} },
        { "the count from a saved state", { "--state", full ("project.state"), full ("in4.wav") },
          "matrix read as 4 inputs" + times + "2048 taps per cell (from the saved state's 4 inputs)", {} },
        { "--inputs given", { "-m", full ("plain.wav"), "--inputs", "2", full ("in4.wav") }, {}, {} },
        { "a recorded count that agrees", { "-m", full ("made-for-2.wav"), full ("in2.wav") }, "matrix read as 2 inputs",
          {} },
        { "a recorded count that the input's channels contradict", { "-m", full ("made-for-4.wav"), full ("in2.wav") },
          "matrix read as 2 inputs", madeFor4 },
        { "a recorded count that --inputs contradicts", { "-m", full ("made-for-4.wav"), "--inputs", "2", full ("in4.wav") },
          {}, madeFor4 },
        { "a recorded count that --inputs follows", { "-m", full ("made-for-4.wav"), "--inputs", "4", full ("in4.wav") },
          {}, {} },
    };
    // clang-format on
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto args = c.args;
        args.insert (0, "--no-progress");
        args.add (full ("out.wav"));
        const auto run = render (args);
        ASSERT_EQ (run.exitCode, 0) << run.output();
        // An empty note means no "matrix read as" line may appear.
        if (c.note.isEmpty())
            EXPECT_FALSE (run.err.contains ("matrix read as")) << run.err;
        else
            EXPECT_TRUE (run.err.contains ("kestrune-render: " + c.note)) << run.err;
        if (c.warning.isEmpty())
            EXPECT_FALSE (run.err.contains ("says it was made for")) << run.err;
        else
            EXPECT_TRUE (run.err.contains ("kestrune-render: warning: the matrix file '" + full ("made-for-4.wav") + "' "
                                           + c.warning))
                << run.err;
    }
}

TEST_F (Renderer, AFloatOutputPastFullScaleIsWarnedAboutAsIntegerClippingIs)
{
    // Input and matrix swapped: a second of stereo noise taken as the matrix plays far above
    // full scale. The float file keeps it; the warning says what it will do elsewhere.
    ASSERT_TRUE (writeChannels (path ("noise.wav"), randomChannels (2, (size_t) kRate, 41)));
    ASSERT_TRUE (writeChannels (path ("quiet-matrix.wav"),
                                matrixFileChannels (quietMatrix (randomMatrix (2, 2, 300, 42), 0.5), 300,
                                                    MatrixLayout::multi)));
    ASSERT_TRUE (writeChannels (path ("in.wav"), randomChannels (2, 2000, 43)));

    // The noise is given as the matrix: 48000 frames over in.wav's 2 inputs give 24000 taps per
    // cell.
    auto run = render ({ "--no-progress", "-m", full ("noise.wav"), full ("in.wav"), full ("loud.wav") });
    ASSERT_EQ (run.exitCode, 0) << run.output();
    // Both outputs must be warned about, each with its peak in dBFS.
    for (const char* output : { "output 1", "output 2" })
        EXPECT_TRUE (std::regex_search (run.err.toStdString(),
                                        std::regex (std::string ("kestrune-render: warning: ") + output
                                                    + R"( peaks at \+[0-9.]+ dBFS and will be clipped wherever it is )"
                                                      R"(played or converted to integer samples: lower --gain by that much)")))
            << run.err;
    const auto loud = readSoundFile (path ("loud.wav"));
    EXPECT_EQ (loud.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
    float peak = 0.0f;
    for (float x : loud.samples[0])
        peak = std::max (peak, std::abs (x));
    // The float file must keep samples above full scale, not clip them.
    EXPECT_GT (peak, 2.0f) << "kept above full scale";

    // Outputs of quietMatrix stay at or below 0.5, so no "peaks at" warning may appear.
    run = render ({ "--no-progress", "-m", full ("quiet-matrix.wav"), full ("in.wav"), full ("quiet.wav") });
    ASSERT_EQ (run.exitCode, 0) << run.output();
    EXPECT_FALSE (run.err.contains ("peaks at")) << run.err;
}

TEST_F (Renderer, DamagedFftWisdomFileIsIgnoredAndReplaced)
{
    // A wisdom file the renderer's FFTW must not take: the output is the reference all the same,
    // and the file is replaced by wisdom FFTW takes.
    ProcessOptions options;
    // The cache is redirected into the scratch folder, so the damaged wisdom touches no user's
    // cache.
    options.cacheHome = full ("cache");
    const auto wisdom = path ("cache/Kestrune/fftw-wisdom-float");
    ASSERT_TRUE (wisdom.getParentDirectory().createDirectory());
    // Text that FFTW's wisdom reader must not accept.
    ASSERT_TRUE (wisdom.replaceWithText ("(fftw-3.3.10 fftwf_wisdom #x0 #x0 #x0 #x0\n  (garbage"));

    const auto taps = randomMatrix (2, 2, 900, 12);
    const auto input = randomChannels (2, 3000, 12);
    ASSERT_TRUE (writeChannels (path ("matrix.wav"), matrixFileChannels (taps, 900, MatrixLayout::multi)));
    ASSERT_TRUE (writeChannels (path ("in.wav"), input));
    const auto run = render ({ "--no-progress", "--fft", "2048", "-m", full ("matrix.wav"), full ("in.wav"),
                               full ("out.wav") },
                             options);
    ASSERT_EQ (run.exitCode, 0) << run.output();
    // 3000 + 900 - 1 = 3899 frames, compared with the 2048-point tolerance.
    expectReference (readSoundFile (path ("out.wav")), input, taps, 0, 3000 + 900 - 1, 1.0, false, 2048);

    // The test process's own FftPlanner imports the file the renderer left behind; success shows
    // the damaged text was replaced with wisdom FFTW accepts.
    EXPECT_TRUE (KS::FftPlanner::instance().importWisdom (wisdom.getFullPathName().toStdString()))
        << wisdom.loadFileAsString();
}

TEST_F (Renderer, DemoRendersWithProgressLinesAndSummary)
{
    // The README's main job without the build: the demo files, then a render of them with the
    // progress display on (plain lines: the output is not a terminal).
    const auto demo = scratch.directory.getChildFile ("demo");
    // --make-demo writes the demo matrix and input into the demo folder.
    ASSERT_EQ (render ({ "--make-demo", demo.getFullPathName() }).exitCode, 0);

    const auto run = render ({ "--matrix", demo.getChildFile ("kestrune-demo-matrix.wav").getFullPathName(),
                               demo.getChildFile ("kestrune-demo-input.wav").getFullPathName(), full ("demo-out.wav") });
    ASSERT_EQ (run.exitCode, 0) << run.output();
    // The progress lines go to standard error and end at 100%.
    EXPECT_TRUE (run.err.contains ("kestrune-render: 100%")) << run.output();
    EXPECT_TRUE (run.out.contains ("peak per output (dBFS): 1: ")) << run.output();
    EXPECT_FALSE (run.out.contains ("-inf")) << "both outputs carry sound: " << run.output();

    const auto out = readSoundFile (path ("demo-out.wav"));
    EXPECT_EQ (out.channels, 2);
    // 6 × 48000 + 2048 - 1 = 290047 frames: the aligned length of a 6 s input through filters of
    // 2048 taps.
    EXPECT_EQ (out.frames(), (size_t) (6 * kRate + 2048 - 1));
}

juce::String sofaFixture (const char* name)
{
    return juce::File (KS_SOFA_FIXTURES).getChildFile (name).getFullPathName();
}

TEST_F (Renderer, MakeMatrixTakesTheNearestMeasuredDirectionForEachLoudspeaker)
{
    // hrir-cartesian-97x2.sofa: directions stored as cartesian coordinates, every 15 degrees of
    // azimuth at elevations -30, 0, 30, 60 (measurements 24 g + azimuth / 15 for group g) and
    // the zenith (measurement 96); 2 receivers of 8 taps, sofaTestTap(), at 44100 Hz.
    const auto grid = [] (int azimuth, int elevation) { return (elevation + 30) / 30 * 24 + azimuth / 15; };
    struct Case
    {
        const char* loudspeaker;
        int measurement;
    };
    // clang-format off
    const Case cases[] = {
        { "0,0", grid (0, 0) },
        { "30,0", grid (30, 0) },
        { "-30,0", grid (330, 0) },
        { "110,0", grid (105, 0) },   // 5 degrees off, not 120 at 10
        { "-110,0", grid (255, 0) },  // negative azimuths are the other side
        { "-176,0", grid (180, 0) },  // across the rear seam: 4 degrees, not 195 at 11
        { "200,85", 96 },             // the zenith 5 degrees away, though its azimuth is 0
        { "3,-40", grid (0, -30) },
        { "22.5,20", grid (30, 30) }, // nearer than (15, 30) and (30, 0)
    };
    // clang-format on
    juce::StringArray layout;
    // The loudspeakers are given in case order, separated by spaces, so input k of the matrix is
    // case k.
    for (const auto& c : cases)
        layout.add (c.loudspeaker);

    const auto run = render ({ "--make-matrix", full ("binaural.wav"), "--sofa", sofaFixture ("hrir-cartesian-97x2.sofa"),
                               "--layout", layout.joinIntoString (" ") });
    ASSERT_EQ (run.exitCode, 0) << run.output();
    // Using the grid above, (105, 0) is measurement 24 + 105 / 15 = 31 counted from 0; the summary
    // counts from 1, so it prints 32, and the fourth case is loudspeaker 4.
    EXPECT_TRUE (run.out.contains ("loudspeaker 4 (110, 0) -> measurement 32 (105, 0), 5.0 degrees off")) << run.out;
    EXPECT_TRUE (run.out.contains ("9 inputs x 2 outputs of 8 taps at 44100 Hz")) << run.out;

    // The WAV keeps the input count in its comment string.
    EXPECT_EQ (commentOf (path ("binaural.wav")), "kestrune inputs=9") << "the file records its input count";

    // Read as the plug-in reads it: Multi, one input per loudspeaker, one output per receiver.
    KS::MatrixFile file;
    ASSERT_TRUE (file.read (full ("binaural.wav"))) << file.errorText;
    EXPECT_EQ (file.sampleRate(), 44100);
    EXPECT_EQ (file.channels(), 2);
    // Read as Multi with 9 inputs and 2 outputs: one row per receiver, one column per loudspeaker.
    const auto cells = file.cellMap (KS::Layout::multi, (int) std::size (cases), 2);
    ASSERT_EQ (cells.length, 8);
    EXPECT_EQ (cells.silentCells, 0);
    for (const auto& cell : cells.cells)
    {
        SCOPED_TRACE ("cell (" + std::to_string (cell.row) + ", " + std::to_string (cell.col) + "), loudspeaker "
                      + cases[cell.col].loudspeaker);
        for (int n = 0; n < 8; ++n)
            ASSERT_FLOAT_EQ (cell.samples[n], sofaTestTap (cases[cell.col].measurement, cell.row, n)) << "tap " << n;
    }
}

TEST_F (Renderer, MakeMatrixRefusesWhatItCannotMakeAndLeavesTheOutputAsItWas)
{
    const auto set = sofaFixture ("hrir-cartesian-97x2.sofa");
    ASSERT_TRUE (path ("not-sofa.sofa").replaceWithText ("this is no SOFA file"));
    // 65 loudspeakers at azimuths 0, 5, ... 320, all at elevation 0.
    juce::StringArray tooMany;
    for (int k = 0; k < 65; ++k)
        tooMany.add (juce::String (k * 5) + ",0");

    struct Case
    {
        const char* name;
        juce::String sofa;
        juce::String layout;
        rlim_t fileSizeLimit;
        int exitCode;
        const char* message;
    };
    // Each case checks its exit status and message, that out.wav still holds its earlier text, and
    // that no temporary file is left.
    const Case cases[] = {
        { "a loudspeaker without elevation", set, "0,0 30", 0, 2, "bad --layout item '30'" },
        { "an elevation past the pole", set, "30,95", 0, 2, "bad --layout item '30,95'" },
        { "a name instead of a number", set, "left,0", 0, 2, "bad --layout item 'left,0'" },
        { "no loudspeaker at all", set, "  ", 0, 2, "names no loudspeaker" },
        { "more loudspeakers than inputs", set, tooMany.joinIntoString (" "), 0, 2, "65 loudspeakers" },
        { "no such set", full ("missing.sofa"), "0,0", 0, 3, "cannot read the SOFA set" },
        { "not a SOFA file", full ("not-sofa.sofa"), "0,0", 0, 3, "cannot read the SOFA set" },
        { "no usable sample rate", sofaFixture ("no-rate.sofa"), "0,0", 0, 3, "no usable sample rate" },
        { "more receivers than outputs", sofaFixture ("too-many-1x65.sofa"), "0,0", 0, 2, "more receivers than" },
        // The filters pass the limit (576 bytes), as a full disk stops a write; the limit also
        // holds for standard error, long enough for the error alone (--quiet).
        { "the disk fills up", set, "0,0 30,0 -30,0 110,0 -110,0 0,30 30,30 -30,30 0,90", 400, 7, "cannot write" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (path ("out.wav").replaceWithText ("the previous result"));
        ProcessOptions options;
        options.fileSizeLimit = c.fileSizeLimit;
        // --quiet keeps standard error short enough for the error alone to fit within the 400-byte
        // limit of the disk case.
        const auto run = runRenderer ({ "--quiet", "--make-matrix", full ("out.wav"), "--sofa", c.sofa, "--layout", c.layout },
                                      scratch.directory, options);
        EXPECT_EQ (run.exitCode, c.exitCode) << run.output();
        EXPECT_TRUE (run.err.contains (c.message)) << run.output();
        EXPECT_EQ (path ("out.wav").loadFileAsString(), "the previous result");
        EXPECT_TRUE (filesContaining (scratch.directory, ".partial-").isEmpty());
    }

    // Its own set is never the output, under any name.
    ASSERT_TRUE (juce::File (set).copyFileTo (path ("set.sofa")));
    // link.wav is a symbolic link to the copied set.
    ASSERT_TRUE (path ("set.sofa").createSymbolicLink (path ("link.wav"), true));
    const auto run = render ({ "--make-matrix", full ("link.wav"), "--sofa", full ("set.sofa"), "--layout", "0,0" });
    EXPECT_EQ (run.exitCode, 2) << run.output();
    EXPECT_TRUE (run.err.contains ("it would overwrite the file it is made from")) << run.output();
    EXPECT_TRUE (path ("set.sofa").hasIdenticalContentTo (juce::File (set)));
    // --sofa and --layout without --make-matrix are a bad command line.
    EXPECT_EQ (render ({ "--sofa", set, "--layout", "0,0", full ("in.wav"), full ("out.wav") }).exitCode, 2);
}

TEST_F (Renderer, MakeMatrixRecordsItsInputCountWhereTheFormatKeepsComments)
{
    const auto set = sofaFixture ("hrir-cartesian-97x2.sofa");
    ASSERT_TRUE (writeChannels (path ("in2.wav"), randomChannels (2, 500, 71)));
    for (const char* name : { "five.flac", "five.caf", "five.aiff", "five.rf64" })
    {
        SCOPED_TRACE (name);
        // Five loudspeakers, so the comment must record 5 inputs.
        const auto run = render ({ "--make-matrix", full (name), "--sofa", set, "--layout", "0,0 30,0 -30,0 110,0 -110,0" });
        ASSERT_EQ (run.exitCode, 0) << run.output();
        EXPECT_FALSE (run.err.contains ("warning")) << run.err;
        EXPECT_EQ (commentOf (path (name)), "kestrune inputs=5");

        // Rendered with the input's 2 channels as the count, it says what the file was made for.
        const auto render2 = render ({ "--no-progress", "-m", full (name), full ("in2.wav"), full ("out.wav") });
        ASSERT_EQ (render2.exitCode, 0) << render2.output();
        EXPECT_TRUE (render2.err.contains ("says it was made for 5 inputs, not the 2 of this render")) << render2.err;
    }

    // W64 keeps no comment: the file is written all the same, and the user is told.
    const auto run = render ({ "--make-matrix", full ("five.w64"), "--sofa", set, "--layout", "0,0 30,0 -30,0 110,0 -110,0" });
    ASSERT_EQ (run.exitCode, 0) << run.output();
    EXPECT_TRUE (run.err.contains ("keeps no comment: it does not record that it was made for 5 inputs")) << run.err;
    // 5 inputs × 8 taps = 40 frames per channel of the Multi file.
    EXPECT_EQ (readSoundFile (path ("five.w64")).frames(), (size_t) (5 * 8));
}

TEST_F (Renderer, AConfPlaysAsTheMultiFileItWritesAndNamesItsErrors)
{
    // A true-stereo reverb from one four-channel file (LL, LR, RL, RR) and a loudspeaker set
    // from mono files in a folder of their own.
    const auto reverb = randomChannels (4, 600, 51);
    // The reverb is 4 channels of 600 frames and the speakers 2 channels of 300.
    const auto speakers = randomChannels (2, 300, 52);
    ASSERT_TRUE (writeChannels (path ("reverb.wav"), reverb));
    ASSERT_TRUE (path ("room").createDirectory());
    ASSERT_TRUE (writeChannels (path ("room/left.wav"), { speakers[0] }));
    // right.wav is cut to 200 frames, so the two speaker filters differ in length.
    ASSERT_TRUE (writeChannels (path ("room/right.wav"), { std::vector<float> (speakers[1].begin(), speakers[1].begin() + 200) }));
    ASSERT_TRUE (path ("reverb.conf").replaceWithText ("/convolver/new 2 2 1024 48000\n"
                                                       "/impulse/read 1 1 1 0 0 0 1 reverb.wav\n"
                                                       "/impulse/read 1 2 1 0 0 0 2 reverb.wav\n"
                                                       "/impulse/read 2 1 1 0 0 0 3 reverb.wav\n"
                                                       "/impulse/read 2 2 1 0 0 0 4 reverb.wav\n"));
    // After "/cd room", left.wav and right.wav are read from the room folder.
    ASSERT_TRUE (path ("speakers.conf").replaceWithText ("/convolver/new 2 2 1024 48000\n/cd room\n"
                                                         "/impulse/read 1 1 1 0 0 0 1 left.wav\n"
                                                         "/impulse/read 2 2 1 0 0 0 1 right.wav\n"));
    const auto input = randomChannels (2, 3000, 53);
    ASSERT_TRUE (writeChannels (path ("in.wav"), input));

    // In the test's own Matrix, channel 2 of reverb.wav sits at taps[1][0], output 2 from input 1;
    // this is how the second /impulse/read line, "1 2 ... 2", is expected to read.
    const Matrix reverbTaps { { reverb[0], reverb[2] }, { reverb[1], reverb[3] } };
    auto run = render ({ "--no-progress", "-m", full ("reverb.conf"), full ("in.wav"), full ("reverb-out.wav") });
    ASSERT_EQ (run.exitCode, 0) << run.output();
    EXPECT_TRUE (run.err.contains ("a conf of 2 inputs")) << run.err;
    const auto viaConf = readSoundFile (path ("reverb-out.wav"));
    // 3000 + 600 - 1 = 3599 frames.
    expectReference (viaConf, input, reverbTaps, 0, 3000 + 599, 1.0, false, 1024);

    // The cells off the diagonal are empty, and the longest filter has 300 taps, so the output is
    // 3000 + 299 frames.
    const Matrix speakerTaps { { speakers[0], {} }, { {}, std::vector<float> (speakers[1].begin(), speakers[1].begin() + 200) } };
    run = render ({ "--no-progress", "-m", full ("speakers.conf"), full ("in.wav"), full ("speakers-out.wav") });
    ASSERT_EQ (run.exitCode, 0) << run.output();
    expectReference (readSoundFile (path ("speakers-out.wav")), input, speakerTaps, 0, 3000 + 299, 1.0, false, 1024);

    // The one Multi file of the conf: what a plain reader takes, and it renders the same.
    run = render ({ "--matrix", full ("reverb.conf"), "--write-matrix", full ("written.wav") });
    ASSERT_EQ (run.exitCode, 0) << run.output();
    const auto written = readSoundFile (path ("written.wav"));
    // Exact equality: --write-matrix must write every tap unchanged.
    EXPECT_EQ (written.samples, matrixFileChannels (reverbTaps, 600, MatrixLayout::multi));
    EXPECT_TRUE (commentOf (path ("written.wav")).contains ("inputs=2")) << commentOf (path ("written.wav"));
    run = render ({ "--no-progress", "-m", full ("written.wav"), full ("in.wav"), full ("multi-out.wav") });
    ASSERT_EQ (run.exitCode, 0) << run.output();
    // Exact equality: rendering the written Multi file must match the render through the conf
    // sample for sample.
    EXPECT_EQ (readSoundFile (path ("multi-out.wav")).samples, viaConf.samples);

    // A one-to-one file written as a Multi file: the cells off the diagonal are zeros.
    const Matrix diagonalTaps { { reverb[0], std::vector<float> (600) }, { std::vector<float> (600), reverb[3] } };
    ASSERT_TRUE (writeChannels (path ("one-to-one.wav"), matrixFileChannels (diagonalTaps, 600, MatrixLayout::diagonal)));
    run = render ({ "--matrix", full ("one-to-one.wav"), "--mode", "diagonal", "--write-matrix", full ("diagonal.wav") });
    ASSERT_EQ (run.exitCode, 0) << run.output();
    // The one-to-one file written as Multi must hold zeros in the cells off the diagonal.
    EXPECT_EQ (readSoundFile (path ("diagonal.wav")).samples, matrixFileChannels (diagonalTaps, 600, MatrixLayout::multi));

    ASSERT_TRUE (path ("bad.conf").replaceWithText ("/convolver/new 2 2 1024 48000\n/impulse/read 1 1 1 0 0 0 5 reverb.wav\n"));
    struct Case
    {
        juce::StringArray args;
        int exitCode;
        juce::String message;
    };
    const Case cases[] = {
        { { "-m", full ("bad.conf"), full ("in.wav"), full ("bad-out.wav") },
          3,
          "cannot read the matrix file '" + full ("bad.conf") + "': bad.conf:2: reverb.wav has 4 channels, channel 5 asked for" },
        { { "-m", full ("bad.conf"), "--write-matrix", full ("bad-out.wav") },
          3,
          "cannot read the matrix file '" + full ("bad.conf") + "': bad.conf:2: reverb.wav has 4 channels, channel 5 asked for" },
        { { "-m", full ("reverb.wav"), "--write-matrix", full ("bad-out.wav") },
          2,
          "does not say how many inputs its filters are for: give --inputs" },
        { { "-m", full ("reverb.conf"), "--write-matrix", full ("reverb.wav") }, 2, "(the same file)" },
        { { "-m", full ("reverb.conf"), "--write-matrix", full ("bad-out.wav"), full ("in.wav") },
          2,
          "--write-matrix writes one file and reads no input" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.args.joinIntoString (" "));
        run = render (c.args);
        EXPECT_EQ (run.exitCode, c.exitCode) << run.output();
        EXPECT_TRUE (run.err.contains (c.message)) << run.err;
        // No case may leave bad-out.wav behind.
        EXPECT_FALSE (path ("bad-out.wav").exists());
    }
}

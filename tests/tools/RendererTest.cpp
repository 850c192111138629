// SPDX-License-Identifier: GPL-3.0-or-later
// The offline renderer as its users run it: the real kestrune-render binary, started as a child
// process on matrix and input files written with libsndfile. Its output file is read back and
// compared with the double-precision direct-form reference (x 4 x the wet gain, the plug-in's
// level), aligned or raw; every error gives its message and its own exit status.
#include "EngineDriver.h"
#include "KSBlockWriter.h"
#include "ReferenceDsp.h"
#include "TestAudioFiles.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>

using namespace KSTest;

namespace
{

constexpr int kRate = 48000;

struct RenderRun
{
    int exitCode = -1;
    juce::String output; // standard output and standard error together
};

/** Runs kestrune-render with `args`; its instance log goes into `logFolder`. */
RenderRun runRenderer (const juce::StringArray& args, const juce::File& logFolder)
{
    juce::StringArray command { "/usr/bin/env", "XDG_STATE_HOME=" + logFolder.getFullPathName(), KS_RENDER_BINARY };
    command.addArray (args);
    juce::ChildProcess process;
    RenderRun run;
    if (! process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
    {
        ADD_FAILURE() << "cannot start " << KS_RENDER_BINARY;
        return run;
    }
    run.output = process.readAllProcessOutput();
    process.waitForProcessToFinish (60000);
    run.exitCode = (int) process.getExitCode();
    return run;
}

/** One signal per channel, frames each, from a fixed seed. */
std::vector<std::vector<float>> randomChannels (int channels, size_t frames, uint64_t seed)
{
    std::vector<std::vector<float>> x;
    for (int c = 0; c < channels; ++c)
        x.push_back (randomSignal (frames, seed * 100 + (uint64_t) c));
    return x;
}

std::vector<float> interleave (const std::vector<std::vector<float>>& channels)
{
    std::vector<float> out (channels.size() * channels.front().size());
    for (size_t t = 0; t < channels.front().size(); ++t)
        for (size_t c = 0; c < channels.size(); ++c)
            out[t * channels.size() + c] = channels[c][t];
    return out;
}

enum class MatrixLayout
{
    multi,           // channel o: the filters of inputs 0, 1, ... one after the other
    diagonal,        // channel k: filter (k, k)
    diagonalMono     // one channel: filters (0, 0), (1, 1), ... one after the other
};

/** The matrix file of `taps` (every cell L taps, or empty off the diagonal) in a layout. */
std::vector<std::vector<float>> matrixFileChannels (const Matrix& taps, size_t length, MatrixLayout layout)
{
    const size_t outputs = taps.size(), inputs = taps.front().size();
    switch (layout)
    {
        case MatrixLayout::multi:
        {
            std::vector<std::vector<float>> file (outputs, std::vector<float> (inputs * length));
            for (size_t o = 0; o < outputs; ++o)
                for (size_t i = 0; i < inputs; ++i)
                    std::copy (taps[o][i].begin(), taps[o][i].end(), file[o].begin() + (long) (i * length));
            return file;
        }
        case MatrixLayout::diagonal:
        {
            std::vector<std::vector<float>> file;
            for (size_t k = 0; k < outputs; ++k)
                file.push_back (taps[k][k]);
            return file;
        }
        case MatrixLayout::diagonalMono:
        {
            std::vector<std::vector<float>> file (1);
            for (size_t k = 0; k < outputs; ++k)
                file[0].insert (file[0].end(), taps[k][k].begin(), taps[k][k].end());
            return file;
        }
    }
    return {};
}

bool writeChannels (const juce::File& file, const std::vector<std::vector<float>>& channels, int rate = kRate)
{
    return writeSoundFile (file, SF_FORMAT_WAV | SF_FORMAT_FLOAT, (int) channels.size(), rate, interleave (channels));
}

/** A saved plug-in state as a host keeps it: "VC2!", the text's length, the XML text, a zero byte. */
bool writeSavedState (const juce::File& file, const juce::String& rootAttributes, const juce::String& parameters)
{
    const auto text = "<PARAMETERS SampleRate=\"48000.0\"" + rootAttributes + ">" + parameters + "</PARAMETERS>";
    const auto length = (uint32_t) text.getNumBytesAsUTF8();
    juce::MemoryBlock block;
    block.append ("VC2!", 4);
    block.append (&length, 4);
    block.append (text.toRawUTF8(), length);
    block.append ("", 1);
    return file.replaceWithData (block.getData(), block.getSize());
}

juce::String savedParameter (const char* id, double value)
{
    return "<PARAM id=\"" + juce::String (id) + "\" value=\"" + juce::String (value) + "\"/>";
}

class Renderer : public testing::Test
{
protected:
    juce::File path (const char* name) const { return scratch.file (name); }
    RenderRun render (const juce::StringArray& args) { return runRenderer (args, scratch.file ("state")); }

    ScratchDirectory scratch;
};

} // namespace

TEST_F (Renderer, OutputIsTheReferenceConvolutionAtThePluginsLevel)
{
    struct Case
    {
        const char* name;
        int inputs, outputs;
        size_t length; // L, taps per filter
        MatrixLayout layout;
        int inputChannels; // of the input file; more than `inputs` when --inputs picks the first
        juce::StringArray options;
        int fftSize;     // N of the engine, for the tolerance
        int latency;     // the plug-in's, in the raw stream
        double gainDb;
        bool raw;
    };
    const Case cases[] = {
        { "Multi 2 x 3, L 700 (two partitions, not a multiple of B), outputs from the matrix file",
          2, 3, 700, MatrixLayout::multi, 2, {}, 1024, 512, 0.0, false },
        { "Multi 3 x 2, FFT 2048, block 300 (does not divide B), +6 dB",
          3, 2, 1500, MatrixLayout::multi, 3, { "--fft", "2048", "--block", "300", "--gain", "6" }, 2048, 1024, 6.0,
          false },
        { "Diagonal 4 x 4 from a 4-channel file, block 128",
          4, 4, 333, MatrixLayout::diagonal, 4, { "--mode", "diagonal", "--block", "128" }, 1024, 512, 0.0, false },
        { "Diagonal 3 x 3 from a mono file; the first 3 of 5 input channels, -10 dB",
          3, 3, 400, MatrixLayout::diagonalMono, 5, { "--mode", "diagonal", "--inputs", "3", "--gain", "-10" },
          1024, 512, -10.0, false },
        { "zero latency, block 100: N = 256",
          2, 2, 500, MatrixLayout::multi, 2, { "--zero-latency", "--block", "100" }, 256, 128, 0.0, false },
        { "block of one sample",
          1, 2, 50, MatrixLayout::multi, 1, { "--block", "1" }, 1024, 512, 0.0, false },
        { "raw: as long as the input, latency B = 2048 included (FFT 4096, block 256)",
          2, 2, 300, MatrixLayout::multi, 2, { "--raw", "--fft", "4096", "--block", "256" }, 4096, 2048, 0.0, true },
    };

    constexpr size_t inputFrames = 4000;
    uint64_t seed = 0;
    for (const auto& c : cases)
    {
        ++seed;
        SCOPED_TRACE (testing::Message() << c.name << " (seed " << seed << ")");
        const bool diagonal = c.layout != MatrixLayout::multi;
        const auto taps = randomMatrix (c.outputs, c.inputs, c.length, seed, diagonal);
        const auto input = randomChannels (c.inputChannels, inputFrames, seed);
        ASSERT_TRUE (writeChannels (path ("matrix.wav"), matrixFileChannels (taps, c.length, c.layout)));
        ASSERT_TRUE (writeChannels (path ("in.wav"), input));

        auto args = c.options;
        args.addArray ({ "--no-progress", "--matrix", path ("matrix.wav").getFullPathName(),
                         path ("in.wav").getFullPathName(), path ("out.wav").getFullPathName() });
        const auto run = render (args);
        ASSERT_EQ (run.exitCode, 0) << run.output;
        EXPECT_TRUE (run.output.contains ("real-time factor")) << run.output;

        const auto out = readSoundFile (path ("out.wav"));
        ASSERT_EQ (out.channels, c.outputs);
        EXPECT_EQ (out.sampleRate, kRate);
        EXPECT_EQ (out.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        const size_t length = c.raw ? inputFrames : inputFrames + c.length - 1;
        ASSERT_EQ (out.frames(), length) << (c.raw ? "the input's length" : "input + filter - 1");

        const std::vector<std::vector<float>> used (input.begin(), input.begin() + c.inputs);
        const double gain = std::pow (10.0, c.gainDb / 20.0);
        const auto expected = expectedOutput (used, taps, c.raw ? c.latency : 0, length, gain, diagonal);
        for (int o = 0; o < c.outputs; ++o)
        {
            const double tolerance = outputTolerance (taps, o, c.fftSize, 1.0, gain);
            const auto deviation = maxDeviation (out.samples[(size_t) o], expected[(size_t) o], 0, length);
            EXPECT_LE (deviation.worst, tolerance) << "output " << o << " at sample " << deviation.at;
        }
    }
}

TEST_F (Renderer, SavedStateGivesTheSettingsAndTheMatrixUnlessTheCommandLineDoes)
{
    // A host's state: 2 inputs into 3 outputs, -6 dB, FFT 2048, prepared for blocks of 300.
    const auto saved = randomMatrix (3, 2, 900, 51);
    const auto other = randomMatrix (3, 2, 400, 52);
    const auto input = randomChannels (2, 3000, 53);
    ASSERT_TRUE (writeChannels (path ("saved.wav"), matrixFileChannels (saved, 900, MatrixLayout::multi)));
    ASSERT_TRUE (writeChannels (path ("other.wav"), matrixFileChannels (other, 400, MatrixLayout::multi)));
    ASSERT_TRUE (writeChannels (path ("in.wav"), input));
    ASSERT_TRUE (writeSavedState (path ("project.state"),
                                  " SamplesPerBlock=\"300\" MultiLastPath=\"" + path ("saved.wav").getFullPathName() + "\"",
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
    const Case cases[] = {
        { "everything from the state", {}, &saved, 900, -6.0 },
        { "gain and matrix from the command line", { "--gain", "0", "--matrix", path ("other.wav").getFullPathName() },
          &other, 400, 0.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto args = c.options;
        args.addArray ({ "--no-progress", "--state", path ("project.state").getFullPathName(),
                         path ("in.wav").getFullPathName(), path ("out.wav").getFullPathName() });
        const auto run = render (args);
        ASSERT_EQ (run.exitCode, 0) << run.output;

        const auto out = readSoundFile (path ("out.wav"));
        ASSERT_EQ (out.channels, 3);
        const size_t length = input.front().size() + c.length - 1;
        ASSERT_EQ (out.frames(), length);
        const double gain = std::pow (10.0, c.gainDb / 20.0);
        const auto expected = expectedOutput (input, *c.taps, 0, length, gain);
        for (int o = 0; o < 3; ++o)
        {
            const auto deviation = maxDeviation (out.samples[(size_t) o], expected[(size_t) o], 0, length);
            EXPECT_LE (deviation.worst, outputTolerance (*c.taps, o, 2048, 1.0, gain)) << "output " << o << " at "
                                                                                       << deviation.at;
        }
    }
}

TEST_F (Renderer, ErrorsNameTheProblemWithTheirOwnExitStatus)
{
    // Files shared by the cases: a 2-channel input, a 2 x 2 matrix and some that do not work.
    ASSERT_TRUE (writeChannels (path ("in2.wav"), randomChannels (2, 1000, 1)));
    ASSERT_TRUE (writeChannels (path ("matrix.wav"), randomChannels (2, 2 * 100, 2)));
    ASSERT_TRUE (writeChannels (path ("one-frame.wav"), randomChannels (2, 1, 3)));
    ASSERT_TRUE (path ("text.wav").replaceWithText ("not a sound file"));
    ASSERT_TRUE (writeSavedState (path ("no-matrix.state"), "", savedParameter ("INS", 2)));

    struct Case
    {
        const char* name;
        juce::StringArray args; // before IN and OUT
        const char* input;
        const char* output;
        int exitCode;
        const char* message;
    };
    const auto m = path ("matrix.wav").getFullPathName();
    const Case cases[] = {
        { "input missing", { "--matrix", m }, "missing.wav", "out.wav", 3, "cannot read the input" },
        { "matrix missing", { "--matrix", path ("none.wav").getFullPathName() }, "in2.wav", "out.wav", 3,
          "cannot read the matrix file" },
        { "matrix not a sound file", { "--matrix", path ("text.wav").getFullPathName() }, "in2.wav", "out.wav", 3,
          "cannot read the matrix file" },
        { "matrix with fewer frames than inputs",
          { "--matrix", path ("one-frame.wav").getFullPathName() }, "in2.wav", "out.wav", 4,
          "fewer than one per input" },
        { "input with fewer channels than --inputs", { "--inputs", "3", "--matrix", m }, "in2.wav", "out.wav", 5,
          "has fewer channels than the 3 inputs" },
        { "block longer than B", { "--block", "600", "--matrix", m }, "in2.wav", "out.wav", 2,
          "longer than half the FFT size" },
        { "no matrix", {}, "in2.wav", "out.wav", 2, "no matrix file" },
        { "unknown mode", { "--mode", "triangle", "--matrix", m }, "in2.wav", "out.wav", 2, "bad value for --mode" },
        { "Diagonal, not square", { "--mode", "diagonal", "--outputs", "3", "--matrix", m }, "in2.wav", "out.wav",
          2, "as many outputs as inputs" },
        { "output over the input", { "--matrix", m }, "in2.wav", "in2.wav", 2, "would overwrite" },
        { "output folder missing", { "--matrix", m }, "in2.wav", "no-such-folder/out.wav", 7,
          "cannot write the output" },
        { "state missing", { "--state", path ("none.state").getFullPathName() }, "in2.wav", "out.wav", 3,
          "cannot read the saved state" },
        { "state not a saved state", { "--state", path ("text.wav").getFullPathName() }, "in2.wav", "out.wav", 3,
          "is not a saved Kestrune state" },
        { "state naming no matrix", { "--state", path ("no-matrix.state").getFullPathName() }, "in2.wav", "out.wav",
          2, "the state names none" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto args = c.args;
        args.addArray ({ path (c.input).getFullPathName(), path (c.output).getFullPathName() });
        const auto run = render (args);
        EXPECT_EQ (run.exitCode, c.exitCode) << run.output;
        EXPECT_TRUE (run.output.contains (c.message)) << run.output;
    }
}

TEST_F (Renderer, SampleRateMismatchWarnsNamesBothRatesAndStillRenders)
{
    const auto taps = randomMatrix (2, 2, 200, 9);
    const auto input = randomChannels (2, 3000, 9);
    ASSERT_TRUE (writeChannels (path ("matrix.wav"), matrixFileChannels (taps, 200, MatrixLayout::multi), 44100));
    ASSERT_TRUE (writeChannels (path ("in.wav"), input, kRate));

    const auto run = render ({ "--no-progress", "--matrix", path ("matrix.wav").getFullPathName(),
                               path ("in.wav").getFullPathName(), path ("out.wav").getFullPathName() });
    EXPECT_EQ (run.exitCode, 6) << run.output;
    EXPECT_TRUE (run.output.contains ("44100 Hz") && run.output.contains ("48000 Hz")) << run.output;

    // Rendered at the input's rate with the filters as they are.
    const auto out = readSoundFile (path ("out.wav"));
    ASSERT_EQ (out.channels, 2);
    EXPECT_EQ (out.sampleRate, kRate);
    const auto expected = expectedOutput (input, taps, 0, out.frames());
    for (int o = 0; o < 2; ++o)
        EXPECT_LE (maxDeviation (out.samples[(size_t) o], expected[(size_t) o], 0, out.frames()).worst,
                   outputTolerance (taps, o, 1024, 1.0));
}

TEST_F (Renderer, DemoRendersWithProgressLinesAndSummary)
{
    // The README's main job without the build: the demo files, then a render of them with the
    // progress display on (plain lines: the output is not a terminal).
    const auto demo = scratch.directory.getChildFile ("demo");
    ASSERT_EQ (render ({ "--make-demo", demo.getFullPathName() }).exitCode, 0);

    const auto run = render ({ "--matrix", demo.getChildFile ("kestrune-demo-matrix.wav").getFullPathName(),
                               demo.getChildFile ("kestrune-demo-input.wav").getFullPathName(),
                               path ("demo-out.wav").getFullPathName() });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    EXPECT_TRUE (run.output.contains ("kestrune-render: 100%")) << run.output;
    EXPECT_TRUE (run.output.contains ("peak per output (dBFS): 1: ")) << run.output;
    EXPECT_FALSE (run.output.contains ("-inf")) << "both outputs carry sound: " << run.output;

    const auto out = readSoundFile (path ("demo-out.wav"));
    EXPECT_EQ (out.channels, 2);
    EXPECT_EQ (out.frames(), (size_t) (6 * kRate + 2048 - 1));
}

TEST (RendererOutputFormat, WavUpToItsFourGigabyteLimitThenW64)
{
    struct Case
    {
        int64_t frames;
        int channels;
        int container;
    };
    // 64 channels x 4 bytes = 256 bytes a frame: 2^24 frames are exactly 4 GiB of data.
    const Case cases[] = {
        { 48000 * 60, 2, SF_FORMAT_WAV },
        { (1 << 24) - 1024, 64, SF_FORMAT_WAV }, // 4 GiB - 256 KiB: header fits
        { (1 << 24) - 16, 64, SF_FORMAT_W64 },   // 4 GiB - 4 KiB: no room for the header
        { 1 << 24, 64, SF_FORMAT_W64 },
        { (int64_t) 1 << 33, 1, SF_FORMAT_W64 }, // past 32 bits of frames
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.frames << " frames x " << c.channels);
        EXPECT_EQ (KS::BlockWriter::formatFor (c.frames, c.channels), c.container | SF_FORMAT_FLOAT);
    }
}

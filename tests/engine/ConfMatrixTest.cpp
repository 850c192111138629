// SPDX-License-Identifier: GPL-3.0-or-later
// Matrices described by jconvolver-style confs: KS::Convolver::setFilterMatrix reads a ".conf"
// and the sound files it names (KS::MatrixConf). Each case loads over a playing matrix of random
// filters, so that a cell the conf leaves silent but the loader kept would be heard, and is
// judged by the audio that comes out against the double-precision direct-form reference of the
// filters the conf describes, built here from the files' samples.
#include "EngineDriver.h"
#include "KSMatrixConf.h"
#include "ReferenceDsp.h"
#include "TestAudioFiles.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>

using namespace KSTest;

namespace
{
using Channels = std::vector<std::vector<float>>;

// Each channel gets its own seed, seed x 100 + channel: seed 5 gives 500 and 501, so two calls
// with the same arguments give the same data.
Channels randomChannels (int channels, size_t frames, uint64_t seed)
{
    Channels data;
    for (int c = 0; c < channels; ++c)
        data.push_back (randomSignal (frames, seed * 100 + (uint64_t) c));
    return data;
}

/** gain x samples [from, from + length) of x, after `delay` zeros. */
std::vector<float> response (const std::vector<float>& x, float gain, size_t delay, size_t from, size_t length)
{
    // Needs from + length <= x.size(). Example: response (mono, 1, 100, 0, 500) is 600 taps with
    // the first 100 zero, the way a conf's DELAY shifts a read response.
    std::vector<float> h (delay + length, 0.0f);
    for (size_t k = 0; k < length; ++k)
        h[delay + k] = gain * x[from + k];
    return h;
}

/** a + b, the shorter padded with zeros. */
std::vector<float> sum (const std::vector<float>& a, const std::vector<float>& b)
{
    // Each loop runs over its own vector only, so the tail of the longer one is copied unchanged.
    std::vector<float> s (std::max (a.size(), b.size()), 0.0f);
    for (size_t k = 0; k < a.size(); ++k)
        s[k] += a[k];
    for (size_t k = 0; k < b.size(); ++k)
        s[k] += b[k];
    return s;
}

std::vector<float> dirac (float gain, size_t delay)
{
    // dirac (0.5, 3) is { 0, 0, 0, 0.5 }: delay + 1 taps, matching /impulse/dirac GAIN DELAY.
    std::vector<float> h (delay + 1, 0.0f);
    h[delay] = gain;
    return h;
}

Matrix emptyMatrix (int outputs, int inputs)
{
    // Every cell is an empty vector, the form these tests use for a silent cell.
    return Matrix ((size_t) outputs, std::vector<std::vector<float>> ((size_t) inputs));
}

class ConfMatrixTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The folder must exist before sub/left.wav is written into it; the /cd case reads from
        // there.
        scratch.file ("sub").createDirectory();
        write ("stereo4.wav", trueStereo, 48000);
        write ("mono.wav", { mono }, 48000);
        write ("sub/left.wav", { left }, 48000);
        // The same samples as mono.wav at another rate, for the case that mixes rates in one conf.
        write ("at44k.wav", { mono }, 44100);
    }

    juce::File write (const juce::String& name, const Channels& channels, int rate)
    {
        const auto file = scratch.file (name);
        // The channels are interleaved into one buffer, and the channel count is the number of
        // vectors.
        writeSoundFile (file, SF_FORMAT_WAV | SF_FORMAT_FLOAT, (int) channels.size(), rate, interleave (channels));
        return file;
    }

    juce::File conf (const juce::String& name, const juce::String& text)
    {
        const auto file = scratch.file (name);
        file.replaceWithText (text);
        return file;
    }

    /** A fresh 2 x 2 convolver at 48 kHz playing random filters of 700 taps. */
    void buildPlaying (KS::Layout layout = KS::Layout::multi)
    {
        // Set before create() so the convolver is built with this layout; expectPlays reads it
        // again to pick its reference.
        props.matrixLayout = layout;
        convolver = std::make_unique<KS::Convolver> (logger);
        convolver->create (props);
        convolver->setHostSampleRate (48000);
        playing = emptyMatrix (2, 2);
        // Two channels of 1400 taps in the Multi layout: channel o holds cell (o, 0) in taps 0 to
        // 699 and (o, 1) in 700 to 1399, which the loop copies into playing as the filters
        // expected to sound.
        const auto taps = randomChannels (2, 1400, 5);
        for (int o = 0; o < 2; ++o)
            for (int i = 0; i < 2; ++i)
                if (layout == KS::Layout::multi || o == i)
                    playing[(size_t) o][(size_t) i].assign (taps[(size_t) o].begin() + i * 700,
                                                            taps[(size_t) o].begin() + (i + 1) * 700);
        const auto file = write ("playing.wav", taps, 48000);
        // A positive result means the file was taken; settleSwitch then lets the switch to it
        // finish before any case loads over it.
        ASSERT_GT (convolver->setFilterMatrix (file.getFullPathName(), 2, 2), 0);
        settleSwitch (*convolver, 2, 2, props.block);
    }

    // Returns setFilterMatrix's result as it is: the cases treat above 0 as loaded and 0 as
    // refused, always for a 2 x 2 matrix.
    int load (const juce::File& file) { return convolver->setFilterMatrix (file.getFullPathName(), 2, 2); }

    /** Streams noise through a settled convolver; one signal per output. */
    Channels play (uint64_t seed, size_t length)
    {
        settleSwitch (*convolver, 2, 2, props.block);
        // Zeros of length + 2 FFT sizes flush what the previous matrix left in the convolver, so
        // the noise that follows meets an empty history, as a reference computed from zero does.
        const Channels silence (2, std::vector<float> (length + 2 * (size_t) props.fft, 0.0f));
        streamThrough (*convolver, silence, 2, { props.block });
        // Kept in input because expectPlays builds its reference from the very signal played.
        input = randomChannels (2, length, seed);
        return streamThrough (*convolver, input, 2, { props.block }).outputs;
    }

    void expectPlays (const Matrix& taps, const std::string& what)
    {
        SCOPED_TRACE (what);
        // The noise runs three FFT sizes past the longest filter, and the comparison below covers
        // all of it.
        size_t longest = 0;
        for (const auto& row : taps)
            for (const auto& h : row)
                longest = std::max (longest, h.size());
        const auto out = play (99, longest + 3 * (size_t) props.fft);
        // The reference is given half the FFT size and whether the layout is diagonal, alongside
        // the filters the conf describes.
        const auto expected = expectedOutput (input, taps, props.fft / 2, input[0].size(), 1.0, props.matrixLayout == KS::Layout::diagonal);
        for (int o = 0; o < 2; ++o)
        {
            const auto d = maxDeviation (out[(size_t) o], expected[(size_t) o], 0, input[0].size());
            // The bound is per output and depends on that output's filters and the FFT size; the
            // message names the worst sample and the seed that reproduces it.
            EXPECT_LE (d.worst, outputTolerance (taps, o, props.fft, 1.0))
                << "output " << o + 1 << ", worst at sample " << d.at << " (seed 99)";
        }
    }

    juce::String logText() const { return logFile.loadFileAsString(); }

    ScratchDirectory scratch;
    const juce::File logFile = scratch.file ("kestrune.log");
    // Log lines go to a file in the scratch folder; logText() reads it back to check the loader's
    // messages.
    std::shared_ptr<juce::FileLogger> logger = std::make_shared<juce::FileLogger> (logFile, "", 0);
    TestProperties props;
    std::unique_ptr<KS::Convolver> convolver;
    Matrix playing;
    Channels input;

    // LL, LR, RL, RR: a true-stereo reverb's four responses in one file.
    const Channels trueStereo = randomChannels (4, 600, 1);
    const std::vector<float> mono = randomSignal (500, 2);
    const std::vector<float> left = randomSignal (300, 3);
};
} // namespace

TEST_F (ConfMatrixTest, EachCommandGivesTheFiltersItDescribes)
{
    const auto& ts = trueStereo;
    struct Case
    {
        const char* what;
        KS::Layout layout;
        juce::String lines; // after "/convolver/new 2 2 1024 48000"
        Matrix expected;    // [output][input]
    };
    // Commands take IN OUT GAIN DELAY, then for /impulse/read OFFSET LENGTH CHANNEL FILE, while
    // expected is [output][input]: /impulse/read 1 2 lands in expected[1][0]. A LENGTH of 0 takes
    // the whole file; offset 450 with length 200 in the 500 frames of mono.wav leaves 50.
    const Case cases[] = {
        { "gain", KS::Layout::multi, "/impulse/read 1 1 0.5 0 0 0 1 mono.wav", { { response (mono, 0.5f, 0, 0, 500), {} }, { {}, {} } } },
        { "delay", KS::Layout::multi, "/impulse/read 2 1 1 100 0 0 1 mono.wav", { { {}, response (mono, 1.0f, 100, 0, 500) }, { {}, {} } } },
        { "offset and length", KS::Layout::multi, "/impulse/read 1 2 1 0 50 200 1 mono.wav", { { {}, {} }, { response (mono, 1.0f, 0, 50, 200), {} } } },
        { "a length beyond the file's end takes what is there", KS::Layout::multi, "/impulse/read 1 2 1 0 450 200 1 mono.wav", { { {}, {} }, { response (mono, 1.0f, 0, 450, 50), {} } } },
        { "channels of a true-stereo file", KS::Layout::multi, "/impulse/read 1 1 1 0 0 0 1 stereo4.wav\n/impulse/read 1 2 1 0 0 0 2 stereo4.wav\n"
                                                               "/impulse/read 2 1 1 0 0 0 3 stereo4.wav\n/impulse/read 2 2 1 0 0 0 4 stereo4.wav",
          { { ts[0], ts[2] }, { ts[1], ts[3] } } },
        { "two responses on one cell add", KS::Layout::multi, "/impulse/read 1 1 1 0 0 0 1 mono.wav\n/impulse/read 1 1 -0.25 10 0 0 3 stereo4.wav", { { sum (mono, response (ts[2], -0.25f, 10, 0, 600)), {} }, { {}, {} } } },
        { "a copy takes its source as it stands at the end", KS::Layout::multi, "/impulse/read 1 1 1 0 0 0 2 stereo4.wav\n/impulse/copy 2 2 1 1\n/impulse/dirac 1 1 0.5 3", { { sum (ts[1], dirac (0.5f, 3)), {} }, { {}, sum (ts[1], dirac (0.5f, 3)) } } },
        { "dirac", KS::Layout::multi, "/impulse/dirac 2 2 0.75 40\n/impulse/dirac 1 2 -1 0", { { {}, {} }, { dirac (-1.0f, 0), dirac (0.75f, 40) } } },
        { "a relative /cd is taken from the conf's folder", KS::Layout::multi, "/impulse/read 2 2 1 0 0 0 1 mono.wav\n/cd sub\n/impulse/read 1 2 2 0 0 0 1 left.wav", { { {}, {} }, { response (left, 2.0f, 0, 0, 300), mono } } },
        { "Diagonal takes the diagonal cells", KS::Layout::diagonal, "/impulse/read 1 1 1 0 0 0 1 stereo4.wav\n/impulse/read 1 2 1 0 0 0 2 stereo4.wav\n"
                                                                     "/impulse/read 2 2 1 5 0 0 4 stereo4.wav",
          { { ts[0], {} }, { {}, response (ts[3], 1.0f, 5, 0, 600) } } },
    };
    // In the copy case, /impulse/copy 2 2 1 1 fills input 2, output 2 from input 1, output 1, and
    // the dirac added to that source on a later line still shows in the copy; in the /cd case
    // mono.wav is read before /cd, left.wav after it from sub.
    for (const auto& c : cases)
    {
        buildPlaying (c.layout);
        const auto file = conf ("matrix.conf", "# " + juce::String (c.what) + "\n\n/convolver/new 2 2 1024 48000\n" + c.lines);
        ASSERT_GT (load (file), 0) << c.what << "\n"
                                   << logText();
        expectPlays (c.expected, c.what);
    }
    // The partition size and maximum length of /convolver/new are reported as unused rather than
    // refused.
    EXPECT_TRUE (logText().contains ("matrix.conf:3: partition 1024, maximum length 48000: hints for another engine, not used"));
}

TEST_F (ConfMatrixTest, AConfSmallerThanThePlugInSilencesTheOtherCells)
{
    buildPlaying();
    // A 1 x 1 conf over the 2 x 2 playing matrix: only cell (1, 1) may sound, and the random
    // filters of the other three cells must be gone.
    ASSERT_GT (load (conf ("one.conf", "/convolver/new 1 1 256 0\n/impulse/read 1 1 1 0 0 0 1 mono.wav")), 0);
    expectPlays ({ { mono, {} }, { {}, {} } }, "cell (1, 1) only");
}

TEST_F (ConfMatrixTest, AConfAndTheMultiFileOfTheSameMatrixPlayIdentically)
{
    // Also at another rate than the host's: both are resampled cell by cell alike.
    for (const int rate : { 48000, 44100 })
    {
        SCOPED_TRACE (rate);
        const auto& ts = trueStereo;
        // reverb.wav is rewritten at each rate, so the conf and the Multi file always hold the
        // same samples at the same rate.
        write ("reverb.wav", ts, rate);
        const auto viaConf = conf ("reverb.conf", "/convolver/new 2 2 1024 0\n"
                                                  "/impulse/read 1 1 1 0 0 0 1 reverb.wav\n"
                                                  "/impulse/read 1 2 1 0 0 0 2 reverb.wav\n"
                                                  "/impulse/read 2 1 1 0 0 0 3 reverb.wav\n"
                                                  "/impulse/read 2 2 1 0 0 0 4 reverb.wav\n");
        // Multi: row o holds the filters of inputs 1, 2 one after the other.
        Channels multi (2);
        for (int o = 0; o < 2; ++o)
            for (int i = 0; i < 2; ++i)
            {
                // trueStereo is LL, LR, RL, RR, and conf channel k + 1 goes to input k / 2 + 1,
                // output k % 2 + 1, so cell (output o, input i) is ts[2 i + o]: row 0 is ts[0]
                // followed by ts[2].
                const auto& h = ts[(size_t) (2 * i + o)];
                multi[(size_t) o].insert (multi[(size_t) o].end(), h.begin(), h.end());
            }
        const auto viaMulti = write ("reverb-multi.wav", multi, rate);

        Channels outputs[2];
        for (int k = 0; k < 2; ++k)
        {
            // A fresh convolver for each load and the same noise seed, so any difference can come
            // only from the two files.
            buildPlaying();
            ASSERT_GT (load (k == 0 ? viaConf : viaMulti), 0) << logText();
            outputs[k] = play (7, 4096);
        }
        // Exact equality, not a tolerance: both ways of describing the matrix must give the same
        // samples.
        EXPECT_EQ (outputs[0], outputs[1]);
    }
}

TEST_F (ConfMatrixTest, AConfWithAnErrorLoadsNothingSaysWhereAndTheMatrixPlaysOn)
{
    buildPlaying();
    const juce::String size = "/convolver/new 2 2 1024 48000\n";
    juce::String manyDiracs = size;
    for (int k = 0; k <= KS::MatrixConf::maxResponses; ++k)
        manyDiracs << "/impulse/dirac 1 1 0.001 0\n";
    // A FIFO no one writes to: reading it would block, so the loader must refuse it as not a
    // regular file.
    UnfedFifo fifo (scratch.file ("fifo.wav"));

    struct Case
    {
        const char* name;
        juce::String text;
        const char* message;
    };
    const Case cases[] = {
        { "hilbert.conf", size + "/impulse/hilbert 1 1 1 0 0 0 1 mono.wav", "hilbert.conf:2: unknown command /impulse/hilbert" },
        { "decoder.conf", size + "#\n#\n#\n#\n#\n#\n#\n#\n#\n#\n/impulse/read 1 1 1 0 0 0 5 stereo4.wav",
          "decoder.conf:12: stereo4.wav has 4 channels, channel 5 asked for" },
        { "missing.conf", size + "/impulse/read 1 1 1 0 0 0 1 gone.wav", "missing.conf:2: no file gone.wav" },
        { "fifo.conf", size + "/impulse/read 1 1 1 0 0 0 1 fifo.wav", "fifo.conf:2: cannot read fifo.wav: Not a regular file" },
        { "input.conf", size + "/impulse/dirac 3 1 1 0", "input.conf:2: input 3 asked for; the matrix has inputs 1 to 2" },
        { "output.conf", size + "/impulse/copy 1 1 1 9", "output.conf:2: output 9 asked for; the matrix has outputs 1 to 2" },
        { "first.conf", "/impulse/dirac 1 1 1 0\n" + size,
          "first.conf:1: /impulse/dirac before /convolver/new: the matrix's size comes first" },
        { "nosize.conf", "# nothing\n", "nosize.conf: no /convolver/new: the conf does not say the matrix's size" },
        { "noresponse.conf", size, "noresponse.conf: no responses" },
        { "twice.conf", size + size, "twice.conf:2: a second /convolver/new: a conf holds one matrix" },
        { "wide.conf", "/convolver/new 65 2 1024 0\n", "wide.conf:1: 65 inputs asked for; a matrix has 1 to 64" },
        { "offset.conf", size + "/impulse/read 1 1 1 0 500 0 1 mono.wav", "offset.conf:2: mono.wav has 500 frames, offset 500 asked for" },
        { "rates.conf", size + "/impulse/read 1 1 1 0 0 0 1 mono.wav\n/impulse/read 2 2 1 0 0 0 1 at44k.wav",
          "rates.conf:3: at44k.wav is at 44100 Hz, mono.wav (line 2) at 48000 Hz: one matrix plays at one rate" },
        { "loop.conf", size + "/impulse/copy 1 1 2 2\n/impulse/copy 2 2 1 1",
          "loop.conf:3: the copy of input 1, output 1 leads back to itself" },
        { "empty.conf", size + "/impulse/dirac 1 1 1 0\n/impulse/copy 1 1 2 1", "empty.conf:3: input 2, output 1 has no response to copy" },
        { "many.conf", manyDiracs, "many.conf:4098: more than 4096 responses" },
        { "long.conf", size + "/impulse/dirac 1 1 1 4194304",
          "long.conf:2: the response would be 4194305 taps long, more than the 4194304 a filter may have" },
        { "words.conf", size + "/impulse/dirac 1 1 loud 0", "words.conf:2: /impulse/dirac takes IN OUT GAIN DELAY" },
        { "short.conf", size + "/impulse/read 1 1 1 0 0 0 mono.wav", "short.conf:2: /impulse/read takes IN OUT GAIN DELAY" },
        { "nofolder.conf", size + "/cd nowhere\n/impulse/dirac 1 1 1 0", "nofolder.conf:2: no folder nowhere" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // 0 means nothing was loaded; no switch may be requested either, and the expected log line
        // is "Cannot read matrix file", the conf's full path and the message.
        EXPECT_EQ (load (conf (c.name, c.text)), 0);
        EXPECT_FALSE (convolver->handshake().switchRequested()) << "a failed load must not switch";
        const auto line = "Cannot read matrix file " + scratch.file (c.name).getFullPathName() + ": " + c.message;
        EXPECT_TRUE (logText().contains (line)) << "expected: " << line << "\nlog:\n"
                                                << logText();
    }
    // absent.conf is never written.
    EXPECT_EQ (load (scratch.file ("absent.conf")), 0);
    EXPECT_TRUE (logText().contains ("absent.conf: no such file"));
    // After every refusal the matrix loaded by buildPlaying must still be the one playing.
    expectPlays (playing, "the matrix loaded before the failures");
}

TEST (MatrixConf, DescribesAConfFromTheFilesHeadersAndNamesItsChannels)
{
    ScratchDirectory scratch;
    writeSoundFile (scratch.file ("ir.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 4, 44100,
                    std::vector<float> (4 * 1000, 0.1f));
    const auto file = scratch.file ("names.conf");
    // The conf asks for 2 inputs and 3 outputs; the rate checked below is the 44100 Hz of ir.wav's
    // header, not the 96000 on this line.
    file.replaceWithText ("/convolver/new 2 3 512 96000 0.5\n"
                          "/input/name 1 Left system:capture_1\n/input/name 2 Right\n/output/name 3 Sub\n"
                          "/impulse/read 1 1 1 24 100 0 1 ir.wav\n/impulse/copy 2 3 1 1\n");
    KS::MatrixConf conf;
    // Read with false: the checks below find the files described from their headers but no samples
    // in the cells.
    ASSERT_TRUE (conf.read (file.getFullPathName(), false)) << conf.errorText;
    EXPECT_EQ (conf.inputs(), 2);
    EXPECT_EQ (conf.outputs(), 3);
    // The read and the copy make two responses.
    EXPECT_EQ (conf.responses(), 2);
    // 924 = delay 24 + the 900 frames from offset 100 to the file's end at 1000, since a LENGTH of
    // 0 takes the rest.
    EXPECT_EQ (conf.length(), 924) << "delay 24 + frames 100 to 1000";
    EXPECT_EQ (conf.sampleRate(), 44100);
    EXPECT_TRUE (conf.cell (0, 0).empty()) << "no samples read";
    EXPECT_EQ (conf.inputNames, juce::StringArray ({ "Left", "Right" }));
    // The port is the word after the name in /input/name; input 2 gives none, so its entry is
    // empty.
    EXPECT_EQ (conf.inputPorts, juce::StringArray ({ "system:capture_1", "" }));
    // outputNames has one entry per output, empty where no /output/name is given.
    EXPECT_EQ (conf.outputNames, juce::StringArray ({ "", "", "Sub" }));
    EXPECT_EQ (conf.files, juce::StringArray (scratch.file ("ir.wav").getFullPathName()));
    // filesNamedBy lists the same files from the path alone, without a MatrixConf to read into.
    EXPECT_EQ (KS::MatrixConf::filesNamedBy (file.getFullPathName()), conf.files);
}

// SPDX-License-Identifier: GPL-3.0-or-later
// kestrune-render --plot as its users run it: the real binary, without a display, writing PNG
// pictures of matrix files written here; the pictures are read back with libpng.
#include "TestAudioFiles.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

using namespace KSTest;

namespace
{

struct Picture
{
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb; // 3 bytes a pixel, row after row

    juce::uint32 pixel (int x, int y) const
    {
        const auto* p = rgb.data() + 3 * ((size_t) y * (size_t) width + (size_t) x);
        return 0xff000000u | (juce::uint32) p[0] << 16 | (juce::uint32) p[1] << 8 | p[2];
    }
};

/** A PNG read with libpng (not with the graphics library that wrote it), as 8-bit RGB. */
Picture readPng (const juce::File& file)
{
    Picture picture;
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    if (! png_image_begin_read_from_file (&image, file.getFullPathName().toRawUTF8()))
    {
        ADD_FAILURE() << "cannot read " << file.getFullPathName() << ": " << image.message;
        return picture;
    }
    image.format = PNG_FORMAT_RGB;
    picture.rgb.resize (PNG_IMAGE_SIZE (image));
    if (! png_image_finish_read (&image, nullptr, picture.rgb.data(), 0, nullptr))
    {
        ADD_FAILURE() << "cannot decode " << file.getFullPathName() << ": " << image.message;
        return picture;
    }
    picture.width = (int) image.width;
    picture.height = (int) image.height;
    return picture;
}

/** Each channel of the colours within `tolerance`. */
testing::AssertionResult closeColours (juce::uint32 actual, juce::uint32 expected, int tolerance = 2)
{
    for (int shift : { 16, 8, 0 })
        if (std::abs ((int) ((actual >> shift) & 0xff) - (int) ((expected >> shift) & 0xff)) > tolerance)
            return testing::AssertionFailure() << std::hex << "0x" << actual << " is not 0x" << expected;
    return testing::AssertionSuccess();
}

struct Position
{
    int x, y;
};

struct Run
{
    int exitCode = -1;
    juce::String output;
};

Run runRenderer (const juce::StringArray& args)
{
    juce::StringArray command { KS_RENDER_BINARY };
    command.addArray (args);
    juce::ChildProcess process;
    Run run;
    // No display: the picture must not need one.
    unsetenv ("DISPLAY");
    if (! process.start (command))
    {
        ADD_FAILURE() << "cannot start " << KS_RENDER_BINARY;
        return run;
    }
    run.output = process.readAllProcessOutput();
    process.waitForProcessToFinish (60000);
    run.exitCode = (int) process.getExitCode();
    return run;
}

// Known colours: viridis at the top, the middle and the bottom of the 60 dB scale, the grey of a
// silent cell and the picture's ground (the plug-in's control colour).
constexpr juce::uint32 kLoudest = 0xfffde725;
constexpr juce::uint32 kMinus30 = 0xff21918c;
constexpr juce::uint32 kMinus60 = 0xff440154;
constexpr juce::uint32 kSilent = 0xff8c8c8c;
constexpr juce::uint32 kGround = 0xffe5e5e5;

class MatrixPlot : public testing::Test
{
protected:
    /** A "Multi" matrix of 100 taps per cell, each cell one tap of the given level. */
    void writeMatrix (const juce::File& file, const std::vector<std::vector<float>>& levels)
    {
        ASSERT_TRUE (writeOneTapMatrixFile (file, levels, 100));
    }

    /** The centre of cell (o, i) in a picture of cells of `cell` pixels: the grid starts 56 pixels
        from the left and 40 from the top. */
    static Position centre (int o, int i, int cell) { return { 56 + i * cell + cell / 2, 40 + o * cell + cell / 2 }; }

    juce::String full (const char* name) const { return scratch.file (name).getFullPathName(); }

    ScratchDirectory scratch;
};

} // namespace

TEST_F (MatrixPlot, GridColoursEachCellByItsEnergyRelativeToTheLoudest)
{
    const float minus30 = std::pow (10.0f, -30.0f / 20.0f), minus60 = 0.001f, minus80 = 1.0e-4f;
    writeMatrix (scratch.file ("m.wav"), { { 1.0f, 0.0f, minus80, minus80 },
                                           { minus80, minus30, minus80, minus80 },
                                           { minus80, minus80, minus80, minus60 } });
    const auto run = runRenderer ({ "--matrix", full ("m.wav"), "--inputs", "4", "--plot", full ("grid.png") });
    ASSERT_EQ (run.exitCode, 0) << run.output;

    // Cells of 48 pixels (the largest): 56 + 4 x 48 + 110 legend wide, 40 + 200 (the legend's
    // least height) + 12 high.
    const auto picture = readPng (scratch.file ("grid.png"));
    ASSERT_EQ (picture.width, 358);
    ASSERT_EQ (picture.height, 252);
    struct Case
    {
        int o, i;
        juce::uint32 colour;
    };
    for (const auto& c : { Case { 0, 0, kLoudest }, Case { 1, 1, kMinus30 }, Case { 2, 3, kMinus60 },
                           Case { 2, 0, kMinus60 }, Case { 0, 1, kSilent } })
    {
        const auto p = centre (c.o, c.i, 48);
        EXPECT_TRUE (closeColours (picture.pixel (p.x, p.y), c.colour)) << "cell (" << c.o << ", " << c.i << ")";
    }
    EXPECT_FALSE (scratch.file ("grid-out1-in1.png").exists());
}

TEST_F (MatrixPlot, DiagonalLeavesTheOtherCellsEmptyAndACellGetsItsOwnPicture)
{
    // Diagonal, one channel per filter: channel k holds filter (k, k); 3 cells of 400 taps.
    writeMatrix (scratch.file ("m.wav"), { { 1.0f, 0.0f, 0.0f, 0.0f }, { 0.0f, 0.0f, 0.0f, 0.0f }, { 0.0f, 0.0f, 0.0f, 0.001f } });
    const auto run = runRenderer ({ "--matrix", full ("m.wav"), "--mode", "diagonal", "--plot", full ("grid.png"),
                                    "--plot-cell", "3,3" });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    const auto picture = readPng (scratch.file ("grid.png"));
    ASSERT_EQ (picture.width, 56 + 3 * 48 + 110);
    const auto at = [&] (int o, int i) { const auto p = centre (o, i, 48); return picture.pixel (p.x, p.y); };
    EXPECT_TRUE (closeColours (at (0, 0), kLoudest));
    EXPECT_TRUE (closeColours (at (1, 1), kSilent));
    EXPECT_TRUE (closeColours (at (2, 2), kMinus60));
    EXPECT_TRUE (closeColours (at (0, 1), kGround));
    EXPECT_TRUE (closeColours (at (2, 1), kGround));

    const auto cell = readPng (scratch.file ("grid-out3-in3.png"));
    EXPECT_EQ (cell.width, 800);
    EXPECT_EQ (cell.height, 520);
}

TEST_F (MatrixPlot, RefusesWhatItCannotDrawWithoutWritingAPicture)
{
    writeMatrix (scratch.file ("m.wav"), { { 1.0f, 1.0f }, { 1.0f, 1.0f } });
    struct Case
    {
        juce::StringArray args;
        int exitCode;
        juce::String says;
    };
    const Case cases[] = {
        { { "--matrix", full ("m.wav") }, 2, "give --inputs" },
        { { "--matrix", full ("m.wav"), "--inputs", "2", "--plot-cell", "3,1" }, 2, "is not a cell of the 2 x 2 matrix" },
        { { "--matrix", full ("m.wav"), "--inputs", "2", "--plot-cell", "1" }, 2, "bad value for --plot-cell" },
        { { "--matrix", full ("m.wav"), "--inputs", "2", full ("m.wav"), full ("out.wav") }, 2, "takes no input or output" },
        { { "--matrix", full ("missing.wav"), "--inputs", "2" }, 3, "cannot open the matrix file '" + full ("missing.wav") + "': no such file\n" },
    };
    for (const auto& c : cases)
    {
        auto args = c.args;
        args.addArray ({ "--plot", full ("grid.png") });
        const auto run = runRenderer (args);
        EXPECT_EQ (run.exitCode, c.exitCode) << args.joinIntoString (" ") << "\n"
                                             << run.output;
        EXPECT_TRUE (run.output.contains (c.says)) << run.output;
        EXPECT_FALSE (scratch.file ("grid.png").exists()) << args.joinIntoString (" ");
    }

    const auto run = runRenderer ({ "--matrix", full ("m.wav"), "--inputs", "2", "--plot", full ("no-such-folder/grid.png") });
    EXPECT_EQ (run.exitCode, 7) << run.output;
    EXPECT_TRUE (run.output.contains ("cannot write the picture")) << run.output;
}

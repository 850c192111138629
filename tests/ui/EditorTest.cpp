// SPDX-License-Identifier: GPL-3.0-or-later
// The editor with the real processor, real files on disk and JUCE's real message loop, under Xvfb
// with a window manager (tests/support/with-xvfb): layout, drawing style, status line, the audio
// file database, the panel's handlers and the autoreload period dialog.
#include "KSFilterChangeMessage.h"
#include "KSLookAndFeel.h"
#include "KSMatrixGridPainter.h"
#include "KSMatrixViewWindow.h"
#include "PluginEditor.h"
#include "ProcessorFixture.h"
#include "TestAudioFiles.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <thread>

using namespace KSTest;

namespace
{
// Drives the plugin editor end to end against a prepared processor: its layout and drawing, the
// status line, the scan of a matrix directory, matrix loads and the autoreload dialog. Each test
// uses the fixture's processor, prepared in SetUp, and opens the editor through it as a host
// would. It writes the sound files it needs into a scratch directory. Work on components runs
// through onMessageThread, while the test thread stands in for the host's audio thread, playing
// silent blocks so that loads waiting on a switch can finish. TearDown drains the message queue
// and cancels any modal dialog, then destroys the editor before the processor, because the
// editor's deleter calls back into the processor.
constexpr double kRate = 48000.0;
// Block size passed to both setRateAndBufferSizeDetails and prepareToPlay, and the length of every
// buffer the tests push through processBlock; expectCellsOfInput0Heard counts its listening time
// in blocks of this size.
constexpr int kBlock = 512;

// Deleter for EditorPtr, so that dropping the pointer closes the editor on the message thread, in
// the order a host uses, instead of deleting it from the test thread.
struct EditorDeleter
{
    void operator() (KestruneAudioProcessorEditor* editor) const
    {
        // As a host closes the window: the processor lets go of its active editor first.
        onMessageThread ([editor] {
            // Runs before the delete, so that the processor no longer holds this editor as its
            // active one once the memory is gone; reversing the two calls would leave the
            // processor pointing at a freed editor.
            editor->processor.editorBeingDeleted (editor);
            delete editor;
        });
    }
};
using EditorPtr = std::unique_ptr<KestruneAudioProcessorEditor, EditorDeleter>;

/** A processor prepared at 48 kHz with 64 channels each way, as a host runs it. */
ProcessorPtr makePreparedProcessor()
{
    // Every processor in these tests has 64 input and 64 output channels, which is why playBlocks
    // and expectCellsOfInput0Heard allocate 64-channel buffers.
    auto processor = makeProcessorWith64Channels();
    onMessageThread ([&] {
        // The processor's own rate and block size are set before prepareToPlay receives the same
        // values, so that both agree. The host-rate box then reads 48000 once the editor opens.
        processor->setRateAndBufferSizeDetails (kRate, kBlock);
        processor->prepareToPlay (kRate, kBlock);
    });
    return processor;
}

/** Opens the editor as a host does, so that it is the processor's active editor. */
EditorPtr openEditor (KestruneAudioProcessor& processor)
{
    return EditorPtr (onMessageThread ([&] {
        // createEditorIfNeeded makes the editor the processor's active editor; the raw pointer is
        // then owned by EditorPtr, whose deleter reverses that registration. The cast yields null
        // if the processor returns an editor of another type.
        return dynamic_cast<KestruneAudioProcessorEditor*> (processor.createEditorIfNeeded());
    }));
}

// Searches only the panel's direct children, in child order, and returns the first whose component
// name matches. It returns null when no child has that name, or when the first match is not a
// Kind, even if a later one is.
template <typename Kind>
Kind* child (KSui& panel, const juce::String& name)
{
    for (auto* c : panel.getChildren())
        if (c->getName() == name)
            return dynamic_cast<Kind*> (c);
    return nullptr;
}

// Returns frames x channels interleaved samples, sample i being scale * sin(0.37 i), so values
// stay within plus or minus scale. When channels is 2, frame k of channel c sits at index k * 2 +
// c, which is how expectCellsOfInput0Heard reads taps back.
std::vector<float> ramp (int frames, int channels, float scale)
{
    std::vector<float> samples ((size_t) frames * (size_t) channels);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = scale * (float) std::sin (0.37 * (double) i);
    return samples;
}

juce::String logText (KestruneAudioProcessor& processor)
{
    // Reads the whole log file afresh on each call, so checks see every line written so far. Tests
    // that compare two reads take the first one after any background line they must not count, as
    // the FFT planner wait does.
    return processor.m_logger->getLogFile().loadFileAsString();
}

int countOccurrences (const juce::String& text, const juce::String& line)
{
    int count = 0;
    // Counts matches that do not overlap: each search resumes just past the previous match. For
    // example, "abab" holds "ab" twice and "aaa" holds "aa" once.
    for (int at = text.indexOf (line); at >= 0; at = text.indexOf (at + line.length(), line))
        ++count;
    return count;
}

void setParameterOnMessageThread (KestruneAudioProcessor& processor, const char* id, float value)
{
    // Looks the parameter up by its ID in the processor's value tree state and sets it on the
    // message thread, so that listeners attached there react as they would to a change made in the
    // user interface.
    onMessageThread ([&] { setParameter (processor.m_properties.m_parameters.getParameter (id), value); });
}

/** The dialog or warning box the panel has put up, or null. */
juce::AlertWindow* modalAlert()
{
    // Frontmost modal component, cast to an alert: null when nothing is modal or when the modal
    // component is something else.
    return dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent());
}

/** Waits until the front modal window is an alert with this title and message. */
bool waitForAlert (const juce::String& message)
{
    // Polls on the message thread for up to five seconds. The description must equal the panel's
    // fixed title prefix followed by the message, so a dialog with another text never matches.
    return waitOnMessageThreadUntil (
        [message] { return modalAlert() != nullptr && modalAlert()->getDescription() == "Kestrune. " + message; },
        std::chrono::seconds (5));
}

// Fixture shared by most tests: a prepared processor, an optional editor and a scratch directory.
// It also provides helpers that play host audio from the test thread and hold a matrix load in
// mid-flight.
class EditorTest : public testing::Test
{
protected:
    void SetUp() override
    {
        processor = makePreparedProcessor();
        // The editor scans the last directory when it opens: start from one that does not exist.
        onMessageThread ([&] {
            // The scratch directory never creates "absent", so the scan the editor makes when it
            // opens lists nothing until a test points it at files.
            processor->m_properties.setLastSelectedPath (files.file ("absent").getChildFile ("none.wav"));
            // Matrix-load warnings are recorded, not put on screen: only the panel's own dialogs
            // should be modal here.
            processor->m_matrixControl.m_warningPresenter = [this] (const juce::String&, const juce::String& text) {
                // Each warning is appended to the fixture's list; tests read it back through
                // onMessageThread after draining, because the warning arrives as a posted message.
                warnings.add (text);
            };
        });
    }

    // Order matters: pending posted calls run first so that any late dialog is on screen, every
    // modal is cancelled, and the queue is drained again so that the cancel callbacks run while
    // editor and processor still exist. Only then does the editor go, before the processor its
    // deleter calls.
    void TearDown() override
    {
        drainMessageThread();
        onMessageThread ([] { juce::ModalComponentManager::getInstance()->cancelAllModalComponents(); });
        drainMessageThread();
        editor.reset();
        processor.reset();
    }

    // Valid only after openEditor has set the editor; tests that reset the editor must not call it
    // afterwards.
    KSui& panel() { return *editor->panel; }
    /** Waits until the background loads have ended and their outcome reached the message
        thread. A load waiting for a switch needs the host's audio: this thread plays it. */
    void finishLoads()
    {
        // Gives the background loads up to 30 seconds. Each pass plays one silent block, because a
        // load that waits for the engines to switch only completes when audio runs.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
        while (processor->m_matrixControl.isLoadingInBackground() && std::chrono::steady_clock::now() < deadline)
        {
            playBlocks (1);
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        // Inside this helper a failed assertion ends only the helper; the caller's next checks
        // still run and report their own failures.
        ASSERT_FALSE (processor->m_matrixControl.isLoadingInBackground());
        // The load's outcome reaches the editor as posted messages: draining runs them, so the
        // status boxes show the result once this returns.
        drainMessageThread();
    }
    /** Picks `name` in the matrix list and waits for its load. */
    void chooseMatrix (const juce::String& name)
    {
        // The synchronous notification runs the combo box's change handler inside this call, so
        // the load has already started when finishLoads begins waiting.
        onMessageThread ([&] { panel().matrixCbox->setText (name, juce::sendNotificationSync); });
        finishLoads();
    }
    void playBlocks (int count)
    {
        // 64 channels to match the processor's bus layout; the buffer is cleared before each
        // block, so only silence goes in and whatever comes out is ignored.
        juce::AudioBuffer<float> buffer (64, kBlock);
        juce::MidiBuffer midi;
        for (int i = 0; i < count; ++i)
        {
            buffer.clear();
            processor->processBlock (buffer, midi);
        }
    }
    /** The matrix of a 2-channel "Multi" file with `cell` taps per cell (`taps` interleaved)
        plays: this thread, as the host's audio thread, lets the switch complete on silence, then
        sends an impulse into input 0; output o must then be 4 x cell (o, 0), after the latency. */
    void expectCellsOfInput0Heard (const std::vector<float>& taps, int cell)
    {
        // Sixteen silent blocks first, so that any pending switch completes on silence and the
        // impulse meets only the new matrix.
        playSomeBlocks();
        juce::AudioBuffer<float> buffer (64, kBlock);
        juce::MidiBuffer midi;
        const int latency = processor->getLatencySamples();
        // Enough blocks to cover the latency plus one cell, with two to spare: with zero latency
        // and a 1024-tap cell, 1024 / 512 + 2 = 4 blocks, 2048 samples per output.
        const int blocks = (latency + cell) / kBlock + 2;
        std::vector<std::vector<float>> heard (2);
        for (int b = 0; b < blocks; ++b)
        {
            buffer.clear();
            // A single unit impulse at the first sample of input 0; every later block stays
            // silent, so each output carries exactly the column of cells for input 0.
            if (b == 0)
                buffer.setSample (0, 0, 1.0f);
            processor->processBlock (buffer, midi);
            // Outputs 0 and 1 of each block are appended in order, giving one continuous signal
            // per output that can be indexed from the first block's start.
            for (int o = 0; o < 2; ++o)
                heard[(size_t) o].insert (heard[(size_t) o].end(), buffer.getReadPointer (o),
                                          buffer.getReadPointer (o) + kBlock);
        }

        for (int o = 0; o < 2; ++o)
        {
            // The tolerance grows with the cell's loudest tap: 64 x FLT_EPSILON x peak x 4. For a
            // peak of 0.25 that is about 7.6e-6, room for the rounding error of float FFT
            // convolution.
            double peak = 0.0;
            for (int k = 0; k < cell; ++k)
                peak = std::max (peak, (double) std::abs (taps[(size_t) (k * 2 + o)]));
            const double tolerance = 64.0 * FLT_EPSILON * peak * 4.0;
            for (int k = 0; k < cell; ++k)
                ASSERT_NEAR (heard[(size_t) o][(size_t) (latency + k)], 4.0 * taps[(size_t) (k * 2 + o)], tolerance)
                    << "output " << o << " sample " << k;
        }
    }

    /** The host's audio (this thread) completes each switch, so that no load has to wait. */
    void playSomeBlocks() { playBlocks (16); }

    /** Holds the next load at its first progress report until release() (or, at most, 20 s):
        the load then runs off the message thread for as long as the test wants. The hold ends
        by itself once the processor abandons its loads (it is being destroyed). */
    void holdNextLoad()
    {
        // Without the usual delay before the first report, the hook runs as soon as the load
        // starts.
        auto& convolver = processor->m_convolver;
        convolver.loadProgressDelay = {};
        // Wraps the current progress callback, captured by value as report, so that every report,
        // held or not, still reaches the original consumers after the hook returns.
        convolver.loadProgress = [this, &convolver, report = convolver.loadProgress] (int percent) {
            // Only the first report after loadHeld is cleared holds the load; every later report
            // passes straight through until a test resets the flag.
            if (! loadHeld.exchange (true))
            {
                loadReached.signal();
                // Up to 20000 waits of one millisecond, about 20 seconds. It ends early when
                // release() signals or when the convolver abandons its loads.
                for (int ms = 0; ms < 20000 && ! loadReleased.wait (1) && ! convolver.loadsAreAbandoned(); ++ms)
                {
                }
            }
            // The held report is passed on after the hold, so listeners still see it, only late.
            report (percent);
        };
    }
    // loadReleased resets manually: once signalled it stays signalled, and any later hold returns
    // at once until a test resets the event.
    void release() { loadReleased.signal(); }
    /** The editor open on a directory listing "big.wav", a matrix of several segments of frames. */
    void openEditorWithBigListed()
    {
        // 60000 stereo frames, big enough that its load reports progress more than once. The
        // assertion only ends this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE (writeSoundFile (files.file ("big.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000,
                                     ramp (2 * 30000, 2, 0.05f)));
        editor = openEditor (*processor);
        // Scanning by hand puts "big" in the matrix list; the scan the editor makes when it opens
        // sees only the path set in SetUp.
        onMessageThread ([&] { editor->updateAudioFilesDatabase (files.directory); });
    }
    // loadReached resets itself after a wait; loadReleased stays signalled once set. A test that
    // holds a second load resets both, together with loadHeld.
    juce::WaitableEvent loadReached, loadReleased { true };
    std::atomic<bool> loadHeld { false };

    // Members are destroyed in reverse order, so the editor and processor go before the warnings
    // list and the scratch directory. The warning presenter's capture of this and the processor's
    // open files therefore never outlive what they refer to.
    ScratchDirectory files;
    juce::StringArray warnings;
    ProcessorPtr processor;
    EditorPtr editor;
};
} // namespace

//==============================================================================
TEST_F (EditorTest, EveryComponentSitsWhereTheTableSays)
{
    editor = openEditor (*processor);

    // One row per named child: its name and expected bounds in the panel's coordinates.
    struct Expected
    {
        const char* name;
        int x, y, w, h;
    };
    // clang-format off
    const Expected table[] = {
        { "inputGroup", 24, 2, 140, 240 },     { "inputsCbox", 40, 46, 100, 20 },
        { "inputLabel", 40, 26, 100, 20 },     { "fftsizeCbox", 40, 94, 100, 20 },
        { "fftsizeLabel", 40, 74, 100, 20 },   { "modeLabel", 40, 122, 100, 20 },
        { "modeCbox", 40, 146, 100, 20 },      { "zerolatencyCheck", 40, 182, 120, 20 },
        { "autoreloadCheck", 40, 206, 120, 20 }, { "titleLabel", 550, 274, 300, 56 },
        { "matrixGroup", 184, 2, 480, 240 },   { "matrixCbox", 200, 32, 290, 24 },
        { "changeDirButton", 624, 210, 26, 22 }, { "channelsLabel", 200, 64, 100, 20 },
        { "framesLabel", 202, 94, 100, 20 },   { "cellsizeLabel", 202, 124, 100, 20 },
        { "channelsTbox", 300, 64, 80, 20 },   { "framesTbox", 302, 94, 80, 20 },
        { "cellsizeTbox", 302, 124, 80, 20 },  { "pathLabel", 200, 184, 100, 20 },
        { "pathTbox", 200, 210, 422, 22 },     { "outputGroup", 684, 86, 140, 80 },
        { "outputsLabel", 700, 106, 100, 20 }, { "outputsCbox", 700, 126, 100, 20 },
        { "gainGroup", 510, 22, 136, 160 },    { "gainSlider", 530, 46, 100, 120 },
        { "versionLabel", 692, 8, 150, 24 },   { "rescanButton", 404, 64, 86, 40 },
        { "formatLabel", 200, 154, 100, 20 },  { "formatTbox", 300, 154, 191, 20 },
        { "resetButton", 405, 112, 86, 32 },   { "hosfsGroup", 24, 258, 140, 56 },
        { "hostfsTbox", 40, 286, 100, 20 },    { "statusGroup", 184, 258, 352, 56 },
        { "statusTbox", 200, 286, 317, 20 },
    };
    // clang-format on

    onMessageThread ([&] {
        EXPECT_EQ (editor->getWidth(), 850);
        EXPECT_EQ (editor->getHeight(), 330);
        // The table has exactly 35 rows with distinct names, so together with this count every
        // child of the panel has its bounds checked.
        EXPECT_EQ (panel().getNumChildComponents(), 35);
        for (const auto& e : table)
        {
            // Names are matched as the panel gives them, including "hosfsGroup".
            auto* c = child<juce::Component> (panel(), e.name);
            ASSERT_NE (c, nullptr) << e.name;
            EXPECT_EQ (c->getBounds(), juce::Rectangle<int> (e.x, e.y, e.w, e.h)) << e.name;
        }

        // The outputs box is disabled because the chosen matrix sets the output count, as the
        // matrix-choice test shows when the outputs become 4.
        EXPECT_FALSE (panel().outputsCbox->isEnabled());
        EXPECT_EQ (panel().inputsCbox->getText(), "2");
        EXPECT_EQ (panel().outputsCbox->getText(), "2");
        EXPECT_EQ (panel().hostfsTbox->getText(), "48000");
        EXPECT_EQ (panel().statusTbox->getText(), "Ready.");
        EXPECT_EQ (panel().titleLabel->getText(), "Kestrune");
        // The gain text has one decimal and a unit: -3.14 shows as "-3.1 dB".
        EXPECT_EQ (panel().gainSlider->getTextFromValue (-3.14), "-3.1 dB");
    });
}

TEST (EditorVersion, CountsTheDayOfTheYearFromZero)
{
    // juce::Time takes zero-based months and one-based days. The first call is the first day of
    // the year, counted as 0.
    EXPECT_EQ (KSui::versionText (juce::Time (2026, 0, 1, 12, 0)), "1.0.3 (0)");
    // The second month's twelfth day: 31 days of the first month plus 11 gives 42.
    EXPECT_EQ (KSui::versionText (juce::Time (2026, 1, 12, 12, 0)), "1.0.3 (42)");
}

TEST_F (EditorTest, BackgroundIsAVerticalGradientFromControlToPanelBottomColour)
{
    editor = openEditor (*processor);
    // The snapshot has the panel's own size, so its bottom row is y = 329 for a 330-pixel panel.
    const auto image = onMessageThread ([&] { return panel().createComponentSnapshot (panel().getLocalBounds()); });

    const auto top = image.getPixelAt (8, 0);
    const auto bottom = image.getPixelAt (8, 329);
    // One step of slack per channel allows for rounding in the gradient's ends.
    const auto near = [] (juce::Colour a, juce::Colour b) {
        return std::abs (a.getRed() - b.getRed()) <= 1 && std::abs (a.getGreen() - b.getGreen()) <= 1
               && std::abs (a.getBlue() - b.getBlue()) <= 1;
    };
    EXPECT_TRUE (near (top, juce::Colour (0xffe5e5e5))) << top.toDisplayString (true);
    EXPECT_TRUE (near (bottom, juce::Colour (0xffd6cab4))) << bottom.toDisplayString (true);
}

//==============================================================================
namespace
{
// The image is filled white before drawing, so any pixel the drawing leaves alone reads as exactly
// white.
juce::Image drawn (int w, int h, const std::function<void (juce::Graphics&)>& draw)
{
    juce::Image image (juce::Image::ARGB, w, h, true);
    juce::Graphics g (image);
    g.fillAll (juce::Colours::white);
    draw (g);
    return image;
}
} // namespace

TEST_F (EditorTest, DrawingStyleGeometryAndFonts)
{
    onMessageThread ([&] {
        // Acquired here and released at the end of the same call; the second-editor test shows
        // that the shared style disappears once nothing holds it.
        auto* style = KS::LookAndFeel::acquire();

        juce::Label title ("titleLabel", "Kestrune"), other ("inputLabel", "x");
        title.setFont (juce::Font (32.0f));
        // Label fonts are chosen by the label's name, not by the font set on it: "titleLabel" gets
        // 28 even though 32 was set; any other label gets 14.
        EXPECT_FLOAT_EQ (style->getLabelFont (title).getHeight(), 28.0f);
        EXPECT_FLOAT_EQ (style->getLabelFont (other).getHeight(), 14.0f);
        juce::TextButton button;
        EXPECT_FLOAT_EQ (style->getTextButtonFont (button, 40).getHeight(), 14.0f);

        // Tick box 20 x 12: a 12-pixel circle at the left; ticked, an 8-pixel disk inset by 2.
        juce::ToggleButton toggle;
        toggle.setLookAndFeel (style);
        const auto ticked = drawn (20, 12, [&] (juce::Graphics& g) {
            style->drawTickBox (g, toggle, 0, 0, 20, 12, true, true, false, false);
        });
        const auto unticked = drawn (20, 12, [&] (juce::Graphics& g) {
            style->drawTickBox (g, toggle, 0, 0, 20, 12, false, true, false, false);
        });
        // (6, 6) is the centre of the 12-pixel circle; ticked, the inner disk covers it in the
        // text colour.
        EXPECT_EQ (ticked.getPixelAt (6, 6), style->textColour);
        EXPECT_EQ (unticked.getPixelAt (6, 6), juce::Colours::white);
        // x = 16 lies right of the 12-pixel circle, so the tick box paints nothing there.
        EXPECT_EQ (ticked.getPixelAt (16, 6), juce::Colours::white) << "nothing right of the circle";
        toggle.setLookAndFeel (nullptr);

        // Rotary 100 x 120 at the origin: centre (50, 60), r = 44, disk radius 29.33.
        juce::Slider slider;
        slider.setLookAndFeel (style);
        const auto params = slider.getRotaryParameters();
        const auto knob = drawn (100, 120, [&] (juce::Graphics& g) {
            style->drawRotarySlider (g, 0, 0, 100, 120, 0.0f, params.startAngleRadians,
                                     params.endAngleRadians, slider);
        });
        // Disk 0xff6d6d6d at alpha byte 179 over white.
        const int expectedGrey = 255 + (0x6d - 255) * 179 / 255;
        EXPECT_NEAR (knob.getPixelAt (50, 60).getRed(), expectedGrey, 2);
        // x offsets 27, 35 and 44 from the centre fall inside the 29.33-pixel disk, in the gap,
        // and on the track of radius 44.
        EXPECT_NEAR (knob.getPixelAt (50 + 27, 60).getRed(), expectedGrey, 2) << "inside the disk";
        EXPECT_EQ (knob.getPixelAt (50 + 35, 60), juce::Colours::white) << "between disk and track";
        EXPECT_EQ (knob.getPixelAt (50 + 44, 60), style->rotaryTrackColour) << "on the track arc";

        slider.setEnabled (false);
        const auto disabled = drawn (100, 120, [&] (juce::Graphics& g) {
            style->drawRotarySlider (g, 0, 0, 100, 120, 0.0f, params.startAngleRadians,
                                     params.endAngleRadians, slider);
        });
        // Disabled, the disk is grey 0x80 at alpha 0x80: 255 + (128 - 255) x 128 / 255 = 255 - 63
        // = 192.
        EXPECT_NEAR (disabled.getPixelAt (50, 60).getRed(), 255 + (0x80 - 255) * 0x80 / 255, 2);
        slider.setLookAndFeel (nullptr);

        // Group 140 x 240: rectangle from y = 20 to the bottom.
        juce::GroupComponent group ("g", "");
        group.setLookAndFeel (style);
        const auto outline = drawn (140, 240, [&] (juce::Graphics& g) {
            style->drawGroupComponentOutline (g, 140, 240, {}, juce::Justification::left, group);
        });
        // The outline starts at y = 20 and reaches the last row, so y = 10 above it stays white,
        // and so does the centre inside it.
        EXPECT_EQ (outline.getPixelAt (0, 20), style->textColour);
        EXPECT_EQ (outline.getPixelAt (0, 239), style->textColour);
        EXPECT_EQ (outline.getPixelAt (0, 10), juce::Colours::white);
        EXPECT_EQ (outline.getPixelAt (70, 120), juce::Colours::white);
        group.setLookAndFeel (nullptr);

        KS::LookAndFeel::release();
    });
}

//==============================================================================
TEST_F (EditorTest, StatusStackPushesOnlyNewMessagesAndNeverPopsTheFirst)
{
    editor = openEditor (*processor);
    onMessageThread ([&] {
        auto& p = panel();
        // With a single entry the stack is not popped: its bottom message is never removed.
        p.popStatusLabel();
        EXPECT_EQ (p.statusStack.size(), 1u);

        // A message equal to the top of the stack is not pushed again; a repeat further down is.
        // The stack goes Ready, Filter loaded (the repeat is dropped), Ready, Filter loaded: 4
        // entries.
        p.pushOnStatusLabel ("Filter loaded.");
        p.pushOnStatusLabel ("Filter loaded.");
        EXPECT_EQ (p.statusStack.size(), 2u);
        p.pushOnStatusLabel ("Ready.");
        p.pushOnStatusLabel ("Filter loaded.");
        EXPECT_EQ (p.statusStack.size(), 4u);
        EXPECT_EQ (p.statusTbox->getText(), "Filter loaded.");

        // While an error shows, popping changes the stack but not the line. Withdrawing the error
        // then shows the new top, "Ready.".
        editor->showErrorMessage (KS::Status::badSampleRate);
        p.popStatusLabel();
        EXPECT_EQ (p.statusStack.size(), 3u);
        EXPECT_EQ (p.statusTbox->getText(), "Bad sample rate detected.") << "the error stays visible";
        p.withdrawError();
        EXPECT_EQ (p.statusTbox->getText(), "Ready.");
    });
}

TEST_F (EditorTest, PollShowsAHeldCodeEveryTickAndWithdrawsItOnZero)
{
    editor = openEditor (*processor);
    const juce::String shortText = "Xruns detected. A lot. Choose a larger audio buffer ";
    const juce::String fullText = shortText + "in order to give more time for computations or maybe "
                                              "your computer is definetely too slow.";

    onMessageThread ([&] { panel().pushOnStatusLabel ("Filter loaded."); });
    // The status code is set straight on the processor, as the engine would set it; the editor's
    // periodic poll picks it up without any call from the test.
    processor->m_status = KS::Status::engineBusy;
    // Two seconds leave the poll time to show the code on the line and to log it at every tick.
    juce::Thread::sleep (2000);
    onMessageThread ([&] {
        EXPECT_EQ (panel().statusTbox->getText(), shortText);
        EXPECT_EQ (panel().statusTbox->findColour (juce::TextEditor::textColourId), juce::Colours::red);
        // While the error shows, new messages go to the stack only.
        panel().pushOnStatusLabel ("Listening for filter change.");
        EXPECT_EQ (panel().statusTbox->getText(), shortText);
    });
    // Four ticks a second for two seconds; a loaded machine may lose a tick.
    const int lines = countOccurrences (logText (*processor), fullText);
    EXPECT_GE (lines, 7);
    EXPECT_LE (lines, 9);

    processor->m_status = KS::Status::none;
    // Clearing the code makes the next poll withdraw the error; the stack's top, pushed while the
    // error showed, then appears in the normal colour.
    EXPECT_TRUE (waitOnMessageThreadUntil ([&] { return ! editor->errorShown; }, std::chrono::seconds (2)));
    onMessageThread ([&] {
        EXPECT_EQ (panel().statusTbox->getText(), "Listening for filter change.");
        EXPECT_EQ (panel().statusTbox->findColour (juce::TextEditor::textColourId), juce::Colour (0xff13b1e2));
        EXPECT_TRUE (panel().errorText.isEmpty());
    });
}

TEST_F (EditorTest, ErrorMessagesShowTheShortPartAndLogTheWhole)
{
    KS::FftPlanner::instance().waitUntilIdle(); // the log's line on the FFT plans made ahead is in
    editor = openEditor (*processor);
    // Eight outputs, so that the logged long text names 8 channels.
    setParameterOnMessageThread (*processor, "OUTS", 8.0f);
    onMessageThread ([&] {
        auto& p = panel();
        editor->showErrorMessage (KS::Status::noSuitableFiles);
        EXPECT_EQ (p.statusTbox->getText(), "No suitable multichannel files found.");
        EXPECT_TRUE (logText (*processor).contains ("No suitable multichannel files found.\nAudio files must have 8 channels and fs = 48000 Hz."));

        p.withdrawError();
        editor->showErrorMessage (KS::Status::testMessage);
        EXPECT_EQ (p.statusTbox->getText(), "Ready.") << "the test message is only logged";
        EXPECT_TRUE (logText (*processor).contains ("Test error message"));

        const auto before = logText (*processor);
        // Codes that map to no message leave both the log and the status line untouched.
        for (int code : { 0, -1, 12345 })
            editor->showErrorMessage (static_cast<KS::Status> (code));
        EXPECT_EQ (logText (*processor), before);
        EXPECT_EQ (p.statusTbox->getText(), "Ready.");
    });
}

TEST_F (EditorTest, ResetClearsALatchedStatusAndTheErrorLine)
{
    editor = openEditor (*processor);
    processor->m_status = KS::Status::engineBusy;
    // The reset is clicked only after the poll has shown the error, so that it clears a status the
    // editor is actually showing.
    EXPECT_TRUE (waitOnMessageThreadUntil ([&] { return editor->errorShown; }, std::chrono::seconds (2)));
    onMessageThread ([&] {
        panel().resetButton->triggerClick();
    });
    // The reset clears the processor's status code; the editor's line follows on its next poll.
    EXPECT_TRUE (waitOnMessageThreadUntil ([&] { return processor->m_status == KS::Status::none; }, std::chrono::seconds (2)));
    onMessageThread ([&] {
        EXPECT_EQ (panel().statusTbox->getText(), "Ready.");
        EXPECT_TRUE (logText (*processor).contains ("Status reset by the user."));
    });
}

//==============================================================================
TEST_F (EditorTest, DatabaseListsOnlyUsableFilesOfTheDirectory)
{
    // Ten entries: five usable files, two unreadable ones, two files of other formats that are
    // never counted as candidates, and one directory named like a matrix.
    const int wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    ASSERT_TRUE (writeSoundFile (files.file ("ir.WAV"), wav16, 2, 48000, ramp (8192, 2, 0.1f)));
    ASSERT_TRUE (writeSoundFile (files.file ("mono.wav"), wav16, 1, 48000, ramp (4096, 1, 0.1f)));
    ASSERT_TRUE (writeSoundFile (files.file ("wide.w64"), SF_FORMAT_W64 | SF_FORMAT_FLOAT, 65, 48000,
                                 ramp (2048, 65, 0.1f)));
    ASSERT_TRUE (writeSoundFile (files.file ("slow.caf"), SF_FORMAT_CAF | SF_FORMAT_PCM_24, 2, 44100,
                                 ramp (8192, 2, 0.1f)));
    ASSERT_TRUE (writeSoundFile (files.file ("other.aiff"), SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, 48000,
                                 ramp (8192, 2, 0.1f)));
    ASSERT_TRUE (writeSoundFile (files.file ("other.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 48000,
                                 ramp (8192, 2, 0.1f)));
    files.file ("sub.wav").createDirectory();
    // A FIFO named like a matrix (nobody writes to it): opening it would hang the scan.
    const UnfedFifo fifo (files.file ("pipe.wav"));
    // Two usable files that differ only in their extension: both listed, with it.
    ASSERT_TRUE (writeSoundFile (files.file ("Dec.wav"), wav16, 2, 48000, ramp (4096, 2, 0.1f)));
    ASSERT_TRUE (writeSoundFile (files.file ("dec.caf"), SF_FORMAT_CAF | SF_FORMAT_FLOAT, 2, 48000,
                                 ramp (4096, 2, 0.1f)));

    editor = openEditor (*processor);
    onMessageThread ([&] {
        // Five are listed: ir.WAV (upper-case extension), mono, slow at 44.1 kHz, and Dec.wav with
        // dec.caf. The .aiff and .flac files do not appear in the skipped counts, so the scan
        // never took them as candidates.
        EXPECT_EQ (editor->updateAudioFilesDatabase (files.directory), 5);
        juce::StringArray listed;
        for (int item = 0; item < panel().matrixCbox->getNumItems(); ++item)
            listed.add (panel().matrixCbox->getItemText (item));
        // Sorting ignores case, so "dec.caf" comes before "Dec.wav". The two files sharing a base
        // name keep their extensions, while the others drop them.
        EXPECT_EQ (listed, juce::StringArray ({ "dec.caf", "Dec.wav", "ir", "mono", "slow  [44.1 kHz]" }))
            << "sorted by name";
        EXPECT_EQ (juce::String (editor->findAudioFile ("dec.caf")->path), files.file ("dec.caf").getFullPathName());
        EXPECT_EQ (panel().pathTbox->getText(), files.directory.getFullPathName());
        // The status counts only candidates that were skipped: the 65-channel file and the FIFO,
        // both unreadable.
        EXPECT_EQ (panel().statusTbox->getText(), "2 files skipped: 2 unreadable") << "65 channels, a FIFO";
    });
    EXPECT_FALSE (fifo.readerWasReleased()) << "the scan opened the FIFO and blocked";

    // With 16 outputs a file needs 16384 frames, and none of the five has that many: all seven
    // candidates are skipped.
    setParameterOnMessageThread (*processor, "OUTS", 16.0f); // needs 16384 frames
    onMessageThread ([&] {
        EXPECT_EQ (editor->updateAudioFilesDatabase (files.directory), 0);
        EXPECT_EQ (panel().statusTbox->getText(), "No suitable multichannel files found.");
        // The list is emptied, so no entry is left that would load a file no longer suitable.
        EXPECT_EQ (panel().matrixCbox->getNumItems(), 0) << "no stale entries that load nothing";
        EXPECT_TRUE (editor->audioFiles.empty());
        EXPECT_TRUE (logText (*processor).contains ("7 files skipped: 2 unreadable, 5 too short for 16 outputs"));

        // A path to a file returns 0, while a missing path returns -1 and sets the status text, so
        // callers can tell an empty directory from a bad path.
        EXPECT_EQ (editor->updateAudioFilesDatabase (files.file ("ir.WAV")), 0);
        EXPECT_EQ (editor->updateAudioFilesDatabase (files.file ("missing")), -1);
        EXPECT_EQ (panel().statusTbox->getText(), "Specified path is not a directory.");
    });
}

TEST_F (EditorTest, FilesAtOtherRatesAreListedWithTheirRateByTheirResampledLength)
{
    // The host runs at 48 kHz with 2 outputs: a file must give 2048 frames at 48 kHz.
    struct Case
    {
        const char* file;
        int rate;
        int frames;
        const char* listedAs; // null: not listed
    };
    // clang-format off
    const Case cases[] = {
        { "short44.wav", 44100, 1900, "short44  [44.1 kHz]" }, // 2069 frames once resampled
        { "long96.wav", 96000, 4000, nullptr },                 // 2000 frames once resampled
        { "odd.wav", 22050, 1024, "odd  [22.05 kHz]" },
        { "host.wav", 48000, 2048, "host" },
        { "both.wav", 44100, 4096, "both.wav  [44.1 kHz]" },   // two files named both: with extensions
        { "both.caf", 44100, 4096, "both.caf  [44.1 kHz]" },
    };
    // clang-format on
    for (const auto& c : cases)
        ASSERT_TRUE (writeSoundFile (files.file (c.file), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, c.rate,
                                     ramp (c.frames, 2, 0.1f)));
    // Set before the editor opens, so that its opening scan lists this directory and reselects the
    // file.
    processor->m_properties.setLastSelectedPath (files.file ("short44.wav"));
    editor = openEditor (*processor);

    onMessageThread ([&] {
        juce::StringArray listed;
        for (int item = 0; item < panel().matrixCbox->getNumItems(); ++item)
            listed.add (panel().matrixCbox->getItemText (item));
        // A file not expected in the list is looked up by its file name, which the list must not
        // show.
        for (const auto& c : cases)
            EXPECT_EQ (listed.contains (c.listedAs != nullptr ? c.listedAs : c.file), c.listedAs != nullptr)
                << c.file << " in " << listed.joinIntoString (" | ");
    });
    // The last matrix is chosen again by its path, under its marked name.
    ASSERT_TRUE (waitOnMessageThreadUntil ([&] { return panel().channelsTbox->getText() == "2"; },
                                           std::chrono::seconds (5)));
    onMessageThread ([&] {
        EXPECT_EQ (panel().matrixCbox->getText(), "short44  [44.1 kHz]");
        // The frames box shows the file's own count, before resampling, while the cell size is
        // taken at the host rate.
        EXPECT_EQ (panel().framesTbox->getText(), "1900") << "the file's own frames";
        // 1900 frames over 2 inputs give 950 taps, and 950 x 48000 / 44100 = 1034.01, rounded up
        // to 1035.
        EXPECT_EQ (panel().cellsizeTbox->getText(), "1035") << "950 taps per cell at 44.1 kHz play as 1035";
    });
}

TEST_F (EditorTest, SofaSetsAreListedWithTheirShapeAndTheUnusableOnesAreNot)
{
    // KS_SOFA_FIXTURES is a directory given at build time; the sets are copied into the scratch
    // directory under shorter names.
    const juce::File fixtures (KS_SOFA_FIXTURES);
    ASSERT_TRUE (fixtures.getChildFile ("hrir-6x2-long.sofa").copyFileTo (files.file ("hrir.sofa")));
    ASSERT_TRUE (fixtures.getChildFile ("too-many-65x1.sofa").copyFileTo (files.file ("wide.sofa")));
    ASSERT_TRUE (files.file ("broken.sofa").replaceWithText ("not a SOFA file"));
    editor = openEditor (*processor);

    onMessageThread ([&] {
        // Item n of the inputs box selects n + 1 inputs, so item 5 gives 6, and the change rescans
        // by itself.
        panel().inputsCbox->setSelectedItemIndex (5, juce::sendNotificationSync); // 6 inputs, rescans
        // Of the three SOFA files only hrir is listed: wide is rejected for its size and broken
        // cannot be read.
        ASSERT_EQ (editor->updateAudioFilesDatabase (files.directory), 1);
        EXPECT_EQ (panel().matrixCbox->getItemText (0), "hrir");
    });
    chooseMatrix ("hrir");
    onMessageThread ([&] {
        EXPECT_EQ (panel().channelsTbox->getText(), "2") << "receivers";
        // The frames box gives measurements times taps: 6 x 512 = 3072, with one measurement per
        // input as the cell.
        EXPECT_EQ (panel().framesTbox->getText(), "3072") << "6 measurements x 512 taps";
        EXPECT_EQ (panel().cellsizeTbox->getText(), "512");
        EXPECT_EQ (panel().formatTbox->getText(), "SOFA SimpleFreeFieldHRIR, 6 measurements x 2 receivers");
        EXPECT_EQ (panel().statusTbox->getText(), "Filter loaded.");
        EXPECT_EQ (processor->m_properties.lastSelectedPath(), files.file ("hrir.sofa").getFullPathName());
    });
}

TEST_F (EditorTest, ConfsThatFitAreListedWithTheirShapeAndAnErrorInOneIsShown)
{
    ASSERT_TRUE (writeSoundFile (files.file ("ir4.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 4, 48000, ramp (2048, 4, 0.1f)));
    // Four reads fill a 2 x 2 matrix from the four channels of ir4.wav.
    const juce::String reads = "/impulse/read 1 1 1 0 0 0 1 ir4.wav\n/impulse/read 1 2 1 0 0 0 2 ir4.wav\n"
                               "/impulse/read 2 1 1 0 0 0 3 ir4.wav\n/impulse/read 2 2 1 0 0 0 4 ir4.wav\n";
    ASSERT_TRUE (files.file ("reverb.conf").replaceWithText ("/convolver/new 2 2 1024 0\n/input/name 1 Left\n"
                                                             "/output/name 2 Right\n"
                                                             + reads));
    ASSERT_TRUE (files.file ("other.conf").replaceWithText ("/convolver/new 2 2 1024 0\n" + reads));
    // Declares 4 inputs against the host's 2 x 2, so it is skipped as too large; broken.conf uses
    // a command the reader rejects.
    ASSERT_TRUE (files.file ("wide.conf").replaceWithText ("/convolver/new 4 2 1024 0\n" + reads));
    ASSERT_TRUE (files.file ("broken.conf").replaceWithText ("/convolver/new 2 2 1024 0\n/impulse/hilbert 1 1 1\n"));
    editor = openEditor (*processor);

    onMessageThread ([&] {
        // Three entries: ir4.wav itself at index 0, then other and reverb.
        ASSERT_EQ (editor->updateAudioFilesDatabase (files.directory), 3);
        EXPECT_EQ (panel().matrixCbox->getItemText (1), "other");
        EXPECT_EQ (panel().matrixCbox->getItemText (2), "reverb");
        EXPECT_TRUE (logText (*processor).contains ("2 files skipped: 1 unreadable, 1 larger than INS x OUTS"));
    });
    chooseMatrix ("reverb");
    onMessageThread ([&] {
        EXPECT_EQ (panel().channelsTbox->getText(), "2") << "outputs";
        // 2 inputs x 2048 taps from ir4.wav = 4096 frames.
        EXPECT_EQ (panel().framesTbox->getText(), "4096") << "2 inputs x 2048 taps";
        EXPECT_EQ (panel().cellsizeTbox->getText(), "2048");
        EXPECT_EQ (panel().formatTbox->getText(), "conf: 2 x 2 cells, 4 responses");
        EXPECT_EQ (panel().statusTbox->getText(), "Filter loaded.");
        EXPECT_EQ (processor->m_properties.lastSelectedPath(), files.file ("reverb.conf").getFullPathName());
        // The same handler a click runs: it opens the matrix view window.
        editor->matrixViewButton->onClick();
    });

    // The matrix view names the channels the conf names.
    KS::MatrixView* view = onMessageThread ([&] { return &editor->matrixViewWindow->view(); });
    ASSERT_TRUE (waitOnMessageThreadUntil ([&] { return ! view->computing() && view->summary() != nullptr; },
                                           std::chrono::seconds (10)));
    onMessageThread ([&] {
        // cellBounds takes output then input, both from 0; the hover text counts from 1, so (1, 0)
        // reads "out 2, in 1" with the names the conf gave.
        view->hoverAt (KS::MatrixGridPainter (*view->summary(), view->gridArea()).cellBounds (1, 0).getCentre());
        EXPECT_TRUE (view->topLine().startsWith ("out 2 (Right), in 1 (Left): peak ")) << view->topLine();
        view->hoverAt (KS::MatrixGridPainter (*view->summary(), view->gridArea()).cellBounds (0, 1).getCentre());
        EXPECT_TRUE (view->topLine().startsWith ("out 1, in 2: peak ")) << view->topLine();
    });

    // Broken after it was listed: the status line says where, and the matrix plays on.
    playSomeBlocks();
    // The rewritten conf asks for channel 5 of a four-channel file; the scan listed it before, so
    // only loading finds the fault.
    ASSERT_TRUE (files.file ("reverb.conf").replaceWithText ("/convolver/new 2 2 1024 0\n/impulse/read 1 1 1 0 0 0 5 ir4.wav\n"));
    // Picking another matrix first makes the next choice of reverb a change of selection, so that
    // its load runs again.
    chooseMatrix ("other");
    playSomeBlocks();
    chooseMatrix ("reverb");
    onMessageThread ([&] {
        // The status names the conf file and its line, and the last path stays the matrix that
        // loaded.
        EXPECT_EQ (panel().statusTbox->getText(), "reverb.conf:2: ir4.wav has 4 channels, channel 5 asked for");
        EXPECT_EQ (processor->m_properties.lastSelectedPath(), files.file ("other.conf").getFullPathName());
    });
}

TEST_F (EditorTest, StatusLineNotesAMatrixResampledFromItsFilesRateOrReadFromAFileCutShort)
{
    ASSERT_TRUE (writeSoundFile (files.file ("at44.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100, ramp (4096, 2, 0.1f)));
    ASSERT_TRUE (writeSoundFile (files.file ("at48.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, ramp (4096, 2, 0.1f)));
    ASSERT_TRUE (writeSoundFile (files.file ("cut.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, ramp (4096, 2, 0.1f)));
    // Truncates the data by 800 bytes, below the length the header gives.
    ASSERT_TRUE (cutShort (files.file ("cut.wav"), 800));
    editor = openEditor (*processor);
    // Polls the status text for up to five seconds, because the load's outcome reaches the line
    // from the message thread.
    const auto statusBecomes = [&] (const juce::String& text) {
        return waitOnMessageThreadUntil ([&] { return panel().statusTbox->getText() == text; }, std::chrono::seconds (5));
    };

    onMessageThread ([&] {
        editor->updateAudioFilesDatabase (files.directory);
        panel().matrixCbox->setText ("at44  [44.1 kHz]", juce::sendNotificationSync);
    });
    EXPECT_TRUE (statusBecomes ("Filter loaded.  [resampled from 44.1 kHz]")) << panel().statusTbox->getText();
    EXPECT_TRUE (logText (*processor).contains ("resampled from 44100 Hz to 48000 Hz"));

    // An error covers the note; withdrawn, the line shows both again.
    onMessageThread ([&] { editor->showErrorMessage (KS::Status::badSampleRate); });
    EXPECT_EQ (panel().statusTbox->getText(), "Bad sample rate detected.");
    onMessageThread ([&] { panel().withdrawError(); });
    EXPECT_EQ (panel().statusTbox->getText(), "Filter loaded.  [resampled from 44.1 kHz]");

    // Played between picks, so each pick replaces a matrix whose switch has completed.
    playSomeBlocks();
    onMessageThread ([&] { panel().matrixCbox->setText ("at48", juce::sendNotificationSync); });
    EXPECT_TRUE (statusBecomes ("Filter loaded.")) << panel().statusTbox->getText();

    // Data that ends before the header says: the matrix plays what there is, and says so.
    playSomeBlocks();
    onMessageThread ([&] { panel().matrixCbox->setText ("cut", juce::sendNotificationSync); });
    EXPECT_TRUE (statusBecomes ("Filter loaded.  [file cut short]")) << panel().statusTbox->getText();
    // The log gives the exact shortfall, 800 bytes, while the status line only says that the file
    // was cut.
    EXPECT_TRUE (logText (*processor).contains ("is cut short: its data ends 800 bytes before its header says"));
}

TEST_F (EditorTest, StatusLineNotesAMatrixFileMadeForAnotherInputCount)
{
    // Multi files of 8192 frames: one records that it was made for 4 inputs, as the renderer's
    // --make-matrix writes it; the other records nothing.
    ASSERT_TRUE (writeSoundFile (files.file ("made-for-4.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000,
                                 ramp (8192, 2, 0.1f), "kestrune inputs=4"));
    ASSERT_TRUE (writeSoundFile (files.file ("plain.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, ramp (8192, 2, 0.1f)));
    editor = openEditor (*processor);
    onMessageThread ([&] { editor->updateAudioFilesDatabase (files.directory); });
    const auto statusBecomes = [&] (const juce::String& text) {
        return waitOnMessageThreadUntil ([&] { return panel().statusTbox->getText() == text; }, std::chrono::seconds (5));
    };
    // The note depends on the current input count, which is 2 here, unlike the 4 recorded in the
    // file.
    ASSERT_EQ (processor->m_properties.inputs(), 2);

    chooseMatrix ("made-for-4");
    playSomeBlocks();
    EXPECT_TRUE (statusBecomes ("Filter loaded.  [made for 4 inputs]")) << panel().statusTbox->getText();

    // At the count it was made for, the note goes.
    onMessageThread ([&] { panel().inputsCbox->setSelectedItemIndex (3, juce::sendNotificationSync); });
    finishLoads();
    playSomeBlocks();
    EXPECT_TRUE (statusBecomes ("Filter loaded again for 4 inputs.")) << panel().statusTbox->getText();

    // A file that records nothing gets no note, whatever the count.
    onMessageThread ([&] { panel().inputsCbox->setSelectedItemIndex (1, juce::sendNotificationSync); });
    finishLoads();
    playSomeBlocks();
    EXPECT_TRUE (statusBecomes ("Filter loaded again for 2 inputs.  [made for 4 inputs]")) << panel().statusTbox->getText();
    chooseMatrix ("plain");
    playSomeBlocks();
    EXPECT_TRUE (statusBecomes ("Filter loaded.")) << panel().statusTbox->getText();
}

TEST_F (EditorTest, ALongLoadShowsItsProgressOnTheStatusLineThenTheOutcome)
{
    // Several segments of frames; the half-second delay before the first report is taken away.
    ASSERT_TRUE (writeSoundFile (files.file ("long.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000,
                                 ramp (2 * 30000, 2, 0.05f)));
    editor = openEditor (*processor);
    // No delay before the first report, so this load reports from its start.
    processor->m_convolver.loadProgressDelay = {};

    // What the status line shows while the load reports (listeners hear it in turn: whichever
    // hears it first, the line shows a report of this load from the second one on).
    struct StatusDuringLoad : KS::MatrixControl::Listener
    {
        KSui* panel = nullptr;
        juce::StringArray seen;
        // Records the status text at each report; the listener runs on whichever thread delivers
        // the report, so the text may lag one report behind.
        void matrixLoadProgress (int) override { seen.add (panel->statusTbox->getText()); }
    } during;
    during.panel = &panel();
    onMessageThread ([&] {
        processor->m_matrixControl.addListener (&during);
        editor->updateAudioFilesDatabase (files.directory);
    });
    chooseMatrix ("long");
    onMessageThread ([&] {
        processor->m_matrixControl.removeListener (&during);
        EXPECT_EQ (panel().statusTbox->getText(), "Filter loaded.");
    });
    // At least three reports show that the file was loaded in more than one step.
    ASSERT_GE (during.seen.size(), 3) << during.seen.joinIntoString (" | ");
    EXPECT_TRUE (during.seen[during.seen.size() - 1].startsWith ("Loading filter... ")) << during.seen.joinIntoString (" | ");
    EXPECT_TRUE (during.seen.contains ("Loading filter... 100 %")) << during.seen.joinIntoString (" | ");

    // An error on the status line stays there through a load's progress.
    onMessageThread ([&] {
        editor->showErrorMessage (KS::Status::badSampleRate);
        // A progress report does not overwrite an error that is showing.
        panel().showLoadProgress (40);
        EXPECT_EQ (panel().statusTbox->getText(), "Bad sample rate detected.");
    });
}

TEST_F (EditorTest, ChoosingAMatrixFillsTheBoxesSetsTheOutputsAndLoadsIt)
{
    ASSERT_TRUE (writeSoundFile (files.file ("decoder.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 4, 48000,
                                 ramp (96000, 4, 0.05f)));
    // Set before the editor opens, so that the opening scan lists decoder.wav's directory.
    processor->m_properties.setLastSelectedPath (files.file ("decoder.wav"));
    editor = openEditor (*processor);

    onMessageThread ([&] {
        // The boxes are filled while the change handler runs, before the load ends: the checks
        // need no wait.
        panel().matrixCbox->setText ("decoder", juce::sendNotificationSync);
        EXPECT_EQ (panel().channelsTbox->getText(), "4");
        EXPECT_EQ (panel().framesTbox->getText(), "96000");
        // 96000 frames over 2 inputs give 48000 taps per cell.
        EXPECT_EQ (panel().cellsizeTbox->getText(), "48000");
        EXPECT_EQ (panel().formatTbox->getText(), "Microsoft WAV  24 bit");
        EXPECT_EQ (panel().formatTbox->getTooltip(), "Microsoft WAV  24 bit") << "the whole text";
        EXPECT_EQ (panel().formatTbox->getCaretPosition(), 0) << "shown from its start";
        // The outputs follow the file's 4 channels, and the change is logged.
        EXPECT_EQ (panel().outputsCbox->getText(), "4");
        EXPECT_EQ (processor->m_properties.outputs(), 4);
        EXPECT_TRUE (logText (*processor).contains ("The number of output channels has been changed: 4"));

        // A name not in the list clears the boxes: 0 channels and an empty format.
        panel().matrixCbox->setText ("not there", juce::sendNotificationSync);
        EXPECT_EQ (panel().channelsTbox->getText(), "0");
        EXPECT_EQ (panel().formatTbox->getText(), "");
    });
}

TEST_F (EditorTest, AChosenMatrixIsHeardThroughTheProcessor)
{
    // 2 inputs x 2 outputs, 2048 frames: cell (o, i) = channel o, samples [1024 i, 1024 i + 1024).
    const int frames = 2048, cell = frames / 2;
    // The scale is 0.25, so the tolerance in expectCellsOfInput0Heard is scaled by at most that
    // peak.
    const auto taps = ramp (frames, 2, 0.25f);
    ASSERT_TRUE (writeSoundFile (files.file ("stereo.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, taps));
    editor = openEditor (*processor);

    onMessageThread ([&] { editor->updateAudioFilesDatabase (files.directory); });
    chooseMatrix ("stereo");
    onMessageThread ([&] {
        EXPECT_EQ (panel().statusTbox->getText(), "Filter loaded.");
        EXPECT_EQ (processor->m_properties.lastSelectedPath(), files.file ("stereo.wav").getFullPathName());
    });

    // Cells (0, 0) and (1, 0) come from the first 1024 frames of each channel.
    expectCellsOfInput0Heard (taps, cell);
}

TEST_F (EditorTest, TheMessageThreadKeepsDispatchingWhileAChosenMatrixLoads)
{
    ASSERT_NO_FATAL_FAILURE (openEditorWithBigListed());
    holdNextLoad();

    // The pick is posted, not waited for: a load on the message thread would hold it here.
    juce::MessageManager::callAsync ([this] { panel().matrixCbox->setText ("big", juce::sendNotificationSync); });
    // Up to ten seconds for the load to reach its first report, where the hook holds it off the
    // message thread.
    ASSERT_TRUE (loadReached.wait (10000));
    // A 5 ms timer on the message thread: three ticks while the load is held show that the thread
    // still dispatches.
    struct Ticks : juce::Timer
    {
        std::atomic<int> count { 0 };
        void timerCallback() override { ++count; }
    } ticks;
    juce::MessageManager::callAsync ([&ticks] { ticks.startTimer (5); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (5);
    while (ticks.count.load() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    EXPECT_GE (ticks.count.load(), 3) << "the timer fired while the load ran";
    onMessageThread ([&] {
        // Stopped on the message thread, where it was started, before the local timer is
        // destroyed.
        ticks.stopTimer();
        EXPECT_TRUE (processor->m_matrixControl.isLoadingInBackground());
        // The editor must not report the load as finished while it is still held.
        EXPECT_NE (panel().statusTbox->getText(), "Filter loaded.") << "not before the load has ended";
    });

    // Releasing the hold lets the load finish; finishLoads then plays the blocks its switch needs.
    release();
    finishLoads();
    EXPECT_EQ (panel().statusTbox->getText(), "Filter loaded.");
    EXPECT_EQ (processor->m_properties.lastSelectedPath(), files.file ("big.wav").getFullPathName());
}

TEST_F (EditorTest, TwoQuickPicksEndWithTheNewerMatrixPlaying)
{
    const int frames = 2048, cell = frames / 2;
    // Opposite signs and different scales, so the heard output shows which of the two matrices
    // plays.
    const auto older = ramp (frames, 2, 0.1f), newer = ramp (frames, 2, -0.3f);
    ASSERT_TRUE (writeSoundFile (files.file ("older.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, older));
    ASSERT_TRUE (writeSoundFile (files.file ("newer.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, newer));
    editor = openEditor (*processor);
    onMessageThread ([&] {
        editor->updateAudioFilesDatabase (files.directory);
        // Both picks run in one message-thread call, so the second comes while the first is still
        // loading.
        panel().matrixCbox->setText ("older", juce::sendNotificationSync);
        panel().matrixCbox->setText ("newer", juce::sendNotificationSync);
    });
    finishLoads();
    EXPECT_EQ (panel().statusTbox->getText(), "Filter loaded.");
    EXPECT_EQ (processor->m_properties.lastSelectedPath(), files.file ("newer.wav").getFullPathName());
    expectCellsOfInput0Heard (newer, cell);
}

TEST_F (EditorTest, ClosingTheEditorOrDestroyingTheProcessorDuringALoadIsSafe)
{
    ASSERT_NO_FATAL_FAILURE (openEditorWithBigListed());

    // The editor goes while its pick loads: the outcome reaches the processor alone.
    holdNextLoad();
    onMessageThread ([&] { panel().matrixCbox->setText ("big", juce::sendNotificationSync); });
    ASSERT_TRUE (loadReached.wait (10000));
    // The editor is destroyed while its pick is held; the load then completes with only the
    // processor to receive it.
    editor.reset();
    release();
    finishLoads();
    EXPECT_EQ (processor->m_properties.lastSelectedPath(), files.file ("big.wav").getFullPathName());
    // The processor logs the finished load even though no editor is left to show it.
    EXPECT_TRUE (logText (*processor).contains ("matrix loaded in "));

    // The processor goes while a reload runs: the load stops early and nothing is reported.
    playSomeBlocks();
    // Clearing loadHeld lets the next first report hold again; both events are reset, since
    // loadReleased would otherwise stay signalled and end the hold at once.
    loadHeld = false;
    loadReached.reset();
    loadReleased.reset();
    holdNextLoad();
    // Taken before the processor goes, because logText needs the processor.
    const auto log = processor->m_logger->getLogFile();
    onMessageThread ([&] {
        // A change message for the same file starts a reload, as the autoreload watcher would.
        processor->m_matrixControl.handleMessage (KS::FilterChangeMessage (files.file ("big.wav").getFullPathName()));
    });
    ASSERT_TRUE (loadReached.wait (10000));
    // Destroying the processor abandons its loads, so the held report's wait loop ends without a
    // release.
    processor.reset();
    drainMessageThread();
    // Read through the saved log file, since the processor no longer exists.
    EXPECT_TRUE (log.loadFileAsString().contains ("Matrix load abandoned: " + files.file ("big.wav").getFullPathName()));
}

TEST_F (EditorTest, ChangingTheInputCountRescansAndTheOtherControlsDoNot)
{
    ASSERT_TRUE (writeSoundFile (files.file ("a.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, ramp (4096, 2, 0.1f)));
    editor = openEditor (*processor);
    onMessageThread ([&] { editor->updateAudioFilesDatabase (files.directory); });
    // Written after the scan, so it can only appear in the list through a rescan.
    ASSERT_TRUE (writeSoundFile (files.file ("b.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, ramp (4096, 2, 0.1f)));

    onMessageThread ([&] {
        // FFT size, mode and gain change without a rescan: the list still has one entry.
        panel().fftsizeCbox->setSelectedItemIndex (2, juce::sendNotificationSync);
        panel().modeCbox->setSelectedItemIndex (0, juce::sendNotificationSync);
        panel().gainSlider->setValue (3.0, juce::sendNotificationSync);
        EXPECT_EQ (panel().matrixCbox->getNumItems(), 1) << "no rescan";

        // Item 2 gives 3 inputs, and this change rescans.
        panel().inputsCbox->setSelectedItemIndex (2, juce::sendNotificationSync);
        EXPECT_EQ (processor->m_properties.inputs(), 3);
        EXPECT_EQ (panel().matrixCbox->getNumItems(), 2) << "rescanned";
        EXPECT_TRUE (logText (*processor).contains ("The number of input channels has been changed: 3"));
    });
}

TEST_F (EditorTest, StatusLineSaysWhetherAFilterIsLoaded)
{
    ASSERT_TRUE (writeSoundFile (files.file ("good.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, ramp (4096, 2, 0.1f)));
    ASSERT_TRUE (writeSoundFile (files.file ("bad.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, ramp (4096, 2, 0.1f)));
    editor = openEditor (*processor);
    onMessageThread ([&] { editor->updateAudioFilesDatabase (files.directory); });
    chooseMatrix ("good");
    EXPECT_EQ (panel().statusTbox->getText(), "Filter loaded.");
    playSomeBlocks();

    // Listed, then broken on disk: the load fails, the line says so, the user is warned and the
    // last path stays the good file's.
    files.file ("bad.wav").replaceWithText ("no longer audio");
    chooseMatrix ("bad");
    EXPECT_EQ (panel().statusTbox->getText(), "Filter not loaded.");
    drainMessageThread(); // the warning is posted
    // The warning list is copied on the message thread, where the presenter appends to it.
    EXPECT_EQ (onMessageThread ([&] { return warnings; }), juce::StringArray ("Multichannel format unsupported."));
    EXPECT_EQ (processor->m_properties.lastSelectedPath(), files.file ("good.wav").getFullPathName());

    chooseMatrix ("good");
    EXPECT_EQ (panel().statusTbox->getText(), "Filter loaded.");
    playSomeBlocks();
    onMessageThread ([&] {
        // A new input count rebuilds the engines empty.
        panel().inputsCbox->setSelectedItemIndex (2, juce::sendNotificationSync);
        EXPECT_NE (panel().statusTbox->getText(), "Filter loaded.");
    });
}

TEST_F (EditorTest, ANewInputCountLoadsTheLastMatrixAgainOrSaysToChooseOne)
{
    // The engines are rebuilt empty for the new count: the last file plays again under the new
    // layout while the list offers it; once it is gone the user is told to choose a matrix.
    ASSERT_TRUE (writeSoundFile (files.file ("a.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, ramp (8192, 2, 0.1f)));
    editor = openEditor (*processor);
    onMessageThread ([&] { editor->updateAudioFilesDatabase (files.directory); });
    chooseMatrix ("a");
    playSomeBlocks();

    onMessageThread ([&] { panel().inputsCbox->setSelectedItemIndex (3, juce::sendNotificationSync); });
    finishLoads();
    playSomeBlocks();
    EXPECT_EQ (panel().statusTbox->getText(), "Filter loaded again for 4 inputs.");
    EXPECT_EQ (panel().matrixCbox->getText(), "a");
    // 8192 frames over 4 inputs give 2048 taps per cell.
    EXPECT_EQ (panel().cellsizeTbox->getText(), "2048") << "8192 frames over 4 inputs";
    const auto& engine = processor->m_convolver.activeEngine();
    EXPECT_EQ (engine.numInputs, 4);
    // Cell (1, 3), output 2 and input 4, only exists under the new 4-input layout, so its data
    // shows the matrix was reloaded.
    EXPECT_TRUE (engine.cells.cell (1, 3)->hasData) << "the matrix plays under the new layout";

    ASSERT_TRUE (writeSoundFile (files.file ("b.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, ramp (8192, 2, 0.1f)));
    // The last matrix is deleted and another is offered, so the next count change finds nothing to
    // reload.
    ASSERT_TRUE (files.file ("a.wav").deleteFile());
    onMessageThread ([&] { panel().inputsCbox->setSelectedItemIndex (1, juce::sendNotificationSync); });
    finishLoads();
    EXPECT_EQ (panel().statusTbox->getText(), "Choose the matrix again for 2 inputs.");
}

TEST_F (EditorTest, AChangeThatWaitsForAudioSaysThatNoAudioRuns)
{
    // A Standalone without a working device: "Diagonal" needs the audio callbacks to switch.
    ASSERT_TRUE (writeSoundFile (files.file ("a.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, ramp (4096, 2, 0.1f)));
    editor = openEditor (*processor);
    onMessageThread ([&] { editor->updateAudioFilesDatabase (files.directory); });
    chooseMatrix ("a");
    playSomeBlocks();
    // MODE 1 is Diagonal, which waits for audio to switch; no block is played until the note
    // appears.
    setParameterOnMessageThread (*processor, "MODE", 1.0f);
    const auto note = "no audio is running: changes take effect when it runs";
    EXPECT_TRUE (waitOnMessageThreadUntil ([&] { return panel().statusTbox->getText().contains (note); },
                                           std::chrono::seconds (5)));

    playSomeBlocks(); // the device runs: the switch happens and the note goes
    EXPECT_TRUE (waitOnMessageThreadUntil ([&] { return ! panel().statusTbox->getText().contains (note); },
                                           std::chrono::seconds (5)));
    // Once the blocks ran, the active engine has switched to the diagonal layout.
    EXPECT_EQ (processor->m_convolver.activeEngine().layout, KS::Layout::diagonal);
}

TEST_F (EditorTest, AProjectsMovedMatrixIsNamedThenFoundInTheScannedFolder)
{
    // The project names old/decoder.wav, which is gone; the user scans the folder that now
    // holds it: it loads from there, the project names it there, the list selects it.
    const auto moved = files.file ("moved");
    ASSERT_TRUE (moved.createDirectory());
    ASSERT_TRUE (writeSoundFile (moved.getChildFile ("decoder.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000,
                                 ramp (4096, 2, 0.1f)));
    editor = openEditor (*processor);
    const auto restoreNaming = [&] (const juce::File& matrix) {
        // A saved state of the form a host would hand back, naming only the last matrix path.
        juce::XmlElement tree ("PARAMETERS");
        tree.setAttribute ("MultiLastPath", matrix.getFullPathName());
        juce::MemoryBlock block;
        juce::AudioProcessor::copyXmlToBinary (tree, block);
        // Called from the test thread, as a host restoring a project may do; the editor follows
        // through its status line.
        processor->setStateInformation (block.getData(), (int) block.getSize());
    };
    restoreNaming (files.file ("old").getChildFile ("decoder.wav"));
    EXPECT_TRUE (waitOnMessageThreadUntil (
        [&] { return panel().statusTbox->getText() == "Matrix file not found: decoder.wav"; }, std::chrono::seconds (5)));

    // Scanning the folder that now holds the file finds it by name and loads it from there.
    onMessageThread ([&] { editor->updateAudioFilesDatabase (moved); });
    finishLoads();
    const auto found = moved.getChildFile ("decoder.wav").getFullPathName();
    EXPECT_EQ (processor->m_properties.lastSelectedPath(), found);
    EXPECT_EQ (panel().statusTbox->getText(), "Matrix file decoder.wav found in " + moved.getFullPathName());
    EXPECT_EQ (panel().matrixCbox->getText(), "decoder");
    EXPECT_TRUE (logText (*processor).contains ("matrix loaded in "));

    // A later project naming the same file elsewhere finds it in the folder scanned before.
    restoreNaming (files.file ("elsewhere").getChildFile ("decoder.wav"));
    EXPECT_TRUE (waitOnMessageThreadUntil ([&] { return processor->m_properties.lastSelectedPath() == found; },
                                           std::chrono::seconds (5)));
    // Waits for that load, so that none is still running at TearDown.
    finishLoads();
}

TEST_F (EditorTest, TextInTheDefaultSansSerifFaceIsDrawnInTheBodyFace)
{
    // Toggle labels and pop-up menus use fonts that name no typeface; JUCE looks those up through
    // the default look and feel.
    editor = openEditor (*processor);
    onMessageThread ([&] {
        // The body font of the shared style gives the name expected for fonts that name no
        // typeface.
        const auto body = KS::LookAndFeel::getInstance()->bodyFont.getTypefacePtr()->getName();
        EXPECT_EQ (juce::Font (14.0f).getTypefacePtr()->getName(), body);
        auto* check = panel().autoreloadCheck.get();
        EXPECT_EQ (check->getLookAndFeel().getPopupMenuFont().getTypefacePtr()->getName(), body);
    });
}

//==============================================================================
namespace
{
struct PeriodCase
{
    const char* typed;
    // The value passed to exitModalState, as the dialog's buttons would pass it.
    int answer; // 1 OK, 0 Cancel
    // Whether the period is taken and autoreload turned on.
    bool accepted;
    int storedPeriod; // FilterAutoreloadPeriod afterwards (1000 when never stored)
};

// Lets GoogleTest print a case as its typed text and button, rather than as raw bytes.
void PrintTo (const PeriodCase& c, std::ostream* os)
{
    *os << '"' << c.typed << '"' << (c.answer == 1 ? " OK" : " Cancel");
}
} // namespace

// Runs the period dialog once for each PeriodCase given in INSTANTIATE_TEST_SUITE_P.
class AutoreloadDialog : public EditorTest, public testing::WithParamInterface<PeriodCase>
{
};

TEST_P (AutoreloadDialog, AcceptsOnlyPeriodsAbove100Milliseconds)
{
    const auto c = GetParam();
    ASSERT_TRUE (writeSoundFile (files.file ("m.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, ramp (4096, 2, 0.1f)));
    editor = openEditor (*processor);
    onMessageThread ([&] { editor->updateAudioFilesDatabase (files.directory); });
    chooseMatrix ("m");
    // A click, not a parameter change: only a user's click opens the period dialog.
    onMessageThread ([&] { panel().autoreloadCheck->triggerClick(); }); // as the user clicks it

    ASSERT_TRUE (waitForAlert ("Select timeout for autoreload module"));
    onMessageThread ([&] {
        auto* dialog = modalAlert();
        // The field starts at 1000 when no period has been stored.
        EXPECT_EQ (dialog->getTextEditorContents ("AutoreloadTimeout"), "1000");
        dialog->getTextEditor ("AutoreloadTimeout")->setText (c.typed);
        dialog->exitModalState (c.answer);
    });

    // The warning appears only when OK is pressed with a value that is rejected; Cancel never
    // warns.
    const bool warned = c.answer == 1 && ! c.accepted;
    if (warned)
    {
        ASSERT_TRUE (waitForAlert ("Bad timeout value. Must be > 100 ms."));
        onMessageThread ([&] { modalAlert()->exitModalState (0); });
    }
    // Drained twice, so that messages posted while the first drain ran are handled before the
    // checks.
    drainMessageThread();
    drainMessageThread();

    onMessageThread ([&] {
        // Falls back to 1000 when no period has ever been stored, which is what every rejected or
        // cancelled case expects.
        const int period = (int) processor->m_properties.m_parameters.state.getProperty (
            KS::propertyFilterAutoreloadPeriod, 1000);
        EXPECT_EQ (period, c.storedPeriod) << c.typed;
        EXPECT_EQ (panel().autoreloadCheck->getToggleState(), c.accepted) << c.typed;
        auto* autoreload = processor->m_properties.m_parameters.getParameter ("FilterAutoreload");
        EXPECT_EQ (autoreload->getValue() >= 0.5f, c.accepted) << c.typed;
        EXPECT_EQ (panel().statusTbox->getText() == "Listening for filter change.", c.accepted) << c.typed;
        // The watcher thread runs exactly when the period was accepted; Cancel leaves it stopped.
        EXPECT_EQ (processor->m_matrixControl.reloader().isThreadRunning(), c.accepted) << "Cancel stops the watcher";
    });
}

TEST_F (EditorTest, ClosingTheEditorDismissesItsOpenDialogAsCancel)
{
    // A host may close the window while the user has the autoreload dialog open: the dialog
    // belongs to the editor, goes with it and counts as Cancel.
    ASSERT_TRUE (writeSoundFile (files.file ("m.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, ramp (4096, 2, 0.1f)));
    editor = openEditor (*processor);
    onMessageThread ([&] { editor->updateAudioFilesDatabase (files.directory); });
    chooseMatrix ("m");
    onMessageThread ([&] { panel().autoreloadCheck->triggerClick(); });
    ASSERT_TRUE (waitForAlert ("Select timeout for autoreload module"));

    // The editor is destroyed with the dialog open; the dialog goes with it and counts as Cancel.
    editor.reset();
    drainMessageThread();
    onMessageThread ([&] {
        EXPECT_EQ (modalAlert(), nullptr) << "no dialog left on screen";
        auto* autoreload = processor->m_properties.m_parameters.getParameter ("FilterAutoreload");
        EXPECT_LT (autoreload->getValue(), 0.5f);
        EXPECT_FALSE (processor->m_matrixControl.reloader().isThreadRunning());
    });
}

TEST_F (EditorTest, AutoreloadSetByTheHostStartsAndStopsTheWatcherWithoutADialog)
{
    // The parameter set by a host, a restored state or the box's attachment is not the user's
    // click: no period dialog, ever; the watcher follows the parameter.
    ASSERT_TRUE (writeSoundFile (files.file ("m.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, ramp (4096, 2, 0.1f)));
    // A last path gives the watcher a file to watch.
    onMessageThread ([&] { processor->m_properties.setLastSelectedPath (files.file ("m.wav")); });
    // The raw parameter is used later to set the value from the test thread, as a host would.
    auto* autoreload = processor->m_properties.m_filterAutoreload;
    const auto watching = [&] {
        return onMessageThread ([&] { return processor->m_matrixControl.reloader().isThreadRunning(); });
    };

    // Set before any editor exists: the watcher starts without a panel.
    setParameterOnMessageThread (*processor, "FilterAutoreload", 1.0f);
    EXPECT_TRUE (watching());
    editor = openEditor (*processor); // the attachment ticks the box as it opens
    // Leaves time for any dialog that a posted message might open before the check.
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    drainMessageThread();
    EXPECT_EQ (onMessageThread ([] { return modalAlert(); }), nullptr) << "a dialog opened by itself";
    EXPECT_TRUE (onMessageThread ([&] { return panel().autoreloadCheck->getToggleState(); }));

    // A host on its own thread: off, then on again.
    for (const bool on : { false, true })
    {
        SCOPED_TRACE (on ? "on" : "off");
        // Set from the test thread; the watcher and the box must both follow within five seconds.
        setParameter (autoreload, on ? 1.0f : 0.0f);
        EXPECT_TRUE (waitOnMessageThreadUntil (
            [&] {
                return processor->m_matrixControl.reloader().isThreadRunning() == on && panel().autoreloadCheck->getToggleState() == on;
            },
            std::chrono::seconds (5)));
        drainMessageThread();
        EXPECT_EQ (onMessageThread ([] { return modalAlert(); }), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P (Periods, AutoreloadDialog,
                          testing::Values (PeriodCase { "100", 1, false, 1000 },
                                           PeriodCase { "101", 1, true, 101 },
                                           PeriodCase { "250ms", 1, true, 250 },
                                           PeriodCase { "", 1, false, 1000 },
                                           PeriodCase { "500", 0, false, 1000 }),
                          [] (const testing::TestParamInfo<PeriodCase>& caseInfo) {
                              // Test names must be made of letters, digits and underscores, so an
                              // empty typed text becomes "empty": for example "OK_100",
                              // "Cancel_500", "OK_empty".
                              const std::string typed = caseInfo.param.typed;
                              return (caseInfo.param.answer == 1 ? "OK_" : "Cancel_")
                                     + (typed.empty() ? std::string ("empty") : typed);
                          });

TEST_F (EditorTest, AReloadMessageShowsItsProgressOnTheStatusLineAndTheNewLength)
{
    ASSERT_TRUE (writeSoundFile (files.file ("r.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, ramp (6000, 2, 0.1f)));
    editor = openEditor (*processor);
    onMessageThread ([&] {
        processor->m_matrixControl.handleMessage (KS::FilterChangeMessage (files.file ("r.wav").getFullPathName()));
        // The handler pushes this text at once, before the load ends.
        EXPECT_EQ (panel().statusTbox->getText(), "Reloading filter...") << "while it loads";
    });
    finishLoads();
    onMessageThread ([&] {
        // The pushed message is popped once the reload ends, leaving the stack's bottom entry.
        EXPECT_EQ (panel().statusTbox->getText(), "Ready.") << "pushed, then popped after the load";
        // 6000 frames over 2 inputs give 3000 taps per cell.
        EXPECT_EQ (panel().cellsizeTbox->getText(), "3000") << "6000 frames over 2 inputs";
        EXPECT_TRUE (logText (*processor).contains ("Reloading filter..."));
        EXPECT_TRUE (logText (*processor).contains ("Filter reloaded."));

        // A missing file: the load fails and the pushed message is not popped.
        processor->m_matrixControl.handleMessage (KS::FilterChangeMessage (files.file ("gone.wav").getFullPathName()));
    });
    finishLoads();
    EXPECT_EQ (panel().statusTbox->getText(), "Reloading filter...") << "kept when the load fails";
}

//==============================================================================
TEST_F (EditorTest, ASecondEditorKeepsItsStyleWhenTheFirstCloses)
{
    auto otherProcessor = makePreparedProcessor();
    editor = openEditor (*processor);
    auto other = openEditor (*otherProcessor);

    // The first editor closes while the second still uses the shared style.
    editor.reset();
    onMessageThread ([&] {
        auto* style = dynamic_cast<KS::LookAndFeel*> (&other->panel->getLookAndFeel());
        ASSERT_NE (style, nullptr);
        // The second panel still draws with the one shared instance.
        EXPECT_EQ (style, KS::LookAndFeel::getInstanceWithoutCreating());
        const auto image = other->panel->createComponentSnapshot (other->panel->getLocalBounds());
        EXPECT_EQ (image.getPixelAt (8, 0), juce::Colour (0xffe5e5e5));
    });
    other.reset();
    // Once the last editor goes, no shared style instance remains.
    onMessageThread ([] { EXPECT_EQ (KS::LookAndFeel::getInstanceWithoutCreating(), nullptr); });
    // The editor went first, since its deleter calls into this processor.
    otherProcessor.reset();
}

TEST_F (EditorTest, SnapshotOfTheEditorWithAMatrixLoaded)
{
    // Also the picture in the README: build/tests/kestrune-editor.png after a test run.
    ASSERT_TRUE (writeSoundFile (files.file ("binaural-decoder.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2,
                                 48000, ramp (8192, 2, 0.1f)));
    editor = openEditor (*processor);
    onMessageThread ([&] { editor->updateAudioFilesDatabase (files.directory); });
    chooseMatrix ("binaural-decoder");
    onMessageThread ([&] {
        // Fixed text without a change notification, so that the picture does not show the scratch
        // directory's path.
        panel().pathTbox->setText ("/home/user/matrices", false);
        const auto image = editor->createComponentSnapshot (editor->getLocalBounds());
        const auto png = juce::File::getCurrentWorkingDirectory().getChildFile ("kestrune-editor.png");
        png.deleteFile();
        juce::FileOutputStream out (png);
        EXPECT_TRUE (juce::PNGImageFormat().writeImageToStream (image, out));
    });
}

//==============================================================================
// The matrix view: a picture of the matrix that plays, read from the engines.
namespace
{
/** A decoder-like matrix for the picture: every cell a decaying noise whose level falls with
    the distance between output and input, some cells silent. */
void writeDecoderMatrix (const juce::File& file, int outputs, int inputs, int taps)
{
    // The file has outputs channels and inputs x taps frames: frame i x taps + n of channel o is
    // tap n of cell (o, i), so each input's cells follow one another.
    std::vector<float> interleaved ((size_t) (inputs * taps * outputs), 0.0f);
    // A fixed seed, so the file and its picture are the same on every run.
    juce::Random random (15);
    for (int o = 0; o < outputs; ++o)
        for (int i = 0; i < inputs; ++i)
        {
            const int distance = std::abs (o - i);
            // Cells whose output and input differ by 5 stay silent.
            if (distance == 5)
                continue;
            // -6 dB per step of distance from the diagonal, halved: distance 2 gives 10^(-12/20) x
            // 0.5 = 0.126.
            const float level = std::pow (10.0f, -6.0f * (float) distance / 20.0f) * 0.5f;
            for (int n = 0; n < taps; ++n)
                interleaved[(size_t) ((i * taps + n) * outputs + o)] =
                    level * std::exp (-(float) n / (300.0f + 200.0f * (float) i)) * (random.nextFloat() * 2.0f - 1.0f);
        }
    ASSERT_TRUE (writeSoundFile (file, SF_FORMAT_WAV | SF_FORMAT_FLOAT, outputs, 48000, interleaved));
}

juce::Colour pixelAtCell (const juce::Image& image, KS::MatrixView& view, int o, int i)
{
    // The centre of cell (o, i), output first, in the grid the view draws.
    const auto centre = KS::MatrixGridPainter (*view.summary(), view.gridArea()).cellBounds (o, i).getCentre();
    return image.getPixelAt (centre.x, centre.y);
}

testing::AssertionResult sameColour (juce::Colour actual, juce::uint32 expected)
{
    const juce::Colour e (expected);
    // Two steps per channel absorb rounding in the colour map and the drawing.
    if (std::abs (actual.getRed() - e.getRed()) <= 2 && std::abs (actual.getGreen() - e.getGreen()) <= 2
        && std::abs (actual.getBlue() - e.getBlue()) <= 2)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << actual.toDisplayString (false) << " is not " << e.toDisplayString (false);
}
} // namespace

TEST_F (EditorTest, MatrixViewShowsThePlayingMatrixFollowsItAndClosesWithTheEditor)
{
    // -30 dB as a linear level, about 0.0316.
    const float minus30 = std::pow (10.0f, -30.0f / 20.0f);
    // 1024 taps per cell: enough frames to be listed.
    ASSERT_TRUE (writeOneTapMatrixFile (files.file ("levels.wav"), { { 1.0f, 0.0f, 1.0e-4f, 1.0e-4f }, { 1.0e-4f, minus30, 1.0e-4f, 1.0e-4f }, { 1.0e-4f, 1.0e-4f, 1.0e-4f, 0.001f } }, 1024));
    writeDecoderMatrix (files.file ("decoder.wav"), 8, 8, 2400);
    editor = openEditor (*processor);
    onMessageThread ([&] {
        editor->updateAudioFilesDatabase (files.directory);
        // Item 3 gives 4 inputs, which the four values per row need.
        panel().inputsCbox->setSelectedItemIndex (3, juce::sendNotificationSync);
    });
    chooseMatrix ("levels");
    onMessageThread ([&] {
        EXPECT_EQ (panel().statusTbox->getText(), "Filter loaded.");
        // The button sits in the free space under the output group, outside the panel's layout.
        EXPECT_EQ (editor->matrixViewButton->getBounds(), juce::Rectangle<int> (700, 182, 108, 24));
        editor->matrixViewButton->onClick();
    });
    KS::MatrixView* view = onMessageThread ([&] { return &editor->matrixViewWindow->view(); });
    const auto viewShows = [&] (int outputs, KS::Layout layout) {
        return waitOnMessageThreadUntil ([&] {
            return ! view->computing() && view->summary() != nullptr && view->summary()->outputs() == outputs
                   && view->summary()->layout() == layout;
        },
                                         std::chrono::seconds (10));
    };
    // Waits until the view has finished its computation and shows the 3-output multi matrix.
    ASSERT_TRUE (viewShows (3, KS::Layout::multi));

    onMessageThread ([&] {
        // The cells hold what the file holds (taps recovered from the playing spectra).
        const auto& summary = *view->summary();
        ASSERT_EQ (summary.inputs(), 4);
        EXPECT_EQ (summary.loudestOutput(), 0);
        EXPECT_EQ (summary.loudestInput(), 0);
        // Cell (0, 1) holds exactly 0, so it counts as silent and is drawn grey.
        EXPECT_TRUE (summary.cell (0, 1).silent);
        EXPECT_NEAR (summary.cell (1, 1).peak, minus30, 1e-6);
        // A single tap of 0.001 gives 20 x log10(0.001) = -60 dB.
        EXPECT_NEAR (summary.cell (2, 3).energyDb, -60.0, 1e-3);
        EXPECT_EQ (summary.cell (2, 3).audibleLength, 8);

        // Hovering names the cell from 1 with its levels; off the grid the line says what plays.
        const auto cell11 = KS::MatrixGridPainter (summary, view->gridArea()).cellBounds (1, 1).getCentre();
        view->hoverAt (cell11);
        EXPECT_EQ (view->topLine(), "out 2, in 2: peak -30.0 dBFS, energy -30.0 dB, audible 8 samples (0.2 ms)");
        // (2, 2) lies outside the grid, so the line summarises the matrix.
        view->hoverAt ({ 2, 2 });
        EXPECT_TRUE (view->topLine().startsWith ("3 outputs x 4 inputs, loudest cell: out 1, in 1")) << view->topLine();

        // A few known pixels: viridis top, middle and bottom, the grey of a silent cell.
        const auto image = view->createComponentSnapshot (view->getLocalBounds());
        EXPECT_TRUE (sameColour (pixelAtCell (image, *view, 0, 0), 0xfffde725));
        EXPECT_TRUE (sameColour (pixelAtCell (image, *view, 1, 1), 0xff21918c));
        EXPECT_TRUE (sameColour (pixelAtCell (image, *view, 2, 3), 0xff440154));
        EXPECT_TRUE (sameColour (pixelAtCell (image, *view, 0, 1), 0xff8c8c8c));
    });

    // Another matrix: the view follows it by itself once it is handed to the engines.
    playSomeBlocks();
    // Item 7 gives 8 inputs for the 8 x 8 decoder.
    onMessageThread ([&] { panel().inputsCbox->setSelectedItemIndex (7, juce::sendNotificationSync); });
    chooseMatrix ("decoder");
    ASSERT_TRUE (viewShows (8, KS::Layout::multi));
    playSomeBlocks();

    // A cell's responses, on the host's rate: up to 24 kHz.
    onMessageThread ([&] {
        view->chooseAt (KS::MatrixGridPainter (*view->summary(), view->gridArea()).cellBounds (2, 1).getCentre());
    });
    ASSERT_TRUE (waitOnMessageThreadUntil ([&] { return ! view->computing() && view->response() != nullptr; },
                                           std::chrono::seconds (10)));
    onMessageThread ([&] {
        // At least the 2400 taps written per cell.
        EXPECT_EQ (view->response()->impulse.size() >= 2400u, true);
        // The highest frequency is half the 48 kHz host rate.
        EXPECT_FLOAT_EQ (view->response()->frequencies.back(), 24000.0f);
        // Also the picture in the README: build/tests/kestrune-matrix-view.png after a test run.
        const auto image = view->createComponentSnapshot (view->getLocalBounds());
        const auto png = juce::File::getCurrentWorkingDirectory().getChildFile ("kestrune-matrix-view.png");
        png.deleteFile();
        juce::FileOutputStream out (png);
        EXPECT_TRUE (juce::PNGImageFormat().writeImageToStream (image, out));
    });

    // "Diagonal" crossfades to the diagonal of what plays: the view shows only that.
    setParameterOnMessageThread (*processor, "MODE", 1.0f);
    ASSERT_TRUE (viewShows (8, KS::Layout::diagonal));
    onMessageThread ([&] {
        EXPECT_FALSE (view->summary()->cell (0, 1).present);
        EXPECT_TRUE (view->summary()->cell (3, 3).present);
    });

    // Closing the editor while the view reads the matrix closes the view, without waiting for it.
    onMessageThread ([&] { view->refresh(); });
    editor.reset();
    // No matrix view window must remain among the top-level windows.
    EXPECT_FALSE (onMessageThread ([] {
        for (int w = 0; w < juce::TopLevelWindow::getNumTopLevelWindows(); ++w)
            if (dynamic_cast<KS::MatrixViewWindow*> (juce::TopLevelWindow::getTopLevelWindow (w)) != nullptr)
                return true;
        return false;
    }));
}

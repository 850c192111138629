// SPDX-License-Identifier: GPL-3.0-or-later
// Saved state: the exact "VC2!" block, restores driven from a host thread while the host's audio
// runs (parameters first, the rebuild, then the matrix file through the timer, checked against
// the double-precision reference), blocks that are refused or carry absurd values, and a bounded
// seeded fuzz of setStateInformation.
#include "KSStateBlock.h"
#include "MatrixControlFixture.h"

#include <cstring>
#include <random>

using namespace KSTest;

namespace
{
class State : public MatrixControlFixture
{
protected:
    juce::MemoryBlock saved (KestruneAudioProcessor& instance)
    {
        juce::MemoryBlock block;
        onMessageThread ([&] { instance.getStateInformation (block); });
        return block;
    }

    /** The processor's own state with the given root attributes and parameter values replaced. */
    juce::MemoryBlock edited (const std::map<juce::String, juce::String>& attributes,
                              const std::map<juce::String, juce::String>& parameters)
    {
        // Starts from the processor's own saved state, so every attribute and parameter the test
        // does not name keeps the value the instance really has. The block is parsed with
        // KS::StateBlock::read, the given root attributes are set, and each PARAM child is found
        // by its id attribute and gets its value replaced. The result is written back with the
        // same framing. Each parameter id passed in must be the id of a PARAM child of the saved
        // tree.
        const auto block = saved (*processor);
        auto xml = KS::StateBlock::read (block.getData(), (int) block.getSize());
        for (const auto& [name, value] : attributes)
            xml->setAttribute (name, value);
        for (const auto& [id, value] : parameters)
            xml->getChildByAttribute ("id", id)->setAttribute ("value", value);
        juce::MemoryBlock result;
        KS::StateBlock::write (*xml, result);
        return result;
    }

    /** As a host restores a project: on its own thread (this one). */
    void restore (const void* data, size_t size) { processor->setStateInformation (data, (int) size); }
    // Passes the block's bytes and size on, so tests can restore either a built block or raw bytes
    // such as the fuzzed ones.
    void restore (const juce::MemoryBlock& block) { restore (block.getData(), block.getSize()); }

    juce::String tree()
    {
        // The parameter tree is copied and serialised on the message thread. Comparing the string
        // from before a restore with the one after shows whether any parameter or tree property
        // changed.
        return onMessageThread ([this] { return processor->m_properties.m_parameters.copyState().toXmlString(); });
    }

    // Engine 0's id changes when the engines are rebuilt. Tests compare it before and after a
    // restore to tell whether a rebuild happened.
    int pairId() { return processor->m_convolver.engine (0).id; }

    // Counts lines by their beginning only. This suits messages whose tail varies, such as "matrix
    // loaded in " followed by a duration.
    int logLinesStartingWith (const juce::String& prefix)
    {
        juce::StringArray lines;
        lines.addLines (logText());
        int count = 0;
        for (const auto& line : lines)
            count += line.startsWith (prefix) ? 1 : 0;
        return count;
    }

    /** Waits until the timer has dealt with the restored matrix and no load or switch waits. */
    bool waitUntilSettled()
    {
        const auto& convolver = processor->m_convolver;
        return waitOnMessageThreadUntil (
            [&] {
                // All four conditions must hold in the same check. A restored load that has been
                // handed to a background load, or that has left a deferred matrix, is not yet
                // settled. The condition is polled on the message thread for up to five seconds.
                return ! processor->m_matrixControl.restoredMatrixLoadPending()
                       && ! processor->m_matrixControl.isLoadingInBackground() && ! convolver.hasDeferredMatrix()
                       && ! convolver.switchPending();
            },
            std::chrono::seconds (5));
    }

    /** The engine of the current pair that holds a matrix and plays. */
    bool waitUntilALoadedEnginePlays()
    {
        const auto& convolver = processor->m_convolver;
        // Polls up to 5000 times, 1 ms apart. cellCount is checked before cells[0] is read, so an
        // engine without cells is never indexed.
        for (int tries = 0; tries < 5000; ++tries)
        {
            if (! convolver.switchPending() && convolver.activeEngine().cells.cellCount() > 0
                && convolver.activeEngine().cells.cells[0]->hasData)
                return true;
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        return false;
    }

    /** Cells that claim data without holding a filter of their engine's length, in taps or in
        spectra to recover them from; empty when there are none. */
    std::string inconsistentCells()
    {
        auto& convolver = processor->m_convolver;
        std::string found;
        // The load flag is held for the whole scan, so no load can write cells while they are
        // read. It is released before the result is returned.
        convolver.acquireLoadFlag();
        // hasEngines is checked on every pass, so an instance without engines yields no findings
        // instead of being indexed. Both engines of the pair are scanned.
        for (int e = 0; convolver.hasEngines() && e < 2; ++e)
        {
            const auto& engine = convolver.engine (e);
            for (int c = 0; c < engine.cells.cellCount(); ++c)
            {
                const auto& cell = *engine.cells.cells[c];
                const bool holdsTaps = cell.taps.size == (unsigned long) engine.filterLength;
                const bool holdsSpectra = cell.taps.size == 0 && cell.tapsFromSpectra && cell.spectra.count > 0;
                // A cell that claims data is consistent if it holds exactly filterLength taps, or
                // no taps together with spectra it can recover them from. With filterLength 300, a
                // cell with 300 taps passes. A cell with 0 taps and no spectra is reported.
                if (cell.hasData && (engine.filterLength <= 0 || ! (holdsTaps || holdsSpectra)))
                    found += "engine " + std::to_string (engine.id) + " cell " + std::to_string (c) + " claims data with "
                             + std::to_string (cell.taps.size) + " taps of " + std::to_string (engine.filterLength) + "; ";
            }
        }
        convolver.releaseLoadFlag();
        return found;
    }

    // Builds a block by hand: the magic word, a length word, both copied in the machine's byte
    // order, then the text and an optional zero byte. For example, rawBlock (kMagic, 1, "") gives
    // 4 + 4 + 0 + 1 = 9 bytes. zeroByte false makes header-only or cut-off blocks.
    static juce::MemoryBlock rawBlock (uint32_t magic, uint32_t length, const std::string& text, bool zeroByte = true)
    {
        juce::MemoryBlock block;
        block.append (&magic, 4);
        block.append (&length, 4);
        block.append (text.data(), text.size());
        if (zeroByte)
            block.append ("", 1);
        return block;
    }
    static juce::MemoryBlock wrapped (const std::string& text)
    {
        // A well-formed block: the length field equals the text size and the zero byte follows, so
        // the total size is 8 + length + 1.
        return rawBlock (KS::StateBlock::magic, (uint32_t) text.size(), text);
    }
};

constexpr uint32_t kMagic = KS::StateBlock::magic;

std::string paramsXml (const char* root, const char* ins)
{
    // A minimal tree with the given root tag, a SampleRate attribute and one INS parameter. Only
    // the root tag and the INS value vary between tests.
    return std::string ("<") + root + " SampleRate=\"48000.0\"><PARAM id=\"INS\" value=\"" + ins + "\"/></" + root + ">";
}
} // namespace

TEST_F (State, FreshInstanceRestoredIntoAnotherChangesNothingAndLoadsNothing)
{
    // Neither instance has been prepared by a host.
    auto source = makeProcessor();
    // The fixture's prepared processor is replaced by an unprepared one, so neither side of the
    // restore has seen a host.
    processor = makeProcessor();
    // The planner's log line must land before the snapshot on the line below. Otherwise it could
    // appear between the snapshot and the comparison and make the log differ.
    KS::FftPlanner::instance().waitUntilIdle(); // the line on the FFT plans made ahead is in
    const auto block = saved (*source);
    const auto treeBefore = tree();
    const auto logBefore = logText();
    const int pair = pairId();

    restore (block);
    EXPECT_EQ (tree(), treeBefore);
    EXPECT_EQ (pairId(), pair) << "no rebuild";
    EXPECT_EQ (logText(), logBefore) << "no parameter changed";
    EXPECT_FALSE (processor->m_matrixControl.restoredMatrixLoadPending()) << "no path: nothing for the timer";
    EXPECT_FALSE (processor->m_reconfiguration.zeroLatencyApplied());
}

TEST_F (State, SavedBlocksAreVc2WithOneLineOfXmlAndAZeroByte)
{
    // A path with non-ASCII letters and the XML special characters &, < and >. It checks that
    // these stay on one escaped line and survive the round trip.
    const auto path = files.file (juce::CharPointer_UTF8 ("Ambi \xc3\xa4\xc3\xb6 & <mix>.wav")).getFullPathName();
    struct Case
    {
        const char* name;
        std::function<void()> setUp;
    };
    const Case cases[] = {
        { "fresh", [] {} },
        { "paths, changed parameters, autoreload period",
          [&] {
              processor->m_properties.setLastSelectedPath (juce::File (path));
              processor->m_properties.m_parameters.state.setProperty (KS::propertyFilterAutoreloadPeriod, 250, nullptr);
              setParameter (processor->m_properties.m_wetGain, -3.5f);
              setParameter (processor->m_properties.m_outputs, 5);
          } },
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE (test.name);
        makeInstance();
        onMessageThread (test.setUp);
        const auto block = saved (*processor);
        const auto* bytes = static_cast<const char*> (block.getData());
        const auto size = block.getSize();
        // At least the 8-byte header plus the zero byte.
        ASSERT_GT (size, 9u);
        EXPECT_EQ (std::string (bytes, 4), "VC2!");
        uint32_t length;
        std::memcpy (&length, bytes + 4, 4);
        // The length field counts only the text: neither the 8 header bytes nor the trailing zero.
        // So length = size - 9.
        EXPECT_EQ (length, size - 9);
        EXPECT_EQ (bytes[size - 1], '\0');
        const std::string text (bytes + 8, length);
        EXPECT_EQ (text.find ('\0'), std::string::npos);
        EXPECT_EQ (text.find ('\n'), std::string::npos);
        // rfind at position 0 tests only for a prefix. The text must open directly with the root
        // element.
        EXPECT_EQ (text.rfind ("<PARAMETERS ", 0), 0u) << "no XML declaration: " << text;

        // Restored elsewhere and saved again: the same bytes.
        auto target = makeProcessor();
        target->setStateInformation (block.getData(), (int) block.getSize());
        // Restoring into a second instance and saving again must reproduce the block byte for
        // byte.
        EXPECT_EQ (saved (*target), block);
    }
}

TEST_F (State, RootTagIsMatchedIgnoringCase)
{
    // A lowercase root tag is accepted, and the INS value reaches both the property and the
    // engines.
    restore (wrapped (paramsXml ("parameters", "3")));
    EXPECT_EQ (processor->m_properties.inputs(), 3);
    EXPECT_EQ (processor->m_convolver.engine (0).numInputs, 3);
    EXPECT_EQ (logLines ("Requested new inputs -> 3"), 1);
    const auto again = saved (*processor);
    // The 11 bytes after the header must be the root tag in its saved case, whatever case was
    // restored.
    EXPECT_EQ (std::string (static_cast<const char*> (again.getData()) + 8, 11), "<PARAMETERS") << "saved with its own type";
}

TEST_F (State, DiagonalStateLoadsTheDiagonalFileAfterRestoringTheLayout)
{
    const auto diagonal = diagonalOf (randomMatrix (4, 4, 700, 41));
    const auto full = randomMatrix (4, 4, 700, 42);
    ASSERT_TRUE (writeDiagonalMatrixFile (files.file ("diagonal.wav"), diagonal));
    ASSERT_TRUE (writeMultiMatrixFile (files.file ("multi.wav"), full));
    // Both last paths are set. MODE 1 should make the restore pick OneToOneLastPath, which the
    // lastPath check below confirms.
    const auto block = edited ({ { "MultiLastPath", files.file ("multi.wav").getFullPathName() },
                                 { "OneToOneLastPath", files.file ("diagonal.wav").getFullPathName() } },
                               { { "INS", "4" }, { "OUTS", "4" }, { "MODE", "1" } });

    // Which thread reads the restored file: never the message thread, which keeps the host's
    // window alive meanwhile.
    auto& convolver = processor->m_convolver;
    std::atomic<int> reportsOnMessageThread { 0 }, reportsElsewhere { 0 };
    convolver.loadProgressDelay = {};
    // The existing callback is captured by copy and still called, so progress keeps reaching it.
    // The wrapper only counts which thread each report came from.
    convolver.loadProgress = [&, report = convolver.loadProgress] (int percent) {
        ++(juce::MessageManager::getInstance()->isThisTheMessageThread() ? reportsOnMessageThread : reportsElsewhere);
        report (percent);
    };

    HostAudioThread host (*processor, kBlock, kRate, 8.0, 4, 4, 43);
    host.start();
    host.waitSamples (samples (0.1));
    const auto at = host.position();
    restore (block);
    // These checks run straight after the restore returns: the rebuild to four diagonal inputs is
    // already done, while the file load is left pending for the timer.
    EXPECT_EQ (processor->m_convolver.engine (0).numInputs, 4);
    EXPECT_EQ (processor->m_convolver.engine (0).layout, KS::Layout::diagonal);
    EXPECT_TRUE (processor->m_matrixControl.restoredMatrixLoadPending());
    ASSERT_TRUE (waitUntilSettled());
    EXPECT_EQ (reportsOnMessageThread.load(), 0);
    EXPECT_GT (reportsElsewhere.load(), 0);
    ASSERT_TRUE (waitUntilALoadedEnginePlays());
    host.registerMatrix (processor->m_convolver.activeEngine().id, at, diagonal);
    EXPECT_EQ (lastPath(), files.file ("diagonal.wav").getFullPathName());
    EXPECT_EQ (logLines ("New mode selected -> 1"), 1);
    host.waitSamples (samples (0.6));
    host.stop();
    EXPECT_EQ (host.compareWithReference (4, 3), "");
    EXPECT_TRUE (shownWarnings().empty());
    // The wrapper refers to the counters on this stack, so it is removed before they go out of
    // scope.
    convolver.loadProgress = nullptr;
}

TEST_F (State, AConfAsTheSavedMatrixLoadsAndPlays)
{
    // The conf names a Multi file of the same matrix cell by cell, so the reference is its taps.
    const auto taps = randomMatrix (2, 2, 700, 45);
    ASSERT_TRUE (writeMultiMatrixFile (files.file ("cells.wav"), taps));
    juce::String conf = "/convolver/new 2 2 1024 0\n";
    for (int o = 1; o <= 2; ++o)
        for (int i = 1; i <= 2; ++i)
            conf << "/impulse/read " << i << " " << o << " 1 0 " << (i - 1) * 700 << " 700 " << o << " cells.wav\n";
    ASSERT_TRUE (files.file ("matrix.conf").replaceWithText (conf));
    const auto block = edited ({ { "MultiLastPath", files.file ("matrix.conf").getFullPathName() } },
                               { { "INS", "2" }, { "OUTS", "2" } });

    HostAudioThread host (*processor, kBlock, kRate, 8.0, 2, 2, 46);
    host.start();
    host.waitSamples (samples (0.1));
    const auto at = host.position();
    restore (block);
    ASSERT_TRUE (waitUntilSettled());
    ASSERT_TRUE (waitUntilALoadedEnginePlays());
    host.registerMatrix (processor->m_convolver.activeEngine().id, at, taps);
    EXPECT_EQ (lastPath(), files.file ("matrix.conf").getFullPathName());
    host.waitSamples (samples (0.6));
    host.stop();
    EXPECT_EQ (host.compareWithReference (2, 3), "");
    EXPECT_TRUE (shownWarnings().empty());
}

TEST_F (State, LargerFftSizeRebuildsAndReloadsAtOnceThenTheTimerLoadsAgain)
{
    const auto taps = randomMatrix (2, 2, 1500, 44);
    ASSERT_TRUE (writeMultiMatrixFile (files.file ("matrix.wav"), taps));
    // FFTSIZE 2 is logged as 4096, and the latency checked below is half of that, 2048.
    const auto block = edited ({ { "MultiLastPath", files.file ("matrix.wav").getFullPathName() } }, { { "FFTSIZE", "2" } });

    HostAudioThread host (*processor, kBlock, kRate, 8.0, 2, 2, 45);
    host.start();
    host.waitSamples (samples (0.1));
    const auto at = host.position();
    restore (block);
    EXPECT_EQ (logLines ("Requested new fftSize -> 4096"), 1);
    EXPECT_EQ (processor->m_convolver.engine (0).fftSize, 4096);
    EXPECT_EQ (processor->getLatencySamples(), 2048);
    // The reload happens inside the restore itself, before the timer runs.
    EXPECT_TRUE (logText().contains ("matrix loaded in ")) << "reloaded during the restore";
    const int newPair = processor->m_convolver.engine (0).id;

    // The timer loads the file again once the first switch has completed: into the other engine.
    ASSERT_TRUE (waitUntilSettled());
    host.waitSamples (samples (0.6));
    host.stop();
    // One load during the restore and one by the timer.
    EXPECT_EQ (logLinesStartingWith ("matrix loaded in "), 2);

    // The new pair plays its empty engine, then crossfades to the reloaded one, then to the other.
    const auto* first = host.firstCrossfadeAfter (at);
    ASSERT_NE (first, nullptr);
    // Searching from one past the first crossfade's start finds the next crossfade rather than the
    // same one.
    const auto* second = host.firstCrossfadeAfter (first->start + 1);
    ASSERT_NE (second, nullptr);
    EXPECT_EQ (first->firstEngineId, newPair);
    // The reference learns which engine played the taps from which position: the reloaded engine
    // from the restore on, the other one from the first crossfade on.
    host.registerMatrix (first->engineId, at, taps);
    host.registerMatrix (second->engineId, first->start, taps);
    EXPECT_EQ (host.compareWithReference (2), "");
}

TEST_F (State, NineByteBlockRestoresNothingButReloadsTheCurrentFile)
{
    const auto taps = randomMatrix (2, 2, 700, 46);
    ASSERT_TRUE (writeMultiMatrixFile (files.file ("matrix.wav"), taps));
    HostAudioThread host (*processor, kBlock, kRate, 8.0, 2, 2, 47);
    host.start();
    ASSERT_GT (loadMatrix (files.file ("matrix.wav")), 0);
    ASSERT_TRUE (waitUntilSettled());
    setParameter (processor->m_properties.m_zeroLatency, 1.0f);
    // The applied flag is cleared so the next check can show that the restore set it again from
    // the parameter.
    processor->m_reconfiguration.noteZeroLatencyApplied (false); // as if the setting had not been applied
    const auto treeBefore = tree();

    restore (rawBlock (kMagic, 1, "")); // magic, length 1, a zero text byte: 9 bytes
    EXPECT_EQ (tree(), treeBefore);
    EXPECT_TRUE (processor->m_matrixControl.restoredMatrixLoadPending());
    EXPECT_TRUE (processor->m_reconfiguration.zeroLatencyApplied()) << "taken from the current parameter";
    ASSERT_TRUE (waitUntilSettled());
    // The explicit loadMatrix above plus the reload of the same file that the empty restore
    // triggered.
    EXPECT_EQ (logLinesStartingWith ("matrix loaded in "), 2) << "the current file again";
    host.stop();
}

TEST_F (State, RefusedBlocksChangeNothing)
{
    setParameter (processor->m_properties.m_inputs, 3.0f);
    const auto valid = saved (*processor);
    // The text of a valid block, without the 8 header bytes and the zero byte, reused in the
    // broken cases.
    const std::string validText (static_cast<const char*> (valid.getData()) + 8, valid.getSize() - 9);

    std::string deep = "<PARAMETERS>";
    for (int level = 0; level < 200000; ++level)
        deep += "<a>";
    // Each entity repeats the previous one eight times: a is 10 characters, b 80, c 640, d 5120.
    // The attribute's four d's would expand to 20480 characters.
    const std::string laughs = "<!DOCTYPE PARAMETERS [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
                               "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
                               "<PARAMETERS MultiLastPath=\"&d;&d;&d;&d;\"><PARAM id=\"INS\" value=\"5\"/></PARAMETERS>";
    struct Case
    {
        const char* name;
        juce::MemoryBlock block;
    };
    const Case cases[] = {
        { "empty", {} },
        { "header only (8 bytes)", rawBlock (kMagic, 0, "", false) },
        { "wrong magic", rawBlock (kMagic ^ 1u, (uint32_t) validText.size(), validText) },
        { "length 0", rawBlock (kMagic, 0, validText) },
        { "negative length", rawBlock (kMagic, 0x80000000u, validText) },
        { "not XML", wrapped ("Kestrune preset 1") },
        { "XML of another tree", wrapped (paramsXml ("OTHER", "5")) },
        { "XML cut off", rawBlock (kMagic, (uint32_t) validText.size(), validText.substr (0, validText.size() / 2), false) },
        { "nested 200000 deep", wrapped (deep) },
        { "entity expansion", wrapped (laughs) },
        { "not UTF-8", wrapped ("<PARAMETERS MultiLastPath=\"/a/\xff\xfe.wav\"><PARAM id=\"INS\" value=\"5\"/></PARAMETERS>") },
    };
    const auto treeBefore = tree();
    const int pair = pairId();
    for (const auto& test : cases)
    {
        SCOPED_TRACE (test.name);
        restore (test.block.getData(), test.block.getSize());
        EXPECT_EQ (tree(), treeBefore);
        EXPECT_EQ (pairId(), pair);
        // Nothing was ever loaded into this instance, so a refused block leaves no current path to
        // reload.
        EXPECT_FALSE (processor->m_matrixControl.restoredMatrixLoadPending()) << "no current path to load again";
    }
    // A null pointer with size 0 must also change nothing.
    restore (nullptr, 0);
    EXPECT_EQ (tree(), treeBefore);
}

TEST_F (State, OddValuesAreCutDownClampedOrDefaulted)
{
    setParameter (processor->m_properties.m_inputs, 3.0f);
    const std::string text = paramsXml ("PARAMETERS", "5");
    // The instance is prepared for 256-sample blocks: whatever the restored tree says about the
    // block size (or leaves out), the host's block stays.
    struct Case
    {
        const char* name;
        juce::MemoryBlock block;
        int inputs;
        int samplesPerBlock;
    };
    // The cases show the limits: INS is clamped to 1 and 64, and an unreadable or missing INS
    // falls back to 2. The block size stays 256 whatever SamplesPerBlock says.
    const Case cases[] = {
        { "length field past the data: cut to the data", rawBlock (kMagic, 1u << 30, text, false), 5, 256 },
        { "bytes after the zero byte are ignored",
          rawBlock (kMagic, (uint32_t) text.size() + 5, text + std::string ("\0junk", 5)), 5, 256 },
        { "XML declaration of older writers", wrapped ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> " + text), 5, 256 },
        { "INS not a number: default", wrapped (paramsXml ("PARAMETERS", "nan")), 2, 256 },
        { "INS 1e9: the largest", wrapped (paramsXml ("PARAMETERS", "1e9")), 64, 256 },
        { "INS -7: the smallest", wrapped (paramsXml ("PARAMETERS", "-7")), 1, 256 },
        { "no INS at all: default", wrapped ("<PARAMETERS/>"), 2, 256 },
        { "absurd block size: the current one stays",
          wrapped ("<PARAMETERS SamplesPerBlock=\"1e12\"><PARAM id=\"INS\" value=\"4\"/></PARAMETERS>"), 4, 256 },
        { "another block size: the host's stays",
          wrapped ("<PARAMETERS SamplesPerBlock=\"128\"><PARAM id=\"INS\" value=\"4\"/></PARAMETERS>"), 4, 256 },
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE (test.name);
        // A fresh instance for each case, so one case's inputs cannot carry over into the next.
        makeInstance(); // prepared for 256-sample blocks
        restore (test.block.getData(), test.block.getSize());
        EXPECT_EQ (processor->m_properties.inputs(), test.inputs);
        EXPECT_EQ (processor->m_convolver.engine (0).numInputs, test.inputs);
        EXPECT_EQ (processor->m_properties.samplesPerBlock(), test.samplesPerBlock);
    }
}

TEST_F (State, UnreadableMatrixFileWarnsKeepsThePathAndRestoresTheRest)
{
    // A missing file, and a FIFO that nobody writes to (opening it would block the message thread
    // with the load flag held: the next restore and closing the plug-in would never return).
    const UnfedFifo fifo (files.file ("fifo.wav"));
    // Each path gets a fresh instance, so the warning and log counts below see one restore each.
    for (const auto& path : { files.file ("gone.wav").getFullPathName(), fifo.file.getFullPathName() })
    {
        SCOPED_TRACE (path);
        makeInstance();
        restore (edited ({ { "MultiLastPath", path } }, { { "INS", "3" }, { "WGAIN", "-6.0" } }));
        EXPECT_EQ (processor->m_properties.inputs(), 3);
        // A wet gain of -6 dB over a range of -24 to +24 normalises to (-6 + 24) / 48 = 0.375.
        EXPECT_EQ (logLines ("Parameter 2 changed to 0.375"), 1) << "(-6 + 24) / 48";
        ASSERT_TRUE (waitUntilSettled());
        EXPECT_EQ (shownWarnings(), std::vector<juce::String> { kWarning });
        EXPECT_EQ (logLines ("Cannot load matrix " + path + "."), 1);
        EXPECT_EQ (lastPath(), path);
        // A second restore right after the failed load proves that nothing the failed load took
        // was left held.
        restore (edited ({}, { { "INS", "4" } }));
        EXPECT_EQ (processor->m_properties.inputs(), 4) << "the next restore goes through";
    }
    // The failure message names what this check rules out: a reader that had to be released means
    // the FIFO was opened and blocked.
    EXPECT_FALSE (fifo.readerWasReleased()) << "the FIFO was opened and blocked";
}

TEST_F (State, ZeroLatencyRestoreKeepsTheHostsBlock)
{
    // A zero-latency state saved at another block size (or at 512, which writes none) restored
    // into a host that runs at `hostBlock`: the engines are sized for the host's block, not the
    // saved one (64 would give N = 128 and refuse every block with 20482).
    const struct
    {
        const char* saved;
        int hostBlock;
    } cases[] = {
        { "<PARAMETERS SamplesPerBlock=\"64\"><PARAM id=\"ZeroLatency\" value=\"1\"/></PARAMETERS>", 512 },
        { "<PARAMETERS><PARAM id=\"ZeroLatency\" value=\"1\"/></PARAMETERS>", 1024 },
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE (test.saved);
        makeInstance();
        onMessageThread ([&] { processor->prepareToPlay (kRate, test.hostBlock); });
        restore (wrapped (test.saved));
        EXPECT_EQ (processor->m_properties.samplesPerBlock(), test.hostBlock);
        // For a 512-sample host block the engines use 1024-point FFTs and report a latency of 512.
        EXPECT_EQ (processor->m_convolver.engine (0).fftSize, 2 * test.hostBlock);
        EXPECT_EQ (processor->getLatencySamples(), test.hostBlock);
    }
}

TEST_F (State, RestoreSequencesKeepEveryEngineConsistentAndEmptyEnginesSilent)
{
    // Presets, undo and A/B as a host replays them, one restore after another while the audio
    // runs. Only the first state names a matrix: every engine built after it is empty and must
    // play silence, and no later copy ("Diagonal") or re-partition (zero latency) may take an
    // empty engine's cells for filters.
    const auto taps = randomMatrix (2, 2, 300, 51);
    ASSERT_TRUE (writeMultiMatrixFile (files.file ("matrix.wav"), taps));
    const auto path = files.file ("matrix.wav").getFullPathName();
    using Parameters = std::map<juce::String, juce::String>;
    // The states that differ only in mode and zero latency, all with three inputs and three
    // outputs.
    const auto threeWide = [] (const char* mode, const char* zeroLatency) {
        return Parameters { { "INS", "3" }, { "OUTS", "3" }, { "MODE", mode }, { "ZeroLatency", zeroLatency } };
    };
    const std::vector<std::pair<const char*, std::vector<Parameters>>> sequences {
        { "diagonal, zero latency, multi, diagonal, both off",
          { threeWide ("1", "0"), threeWide ("1", "1"), threeWide ("0", "1"), threeWide ("1", "1"),
            threeWide ("0", "0"), threeWide ("1", "0") } },
        { "zero latency on and off under diagonal",
          { threeWide ("1", "1"), threeWide ("1", "0"), threeWide ("1", "1"), threeWide ("0", "0") } },
        { "larger FFT size, then diagonal",
          { { { "INS", "3" }, { "OUTS", "3" }, { "FFTSIZE", "2" } }, threeWide ("1", "0"), threeWide ("1", "1") } },
    };

    for (const auto& [name, states] : sequences)
    {
        SCOPED_TRACE (name);
        makeInstance();
        HostAudioThread host (*processor, kBlock, kRate, 8.0, 3, 3, 52);
        host.start();
        // Only this first restore names a matrix: 2×2 taps, played from position 0 by the engine
        // that takes them.
        restore (edited ({ { "MultiLastPath", path } }, { { "INS", "2" }, { "OUTS", "2" } }));
        ASSERT_TRUE (waitUntilSettled());
        ASSERT_TRUE (waitUntilALoadedEnginePlays());
        host.registerMatrix (processor->m_convolver.activeEngine().id, 0, taps);

        for (const auto& parameters : states)
        {
            // Both paths are cleared, so none of the following restores names a matrix to load.
            restore (edited ({ { "MultiLastPath", "" }, { "OneToOneLastPath", "" } }, parameters));
            // Ticks of the timer: a diagonal copy that had to wait is retried there.
            std::this_thread::sleep_for (std::chrono::milliseconds (250));
            ASSERT_TRUE (waitUntilSettled());
            EXPECT_EQ (inconsistentCells(), "");
        }
        host.waitSamples (samples (0.2));
        host.stop();
        EXPECT_EQ (host.compareWithReference (3, 5), "");
    }
}

TEST_F (State, FuzzedBlocksNeverCrashAndLeaveAConsistentInstance)
{
    // Seeded mutations of valid blocks, a fixed number of them (the same cases on every machine),
    // restored from this thread while the audio runs on the host's: byte flips, cuts, insertions,
    // length fields and spliced values.
    const auto taps = randomMatrix (2, 2, 300, 48);
    ASSERT_TRUE (writeMultiMatrixFile (files.file ("matrix.wav"), taps));
    // Three seeds: a fresh state, a multi file with three inputs and a changed FFT size, and a
    // diagonal file with zero latency.
    const std::vector<juce::MemoryBlock> seeds {
        saved (*processor),
        edited ({ { "MultiLastPath", files.file ("matrix.wav").getFullPathName() } }, { { "INS", "3" }, { "FFTSIZE", "1" } }),
        edited ({ { "OneToOneLastPath", files.file ("matrix.wav").getFullPathName() } }, { { "MODE", "1" }, { "ZeroLatency", "1" } }),
    };
    // Hostile text makes JUCE's parser log assertions (invalid names, text elements); it copes.
    const char* const values[] = { "-1", "0", "1", "3", "4.6", "nan", "inf", "-inf", "1e9", "abc", "", "\"", "<", "&amp;" };

    const uint64_t seed = 20260101;
    SCOPED_TRACE ("seed " + std::to_string (seed));
    std::mt19937_64 random (seed);
    // Returns 0 to n - 1, and 0 for n = 0, so no modulo by zero.
    auto below = [&] (size_t n) { return n == 0 ? 0 : (size_t) (random() % n); };

    HostAudioThread host (*processor, kBlock, kRate, 30.0, 2, 2, 49);
    host.start();
    constexpr int kCases = 1000;
    int iterations = 0;
    for (; iterations < kCases; ++iterations)
    {
        const auto& seedBlock = seeds[below (seeds.size())];
        std::string bytes (static_cast<const char*> (seedBlock.getData()), seedBlock.getSize());
        // One to four mutations per block.
        for (int m = 0, count = 1 + (int) below (4); m < count; ++m)
        {
            // Six mutations: flip a byte, cut the block, insert a run of one byte, overwrite the
            // length field, replace a quoted value, or duplicate a stretch.
            switch (below (6))
            {
                case 0:
                    if (! bytes.empty())
                        bytes[below (bytes.size())] ^= (char) (1 + below (255));
                    break;
                case 1: bytes.resize (below (bytes.size() + 1)); break;
                case 2: bytes.insert (below (bytes.size() + 1), 1 + below (8), (char) below (256)); break;
                case 3:
                {
                    const uint32_t length = (uint32_t) random();
                    // Blocks shorter than 8 bytes have no length field to overwrite.
                    if (bytes.size() >= 8)
                        std::memcpy (&bytes[4], &length, 4);
                    break;
                }
                case 4:
                {
                    // Replace a quoted value by another.
                    const auto open = bytes.find ("value=\"", below (bytes.size() + 1));
                    if (open == std::string::npos)
                        break;
                    const auto close = bytes.find ('"', open + 7);
                    if (close != std::string::npos)
                        bytes.replace (open + 7, close - open - 7, values[below (std::size (values))]);
                    break;
                }
                default:
                {
                    // Duplicate a stretch of the text.
                    const auto from = below (bytes.size() + 1);
                    // The stretch is 0 to 63 characters long; substr stops at the end of the text.
                    bytes.insert (below (bytes.size() + 1), bytes.substr (from, below (64)));
                    break;
                }
            }
        }
        restore (bytes.data(), bytes.size());

        const auto& properties = processor->m_properties;
        // inputs() - 1 between 0 and 63 means inputs lie between 1 and 64.
        ASSERT_TRUE (juce::isPositiveAndNotGreaterThan (properties.inputs() - 1, 63)) << "iteration " << iterations;
        ASSERT_TRUE (juce::isPositiveAndNotGreaterThan (properties.outputs() - 1, 63)) << "iteration " << iterations;
        const int mode = juce::roundToInt (properties.m_mode->convertFrom0to1 (properties.m_mode->getValue()));
        ASSERT_TRUE (mode == 0 || mode == 1) << "iteration " << iterations;
        const auto again = saved (*processor);
        // Whatever was restored, saving again must give a block that KS::StateBlock::read accepts.
        ASSERT_NE (KS::StateBlock::read (again.getData(), (int) again.getSize()), nullptr) << "iteration " << iterations;
    }
    host.stop();
    // The counts are printed for information only; nothing is asserted on them.
    std::cout << "[ fuzz     ] " << iterations << " blocks, seed " << seed << "; reconfigurations logged: "
              << logLinesStartingWith ("Requested new") + logLinesStartingWith ("New mode")
                     + logLinesStartingWith ("Requested zeroLatency")
              << ", matrix loads: " << logLinesStartingWith ("matrix loaded in ") << std::endl;
    // After a thousand restores while the audio ran, every output sample must still be finite.
    for (int o = 0; o < 2; ++o)
        for (float sample : host.output (o))
            ASSERT_TRUE (std::isfinite (sample));
}

// SPDX-License-Identifier: GPL-3.0-or-later
// The per-instance log: where it goes, its name, its banner bytes and the console lines. The test
// main points XDG_STATE_HOME at a private temporary folder.
#include "KSLogFile.h"
#include "ProcessorFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>

using namespace KSTest;

namespace
{

std::string readBytes (const juce::File& file)
{
    juce::MemoryBlock bytes;
    file.loadFileAsData (bytes);
    return bytes.toString().toStdString();
}

/** Sets an environment variable for one scope and restores it afterwards. */
class ScopedEnvironment
{
public:
    ScopedEnvironment (const char* name, std::optional<std::string> value) : m_name (name)
    {
        if (const char* old = std::getenv (name))
            m_old = old;
        apply (value);
    }
    ~ScopedEnvironment() { apply (m_old); }

private:
    void apply (const std::optional<std::string>& value)
    {
        if (value)
            setenv (m_name, value->c_str(), 1);
        else
            unsetenv (m_name);
    }
    const char* m_name;
    std::optional<std::string> m_old;
};

} // namespace

TEST (LogFile, FolderFollowsXdgStateHome)
{
    struct Case
    {
        std::optional<std::string> stateHome;
        std::string expected;
    };
    const Case cases[] = {
        { "/srv/state", "/srv/state/Kestrune" },
        { std::nullopt, "/home/tester/.local/state/Kestrune" },
        { "", "/home/tester/.local/state/Kestrune" },             // empty means unset
        { "relative/dir", "/home/tester/.local/state/Kestrune" }, // relative values are ignored
    };
    ScopedEnvironment home ("HOME", "/home/tester");
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.stateHome.value_or ("(unset)"));
        ScopedEnvironment stateHome ("XDG_STATE_HOME", c.stateHome);
        EXPECT_EQ (KS::LogFile::folder().getFullPathName().toStdString(), c.expected);
    }
}

TEST (LogFile, InstancesNumberTheirFilesInCreationOrder)
{
    const int first = KestruneAudioProcessor::ms_instanceNumber.load();
    auto a = makeProcessor();
    auto b = makeProcessor();

    const std::regex pattern (R"(Kestrune_(\d+)_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log)");
    int expectedNumber = first;
    for (const auto* processor : { a.get(), b.get() })
    {
        const auto file = processor->m_logger->getLogFile();
        const auto name = file.getFileName().toStdString();
        std::smatch match;
        ASSERT_TRUE (std::regex_match (name, match, pattern)) << name;
        EXPECT_EQ (std::stoi (match[1]), expectedNumber++);
        EXPECT_EQ (file.getParentDirectory(), KS::LogFile::folder());
        EXPECT_TRUE (file.existsAsFile());
    }
    EXPECT_EQ (KestruneAudioProcessor::ms_instanceNumber.load(), first + 2);
}

TEST (LogFile, BannerThenExactlyOneEngineLine)
{
    auto processor = makeProcessor();
    KS::FftPlanner::instance().waitUntilIdle();
    const auto bytes = readBytes (processor->m_logger->getLogFile());

    // Every line ends in CR LF: an empty line, 58 asterisks, the welcome line with the compiler's
    // build date and time, the creation time in the framework's format, an empty line, then only
    // the convolver's line and, once they are made, the line on the FFT plans made ahead (none
    // when an earlier instance of the process made them). "Created QDR engine" goes to standard
    // error, never here.
    const std::regex banner ("\r\n"
                             "\\*{58}\r\n"
                             "This is Kestrune version 1\\.0\\.3 - Build of [A-Z][a-z]{2} [ \\d]\\d \\d{4}"
                             " @ \\d\\d:\\d\\d:\\d\\d\r\n"
                             "Log started: \\d{1,2} [A-Z][a-z]{2} \\d{4} \\d{1,2}:\\d\\d:\\d\\d(am|pm)\r\n"
                             "\r\n"
                             "Created new multi threaded filtering engine \\(FFT size: 1024\\)\\.\r\n"
                             "(FFT plans for \\d+ sizes ready in \\d+ ms: [^\r\n]+\r\n)?");
    EXPECT_TRUE (std::regex_match (bytes, banner)) << bytes;
}

TEST (LogFile, ConsoleLinesNameTheFileWithoutItsTimeStamp)
{
    const int number = KestruneAudioProcessor::ms_instanceNumber.load();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto processor = makeProcessor();
    const auto out = testing::internal::GetCapturedStdout();
    const auto err = testing::internal::GetCapturedStderr();

    const auto folder = KS::LogFile::folder().getFullPathName().toStdString();
    const auto expected = "Log file in '" + folder + "/Kestrune_" + std::to_string (number) + "_.log\n";
    EXPECT_EQ (out, expected);
    EXPECT_EQ (err, "Created QDR engine\n");
}

TEST (LogFile, OnlyTheNewestLogsAreKeptAndNeverTheCurrentOne)
{
    // 120 logs of earlier instances (host scans make one each), a day apart, and a file that is
    // not a log. A new instance keeps the newest 99 of them besides its own.
    const auto folder = KS::LogFile::folder();
    const auto old = folder.getChildFile ("old");
    old.createDirectory();
    const ScopedEnvironment stateHome ("XDG_STATE_HOME", old.getFullPathName().toStdString());
    const auto logs = KS::LogFile::folder();
    logs.createDirectory();
    const auto now = juce::Time::getCurrentTime();
    for (int day = 1; day <= 120; ++day)
    {
        const auto log = logs.getChildFile ("Kestrune_" + juce::String (day) + "_old.log");
        log.replaceWithText ("old");
        log.setLastModificationTime (now - juce::RelativeTime::days (day));
    }
    const auto notALog = logs.getChildFile ("notes.txt");
    notALog.replaceWithText ("kept");
    notALog.setLastModificationTime (now - juce::RelativeTime::days (400));

    const auto logger = KS::LogFile::create (7);
    ASSERT_NE (logger, nullptr);
    EXPECT_TRUE (logger->getLogFile().existsAsFile());
    EXPECT_EQ (logs.findChildFiles (juce::File::findFiles, false, "Kestrune_*.log").size(), KS::LogFile::keptLogs);
    for (int day = 1; day <= 120; ++day)
        EXPECT_EQ (logs.getChildFile ("Kestrune_" + juce::String (day) + "_old.log").existsAsFile(), day <= 99)
            << "day " << day;
    EXPECT_TRUE (notALog.existsAsFile());

    // The current log is never the one pruned, even when its time sorts it last.
    logger->getLogFile().setLastModificationTime (now - juce::RelativeTime::days (1000));
    KS::LogFile::pruneOldLogs (logs, logger->getLogFile());
    EXPECT_TRUE (logger->getLogFile().existsAsFile());
    old.deleteRecursively();
}

// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSLogFile.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace KS
{

namespace
{
// Identity from the plug-in's build settings (juce_add_plugin), so the banner follows the version.
const char* const productName = JucePlugin_Name;
const char* const productVersion = JucePlugin_VersionString;

// Set by logNewInstancesTo(); only the message thread creates instances.
juce::File chosenLogFile;

juce::File absoluteDirectoryFromEnvironment (const char* name)
{
    const char* value = std::getenv (name);
    if (value == nullptr || ! juce::File::isAbsolutePath (value))
        return {};
    return juce::File (value);
}
} // namespace

juce::File LogFile::folder()
{
    // XDG Base Directory: an unset, empty or relative XDG_STATE_HOME means the default.
    auto stateHome = absoluteDirectoryFromEnvironment ("XDG_STATE_HOME");
    if (stateHome == juce::File())
    {
        auto home = absoluteDirectoryFromEnvironment ("HOME");
        if (home == juce::File())
            home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
        stateHome = home.getChildFile (".local/state");
    }
    return stateHome.getChildFile (productName);
}

juce::String LogFile::fileNameRoot (int instanceNumber)
{
    return juce::String (productName) + "_" + juce::String (instanceNumber) + "_";
}

juce::String LogFile::welcomeLine()
{
    return juce::String ("This is ") + productName + " version " + productVersion + " - Build of " + __DATE__
           + " @ " + __TIME__;
}

void LogFile::logNewInstancesTo (const juce::File& file)
{
    chosenLogFile = file;
}

void LogFile::pruneOldLogs (const juce::File& directory, const juce::File& current)
{
    // Every instance writes a log, host scans included: only the newest are kept.
    auto logs = directory.findChildFiles (juce::File::findFiles, false, juce::String (productName) + "_*.log");
    std::sort (logs.begin(), logs.end(), [] (const juce::File& a, const juce::File& b) {
        return a.getLastModificationTime() > b.getLastModificationTime();
    });
    int kept = 1; // the current one, wherever it sorts
    for (const auto& log : logs)
    {
        if (log == current)
            continue;
        if (kept < keptLogs)
            ++kept;
        else
            log.deleteFile();
    }
}

std::shared_ptr<juce::FileLogger> LogFile::create (int instanceNumber)
{
    std::shared_ptr<juce::FileLogger> logger;
    juce::String shownName;
    if (chosenLogFile != juce::File())
    {
        // Appended to as it is: no trimming of what an earlier run wrote.
        constexpr juce::int64 keepWhole = -1;
        logger = std::make_shared<juce::FileLogger> (chosenLogFile, welcomeLine(), keepWhole);
        shownName = chosenLogFile.getFullPathName();
    }
    else
    {
        const auto directory = folder();
        directory.createDirectory();
        const auto root = fileNameRoot (instanceNumber);
        // An absolute sub-directory name makes the framework's date-stamped logger use it as it is.
        logger.reset (juce::FileLogger::createDateStampedLogger (directory.getFullPathName(), root, ".log",
                                                                 welcomeLine()));
        if (logger != nullptr)
            pruneOldLogs (directory, logger->getLogFile());
        // The console line leaves out the time stamp of the real name.
        shownName = directory.getFullPathName() + "/" + root + ".log";
    }

    // The quote stays open, as the plug-in has always printed it.
    std::printf ("Log file in '%s\n", shownName.toRawUTF8());
    std::fflush (stdout);
    juce::Logger::outputDebugString ("Created QDR engine");
    return logger;
}

} // namespace KS

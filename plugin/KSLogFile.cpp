// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSLogFile.h"

#include <cstdio>
#include <cstdlib>

namespace KS
{

namespace
{
// Identity from the plug-in's build settings (juce_add_plugin), so the banner follows the version.
const char* const productName = JucePlugin_Name;
const char* const productVersion = JucePlugin_VersionString;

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

std::shared_ptr<juce::FileLogger> LogFile::create (int instanceNumber)
{
    const auto directory = folder();
    directory.createDirectory();

    const auto root = fileNameRoot (instanceNumber);
    // An absolute sub-directory name makes the framework's date-stamped logger use it as it is.
    std::shared_ptr<juce::FileLogger> logger (
        juce::FileLogger::createDateStampedLogger (directory.getFullPathName(), root, ".log", welcomeLine()));

    // The console line leaves out the time stamp of the real name, and its quote stays open.
    std::printf ("Log file in '%s/%s.log\n", directory.getFullPathName().toRawUTF8(), root.toRawUTF8());
    std::fflush (stdout);
    juce::Logger::outputDebugString ("Created QDR engine");
    return logger;
}

} // namespace KS

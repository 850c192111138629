// SPDX-License-Identifier: GPL-3.0-or-later
// Test entry point for the plug-in suites (processor and hosting): the main thread becomes JUCE's
// message thread and runs the real dispatch loop, GoogleTest runs on a second thread and stops
// the loop when it is done. HOME and XDG_STATE_HOME point at a private temporary folder, so the
// instances' log files and the LV2 search path (~/.lv2) never touch the user's own.
#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);

    // mkdtemp creates the folder atomically: test processes started together (ctest -j) never
    // share one, nor each other's log files.
    auto pattern = juce::File::getSpecialLocation (juce::File::tempDirectory)
                       .getChildFile ("ks-plugin-tests.XXXXXX")
                       .getFullPathName()
                       .toStdString();
    if (mkdtemp (pattern.data()) == nullptr)
    {
        std::perror ("mkdtemp");
        return 1;
    }
    const juce::File scratch (pattern);
    const auto home = scratch.getChildFile ("home");
    const auto stateHome = scratch.getChildFile ("state");
    home.createDirectory();
    stateHome.createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_STATE_HOME", stateHome.getFullPathName().toRawUTF8(), 1);

    int result = 1;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        std::thread tests ([&result] {
            result = RUN_ALL_TESTS();
            juce::MessageManager::getInstance()->stopDispatchLoop();
        });
        juce::MessageManager::getInstance()->runDispatchLoop();
        tests.join();
    }

    scratch.deleteRecursively();
    return result;
}

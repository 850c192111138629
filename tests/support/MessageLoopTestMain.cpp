// SPDX-License-Identifier: GPL-3.0-or-later
// Test entry point for suites that need JUCE's message loop: the main thread becomes the message
// thread and runs the real dispatch loop, as in an application; the tests run on a second thread
// and stop the loop when they are done. Messages posted by the code under test are therefore
// delivered exactly as in the plug-in, on a thread other than the one that posted them.
#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <thread>

int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);

    auto* messageManager = juce::MessageManager::getInstance();
    int result = 1;
    std::thread tests ([&result] {
        result = RUN_ALL_TESTS();
        juce::MessageManager::getInstance()->stopDispatchLoop();
    });
    messageManager->runDispatchLoop();
    tests.join();

    juce::DeletedAtShutdown::deleteAll();
    juce::MessageManager::deleteInstance();
    return result;
}

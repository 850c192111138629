// SPDX-License-Identifier: GPL-3.0-or-later
// Test entry point for the headless suites: JUCE's core and audio_basics need no message loop.
#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}

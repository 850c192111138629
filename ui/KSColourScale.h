// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_graphics/juce_graphics.h>

namespace KS
{

/** The matrix picture's colour scale: viridis (perceptually uniform, readable in grey and by most
    colour-blind eyes), from dark violet at the bottom of the range to yellow at the top. Levels are
    in dB relative to the loudest cell, kBottomDb ... 0; quieter cells take the bottom colour. A
    silent cell takes a neutral grey that the scale never reaches.

    Threading: [any thread]; constants only. */
class ColourScale
{
public:
    static constexpr double kBottomDb = -60.0;

    /** The colour at t in [0, 1] (clamped). */
    static juce::Colour at (double t);

    /** The colour of a level in dB relative to the loudest cell. */
    static juce::Colour forDb (double db);

    static juce::Colour silentColour() { return juce::Colour (0xff8c8c8c); }
};

} // namespace KS

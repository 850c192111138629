// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSCellResponse.h"
#include "KSLookAndFeel.h"

#include <juce_graphics/juce_graphics.h>

namespace KS
{

/** Draws one cell's responses in an area: a title line, its impulse response over time (linear,
    or its level envelope in dBFS) above, and its magnitude response in dB on a logarithmic
    frequency axis up to Nyquist below. Long responses are drawn as the span (minimum to maximum)
    of the taps under each pixel column, so that no peak falls between two columns.

    Threading: [message thread] in the editor, or the thread that owns the image it draws into. */
class CellResponsePainter
{
public:
    /** The size of the picture on its own (kestrune-render --plot-cell). */
    static juce::Rectangle<int> imageBounds() { return { 0, 0, 800, 520 }; }

    static void paint (juce::Graphics& g, juce::Rectangle<int> area, const CellResponse& response,
                       const juce::String& title, bool envelopeInDb, const LookAndFeel& style);

private:
    static void paintImpulse (juce::Graphics& g, juce::Rectangle<int> plot, const CellResponse& response,
                              bool envelopeInDb, const LookAndFeel& style);
    static void paintMagnitude (juce::Graphics& g, juce::Rectangle<int> plot, const CellResponse& response,
                                const LookAndFeel& style);
};

} // namespace KS

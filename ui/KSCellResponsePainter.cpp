// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSCellResponsePainter.h"

#include "KSColourScale.h"

#include <cmath>

namespace KS
{

namespace
{
constexpr int kAxisLeft = 52;                 // room for the level numbers left of a plot
constexpr int kAxisBottom = 18;               // room for the time or frequency numbers below it
const juce::Colour kTraceColour (0xff21918c); // the colour scale's middle: readable on the light ground

// Callers draw it after the trace, so the trace never covers the outline. The caption goes at the
// top right, inset 6 pixels.
void drawFrame (juce::Graphics& g, juce::Rectangle<int> plot, const juce::String& caption, const LookAndFeel& style)
{
    g.setColour (style.textColour);
    g.drawRect (plot, 1);
    g.setFont (style.bodyFont.withHeight (12.0f));
    g.drawText (caption, plot.getX() + 6, plot.getY() + 2, plot.getWidth() - 12, 14, juce::Justification::centredRight);
}

/** A horizontal grid line at `y` with its label left of the plot. */
void drawLevelLine (juce::Graphics& g, juce::Rectangle<int> plot, float y, const juce::String& label, const LookAndFeel& style)
{
    // The grid line is faint, at a quarter alpha. Its label sits in a 48-pixel box that ends 4
    // pixels left of the plot, centred on the line.
    g.setColour (style.textColour.withAlpha (0.25f));
    g.drawHorizontalLine (juce::roundToInt (y), (float) plot.getX(), (float) plot.getRight());
    g.setColour (style.textColour);
    g.drawText (label, plot.getX() - kAxisLeft, juce::roundToInt (y) - 7, kAxisLeft - 4, 14, juce::Justification::centredRight);
}

juce::String frequencyLabel (double f)
{
    // At 1000 Hz and above the value is given in thousands with a 'k', so 1500 gives '1.5k'. Whole
    // thousands, and 10 kHz and up, ask for no decimals. Below 1000 the value is truncated, so
    // 999.7 gives '999'.
    return f >= 1000.0 ? juce::String (f / 1000.0, f >= 10000.0 || std::fmod (f, 1000.0) == 0.0 ? 0 : 1) + "k"
                       : juce::String ((int) f);
}
} // namespace

void CellResponsePainter::paint (juce::Graphics& g, juce::Rectangle<int> area, const CellResponse& response,
                                 const juce::String& title, bool envelopeInDb, const LookAndFeel& style)
{
    g.setColour (style.textColour);
    g.setFont (style.bodyFont);
    g.drawText (title, area.removeFromTop (22), juce::Justification::centredLeft);

    auto plots = area.withTrimmedLeft (kAxisLeft).withTrimmedRight (8);
    // Each plot gets half of what remains after two label rows. With the 498 pixels left under the
    // title of a 520-high image, half is 231, and the gap below the impulse plot is 24.
    const int half = (plots.getHeight() - 2 * kAxisBottom) / 2;
    const auto impulse = plots.removeFromTop (half);
    plots.removeFromTop (kAxisBottom + 6);
    const auto magnitude = plots.removeFromTop (half);
    paintImpulse (g, impulse, response, envelopeInDb, style);
    paintMagnitude (g, magnitude, response, style);
}

void CellResponsePainter::paintImpulse (juce::Graphics& g, juce::Rectangle<int> plot, const CellResponse& response,
                                        bool envelopeInDb, const LookAndFeel& style)
{
    // Both series share the drawing below; only the level range and the labels differ.
    const auto& values = envelopeInDb ? response.envelopeDb : response.impulse;
    const size_t count = values.size();
    float top = 1.0f, bottom = -1.0f;
    if (envelopeInDb)
    {
        const float loudest = count > 0 ? *std::max_element (values.begin(), values.end()) : 0.0f;
        // Rounded up to a multiple of 6 dB: a loudest level of 4 dB gives a top of 6, and one of
        // -3 gives 0. At most 120 dB are shown, never below kFloorDb.
        top = 6.0f * std::ceil (loudest / 6.0f);
        bottom = juce::jmax (CellResponse::kFloorDb, top - 120.0f);
    }
    else
    {
        float peak = 0.0f;
        for (float x : values)
            peak = juce::jmax (peak, std::abs (x));
        // Symmetric about zero at the largest absolute tap. An all-zero or empty series falls back
        // to ±1, so the range never collapses.
        top = peak > 0.0f ? peak : 1.0f;
        bottom = -top;
    }
    const auto toY = [&] (float v) {
        // Clamps first, so values outside the range sit on the plot's edge; the range spans one
        // pixel inside the frame.
        return juce::jmap (juce::jlimit (bottom, top, v), bottom, top, (float) plot.getBottom() - 1.0f, (float) plot.getY() + 1.0f);
    };

    // Linear: the peak, half of it and zero, each way, with two significant digits of the peak.
    const int decimals = juce::jlimit (0, 6, 1 - (int) std::floor (std::log10 (top)));
    // With a linear top of 0.37, floor(log10) is -1, which gives 2 decimals. Lines step down by 20
    // dB, or by half the peak in the linear view.
    const float step = envelopeInDb ? 20.0f : top / 2.0f;
    // The tolerance of a hundredth of a step keeps the last line despite float rounding. The
    // linear view draws five lines, from top to -top; dB from 0 to -120 draws seven.
    for (int line = 0; top - (float) line * step >= bottom - 0.01f * step; ++line)
    {
        const float level = top - (float) line * step;
        const auto label = envelopeInDb ? juce::String ((int) level) : line == 2 ? juce::String ("0")
                                                                                 : juce::String (level, decimals);
        drawLevelLine (g, plot, toY (level), label, style);
    }

    // The span of the taps under each pixel column.
    g.setColour (kTraceColour);
    // Stays inside the 1-pixel frame on each side.
    const int width = plot.getWidth() - 2;
    for (int column = 0; column < width && count > 0; ++column)
    {
        // Column c covers taps from c·count/width up to the next column's start. For example,
        // 48000 taps over 746 columns gives taps 0 to 63 for column 0. With fewer taps than
        // columns, last is raised to first + 1 so each column still shows a tap.
        const size_t first = (size_t) column * count / (size_t) width;
        const size_t last = juce::jmax (first + 1, (size_t) (column + 1) * count / (size_t) width);
        const auto [low, high] = std::minmax_element (values.begin() + (long) first, values.begin() + (long) juce::jmin (last, count));
        const float x = (float) (plot.getX() + 1 + column);
        // Drawn from the highest value to the lowest, at least one pixel tall, so a flat span
        // still shows.
        g.drawVerticalLine ((int) x, toY (*high), juce::jmax (toY (*low), toY (*high) + 1.0f));
    }

    // The time axis spans the whole series: 4800 taps at 48 kHz read 100.0 ms, and a rate of 0
    // reads 0.0 ms.
    const double milliseconds = response.sampleRate > 0.0 ? 1000.0 * (double) count / response.sampleRate : 0.0;
    g.setColour (style.textColour);
    g.drawText ("0 ms", plot.getX(), plot.getBottom() + 2, 80, 14, juce::Justification::centredLeft);
    g.drawText (juce::String (milliseconds, 1) + " ms", plot.getRight() - 100, plot.getBottom() + 2, 100, 14,
                juce::Justification::centredRight);
    drawFrame (g, plot, envelopeInDb ? "impulse response, level (dBFS)" : "impulse response", style);
}

void CellResponsePainter::paintMagnitude (juce::Graphics& g, juce::Rectangle<int> plot, const CellResponse& response,
                                          const LookAndFeel& style)
{
    const auto& f = response.frequencies;
    const auto& db = response.magnitudeDb;
    // The logarithmic axis needs at least two points; with fewer, only the empty frame is drawn.
    if (f.size() < 2)
    {
        drawFrame (g, plot, "magnitude response", style);
        return;
    }
    const double lowest = std::log10 ((double) f.front());
    const double highest = std::log10 ((double) f.back());
    // The top is the loudest point rounded up to a multiple of 6 dB, plus 6 dB. A peak of -1.5 dB
    // gives a top of 6 and a bottom of -66, with grid lines every 12 dB.
    const float top = 6.0f * std::ceil (*std::max_element (db.begin(), db.end()) / 6.0f) + 6.0f;
    const float bottom = top - 72.0f;
    const auto toX = [&] (double frequency) {
        // The first frequency maps to one pixel inside the left edge, and the last to one pixel
        // inside the right.
        return (float) juce::jmap (std::log10 (frequency), lowest, highest, (double) plot.getX() + 1.0, (double) plot.getRight() - 1.0);
    };
    const auto toY = [&] (float v) {
        return juce::jmap (juce::jlimit (bottom, top, v), bottom, top, (float) plot.getBottom() - 1.0f, (float) plot.getY() + 1.0f);
    };

    for (float level = top; level >= bottom; level -= 12.0f)
        drawLevelLine (g, plot, toY (level), juce::String ((int) level) + " dB", style);
    // Vertical lines fall at 10, 20 … 90, 100, 200 … up to the last frequency. Each decade's first
    // line is drawn stronger than the rest.
    for (double decade = 10.0; decade <= f.back(); decade *= 10.0)
        for (int multiple = 1; multiple < 10 && decade * multiple <= f.back(); ++multiple)
        {
            const float x = toX (decade * multiple);
            g.setColour (style.textColour.withAlpha (multiple == 1 ? 0.3f : 0.1f));
            g.drawVerticalLine (juce::roundToInt (x), (float) plot.getY(), (float) plot.getBottom());
            // Decades from 100 Hz, except one that would run into the Nyquist label.
            if (multiple == 1 && decade > 10.0 && x < (float) plot.getRight() - 70.0f)
            {
                g.setColour (style.textColour);
                g.drawText (frequencyLabel (decade), juce::roundToInt (x) - 30, plot.getBottom() + 2, 60, 14,
                            juce::Justification::centred);
            }
        }
    g.setColour (style.textColour);
    // The last frequency is labelled in an 80-pixel box at the right corner.
    g.drawText (frequencyLabel (f.back()) + " Hz", plot.getRight() - 80, plot.getBottom() + 2, 80, 14,
                juce::Justification::centredRight);

    juce::Path trace;
    // One polyline through every point, stroked 1.5 pixels wide.
    trace.startNewSubPath (toX (f[0]), toY (db[0]));
    for (size_t p = 1; p < f.size(); ++p)
        trace.lineTo (toX (f[p]), toY (db[p]));
    g.setColour (kTraceColour);
    g.strokePath (trace, juce::PathStrokeType (1.5f));
    drawFrame (g, plot, "magnitude response", style);
}

} // namespace KS

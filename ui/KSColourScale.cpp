// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSColourScale.h"

#include <cmath>

namespace KS
{

namespace
{
// matplotlib's viridis at t = 0, 0.1, ..., 1; linear in between.
constexpr juce::uint32 kStops[] = { 0xff440154, 0xff482475, 0xff414487, 0xff355f8d, 0xff2a788e, 0xff21918c,
                                    0xff22a884, 0xff44bf70, 0xff7ad151, 0xffbddf26, 0xfffde725 };
constexpr int kIntervals = (int) (sizeof (kStops) / sizeof (kStops[0])) - 1;
} // namespace

juce::Colour ColourScale::at (double t)
{
    // Non-finite input counts as 0. Multiplying by 10 locates the stop below: t = 0.55 gives 5.5,
    // halfway between stops 5 and 6.
    const double position = juce::jlimit (0.0, 1.0, std::isfinite (t) ? t : 0.0) * kIntervals;
    // Capped at 9, so t = 1 blends fully into stop 10 instead of reading past the table.
    const int below = juce::jmin ((int) position, kIntervals - 1);
    return juce::Colour (kStops[below]).interpolatedWith (juce::Colour (kStops[below + 1]), (float) (position - below));
}

juce::Colour ColourScale::forDb (double db)
{
    // -60 dB maps to 0, -30 dB to 0.5 and 0 dB to 1; values beyond either end are clamped in at().
    return at (1.0 - db / kBottomDb);
}

} // namespace KS

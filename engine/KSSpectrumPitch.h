// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace KS
{

/** How many floats one stored spectrum of `bins` bins takes up, up to where the next one starts.
    The filter store and the input histories both lay their spectra out this way: the real parts,
    the imaginary parts, then, from 512 bins on, an unused gap of three cache lines.

    The multiply-accumulate reads several filter and input spectra side by side. Without the gap
    they would start a power of two apart, all in the same cache sets, and with more of them than
    the cache has ways they would evict each other's lines before those are used; the gap moves
    each spectrum three lines on. Below 512 bins it would cost more memory than it saves time. */
constexpr unsigned long spectrumPitch (unsigned long bins) noexcept
{
    constexpr unsigned long padFloats = 48;
    constexpr unsigned long paddedFromBins = 512;
    return bins >= paddedFromBins ? 2 * bins + padFloats : 2 * bins;
}

} // namespace KS

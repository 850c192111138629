// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace KS
{

/** The distance, in floats, from the start of one stored spectrum of `bins` bins (re[bins]
    followed by im[bins]) to the start of the next, in the filter store and the input histories
    alike: 2 x bins, plus a gap of three cache lines once a spectrum has 512 bins or more.

    The gap is there for the multiply-accumulate, which reads several filter and input spectra
    side by side. Spectra exactly a power of two apart would all begin in the same cache sets, and
    with more of them than the cache has ways they evict each other's lines before those are used.
    Shifting each spectrum by three lines spreads them over the sets. Shorter spectra go without:
    there the gap would add much more than the 5% it adds from 512 bins on, for little gain. */
constexpr unsigned long spectrumPitch (unsigned long bins) noexcept
{
    constexpr unsigned long padFloats = 48;
    constexpr unsigned long paddedFromBins = 512;
    return bins >= paddedFromBins ? 2 * bins + padFloats : 2 * bins;
}

} // namespace KS

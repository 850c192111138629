// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace KS
{

/** Floats from one stored spectrum of `bins` bins (re[bins] followed by im[bins]) to the next in
    the engine's spectrum stores, filters and inputs alike: 2 x bins, and for long spectra three
    cache lines more.

    Why: the multiply-accumulate streams several spectra at once (see
    packedMultiplyAccumulateSum). Spectra a power of two apart all start in the same cache sets,
    and more streams than the cache has ways evict each other before their lines are used; the
    gap spreads them over the sets. Only spectra of 512 bins and more get it, where it adds under
    5% to the store (and where the streams are long enough for the conflicts to cost). */
constexpr unsigned long spectrumPitch (unsigned long bins) noexcept
{
    constexpr unsigned long padFloats = 48;
    constexpr unsigned long paddedFromBins = 512;
    return bins >= paddedFromBins ? 2 * bins + padFloats : 2 * bins;
}

} // namespace KS

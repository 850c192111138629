// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace KS
{

/** Floats from the start of one stored input spectrum of `bins` bins to the start of the next
    (KS::SpectrumHistory, and the input spectra of KS::PartitionLevel). A spectrum is stored as
    its real components followed by its imaginary components; from 512 bins on, three unused cache
    lines follow it.

    The padding is for the multiply-accumulate kernel, which reads many input spectra at once.
    Spectra a power of two long would all start in the same cache sets; with more streams than
    the cache has ways, they would evict each other's lines before use. Three lines of padding
    moves each spectrum into other sets. Below 512 bins the padding would cost more memory than it
    saves time. */
constexpr unsigned long spectrumPitch (unsigned long bins) noexcept
{
    constexpr unsigned long padFloats = 48;
    constexpr unsigned long paddedFromBins = 512;
    return bins >= paddedFromBins ? 2 * bins + padFloats : 2 * bins;
}

} // namespace KS

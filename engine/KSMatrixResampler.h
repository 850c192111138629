// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <memory>

struct soxr;

namespace KS
{

/** Brings the filters of a matrix file to another sample rate with libsoxr at its very high
    quality setting (linear phase, passband to about 91 % of the lower Nyquist frequency, stopband
    175 dB down), one filter at a time: the cells of a file lie one after the other in a channel,
    so resampling a whole channel would smear each filter into its neighbours.

    A filter keeps its frequency response: the resampled taps are scaled by fromRate / toRate,
    since a filter's gain at a frequency sums its taps over a second, and the new rate puts
    toRate / fromRate times as many taps into it. The output starts at the same instant as the
    input (libsoxr compensates its own delay) and lasts as long: resampledLength() taps.

    Threading: [any thread] that owns it, never the audio thread (it allocates). */
class MatrixResampler
{
public:
    /** Throws std::bad_alloc when libsoxr cannot set itself up. */
    MatrixResampler (double fromRate, double toRate);
    ~MatrixResampler();
    MatrixResampler (const MatrixResampler&) = delete;
    MatrixResampler& operator= (const MatrixResampler&) = delete;

    /** Taps at the new rate for `length` at the old one: the same duration, rounded up. */
    int64_t resampledLength (int64_t length) const;
    /** The same for any pair of rates, without a resampler. */
    static int64_t resampledLength (int64_t length, double fromRate, double toRate);

    /** Resamples `length` taps into resampledLength (length) taps at `out`. Throws
        std::bad_alloc when libsoxr runs out of memory. */
    void resample (const float* in, int64_t length, float* out);

private:
    const double fromRate;
    const double toRate;
    soxr* resampler = nullptr;
};

} // namespace KS

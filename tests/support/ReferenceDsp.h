// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Independent double-precision references for the DSP tests: a direct DFT and direct-form
// convolutions. Deliberately naive, so that they share nothing with the engine.

#include <cfloat>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

namespace KSTest
{

/** DFT of a real signal, bins 0 ... N/2 (O(N^2), double precision). */
std::vector<std::complex<double>> referenceRealDft (const std::vector<float>& x);

/** Circular convolution of two length-N signals in double precision. */
std::vector<double> referenceCircularConvolution (const std::vector<float>& a,
                                                  const std::vector<float>& b);

/** Linear convolution (full length) in double precision. */
std::vector<double> referenceLinearConvolution (const std::vector<float>& x,
                                                const std::vector<float>& h);

/** One continuous-time filter at any sample rate: a low-pass of cut-off `cutoff` Hz delayed by
    `delay` s, Hann-windowed to `duration` s, sampled at `rate` and scaled by 1 / rate (unit gain
    below the cut-off at every rate). Sampled at two rates, it gives the same frequency response
    as long as cutoff + 2 / duration stays below both Nyquist frequencies. */
std::vector<float> sampledLowPass (double cutoff, double delay, double duration, double rate);

/** Uniform random samples in [-1, 1) from a fixed seed (a 64-bit LCG: same on every machine). */
std::vector<float> randomSignal (size_t n, uint64_t seed);

/** ||a - b||2 / ||b||2, or ||a||2 when b is all zero. */
template <typename A, typename B>
double relativeL2Error (const A& a, const B& b)
{
    double err = 0.0, ref = 0.0;
    for (size_t i = 0; i < b.size(); ++i)
    {
        const double d = (double) a[i] - (double) b[i];
        err += d * d;
        ref += (double) b[i] * (double) b[i];
    }
    return ref > 0.0 ? std::sqrt (err / ref) : std::sqrt (err);
}

/** Round-off bound for a float FFT of N points relative to the signal's L2 norm: each of the
    log2 N butterfly stages adds a few float epsilons of relative error. */
inline double fftTolerance (int n, double stages = 1.0)
{
    return 8.0 * FLT_EPSILON * std::log2 ((double) n) * stages;
}

} // namespace KSTest

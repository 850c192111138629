// SPDX-License-Identifier: GPL-3.0-or-later
#include "ReferenceDsp.h"

namespace KSTest
{

// Each bin k sums x[t] * e^(-2*pi*i*k*t/N) over all N samples; only bins 0 to N/2 are kept, since
// a real signal's other bins mirror them. An empty signal yields a single zero bin.
std::vector<std::complex<double>> referenceRealDft (const std::vector<float>& x)
{
    const size_t n = x.size();
    std::vector<std::complex<double>> bins (n / 2 + 1);
    for (size_t k = 0; k <= n / 2; ++k)
    {
        std::complex<double> sum = 0.0;
        for (size_t t = 0; t < n; ++t)
        {
            // (k * t) mod n keeps the angle small, so the reference itself stays exact to ~1e-15.
            const double angle = -2.0 * M_PI * (double) ((k * t) % n) / (double) n;
            sum += (double) x[t] * std::complex<double> (std::cos (angle), std::sin (angle));
        }
        bins[k] = sum;
    }
    return bins;
}

std::vector<double> referenceCircularConvolution (const std::vector<float>& a,
                                                  const std::vector<float>& b)
{
    // b must hold at least a.size() samples; only its first n are read.
    const size_t n = a.size();
    std::vector<double> y (n, 0.0);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j)
            y[(i + j) % n] += (double) a[i] * (double) b[j];
    return y;
}

std::vector<double> referenceLinearConvolution (const std::vector<float>& x,
                                                const std::vector<float>& h)
{
    if (x.empty() || h.empty())
        return {};
    // Full length is |x| + |h| - 1, e.g. 3 and 2 samples give 4.
    std::vector<double> y (x.size() + h.size() - 1, 0.0);
    for (size_t i = 0; i < x.size(); ++i)
        for (size_t j = 0; j < h.size(); ++j)
            y[i + j] += (double) x[i] * (double) h[j];
    return y;
}

std::vector<float> randomSignal (size_t n, uint64_t seed)
{
    std::vector<float> x (n);
    // The seed is stepped once before the loop, and every step wraps modulo 2^64.
    uint64_t state = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    for (auto& v : x)
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top 53 bits of the state become a double in [0, 1), which is then mapped to [-1, 1).
        v = (float) ((double) (state >> 11) / (double) (1ULL << 53) * 2.0 - 1.0);
    }
    return x;
}

std::vector<float> sampledLowPass (double cutoff, double delay, double duration, double rate)
{
    // E.g. 0.01 s at 48000 Hz gives 480 taps.
    const auto taps = (size_t) std::ceil (duration * rate);
    std::vector<float> h (taps);
    for (size_t n = 0; n < taps; ++n)
    {
        const double t = (double) n / rate;
        const double x = 2.0 * cutoff * (t - delay);
        // At t = delay the sinc is 0/0, so its limit 1 is used there.
        const double sinc = std::abs (x) < 1e-12 ? 1.0 : std::sin (M_PI * x) / (M_PI * x);
        const double hann = 0.5 - 0.5 * std::cos (2.0 * M_PI * t / duration);
        h[n] = (float) (2.0 * cutoff * sinc * hann / rate);
    }
    return h;
}

} // namespace KSTest

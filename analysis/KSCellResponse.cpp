// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSCellResponse.h"

#include "KSvDSP.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace KS
{

namespace
{
// Caps the transform at 2^24 points; compute() refuses longer responses before planning or
// allocating anything.
constexpr int kMaxLog2 = 24;

// Takes a power (a squared amplitude), so 10 log10 of a tap's square is 20 log10 |tap|. Zero
// power, and anything under the floor, gives kFloorDb: power 1e-4 gives -40 dB, and 1e-16 gives
// -140 rather than -160.
float toDb (double power)
{
    return power > 0.0 ? std::max (KS::CellResponse::kFloorDb, (float) (10.0 * std::log10 (power)))
                       : KS::CellResponse::kFloorDb;
}

struct SetupDeleter
{
    void operator() (OpaqueFFTSetup* setup) const noexcept { vDSP_destroy_fftsetup (setup); }
};

/** |DFT(x)|^2 for bins 0 ... n/2 of `taps` zero-padded to n = 2^log2n points. */
bool powerSpectrum (const float* taps, size_t count, int log2n, std::vector<double>& power)
{
    // The unique_ptr destroys the setup on every return, including the early one below.
    const std::unique_ptr<OpaqueFFTSetup, SetupDeleter> setup (vDSP_create_fftsetup ((vDSP_Length) log2n, kFFTRadix2));
    if (setup == nullptr)
        return false;
    const size_t n = (size_t) 1 << log2n;
    // The zero-filled frame supplies the padding past `count`; this relies on count <= n, which
    // compute() ensures when it picks log2n.
    std::vector<float> frame (n, 0.0f), re (n / 2), im (n / 2);
    std::copy (taps, taps + count, frame.begin());
    const DSPSplitComplex spectrum { re.data(), im.data() };
    forwardRealToPacked (setup.get(), frame.data(), &spectrum);

    // The layer's forward transform is 2 x DFT; bin 0 holds DC and Nyquist packed together.
    power.assign (n / 2 + 1, 0.0);
    // The forward transform scales by 2, so each squared value carries a factor of 4. DC sits in
    // re[0] and Nyquist in im[0].
    power[0] = 0.25 * (double) re[0] * re[0];
    power[n / 2] = 0.25 * (double) im[0] * im[0];
    for (size_t k = 1; k < n / 2; ++k)
        power[k] = 0.25 * ((double) re[k] * re[k] + (double) im[k] * im[k]);
    return true;
}
} // namespace

bool CellResponse::compute (const float* taps, size_t count, double rate)
{
    sampleRate = rate;
    impulse.assign (taps, taps + count);
    envelopeDb.resize (count);
    for (size_t k = 0; k < count; ++k)
        envelopeDb[k] = toDb ((double) taps[k] * taps[k]);

    // Picks the smallest power of two no shorter than both the response and kMinimumFftSize. 48000
    // taps give 2^16 = 65536 points; 100 taps give 2^15 = 32768.
    int log2n = 1;
    while (((size_t) 1 << log2n) < std::max (count, (size_t) kMinimumFftSize))
        ++log2n;
    std::vector<double> power;
    // On failure only the spectrum is cleared; impulse and envelopeDb keep the new taps.
    if (log2n > kMaxLog2 || ! powerSpectrum (taps, count, log2n, power))
    {
        frequencies.clear();
        magnitudeDb.clear();
        return false;
    }
    computeMagnitude (power, 1 << log2n);
    return true;
}

void CellResponse::computeMagnitude (const std::vector<double>& power, int fftSize)
{
    const double nyquist = sampleRate / 2.0;
    const double binWidth = sampleRate / fftSize;
    // Geometric step between points, so that point 0 is kLowestFrequency and the last point
    // reaches Nyquist. At 48 kHz it is about 1.0154, and halfStep is about 1.0077.
    const double ratio = std::pow (nyquist / kLowestFrequency, 1.0 / (kFrequencyPoints - 1));
    const double halfStep = std::sqrt (ratio);
    const auto lastBin = (long) power.size() - 1;
    frequencies.resize (kFrequencyPoints);
    magnitudeDb.resize (kFrequencyPoints);

    for (int p = 0; p < kFrequencyPoints; ++p)
    {
        // The band [f / sqrt(ratio), f * sqrt(ratio)) around point p, in bins.
        const double f = p == kFrequencyPoints - 1 ? nyquist : kLowestFrequency * std::pow (ratio, p);
        const long centre = std::clamp (std::lround (f / binWidth), 0l, lastBin);
        // These bounds select the bins k with f / halfStep <= k * binWidth < f * halfStep. At 48
        // kHz with 65536 points, f = 10 Hz spans bins 13.55 to 13.76, so first = 14 and last = 13.
        long first = std::clamp ((long) std::ceil (f / halfStep / binWidth), 0l, lastBin);
        long last = std::clamp ((long) std::ceil (f * halfStep / binWidth) - 1, 0l, lastBin);
        // A band narrower than one bin holds no bin, so the nearest bin stands in for it (14 in
        // the example above).
        if (first > last)
            first = last = centre;
        double sum = 0.0;
        for (long k = first; k <= last; ++k)
            sum += power[(size_t) k];
        frequencies[(size_t) p] = (float) f;
        // Averages rather than sums, so a wide high band with many bins reads at the same level as
        // a narrow low one.
        magnitudeDb[(size_t) p] = toDb (sum / (double) (last - first + 1));
    }
}

} // namespace KS

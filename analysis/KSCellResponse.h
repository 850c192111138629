// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <vector>

namespace KS
{

/** One cell's responses as the matrix picture draws them: its impulse response (linear, and as a
    level envelope in dBFS) and its magnitude response on a logarithmic frequency axis from
    kLowestFrequency up to Nyquist.

    The magnitude comes from one FFT of the whole response, zero-padded to a power of two of at
    least kMinimumFftSize points; each point of the log axis is the mean power of the bins
    nearest to it (at least one), so that a long response's dense high bins are averaged rather
    than sampled.

    Threading: compute() on any non-audio thread (it allocates and plans an FFT). */
class CellResponse
{
public:
    static constexpr double kLowestFrequency = 10.0;
    static constexpr int kMinimumFftSize = 32768;
    static constexpr int kFrequencyPoints = 512;
    static constexpr float kFloorDb = -140.0f;

    /** False when the taps cannot be transformed (more than 2^24 of them). */
    bool compute (const float* taps, size_t count, double sampleRate);

    std::vector<float> impulse;     // the taps
    std::vector<float> envelopeDb;  // 20 log10 |tap|, no lower than kFloorDb
    std::vector<float> frequencies; // Hz, rising geometrically to sampleRate / 2
    std::vector<float> magnitudeDb; // 20 log10 |H(f)| at each of `frequencies`
    double sampleRate = 0.0;

private:
    void computeMagnitude (const std::vector<double>& power, int fftSize);
};

} // namespace KS

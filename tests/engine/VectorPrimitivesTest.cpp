// SPDX-License-Identifier: GPL-3.0-or-later
// The FFT layer against a double-precision DFT and circular convolution: packed layout, the
// scale factors the engine relies on (forward = 2 DFT, inverse(forward) = 2N), and the DC/Nyquist
// handling of spectrum products.
#include "KSComplexVector.h"
#include "KSFftSpec.h"
#include "KSvDSP.h"
#include "ReferenceDsp.h"

#include <algorithm>
#include <gtest/gtest.h>

using namespace KS;
using KSTest::fftTolerance;
using KSTest::randomSignal;
using KSTest::relativeL2Error;

namespace
{
// Parameterised by the transform size N; the sizes are the powers of two from 16 to 16384 listed
// at the instantiation below.
class FftSizes : public testing::TestWithParam<int>
{
};

// Packed forward spectrum of x through the split-pair path (ctoz + zrip), as the engine's frame
// transform and the matrix loader do.
void forwardPacked (FftSpec& fft, const std::vector<float>& x, ComplexVector& spectrum)
{
    // Splits the N real samples into N/2 pairs, even-indexed samples into re and odd-indexed into
    // im, so spectrum must already hold N/2 bins.
    vDSP_ctoz (reinterpret_cast<const DSPComplex*> (x.data()), 2, spectrum.split(), 1, x.size() / 2);
    // The transform runs in place on those pairs and leaves the packed real spectrum in the same
    // arrays.
    vDSP_fft_zrip (fft.setup, spectrum.split(), 1, (vDSP_Length) fft.log2n, kFFTDirection_Forward);
}

// Consumes the spectrum: the inverse transform overwrites it in place, so callers compare or copy
// it before this call.
std::vector<float> inverseToSamples (FftSpec& fft, ComplexVector& spectrum)
{
    std::vector<float> y ((size_t) fft.size);
    vDSP_fft_zrip (fft.setup, spectrum.split(), 1, (vDSP_Length) fft.log2n, kFFTDirection_Inverse);
    // Interleaves re and im back into N consecutive samples, undoing the ctoz split.
    vDSP_ztoc (spectrum.split(), 1, reinterpret_cast<DSPComplex*> (y.data()), 2, y.size() / 2);
    return y;
}
} // namespace

TEST_P (FftSizes, ForwardIsTwiceTheDftInPackedLayout)
{
    const int n = GetParam();
    FftSpec fft;
    fft.setUp (n);
    ASSERT_EQ (fft.size, n);

    // The seed depends on N, so each size gets its own signal.
    const auto x = randomSignal ((size_t) n, 11 + (uint64_t) n);
    ComplexVector spectrum;
    // N/2 bins are enough because DC and Nyquist are both real and share bin 0.
    spectrum.setUp ((unsigned long) n / 2);
    forwardPacked (fft, x, spectrum);

    const auto ref = KSTest::referenceRealDft (x);
    // Flatten both into the packed order: re[0] = DC, im[0] = Nyquist, then bins 1 ... N/2-1.
    std::vector<double> expected, actual;
    // For N = 16, ref[0] is DC and ref[8] is Nyquist; both are compared against re[0] and im[0] of
    // the packed output.
    expected.push_back (2.0 * ref[0].real());
    expected.push_back (2.0 * ref[(size_t) n / 2].real());
    actual.push_back (spectrum.re[0]);
    actual.push_back (spectrum.im[0]);
    // Bins 1 to N/2-1 are ordinary complex bins, compared with real and imaginary parts
    // interleaved.
    for (int k = 1; k < n / 2; ++k)
    {
        expected.push_back (2.0 * ref[(size_t) k].real());
        expected.push_back (2.0 * ref[(size_t) k].imag());
        actual.push_back (spectrum.re[k]);
        actual.push_back (spectrum.im[k]);
    }
    EXPECT_LT (relativeL2Error (actual, expected), fftTolerance (n)) << "N = " << n;
}

TEST_P (FftSizes, InverseOfForwardIsTwoNTimesTheSignal)
{
    const int n = GetParam();
    FftSpec fft;
    fft.setUp (n);
    const auto x = randomSignal ((size_t) n, 23 + (uint64_t) n);

    ComplexVector spectrum;
    spectrum.setUp ((unsigned long) n / 2);
    forwardPacked (fft, x, spectrum);
    const auto y = inverseToSamples (fft, spectrum);

    // With forward = 2 DFT, the round trip scales by 2N; for N = 16 every sample comes back 32
    // times larger.
    std::vector<double> expected (x.begin(), x.end());
    for (auto& v : expected)
        v *= 2.0 * n;
    EXPECT_LT (relativeL2Error (y, expected), fftTolerance (n, 2.0)) << "N = " << n;
}

TEST_P (FftSizes, InverseOfProductIsFourNTimesCircularConvolution)
{
    const int n = GetParam();
    FftSpec fft;
    fft.setUp (n);
    const auto a = randomSignal ((size_t) n, 101);
    const auto b = randomSignal ((size_t) n, 202);

    ComplexVector sa, sb, product;
    sa.setUp ((unsigned long) n / 2);
    sb.setUp ((unsigned long) n / 2);
    product.setUp ((unsigned long) n / 2);
    forwardPacked (fft, a, sa);
    forwardPacked (fft, b, sb);

    // The final argument 1 asks for a plain product without conjugation. The product is taken over
    // all N/2 bins, which mixes DC and Nyquist in bin 0 as if they were one complex number, so the
    // next two lines overwrite bin 0.
    vDSP_zvmul (sa.split(), 1, sb.split(), 1, product.split(), 1, (vDSP_Length) n / 2, 1);
    product.re[0] = sa.re[0] * sb.re[0]; // DC and Nyquist are real and multiply separately
    product.im[0] = sa.im[0] * sb.im[0];
    const auto y = inverseToSamples (fft, product);

    auto expected = KSTest::referenceCircularConvolution (a, b);
    // Each forward transform is 2 DFT, so the product is 4 DFT(a ⊛ b), and the inverse multiplies
    // by a further N, giving 4N.
    for (auto& v : expected)
        v *= 4.0 * n;
    EXPECT_LT (relativeL2Error (y, expected), fftTolerance (n, 3.0)) << "N = " << n;
}

TEST_P (FftSizes, DirectRealPathsMatchTheSplitPairPath)
{
    const int n = GetParam();
    FftSpec fft;
    fft.setUp (n);
    const auto x = randomSignal ((size_t) n, 7);

    ComplexVector viaSplit, direct;
    viaSplit.setUp ((unsigned long) n / 2);
    direct.setUp ((unsigned long) n / 2);
    forwardPacked (fft, x, viaSplit);
    // Checked with exact equality: the direct real path must give bit-identical bins, not just
    // close ones.
    forwardRealToPacked (fft.setup, x.data(), direct.split());
    for (int k = 0; k < n / 2; ++k)
    {
        ASSERT_EQ (direct.re[k], viaSplit.re[k]) << "bin " << k;
        ASSERT_EQ (direct.im[k], viaSplit.im[k]) << "bin " << k;
    }

    // Regenerating the signal from the same seed must reproduce x, so any write into the input
    // would show here.
    EXPECT_EQ (x, randomSignal ((size_t) n, 7)) << "the forward transform keeps its input";

    std::vector<float> y ((size_t) n);
    inversePackedToReal (fft.setup, direct.split(), y.data());
    // Runs after the bin comparison because inverseToSamples destroys viaSplit.
    const auto viaZtoc = inverseToSamples (fft, viaSplit);
    EXPECT_EQ (y, viaZtoc);

    // Samples one float off the SIMD alignment go through the setup's own arrays: same results.
    std::vector<float> shifted ((size_t) n + 1);
    std::copy (x.begin(), x.end(), shifted.begin() + 1);
    ComplexVector fromShifted;
    fromShifted.setUp ((unsigned long) n / 2);
    // The pointer is shifted by one float from the vector's start.
    forwardRealToPacked (fft.setup, shifted.data() + 1, fromShifted.split());
    for (int k = 0; k < n / 2; ++k)
    {
        ASSERT_EQ (fromShifted.re[k], direct.re[k]) << "bin " << k;
        ASSERT_EQ (fromShifted.im[k], direct.im[k]) << "bin " << k;
    }
    std::vector<float> yShifted ((size_t) n + 1);
    // The output is written one float past the start of the vector, and compared from there on.
    inversePackedToReal (fft.setup, direct.split(), yShifted.data() + 1);
    EXPECT_TRUE (std::equal (y.begin(), y.end(), yShifted.begin() + 1));
}

TEST_P (FftSizes, PackedMultiplyAccumulateEqualsProductPlusFixPlusAdd)
{
    const int n = GetParam();
    const unsigned long half = (unsigned long) n / 2;
    // Each signal is 2 × half floats: the first half fills re, the second half fills im.
    const auto xs = randomSignal (2 * half, 3), hs = randomSignal (2 * half, 4),
               accs = randomSignal (2 * half, 5);

    ComplexVector x, h, acc;
    x.setUp (half);
    h.setUp (half);
    acc.setUp (half);
    for (unsigned long k = 0; k < half; ++k)
    {
        x.re[k] = xs[k], x.im[k] = xs[half + k];
        h.re[k] = hs[k], h.im[k] = hs[half + k];
        acc.re[k] = accs[k], acc.im[k] = accs[half + k];
    }

    packedMultiplyAccumulate (*x.split(), *h.split(), *acc.split(), half);

    // Bins 1 and up are checked against the complex multiply-add acc + x·h, computed in double
    // precision.
    for (unsigned long k = 1; k < half; ++k)
    {
        const double er = (double) accs[k] + (double) xs[k] * hs[k] - (double) xs[half + k] * hs[half + k];
        const double ei = (double) accs[half + k] + (double) xs[k] * hs[half + k] + (double) xs[half + k] * hs[k];
        ASSERT_NEAR (acc.re[k], er, 4 * FLT_EPSILON) << "bin " << k;
        ASSERT_NEAR (acc.im[k], ei, 4 * FLT_EPSILON) << "bin " << k;
    }
    // In bin 0, re carries DC and im carries Nyquist; each is multiplied as a real number, with no
    // cross terms.
    EXPECT_NEAR (acc.re[0], (double) accs[0] + (double) xs[0] * hs[0], 4 * FLT_EPSILON);
    EXPECT_NEAR (acc.im[0], (double) accs[half] + (double) xs[half] * hs[half], 4 * FLT_EPSILON);
}

TEST_P (FftSizes, PackedMultiplyAccumulateSumAddsEveryPairOnce)
{
    // The filter spectra interleave their chunks in one block, as a partition's inputs do in the
    // engine's store; pair counts from one to more than a batch of the old four-pair kernel.
    const unsigned long half = (unsigned long) GetParam() / 2;
    const unsigned long column = filterColumnFloats (half);
    for (int count : { 1, 2, 3, 5, 9 })
    {
        std::vector<std::vector<float>> xs, hs;
        std::vector<const float*> x, h;
        for (int q = 0; q < count; ++q)
        {
            xs.push_back (randomSignal (2 * half, 10 + (unsigned) q));
            hs.push_back (randomSignal (2 * half, 40 + (unsigned) q));
        }
        // The count filters are interleaved: filter q's data starts q × column floats into each
        // stride.
        const unsigned long stride = (unsigned long) count * column;
        // Filling the block with NaN makes any float the kernel reads but packedToChunked never
        // wrote poison the sum and fail the test.
        std::vector<float> block ((size_t) count * filterSpectrumFloats (half), std::nanf (""));
        for (int q = 0; q < count; ++q)
        {
            auto& split = hs[(size_t) q];
            const DSPSplitComplex packed { split.data(), split.data() + half };
            // The packed view takes re from the first half of hs[q] and im from the second half,
            // the same layout as the x signals.
            packedToChunked (&packed, block.data() + (unsigned long) q * column, stride, half);
        }
        for (int q = 0; q < count; ++q)
            x.push_back (xs[(size_t) q].data()), h.push_back (block.data() + (unsigned long) q * column);
        const auto accs = randomSignal (2 * half, 5);
        ComplexVector acc;
        acc.setUp (half);
        std::copy (accs.begin(), accs.begin() + (long) half, acc.re);
        std::copy (accs.begin() + (long) half, accs.end(), acc.im);

        packedMultiplyAccumulateSum (x.data(), h.data(), count, stride, *acc.split(), half);

        // The tolerance grows with the number of products summed; for 9 pairs it is 40
        // FLT_EPSILON.
        const double tolerance = 4 * (count + 1) * FLT_EPSILON;
        for (unsigned long k = 0; k < half; ++k)
        {
            double er = accs[k], ei = accs[half + k];
            for (int q = 0; q < count; ++q)
            {
                const double xr = x[(size_t) q][k], xi = x[(size_t) q][half + k];
                const double hr = hs[(size_t) q][k], hi = hs[(size_t) q][half + k];
                // The reference multiplies with the original hs, so an error in chunking or
                // striding shows up as a mismatch.
                er += k == 0 ? xr * hr : xr * hr - xi * hi; // bin 0: DC and Nyquist apart
                ei += k == 0 ? xi * hi : xr * hi + xi * hr;
            }
            ASSERT_NEAR (acc.re[k], er, tolerance) << count << " pairs, bin " << k;
            ASSERT_NEAR (acc.im[k], ei, tolerance) << count << " pairs, bin " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P (PowersOfTwo, FftSizes,
                          testing::Values (16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384));

TEST (FftSpec, SetupHoldsSizeAndLog2AndReleasesCleanly)
{
    FftSpec fft;
    EXPECT_EQ (fft.size, 0);
    fft.setUp (2048);
    EXPECT_EQ (fft.size, 2048);
    EXPECT_EQ (fft.log2n, 11);
    fft.setUp (1024); // a second set-up replaces the first
    EXPECT_EQ (fft.size, 1024);
    fft.setUp (0); // no setup for a size without a transform
    EXPECT_EQ (fft.size, 0);
    EXPECT_EQ (fft.log2n, 0);
}

TEST (VectorRoutines, RampEndsExactlyOnItsEndValue)
{
    // The lengths include 1 and odd counts, so both the single-sample case and uneven lengths are
    // covered.
    for (vDSP_Length n : { 1ul, 2ul, 3ul, 64ul, 441ul, 1000ul })
    {
        std::vector<float> up (n), down (n);
        const float zero = 0.0f, one = 1.0f;
        vDSP_vgen (&zero, &one, up.data(), 1, n);
        vDSP_vgen (&one, &zero, down.data(), 1, n);
        EXPECT_EQ (up.front(), 0.0f) << n;
        EXPECT_EQ (down.front(), 1.0f) << n;
        if (n == 1)
            continue; // a one-sample ramp is its start value
        EXPECT_EQ (up.back(), 1.0f) << n;
        EXPECT_EQ (down.back(), 0.0f) << n;
        // A ramp reversed must equal the opposite ramp at every sample.
        for (vDSP_Length i = 0; i < n; ++i)
            EXPECT_FLOAT_EQ (down[i], up[n - 1 - i]) << n << " at " << i;
    }
}

TEST (VectorRoutines, ElementwiseRoutinesComputeTheirFormulas)
{
    const std::vector<float> a { 1, 2, 3, 4, 5, 6 }, b { 0.5f, -1, 2, 0, 1, 3 };
    std::vector<float> out (6);
    const float s = 2.0f, zero = 0.0f;

    vDSP_vsmul (a.data(), 1, &s, out.data(), 1, 6);
    EXPECT_EQ (out, (std::vector<float> { 2, 4, 6, 8, 10, 12 }));

    out = b;
    vDSP_vsma (a.data(), 1, &s, out.data(), 1, out.data(), 1, 6); // D = A*s + C, D = C
    EXPECT_EQ (out, (std::vector<float> { 2.5f, 3, 8, 8, 11, 15 }));

    // vmma computes A·B + C·D, here a·b + b·b; for the first element that is 1·0.5 + 0.5·0.5 =
    // 0.75, and for the last 6·3 + 9 = 27.
    vDSP_vmma (a.data(), 1, b.data(), 1, b.data(), 1, b.data(), 1, out.data(), 1, 6);
    EXPECT_EQ (out, (std::vector<float> { 0.75f, -1, 10, 0, 6, 27 }));

    // Starting at a[1] with stride 3 reads a[1] and a[4], which are 2 and 5.
    vDSP_vsadd (a.data() + 1, 3, &zero, out.data(), 1, 2); // de-interleave channel 1 of 3
    EXPECT_EQ (out[0], 2.0f);
    EXPECT_EQ (out[1], 5.0f);

    // Clearing all six elements resets the output that the earlier calls left behind.
    vDSP_vclr (out.data(), 1, 6);
    EXPECT_EQ (out, std::vector<float> (6, 0.0f));
}

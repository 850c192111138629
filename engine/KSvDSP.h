// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSSpectrumPitch.h"

// The engine's vector and real-FFT primitives. The routine names, argument orders and results
// follow the vDSP routines the engine was designed around; they are built on FFTW3 (single
// precision) and plain loops that the compiler vectorises.
//
// Packed split spectrum of a real signal of N points: re and im of N/2 floats each. For
// k = 1 ... N/2 - 1 bin k is re[k] + i*im[k]; re[0] holds the DC term and im[0] the Nyquist term.
//
// Scale factors the engine relies on:
//   forward(x)          = 2 * DFT(x)
//   inverse(forward(x)) = 2N * x
// so the inverse of the product of two forward spectra is 4N times their circular convolution.
//
// Threading: an FFTSetup may be used by one thread at a time (it owns scratch memory). Creating
// and destroying setups is serialised internally and may happen on any non-audio thread; running
// a transform allocates nothing, takes no lock and is safe on the audio thread. Creating the
// first setup of a size measures FFTW plans for it unless KS::FftPlanner made them ahead.

#include <cstddef>

namespace KS
{

struct DSPSplitComplex
{
    float* realp;
    float* imagp;
};

struct DSPComplex
{
    float real;
    float imag;
};

using vDSP_Length = unsigned long;
using vDSP_Stride = long;
using FFTRadix = int;
using FFTDirection = int;

constexpr FFTRadix kFFTRadix2 = 0;
constexpr FFTDirection kFFTDirection_Forward = +1;
constexpr FFTDirection kFFTDirection_Inverse = -1;

struct OpaqueFFTSetup;
using FFTSetup = OpaqueFFTSetup*;

/** Setup for real FFTs of 2^log2n points (1 <= log2n <= 24); null on failure. [any non-audio thread] */
FFTSetup vDSP_create_fftsetup (vDSP_Length log2n, FFTRadix radix);

/** Releases a setup (null is ignored). [any non-audio thread] */
void vDSP_destroy_fftsetup (FFTSetup setup);

/** N reals read as N/2 pairs: even samples to realp, odd samples to imagp. strideC must be 2. */
void vDSP_ctoz (const DSPComplex* c, vDSP_Stride strideC, const DSPSplitComplex* z,
                vDSP_Stride strideZ, vDSP_Length halfN);

/** Exact inverse of vDSP_ctoz. */
void vDSP_ztoc (const DSPSplitComplex* z, vDSP_Stride strideZ, DSPComplex* c, vDSP_Stride strideC,
                vDSP_Length halfN);

/** In-place real FFT in the packed layout above. direction +1 forward, -1 inverse.
    log2n must not exceed the setup's size. */
void vDSP_fft_zrip (FFTSetup setup, const DSPSplitComplex* io, vDSP_Stride stride,
                    vDSP_Length log2n, FFTDirection direction);

/** C[k] = A[k] * B[k] (complex, conjugate flag must be 1). C may alias A or B. */
void vDSP_zvmul (const DSPSplitComplex* a, vDSP_Stride ia, const DSPSplitComplex* b, vDSP_Stride ib,
                 const DSPSplitComplex* c, vDSP_Stride ic, vDSP_Length n, int conjugate);

/** C = A + B on both arrays. C may alias A or B. */
void vDSP_zvadd (const DSPSplitComplex* a, vDSP_Stride ia, const DSPSplitComplex* b, vDSP_Stride ib,
                 const DSPSplitComplex* c, vDSP_Stride ic, vDSP_Length n);

/** D[i] = A[i] * s + C[i]. */
void vDSP_vsma (const float* a, vDSP_Stride ia, const float* s, const float* c, vDSP_Stride ic,
                float* d, vDSP_Stride id, vDSP_Length n);

/** D[i] = A[i] * s. */
void vDSP_vsmul (const float* a, vDSP_Stride ia, const float* s, float* d, vDSP_Stride id,
                 vDSP_Length n);

/** E[i] = A[i] * B[i] + C[i] * D[i]. */
void vDSP_vmma (const float* a, vDSP_Stride ia, const float* b, vDSP_Stride ib, const float* c,
                vDSP_Stride ic, const float* d, vDSP_Stride id, float* e, vDSP_Stride ie,
                vDSP_Length n);

/** C[i] = a + i * (b - a) / (n - 1): a ramp whose last value is exactly b (n == 1 gives a). */
void vDSP_vgen (const float* a, const float* b, float* c, vDSP_Stride ic, vDSP_Length n);

/** D[i] = A[i * ia] + s: with s = 0 a strided copy (de-interleaving). */
void vDSP_vsadd (const float* a, vDSP_Stride ia, const float* s, float* d, vDSP_Stride id,
                 vDSP_Length n);

/** C[0 .. n) = 0. */
void vDSP_vclr (float* c, vDSP_Stride ic, vDSP_Length n);

/** The packed-spectrum multiply-accumulate of the frequency-domain engine:
    Acc[k] += X[k] * H[k] for k = 1 ... n-1 (complex) and, for the packed DC/Nyquist pair,
    Acc.re[0] += X.re[0] * H.re[0], Acc.im[0] += X.im[0] * H.im[0].
    Equivalent to vDSP_zvmul, the DC/Nyquist fix and vDSP_zvadd. Runs an AVX2/FMA version where
    the processor has it. */
void packedMultiplyAccumulate (const DSPSplitComplex& x, const DSPSplitComplex& h,
                               const DSPSplitComplex& acc, vDSP_Length n) noexcept;

/** Bins per chunk of a filter spectrum of n bins in the chunked layout: 16 from 16 to 1024 bins,
    else n, one chunk, which is the plain packed layout.

    Up to 1024 bins (mostly level 0, whose input spectra a whole matrix shares), the products of a
    partition over all its inputs read the inputs' spectra from cache and the filter spectra from
    memory; interleaving the filter spectra in chunks makes them one sequential stream. Longer
    spectra belong to the larger levels, whose input spectra (up to 64 x 8 MiB) the cache holds
    badly or not at all: read in chunks from as many places as there are inputs, no prefetcher
    follows them, so those levels read a few whole spectra at a time instead, as streams the
    prefetcher follows. (Chunked up to 2048 bins, its background level of 2048 bins too, the
    64 x 64 x 48000 matrix was late in three of four full bench runs on Zen 4; the cause is not
    settled, and the plain layout is what those levels had before.) */
constexpr vDSP_Length filterChunkBins (vDSP_Length n) noexcept
{
    return n >= 16 && n <= 1024 ? 16 : n;
}

/** Floats from one column of a block of filter spectra to the next within a chunk: 2 w, or for a
    spectrum in one chunk its spectrumPitch(). */
constexpr vDSP_Length filterColumnFloats (vDSP_Length n) noexcept
{
    return filterChunkBins (n) == n ? spectrumPitch (n) : 2 * filterChunkBins (n);
}

/** Floats one filter spectrum of n bins takes in a block (its last chunk padded to a whole one). */
constexpr vDSP_Length filterSpectrumFloats (vDSP_Length n) noexcept
{
    const vDSP_Length w = filterChunkBins (n);
    return w == 0 ? 0 : (n + w - 1) / w * filterColumnFloats (n);
}

/** A packed spectrum of n bins in the chunked layout of the filter spectra: chunk c holds bins
    [c w, c w + w), w = filterChunkBins (n), as their w real components followed by their w
    imaginary components, and starts chunkStride floats after chunk c - 1. A stride larger than 2 w interleaves
    the chunks of several spectra (the columns of a block), so that a kernel summing their
    products reads them as one sequential stream. */
void packedToChunked (const DSPSplitComplex* spectrum, float* chunked, vDSP_Length chunkStride, vDSP_Length n) noexcept;
void chunkedToPacked (const float* chunked, vDSP_Length chunkStride, const DSPSplitComplex* spectrum, vDSP_Length n) noexcept;

/** The same as packedMultiplyAccumulate over `count` pairs at once: Acc += sum over q of
    X_q * H_q, where x[q] points at a packed spectrum stored as n real components followed by n
    imaginary components, and h[q] at a filter spectrum in the chunked layout with the given chunk
    stride (see packedToChunked). Spectra in chunks of 16 bins: chunk by chunk, the accumulator
    stays in registers over all the pairs. Long spectra: a few pairs per pass over the
    accumulator. Runs an AVX2/FMA version where the processor has it. */
void packedMultiplyAccumulateSum (const float* const* x, const float* const* h, int count, vDSP_Length hChunkStride,
                                  const DSPSplitComplex& acc, vDSP_Length n) noexcept;

/** Forward transform of N real samples straight into a packed spectrum: the same result as
    vDSP_ctoz followed by a forward vDSP_fft_zrip, without the intermediate copy. */
void forwardRealToPacked (FFTSetup setup, const float* samples, const DSPSplitComplex* spectrum);

/** Inverse transform of a packed spectrum straight into N real samples: the same result as an
    inverse vDSP_fft_zrip followed by vDSP_ztoc. The spectrum is left unchanged. */
void inversePackedToReal (FFTSetup setup, const DSPSplitComplex* spectrum, float* samples);

/** Number of points of a setup (0 for null). */
int fftSetupSize (FFTSetup setup) noexcept;

} // namespace KS

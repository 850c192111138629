// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSvDSP.h"

#include "KSFftPlanner.h"

#include <fftw3.h>
#include <immintrin.h>

#include <algorithm>
#include <type_traits>
#include <utility>

namespace KS
{

// Every setup of a size shares the process's plans for it: FFTW's new-array execute functions may
// run one plan on several threads at once as long as each brings its own arrays with the
// alignment the plan was made for (fftwf_malloc gives that alignment).
struct OpaqueFFTSetup
{
    int log2n = 0;
    int size = 0;
    FftPlanner::Plans plans;
    float* real = nullptr;         // size samples
    fftwf_complex* cplx = nullptr; // size/2 + 1 bins
};

FFTSetup vDSP_create_fftsetup (vDSP_Length log2n, FFTRadix)
{
    if (log2n < 1 || log2n > 24)
        return nullptr;

    const auto plans = FftPlanner::instance().plansFor ((int) log2n);
    if (plans.forward == nullptr || plans.inverse == nullptr)
        return nullptr;

    auto* setup = new OpaqueFFTSetup();
    setup->log2n = (int) log2n;
    setup->size = 1 << log2n;
    setup->plans = plans;
    setup->real = fftwf_alloc_real ((size_t) setup->size);
    setup->cplx = fftwf_alloc_complex ((size_t) setup->size / 2 + 1);
    return setup;
}

void vDSP_destroy_fftsetup (FFTSetup setup)
{
    if (setup == nullptr)
        return;
    fftwf_free (setup->real);
    fftwf_free (setup->cplx);
    delete setup;
}

int fftSetupSize (FFTSetup setup) noexcept
{
    return setup != nullptr ? setup->size : 0;
}

void vDSP_ctoz (const DSPComplex* c, vDSP_Stride, const DSPSplitComplex* z, vDSP_Stride,
                vDSP_Length halfN)
{
    const float* in = &c->real;
    float* re = z->realp;
    float* im = z->imagp;
    for (vDSP_Length k = 0; k < halfN; ++k)
    {
        re[k] = in[2 * k];
        im[k] = in[2 * k + 1];
    }
}

void vDSP_ztoc (const DSPSplitComplex* z, vDSP_Stride, DSPComplex* c, vDSP_Stride, vDSP_Length halfN)
{
    float* out = &c->real;
    const float* re = z->realp;
    const float* im = z->imagp;
    for (vDSP_Length k = 0; k < halfN; ++k)
    {
        out[2 * k] = re[k];
        out[2 * k + 1] = im[k];
    }
}

namespace
{
// r2c output (N/2 + 1 bins) -> packed split spectrum times 2.
// FFTW's new-array execute functions need arrays aligned like those the plan was made for.
bool sameSimdAlignment (const float* a, const float* b)
{
    return fftwf_alignment_of (const_cast<float*> (a)) == fftwf_alignment_of (const_cast<float*> (b));
}

void packSpectrum (const fftwf_complex* bins, int n, float* re, float* im)
{
    const int half = n / 2;
    re[0] = 2.0f * bins[0][0];
    im[0] = 2.0f * bins[half][0];
    for (int k = 1; k < half; ++k)
    {
        re[k] = 2.0f * bins[k][0];
        im[k] = 2.0f * bins[k][1];
    }
}

// packed split spectrum -> c2r input (N/2 + 1 bins); c2r then yields N times the inverse DFT.
void unpackSpectrum (const float* re, const float* im, int n, fftwf_complex* bins)
{
    const int half = n / 2;
    bins[0][0] = re[0];
    bins[0][1] = 0.0f;
    bins[half][0] = im[0];
    bins[half][1] = 0.0f;
    for (int k = 1; k < half; ++k)
    {
        bins[k][0] = re[k];
        bins[k][1] = im[k];
    }
}
} // namespace

void vDSP_fft_zrip (FFTSetup setup, const DSPSplitComplex* io, vDSP_Stride, vDSP_Length log2n,
                    FFTDirection direction)
{
    if (setup == nullptr || (int) log2n != setup->log2n)
        return;

    const int n = setup->size;
    float* re = io->realp;
    float* im = io->imagp;

    for (int k = 0; k < n / 2; ++k)
    {
        setup->real[2 * k] = re[k];
        setup->real[2 * k + 1] = im[k];
    }

    if (direction == kFFTDirection_Forward)
    {
        fftwf_execute_dft_r2c (setup->plans.forward, setup->real, setup->cplx);
        packSpectrum (setup->cplx, n, re, im);
        return;
    }

    // Inverse: the split pair holds a packed spectrum, not interleaved samples.
    unpackSpectrum (re, im, n, setup->cplx);
    fftwf_execute_dft_c2r (setup->plans.inverse, setup->cplx, setup->real);
    for (int k = 0; k < n / 2; ++k)
    {
        re[k] = setup->real[2 * k];
        im[k] = setup->real[2 * k + 1];
    }
}

void forwardRealToPacked (FFTSetup setup, const float* samples, const DSPSplitComplex* spectrum)
{
    // The forward plans keep their input, so aligned samples are transformed where they are;
    // others go through the setup's own array first.
    const int n = setup->size;
    float* input = const_cast<float*> (samples);
    if (! sameSimdAlignment (samples, setup->real))
    {
        std::copy (samples, samples + n, setup->real);
        input = setup->real;
    }
    fftwf_execute_dft_r2c (setup->plans.forward, input, setup->cplx);
    packSpectrum (setup->cplx, n, spectrum->realp, spectrum->imagp);
}

void inversePackedToReal (FFTSetup setup, const DSPSplitComplex* spectrum, float* samples)
{
    const int n = setup->size;
    unpackSpectrum (spectrum->realp, spectrum->imagp, n, setup->cplx);
    if (sameSimdAlignment (samples, setup->real))
    {
        fftwf_execute_dft_c2r (setup->plans.inverse, setup->cplx, samples);
        return;
    }
    fftwf_execute_dft_c2r (setup->plans.inverse, setup->cplx, setup->real);
    std::copy (setup->real, setup->real + n, samples);
}

void vDSP_zvmul (const DSPSplitComplex* a, vDSP_Stride, const DSPSplitComplex* b, vDSP_Stride,
                 const DSPSplitComplex* c, vDSP_Stride, vDSP_Length n, int)
{
    for (vDSP_Length k = 0; k < n; ++k)
    {
        const float ar = a->realp[k], ai = a->imagp[k];
        const float br = b->realp[k], bi = b->imagp[k];
        c->realp[k] = ar * br - ai * bi;
        c->imagp[k] = ar * bi + ai * br;
    }
}

void vDSP_zvadd (const DSPSplitComplex* a, vDSP_Stride, const DSPSplitComplex* b, vDSP_Stride,
                 const DSPSplitComplex* c, vDSP_Stride, vDSP_Length n)
{
    for (vDSP_Length k = 0; k < n; ++k)
    {
        c->realp[k] = a->realp[k] + b->realp[k];
        c->imagp[k] = a->imagp[k] + b->imagp[k];
    }
}

void vDSP_vsma (const float* a, vDSP_Stride, const float* s, const float* c, vDSP_Stride, float* d,
                vDSP_Stride, vDSP_Length n)
{
    const float scalar = *s;
    for (vDSP_Length i = 0; i < n; ++i)
        d[i] = a[i] * scalar + c[i];
}

void vDSP_vsmul (const float* a, vDSP_Stride, const float* s, float* d, vDSP_Stride, vDSP_Length n)
{
    const float scalar = *s;
    for (vDSP_Length i = 0; i < n; ++i)
        d[i] = a[i] * scalar;
}

void vDSP_vmma (const float* a, vDSP_Stride, const float* b, vDSP_Stride, const float* c,
                vDSP_Stride, const float* d, vDSP_Stride, float* e, vDSP_Stride, vDSP_Length n)
{
    for (vDSP_Length i = 0; i < n; ++i)
        e[i] = a[i] * b[i] + c[i] * d[i];
}

void vDSP_vgen (const float* a, const float* b, float* c, vDSP_Stride, vDSP_Length n)
{
    if (n == 0)
        return;
    const float start = *a, end = *b;
    if (n == 1)
    {
        c[0] = start;
        return;
    }
    const double step = ((double) end - (double) start) / (double) (n - 1);
    for (vDSP_Length i = 0; i + 1 < n; ++i)
        c[i] = (float) ((double) start + (double) i * step);
    c[n - 1] = end; // the ramp must end exactly on b, whatever the rounding of the steps
}

void vDSP_vsadd (const float* a, vDSP_Stride ia, const float* s, float* d, vDSP_Stride id,
                 vDSP_Length n)
{
    const float scalar = *s;
    for (vDSP_Length i = 0; i < n; ++i)
        d[(vDSP_Length) id * i] = a[(vDSP_Length) ia * i] + scalar;
}

void vDSP_vclr (float* c, vDSP_Stride, vDSP_Length n)
{
    for (vDSP_Length i = 0; i < n; ++i)
        c[i] = 0.0f;
}

// The engine's hot loop: memory-bound on large matrices, so it streams four arrays once.
__attribute__ ((target_clones ("arch=haswell", "default"))) void packedMultiplyAccumulate (const DSPSplitComplex& x, const DSPSplitComplex& h,
                                                                                           const DSPSplitComplex& acc, vDSP_Length n) noexcept
{
    if (n == 0)
        return;

    const float* __restrict xr = x.realp;
    const float* __restrict xi = x.imagp;
    const float* __restrict hr = h.realp;
    const float* __restrict hi = h.imagp;
    float* __restrict ar = acc.realp;
    float* __restrict ai = acc.imagp;

    // Bin 0 packs two real values, DC and Nyquist, which multiply separately.
    const float dc = ar[0] + xr[0] * hr[0];
    const float nyquist = ai[0] + xi[0] * hi[0];

    for (vDSP_Length k = 0; k < n; ++k)
    {
        ar[k] += xr[k] * hr[k] - xi[k] * hi[k];
        ai[k] += xr[k] * hi[k] + xi[k] * hr[k];
    }

    ar[0] = dc;
    ai[0] = nyquist;
}

void packedToChunked (const DSPSplitComplex* spectrum, float* chunked, vDSP_Length chunkStride, vDSP_Length n) noexcept
{
    const vDSP_Length w = filterChunkBins (n);
    for (vDSP_Length first = 0; first < n; first += w, chunked += chunkStride)
    {
        const vDSP_Length count = std::min (w, n - first);
        std::copy (spectrum->realp + first, spectrum->realp + first + count, chunked);
        std::copy (spectrum->imagp + first, spectrum->imagp + first + count, chunked + w);
    }
}

void chunkedToPacked (const float* chunked, vDSP_Length chunkStride, const DSPSplitComplex* spectrum, vDSP_Length n) noexcept
{
    const vDSP_Length w = filterChunkBins (n);
    for (vDSP_Length first = 0; first < n; first += w, chunked += chunkStride)
    {
        const vDSP_Length count = std::min (w, n - first);
        std::copy (chunked, chunked + count, spectrum->realp + first);
        std::copy (chunked + w, chunked + w + count, spectrum->imagp + first);
    }
}

namespace
{
// Bin 0 packs two real values, DC and Nyquist, which multiply separately. Returns them with the
// pairs' contributions added, to be put back after the complex loop has run over bin 0 too.
std::pair<float, float> packedDcAndNyquist (const float* const* x, const float* const* h, int count,
                                            const DSPSplitComplex& acc, vDSP_Length n) noexcept
{
    const vDSP_Length w = filterChunkBins (n);
    float dc = acc.realp[0], nyquist = acc.imagp[0];
    for (int q = 0; q < count; ++q)
    {
        dc += x[q][0] * h[q][0];
        nyquist += x[q][n] * h[q][w];
    }
    return { dc, nyquist };
}

// Hands the pairs to kernel (pairs, x, h) `Group` at a time, then the ones left over, with the
// group size as a compile-time constant.
template <int Group, typename Kernel>
void inGroupsOf (const float* const* x, const float* const* h, int count, Kernel&& kernel) noexcept
{
    static_assert (Group >= 1 && Group <= 4, "groups of one to four pairs");
    int k = 0;
    for (; k + Group <= count; k += Group)
        kernel (std::integral_constant<int, Group>(), x + k, h + k);
    switch (count - k)
    {
        case 3: kernel (std::integral_constant<int, 3>(), x + k, h + k); break;
        case 2: kernel (std::integral_constant<int, 2>(), x + k, h + k); break;
        case 1: kernel (std::integral_constant<int, 1>(), x + k, h + k); break;
        default: break;
    }
}

// The filter spectra stream from memory, besides the inputs and the accumulator: more streams
// than the hardware prefetcher follows well. Asking for the line 1 KiB ahead of each took a tenth
// off the large matrices' cost. (A prefetch past the end of an array is harmless: it never
// faults.)
constexpr int kPrefetchFloats = 256;

// How far ahead the chunked kernel asks for the filter stream: two 4 KiB pages.
constexpr int kChunkedPrefetchFloats = 2048;

// From this many bins on, the vector kernel takes two pairs a pass (see below).
constexpr vDSP_Length kBinsForPairsOfTwo = 4096;

// 16 bins of the accumulator held in registers while pairs are added, the real and imaginary sums
// each split in two chains so that the FMAs of consecutive pairs do not wait for each other's
// results.
struct SixteenBinSums
{
    __m256 re0, re1, im0, im1, reB0, reB1, imB0, imB1;

    __attribute__ ((target ("avx2,fma"), always_inline)) inline void load (const float* ar, const float* ai) noexcept
    {
        re0 = _mm256_loadu_ps (ar), re1 = _mm256_loadu_ps (ar + 8);
        im0 = _mm256_loadu_ps (ai), im1 = _mm256_loadu_ps (ai + 8);
        reB0 = reB1 = imB0 = imB1 = _mm256_setzero_ps();
    }

    /** x: 16 real components, their imaginary components n floats on; hr, hi: the filter's. */
    __attribute__ ((target ("avx2,fma"), always_inline)) inline void add (const float* x, vDSP_Length n, const float* hr,
                                                                          const float* hi) noexcept
    {
        const __m256 xr0 = _mm256_loadu_ps (x), xr1 = _mm256_loadu_ps (x + 8);
        const __m256 xi0 = _mm256_loadu_ps (x + n), xi1 = _mm256_loadu_ps (x + n + 8);
        const __m256 hr0 = _mm256_loadu_ps (hr), hr1 = _mm256_loadu_ps (hr + 8);
        const __m256 hi0 = _mm256_loadu_ps (hi), hi1 = _mm256_loadu_ps (hi + 8);
        re0 = _mm256_fmadd_ps (xr0, hr0, re0);
        re1 = _mm256_fmadd_ps (xr1, hr1, re1);
        reB0 = _mm256_fnmadd_ps (xi0, hi0, reB0);
        reB1 = _mm256_fnmadd_ps (xi1, hi1, reB1);
        im0 = _mm256_fmadd_ps (xr0, hi0, im0);
        im1 = _mm256_fmadd_ps (xr1, hi1, im1);
        imB0 = _mm256_fmadd_ps (xi0, hr0, imB0);
        imB1 = _mm256_fmadd_ps (xi1, hr1, imB1);
    }

    __attribute__ ((target ("avx2,fma"), always_inline)) inline void store (float* ar, float* ai) const noexcept
    {
        _mm256_storeu_ps (ar, _mm256_add_ps (re0, reB0));
        _mm256_storeu_ps (ar + 8, _mm256_add_ps (re1, reB1));
        _mm256_storeu_ps (ai, _mm256_add_ps (im0, imB0));
        _mm256_storeu_ps (ai + 8, _mm256_add_ps (im1, imB1));
    }
};

// The AVX2/FMA version: 16 bins a step.
template <int Pairs>
__attribute__ ((target ("avx2,fma"))) void multiplyAccumulatePairsAvx2 (const float* const* x, const float* const* h,
                                                                        float* ar, float* ai, vDSP_Length n) noexcept
{
    const float* xs[Pairs];
    const float* hs[Pairs];
    for (int q = 0; q < Pairs; ++q)
        xs[q] = x[q], hs[q] = h[q];

    vDSP_Length k = 0;
    for (; k + 16 <= n; k += 16)
    {
        SixteenBinSums sums;
        sums.load (ar + k, ai + k);
        for (int q = 0; q < Pairs; ++q)
        {
            const float* hq = hs[q] + k;
            _mm_prefetch ((const char*) (hq + kPrefetchFloats), _MM_HINT_T0);
            _mm_prefetch ((const char*) (hq + n + kPrefetchFloats), _MM_HINT_T0);
            sums.add (xs[q] + k, n, hq, hq + n);
        }
        sums.store (ar + k, ai + k);
    }
    for (; k < n; ++k)
        for (int q = 0; q < Pairs; ++q)
        {
            const float xr = xs[q][k], xi = xs[q][n + k], hr = hs[q][k], hi = hs[q][n + k];
            ar[k] += xr * hr - xi * hi;
            ai[k] += xr * hi + xi * hr;
        }
}

// Portable C++, bin by bin, for either layout (one chunk or chunks of 16 bins); also the vector
// kernel's tail.
void multiplyAccumulateChunked (const float* const* x, const float* const* h, int count, vDSP_Length hChunkStride,
                                float* __restrict ar, float* __restrict ai, vDSP_Length first, vDSP_Length n) noexcept
{
    const vDSP_Length w = filterChunkBins (n);
    for (vDSP_Length k = first; k < n; ++k)
    {
        const vDSP_Length at = k / w * hChunkStride + k % w;
        float sumRe = ar[k], sumIm = ai[k];
        for (int q = 0; q < count; ++q)
        {
            const float xr = x[q][k], xi = x[q][n + k], hr = h[q][at], hi = h[q][at + w];
            sumRe += xr * hr - xi * hi;
            sumIm += xr * hi + xi * hr;
        }
        ar[k] = sumRe;
        ai[k] = sumIm;
    }
}

// The AVX2/FMA version: one chunk of 16 bins a step, the accumulator held in registers over
// every pair. The filter spectra of a partition's inputs interleave their chunks, so that their
// reads run through one sequential stream; the inputs' spectra, read at as many places, are the
// frame's and stay in cache.
//
// One stream alone has few reads in flight: where the hardware prefetcher stops at each 4 KiB page
// (seen on a Xeon with both cores streaming: a third slower than four interleaved streams), the
// stream stalls at every page. Asking for the lines two pages ahead keeps it going there. (Zen 4's
// prefetcher follows the stream by itself, at the speed of a plain sequential read.) They are asked
// for into the second-level cache only: the hardware carries a sequential stream on from there by
// itself, and the first level stays free for the inputs' spectra. Measured on a Xeon guest, paced
// in real time: 5-12% off the 8 x 8 to 64 x 64 matrices whose first level has 1024 bins and off
// the diagonal, back to back about the same; the 64 x 64 x 48000 matrix, which keeps both cores
// busy, about 6% dearer (the median of 11 runs each, inside its spread from run to run). The
// multi-stream kernel above, whose streams the hardware does not follow, was slower with this
// hint and keeps its own.
__attribute__ ((target ("avx2,fma"))) void multiplyAccumulateChunkedAvx2 (const float* const* x, const float* const* h, int count,
                                                                          vDSP_Length hChunkStride, float* ar, float* ai,
                                                                          vDSP_Length n) noexcept
{
    constexpr vDSP_Length w = 16;
    vDSP_Length k = 0;
    for (vDSP_Length chunk = 0; k + w <= n; k += w, chunk += hChunkStride)
    {
        SixteenBinSums sums;
        sums.load (ar + k, ai + k);
        for (int q = 0; q < count; ++q)
        {
            const float* hq = h[q] + chunk;
            _mm_prefetch ((const char*) (hq + kChunkedPrefetchFloats), _MM_HINT_T1);
            _mm_prefetch ((const char*) (hq + w + kChunkedPrefetchFloats), _MM_HINT_T1);
            sums.add (x[q] + k, n, hq, hq + w);
        }
        sums.store (ar + k, ai + k);
    }
    multiplyAccumulateChunked (x, h, count, hChunkStride, ar, ai, k, n);
}

// Decided when the library loads, so that the audio thread never runs a guarded initialisation.
const bool processorHasAvx2AndFma = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");
}();
} // namespace

namespace
{
void multiplyAccumulateWhole (const float* const* x, const float* const* h, int count, float* ar, float* ai,
                              vDSP_Length n) noexcept
{
    // Spectra in one chunk are short (under 16 bins) or long (over 1024). From 4096 bins on they go
    // two pairs a pass, not four. Each stream's real and imaginary halves lie a power of two
    // apart, in the same cache sets (the gaps of spectrumPitch() only separate one spectrum from
    // the next): four pairs and the accumulator crowd the sets more than two. Measured on Zen 4
    // through the engine: the 64 x 64 x 48000 matrix, whose later levels hold 8192 and 16384
    // bins, 15-25% faster; matrices of 1024- and 2048-bin levels about 10% slower, where loading
    // and storing the accumulator half as often matters more.
    if (processorHasAvx2AndFma)
    {
        const auto avx2 = [=] (auto pairs, const float* const* xg, const float* const* hg) noexcept { multiplyAccumulatePairsAvx2<decltype (pairs)::value> (xg, hg, ar, ai, n); };
        if (n >= kBinsForPairsOfTwo)
            inGroupsOf<2> (x, h, count, avx2);
        else
            inGroupsOf<4> (x, h, count, avx2);
    }
    else
        multiplyAccumulateChunked (x, h, count, filterColumnFloats (n), ar, ai, 0, n);
}
} // namespace

void packedMultiplyAccumulateSum (const float* const* x, const float* const* h, int count, vDSP_Length hChunkStride,
                                  const DSPSplitComplex& acc, vDSP_Length n) noexcept
{
    if (n == 0 || count <= 0)
        return;
    const auto [dc, nyquist] = packedDcAndNyquist (x, h, count, acc, n);
    if (filterChunkBins (n) == n)
        multiplyAccumulateWhole (x, h, count, acc.realp, acc.imagp, n);
    else if (processorHasAvx2AndFma)
        multiplyAccumulateChunkedAvx2 (x, h, count, hChunkStride, acc.realp, acc.imagp, n);
    else
        multiplyAccumulateChunked (x, h, count, hChunkStride, acc.realp, acc.imagp, 0, n);
    acc.realp[0] = dc;
    acc.imagp[0] = nyquist;
}

} // namespace KS

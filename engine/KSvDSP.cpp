// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSvDSP.h"

#include <fftw3.h>

#include <map>
#include <mutex>

namespace KS
{

namespace
{
// FFTW's planner is not thread-safe, and measuring plans is slow. Plans are therefore made once
// per size for the whole process, under one lock, and shared by every setup of that size: FFTW's
// new-array execute functions may run one plan on several threads at once as long as each brings
// its own arrays with the alignment the plan was made for (fftwf_malloc gives that alignment).
struct SharedPlans
{
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
};

std::mutex& plannerMutex()
{
    static std::mutex mutex;
    return mutex;
}

SharedPlans plansFor (int log2n)
{
    static std::map<int, SharedPlans> cache;
    std::lock_guard<std::mutex> lock (plannerMutex());

    auto& plans = cache[log2n];
    if (plans.forward == nullptr)
    {
        const int n = 1 << log2n;
        auto* real = fftwf_alloc_real ((size_t) n);
        auto* cplx = fftwf_alloc_complex ((size_t) n / 2 + 1);
        // MEASURE costs a few milliseconds per size once per process; ESTIMATE plans run
        // noticeably slower at the sizes the engine uses.
        const unsigned flags = FFTW_MEASURE | FFTW_DESTROY_INPUT;
        plans.forward = fftwf_plan_dft_r2c_1d (n, real, cplx, flags);
        plans.inverse = fftwf_plan_dft_c2r_1d (n, cplx, real, flags);
        fftwf_free (real);
        fftwf_free (cplx);
    }
    return plans;
}
} // namespace

struct OpaqueFFTSetup
{
    int log2n = 0;
    int size = 0;
    SharedPlans plans;
    float* real = nullptr;          // size samples
    fftwf_complex* cplx = nullptr;  // size/2 + 1 bins
};

FFTSetup vDSP_create_fftsetup (vDSP_Length log2n, FFTRadix)
{
    if (log2n < 1 || log2n > 24)
        return nullptr;

    auto plans = plansFor ((int) log2n);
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
    const int n = setup->size;
    for (int i = 0; i < n; ++i)
        setup->real[i] = samples[i];
    fftwf_execute_dft_r2c (setup->plans.forward, setup->real, setup->cplx);
    packSpectrum (setup->cplx, n, spectrum->realp, spectrum->imagp);
}

void inversePackedToReal (FFTSetup setup, const DSPSplitComplex* spectrum, float* samples)
{
    const int n = setup->size;
    unpackSpectrum (spectrum->realp, spectrum->imagp, n, setup->cplx);
    fftwf_execute_dft_c2r (setup->plans.inverse, setup->cplx, setup->real);
    for (int i = 0; i < n; ++i)
        samples[i] = setup->real[i];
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
__attribute__ ((target_clones ("arch=haswell", "default")))
void packedMultiplyAccumulate (const DSPSplitComplex& x, const DSPSplitComplex& h,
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

} // namespace KS

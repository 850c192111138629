// SPDX-License-Identifier: GPL-3.0-or-later
// The FFT layer and the spectrum multiply-accumulate: ns per call and GFLOP/s.
// Run: build/bench/ks_primitives_bench
#include "KSComplexVector.h"
#include "KSFftSpec.h"
#include "KSvDSP.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

using namespace KS;

namespace
{
// Gives each complex value a deterministic mix of sines and cosines, so every component stays
// within [-1, 1] and the benchmarks start from nonzero data.
void fill (ComplexVector& v, float seed)
{
    for (unsigned long k = 0; k < v.size; ++k)
    {
        v.re[k] = std::sin (seed + (float) k);
        v.im[k] = std::cos (seed * (float) k);
    }
}

// A real FFT of N points costs about 2.5 N log2 N flops (half a complex FFT's 5 N log2 N).
void forwardAndInverse (benchmark::State& state)
{
    const int n = (int) state.range (0);
    FftSpec fft;
    fft.setUp (n);
    std::vector<float> samples ((size_t) n, 0.25f);
    ComplexVector spectrum;
    // A real transform of n points gives n / 2 complex bins, so n = 1024 needs 512 re and 512 im
    // values.
    spectrum.setUp ((unsigned long) n / 2);

    for (auto _ : state)
    {
        forwardRealToPacked (fft.setup, samples.data(), spectrum.split());
        inversePackedToReal (fft.setup, spectrum.split(), samples.data());
        // DoNotOptimize and ClobberMemory make the compiler treat the transformed samples as used,
        // so the two transforms cannot be dropped from the loop.
        benchmark::DoNotOptimize (samples.data());
        benchmark::ClobberMemory();
        samples[0] = 0.25f; // keep the values bounded
    }
    // Counts two transforms per iteration. For n = 1024 this is 2 * 2.5 * 1024 * 10 = 51200 flops.
    // kIsIterationInvariantRate multiplies the value by the iteration count and divides by the
    // elapsed time, which turns it into a rate.
    const double flops = 2.0 * 2.5 * n * std::log2 ((double) n);
    state.counters["GFLOP/s"] = benchmark::Counter (flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void splitPairForwardAndInverse (benchmark::State& state)
{
    const int n = (int) state.range (0);
    FftSpec fft;
    fft.setUp (n);
    ComplexVector spectrum;
    spectrum.setUp ((unsigned long) n / 2);
    fill (spectrum, 0.5f);

    for (auto _ : state)
    {
        // Calls vDSP directly and in place on the same split arrays, with stride 1 and the log2
        // size the FFT spec stores.
        vDSP_fft_zrip (fft.setup, spectrum.split(), 1, (vDSP_Length) fft.log2n, kFFTDirection_Forward);
        vDSP_fft_zrip (fft.setup, spectrum.split(), 1, (vDSP_Length) fft.log2n, kFFTDirection_Inverse);
        benchmark::DoNotOptimize (spectrum.re);
        benchmark::ClobberMemory();
        spectrum.re[0] = 0.5f;
    }
    const double flops = 2.0 * 2.5 * n * std::log2 ((double) n);
    state.counters["GFLOP/s"] = benchmark::Counter (flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// Complex multiply-accumulate over N/2 bins: 8 flops per bin.
void multiplyAccumulate (benchmark::State& state)
{
    const unsigned long half = (unsigned long) state.range (0) / 2;
    ComplexVector x, h, acc;
    x.setUp (half);
    h.setUp (half);
    acc.setUp (half);
    fill (x, 0.1f);
    fill (h, 0.2f);

    for (auto _ : state)
    {
        packedMultiplyAccumulate (*x.split(), *h.split(), *acc.split(), half);
        benchmark::DoNotOptimize (acc.re);
        benchmark::ClobberMemory();
    }
    // Each bin costs 6 flops for the complex product and 2 for the add. For n = 1024 that gives
    // 512 bins and 4096 flops per iteration.
    state.counters["GFLOP/s"] = benchmark::Counter (8.0 * (double) half * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void complexMultiply (benchmark::State& state)
{
    const unsigned long half = (unsigned long) state.range (0) / 2;
    ComplexVector x, h, out;
    x.setUp (half);
    h.setUp (half);
    out.setUp (half);
    fill (x, 0.1f);
    fill (h, 0.2f);

    for (auto _ : state)
    {
        // The final argument 1 asks for a plain product; -1 would conjugate one operand.
        vDSP_zvmul (x.split(), 1, h.split(), 1, out.split(), 1, half, 1);
        benchmark::DoNotOptimize (out.re);
        benchmark::ClobberMemory();
    }
    state.counters["GFLOP/s"] = benchmark::Counter (6.0 * (double) half * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
} // namespace

// Each Arg is a separate run whose FFT size reaches the function as state.range(0).
BENCHMARK (forwardAndInverse)->Arg (1024)->Arg (2048)->Arg (4096)->Arg (8192);
BENCHMARK (splitPairForwardAndInverse)->Arg (1024)->Arg (2048)->Arg (4096)->Arg (8192);
BENCHMARK (multiplyAccumulate)->Arg (1024)->Arg (2048)->Arg (4096)->Arg (8192);
BENCHMARK (complexMultiply)->Arg (1024)->Arg (2048)->Arg (4096)->Arg (8192);

BENCHMARK_MAIN();

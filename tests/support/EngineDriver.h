// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Drives a KS::Convolver the way the audio processor does (wet gain on both engines, sample
// counter, begin switch, process the active engine in place, finish switch), loads matrices into
// the free engine the way the matrix loader finishes a load, and streams whole signals through
// in blocks of given sizes. Also the expected output from the double-precision reference.

#include "KSConvolver.h"
#include "KSPropertiesBase.h"

#include <cstdint>
#include <string>
#include <vector>

namespace KSTest
{

/** A properties view with plain fields. */
struct TestProperties : KS::PropertiesBase
{
    int ins = 2, outs = 2, fft = 1024, block = 512, rate = 48000;
    KS::Layout matrixLayout = KS::Layout::multi;
    bool zeroLatencyOn = false;

    int inputs() const override { return ins; }
    int outputs() const override { return outs; }
    int fftSize() const override { return fft; }
    int samplesPerBlock() const override { return block; }
    int sampleRate() const override { return rate; }
    KS::Layout layout() const override { return matrixLayout; }
    bool zeroLatency() const override { return zeroLatencyOn; }
    bool setFftSize (int n) override
    {
        fft = n;
        return true;
    }
};

/** A convolver whose engines hand every frame to their worker threads: the small matrices of the
    tests would otherwise be computed by the calling thread alone. */
struct WorkerDrivenConvolver : KS::Convolver
{
    WorkerDrivenConvolver() { smallFramesInline = false; }
};

/** taps[o][i]: the impulse response of cell (o, i); empty = a cell without data. */
using Matrix = std::vector<std::vector<std::vector<float>>>;

/** Random dense taps of the given length for every cell (o, i) with keep(o, i); seeded per cell. */
Matrix randomMatrix (int outputs, int inputs, size_t length, uint64_t seed, bool diagonal = false,
                     int emptyEvery = 0);

/** Writes the taps into the free engine's cells and commits it (the end of a matrix load).
    Returns the engine id, 0 on failure. [message thread] */
int loadMatrix (KS::Convolver& convolver, const Matrix& taps, float gain = 1.0f);

/** One host block through the convolver as the processor's processBlock drives it (wet gain,
    sample counter, switch begun, the active engine, switch finished), in place on `channels` (at
    least max(inputs, outputs) channels of n samples). Returns the engine's status. */
KS::Status processBlock (KS::Convolver& convolver, float* const* channels, int numInputs, int numOutputs,
                         int n, float wetGain = 1.0f);

/** Plays silent blocks of n samples until a requested switch has flipped and its crossfade is
    done. Returns the number of blocks played. */
int settleSwitch (KS::Convolver& convolver, int numInputs, int numOutputs, int n);

/** Streams `inputs` (one signal per input, equal lengths) through the convolver in blocks whose
    sizes cycle through `blocks`, with optional hooks before each block. Returns one signal per
    output. */
struct Stream
{
    std::vector<std::vector<float>> outputs;
    std::vector<int> blockStarts; // sample index at which each block began
    std::vector<int> blockSizes;
};
Stream streamThrough (KS::Convolver& convolver, const std::vector<std::vector<float>>& inputs,
                      int numOutputs, const std::vector<int>& blocks, float wetGain = 1.0f);

/** Expected engine output: 4 * gain * sum over i of (x_i * h_oi) delayed by `latency` samples,
    over `length` samples, for every output o (Diagonal: i = o only). */
std::vector<std::vector<double>> expectedOutput (const std::vector<std::vector<float>>& inputs,
                                                 const Matrix& taps, int latency, size_t length,
                                                 double gain = 1.0, bool diagonal = false);

/** Absolute tolerance for output o: 8 * FLT_EPSILON * log2(N) * 4 * gain * max|x| * sum of
    |taps| over the cells feeding o, since every output sample is a sum of products whose
    magnitudes add up to at most that bound and each passes through float FFTs of log2(N)
    stages. Floored at a few float ulps of 1. */
double outputTolerance (const Matrix& taps, int o, int fftSize, double maxInput, double gain = 1.0);

/** Largest |actual - expected| over [from, to) with the index of the worst sample. */
struct Deviation
{
    double worst = 0.0;
    size_t at = 0;
};
Deviation maxDeviation (const std::vector<float>& actual, const std::vector<double>& expected,
                        size_t from, size_t to);

} // namespace KSTest

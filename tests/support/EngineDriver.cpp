// SPDX-License-Identifier: GPL-3.0-or-later
#include "EngineDriver.h"

#include "ReferenceDsp.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace KSTest
{

// Cells are outputs by inputs. With diagonal only cells with i equal to o get taps, and emptyEvery
// skips each emptyEvery-th row-major index: 3 leaves indices 2, 5 and 8 empty. Each cell seeds
// with seed * 1000 plus its index, so a call is reproducible.
Matrix randomMatrix (int outputs, int inputs, size_t length, uint64_t seed, bool diagonal, int emptyEvery)
{
    Matrix taps ((size_t) outputs, std::vector<std::vector<float>> ((size_t) inputs));
    for (int o = 0; o < outputs; ++o)
        for (int i = 0; i < inputs; ++i)
        {
            if (diagonal && i != o)
                continue;
            if (emptyEvery > 0 && (o * inputs + i) % emptyEvery == emptyEvery - 1)
                continue;
            taps[(size_t) o][(size_t) i] = randomSignal (length, seed * 1000 + (uint64_t) (o * inputs + i));
        }
    return taps;
}

int loadMatrix (KS::Convolver& convolver, const Matrix& taps, float gain)
{
    // As the loader does: the outgoing engine's last jobs may still read what is written here.
    if (convolver.switchPending())
        return -1;
    convolver.waitUntilFreeEngineIdle();
    auto& engine = convolver.freeEngine();
    // Every engine cell is rewritten: a cell with no entry in taps, or with empty taps, gets a
    // zero-length buffer and hasData false, so nothing from an earlier load survives. Taps beyond
    // the engine's rows and columns are ignored.
    for (int o = 0; o < engine.cells.rows; ++o)
        for (int i = 0; i < engine.cells.cols; ++i)
        {
            auto& cell = *engine.cells.cell (o, i);
            const auto* h = (size_t) o < taps.size() && (size_t) i < taps[(size_t) o].size()
                                ? &taps[(size_t) o][(size_t) i]
                                : nullptr;
            if (h == nullptr || h->empty())
            {
                cell.taps.create (0);
                cell.hasData = false;
                continue;
            }
            cell.taps.create (h->size());
            std::copy (h->begin(), h->end(), cell.taps.data);
            cell.hasData = true;
        }
    return convolver.commitFreeEngine (gain);
}

KS::Status processBlock (KS::Convolver& convolver, float* const* channels, int numInputs, int numOutputs,
                         int n, float wetGain)
{
    // The gain and sample count are set before beginSwitch, and the status is read only after
    // finishSwitch, so it covers this block.
    convolver.setWetGain (wetGain);
    convolver.handshake().countSamples (n);

    convolver.beginSwitch();
    // In place, as the host's buffer is.
    convolver.activeEngine().process (const_cast<const float**> (channels), numInputs,
                                      const_cast<float**> (channels), numOutputs, n);
    convolver.finishSwitch();
    return convolver.handshake().status();
}

// Zero blocks are fed until no switch is pending, and the number of calls is returned.
int settleSwitch (KS::Convolver& convolver, int numInputs, int numOutputs, int n)
{
    // Processing is in place, so the buffer must hold the larger of the input and output counts.
    const int channelCount = std::max (numInputs, numOutputs);
    std::vector<std::vector<float>> buffer ((size_t) channelCount, std::vector<float> ((size_t) n));
    std::vector<float*> channels;
    for (auto& ch : buffer)
        channels.push_back (ch.data());

    int calls = 0;
    while (convolver.switchPending())
    {
        // Refilled each pass because the previous call overwrote the buffer with output.
        for (auto& ch : buffer)
            std::fill (ch.begin(), ch.end(), 0.0f);
        processBlock (convolver, channels.data(), numInputs, numOutputs, n);
        ++calls;
    }
    return calls;
}

// Block sizes are used in turn, and the last block is cut to what is left: length 10 with blocks
// {4, 3} gives blocks of 4, 3 and 3 starting at 0, 4 and 7. blocks must not be empty, since its
// maximum is dereferenced.
Stream streamThrough (KS::Convolver& convolver, const std::vector<std::vector<float>>& inputs,
                      int numOutputs, const std::vector<int>& blocks, float wetGain)
{
    const int numInputs = (int) inputs.size();
    const size_t length = inputs.empty() ? 0 : inputs[0].size();
    const int maxBlock = *std::max_element (blocks.begin(), blocks.end());
    const int channelCount = std::max (numInputs, numOutputs);

    std::vector<std::vector<float>> buffer ((size_t) channelCount, std::vector<float> ((size_t) maxBlock));
    std::vector<float*> channels;
    for (auto& c : buffer)
        channels.push_back (c.data());

    Stream stream;
    stream.outputs.assign ((size_t) numOutputs, std::vector<float> (length, 0.0f));
    size_t pos = 0;
    for (size_t b = 0; pos < length; ++b)
    {
        const int n = (int) std::min ((size_t) blocks[b % blocks.size()], length - pos);
        for (int c = 0; c < channelCount; ++c)
            for (int k = 0; k < n; ++k)
                buffer[(size_t) c][(size_t) k] = c < numInputs ? inputs[(size_t) c][pos + (size_t) k] : 0.0f;
        stream.blockStarts.push_back ((int) pos);
        stream.blockSizes.push_back (n);
        processBlock (convolver, channels.data(), numInputs, numOutputs, n, wetGain);
        // After in-place processing the first numOutputs channels hold the output, copied to the
        // block's place in the stream.
        for (int o = 0; o < numOutputs; ++o)
            std::copy (buffer[(size_t) o].begin(), buffer[(size_t) o].begin() + n,
                       stream.outputs[(size_t) o].begin() + (long) pos);
        pos += (size_t) n;
    }
    return stream;
}

// Each non-empty cell's reference linear convolution is added into its output, delayed by latency,
// scaled by 4.0 times gain and cut at length.
std::vector<std::vector<double>> expectedOutput (const std::vector<std::vector<float>>& inputs,
                                                 const Matrix& taps, int latency, size_t length,
                                                 double gain, bool diagonal)
{
    std::vector<std::vector<double>> y (taps.size(), std::vector<double> (length, 0.0));
    for (size_t o = 0; o < taps.size(); ++o)
        for (size_t i = 0; i < taps[o].size() && i < inputs.size(); ++i)
        {
            if (taps[o][i].empty() || (diagonal && i != o))
                continue;
            const auto conv = referenceLinearConvolution (inputs[i], taps[o][i]);
            for (size_t t = (size_t) latency; t < length; ++t)
                if (t - (size_t) latency < conv.size())
                    y[o][t] += 4.0 * gain * conv[t - (size_t) latency];
        }
    return y;
}

// The bound grows with row o's L1 norm, log2 of the FFT size, the gain and the largest input. For
// FFT size 1024, L1 2, gain 1 and input 1 it is 640 FLT_EPSILON, about 7.6e-5. The floor keeps an
// empty row's tolerance above zero.
double outputTolerance (const Matrix& taps, int o, int fftSize, double maxInput, double gain)
{
    double l1 = 0.0;
    for (const auto& h : taps[(size_t) o])
        for (float v : h)
            l1 += std::fabs ((double) v);
    const double bound = 8.0 * FLT_EPSILON * std::log2 ((double) fftSize) * 4.0 * gain * maxInput * l1;
    return std::max (bound, 8.0 * FLT_EPSILON);
}

Deviation maxDeviation (const std::vector<float>& actual, const std::vector<double>& expected,
                        size_t from, size_t to)
{
    Deviation d;
    // The range [from, to) is clipped to both vectors.
    for (size_t t = from; t < to && t < actual.size() && t < expected.size(); ++t)
    {
        const double e = std::fabs ((double) actual[t] - expected[t]);
        if (! (e <= d.worst)) // also catches NaN
        {
            // A NaN is stored as infinity so that no later finite error can replace it, and at
            // keeps the first NaN's index.
            d.worst = std::isnan (e) ? INFINITY : e;
            d.at = t;
        }
    }
    return d;
}

} // namespace KSTest

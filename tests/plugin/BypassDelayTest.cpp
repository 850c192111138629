// SPDX-License-Identifier: GPL-3.0-or-later
// The bypassed signal: the input delayed by exactly the latency, and a crossfade that moves by
// one ramp step per sample whenever bypass is switched, with blocks of varying length. The "wet"
// signal stands in for the engine's output with a constant, so both sides are seen.
#include "KSBypassDelay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace
{
constexpr int kRamp = 32, kChannels = 2;
constexpr float kWet = -5.0f;

float inputSample (int channel, int64_t t)
{
    return (float) std::sin (0.01 * (double) t + channel);
}

/** Plays `samples` through the delay in blocks of the given lengths (repeated), bypassed for the
    blocks that start in [bypassFrom, bypassTo), which become the first samples of the first such
    block and of the first block after; returns channel 0 and 1 outputs. */
std::vector<std::vector<float>> play (KS::BypassDelay& delay, int64_t samples, const std::vector<int>& blocks,
                                      int64_t& bypassFrom, int64_t& bypassTo)
{
    int64_t switchedOn = -1, switchedOff = -1;
    std::vector<std::vector<float>> out (kChannels);
    juce::AudioBuffer<float> buffer (kChannels, 64);
    int64_t t = 0;
    for (size_t b = 0; t < samples; ++b)
    {
        const int n = (int) std::min<int64_t> (blocks[b % blocks.size()], samples - t);
        buffer.setSize (kChannels, n, false, false, true);
        for (int c = 0; c < kChannels; ++c)
            for (int i = 0; i < n; ++i)
                buffer.setSample (c, i, inputSample (c, t + i));
        delay.capture (buffer);
        for (int c = 0; c < kChannels; ++c)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (c), kWet, n); // the engine's output
        const bool bypassed = t >= bypassFrom && t < bypassTo;
        if (bypassed && switchedOn < 0)
            switchedOn = t;
        if (! bypassed && switchedOn >= 0 && switchedOff < 0)
            switchedOff = t;
        delay.mix (buffer, bypassed);
        for (int c = 0; c < kChannels; ++c)
            out[(size_t) c].insert (out[(size_t) c].end(), buffer.getReadPointer (c), buffer.getReadPointer (c) + n);
        t += n;
    }
    bypassFrom = switchedOn;
    bypassTo = switchedOff;
    return out;
}
} // namespace

TEST (BypassDelay, BypassedOutputIsTheInputDelayedByTheLatencyAndSwitchingFades)
{
    // Delays longer and shorter than a block, equal to the longest block, and one sample.
    for (const int delaySamples : { 100, 10, 64, 1 })
    {
        SCOPED_TRACE ("delay " + std::to_string (delaySamples));
        KS::BypassDelay delay;
        delay.prepare (kChannels, 64, delaySamples, kRamp);
        int64_t from = 1000, to = 3000;
        const int64_t total = 4000;
        const auto out = play (delay, total, { 64, 1, 37, 64, 5 }, from, to);
        ASSERT_GT (to, from);

        for (int c = 0; c < kChannels; ++c)
        {
            const auto& y = out[(size_t) c];
            for (int64_t t = 0; t < total; ++t)
            {
                // The mix level at sample t: ramps of one step per sample after each switch.
                double level = 0.0;
                if (t >= from && t < to)
                    level = std::min (1.0, (double) (t - from + 1) / kRamp);
                else if (t >= to)
                    level = std::max (0.0, 1.0 - (double) (t - to + 1) / kRamp);
                const double delayed = t >= delaySamples ? inputSample (c, t - delaySamples) : 0.0;
                const double expected = (1.0 - level) * kWet + level * delayed;
                ASSERT_NEAR (y[(size_t) t], expected, 1e-5) << "channel " << c << " sample " << t;
            }
        }
    }
}

TEST (BypassDelay, NoLatencyPassesTheInputAsItIs)
{
    KS::BypassDelay delay;
    delay.prepare (kChannels, 64, 0, 1);
    int64_t from = 0, to = 300;
    const auto out = play (delay, 300, { 64 }, from, to);
    for (int64_t t = 0; t < 300; ++t)
        ASSERT_FLOAT_EQ (out[0][(size_t) t], inputSample (0, t));
}

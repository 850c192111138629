// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>

namespace KS
{

/** Deterministic noise in [-1, 1): a 64-bit LCG, the same on every machine. Used for the demo and
    benchmark files, whose contents must not depend on the platform's random generator. */
class Noise
{
public:
    explicit Noise (uint64_t seed) : state (seed * 2862933555777941757ull + 3037000493ull) {}

    float next()
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (float) ((double) (state >> 11) / (double) (1ull << 53) * 2.0 - 1.0);
    }

private:
    uint64_t state;
};

} // namespace KS

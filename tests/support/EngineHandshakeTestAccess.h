// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The one way tests and measurements reach into a convolver's hand-shake beyond what its
// threads may do: states no real sequence of calls can set up from one thread.

#include "KSEngineHandshake.h"

#include <cstdint>

namespace KS
{

struct EngineHandshakeTestAccess
{
    /** Pretends that another call is inside the engine (or that it has left). */
    static void setCallInside (EngineHandshake& handshake, bool inside) { handshake.callInside = inside; }

    /** Whether the hand-shake sees a call inside the engine. */
    static bool callInside (const EngineHandshake& handshake) { return handshake.callInside.load(); }

    /** Sets the count of samples the audio thread has passed through the engines. */
    static void setSamplesProcessed (EngineHandshake& handshake, int64_t samples) { handshake.samples = samples; }

    /** The audio thread's part of a switch at once, with no audio thread to warm the incoming
        engine up: flips the engines and drops the request. */
    static void switchAtOnce (EngineHandshake& handshake)
    {
        handshake.activeIndexValue ^= 1;
        handshake.request.exchange (0);
    }
};

} // namespace KS

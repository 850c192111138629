// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace KS
{

/** SIGINT, SIGTERM and SIGHUP turned into flags that the message thread polls: a signal handler
    may do nothing but store them (the processor's work is not async-signal-safe).

    Threading: install() on the main thread before any other thread starts (JUCE's, JACK's, the
    engine's), so that they inherit the handlers; the handlers run on whichever thread the kernel
    picks; take...() on the message thread. */
class SignalFlags
{
public:
    static void install();
    /** True once SIGINT or SIGTERM arrived; stays true. */
    static bool stopRequested();
    /** True when SIGHUP arrived since the last call. */
    static bool takeHangup();
    /** The signal that asked to stop (0 before one did). */
    static int stopSignal();
};

} // namespace KS

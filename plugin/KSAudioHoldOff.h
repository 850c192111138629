// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace KS
{

/** Keeps the audio callback out of the engines and the bypass while a rebuild replaces them.

    The processor's own means, not the framework's suspension: a format wrapper that sees a
    suspended processor may pass its input buffer on to the host's outputs (the dry signal). The
    callback raises its flag before it reads the hold-off, and a rebuild raises the hold-off
    before it reads the callback's flag, so once holdOff() has returned no callback touches the
    engines or the bypass until release(): each later one only clears its outputs.

    Threading: enterCallback(), leaveCallback() [audio thread], which allocate nothing, take no
    lock, log nothing and never wait; holdOff() and release() [non-audio thread, one rebuild at a
    time]; isHeldOff() [any thread]. */
class AudioHoldOff
{
public:
    /** Announces a callback, for the whole of it. [audio thread] */
    void enterCallback() noexcept { inCallback.store (true); }
    /** [audio thread] */
    void leaveCallback() noexcept { inCallback.store (false); }

    /** A rebuild holds the audio off: the callback only clears its outputs. [any thread] */
    bool isHeldOff() const noexcept { return heldOff.load(); }

    /** Raises the hold-off and returns once no callback is inside (polled every 2 µs).
        [non-audio thread] */
    void holdOff() noexcept
    {
        heldOff.store (true);
        while (inCallback.load())
            std::this_thread::sleep_for (std::chrono::microseconds (2));
    }

    /** Lets the callbacks at the engines again. [non-audio thread, after holdOff()] */
    void release() noexcept { heldOff.store (false); }

private:
    std::atomic<bool> inCallback { false };
    std::atomic<bool> heldOff { false };
};

} // namespace KS

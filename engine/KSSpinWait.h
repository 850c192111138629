// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace KS
{

/** Waits for work another thread of the engine is finishing, until done() is true.

    Spins first: a job in flight is short. Then sleeps in short steps, because the thread that
    holds the job may run below the waiting one (workers run below the audio thread that
    dispatches them) and wait for this very core: one core, or the others taken by threads above
    it. A waiter that only spun would then wait for ever.

    Threading: [any thread]. Allocates nothing, takes no lock; its only system calls are the
    sleeps, once the spinning is over. */
template <typename Done>
void spinThenSleepUntil (Done&& done) noexcept
{
    for (int spins = 0; ! done(); ++spins)
    {
        if (spins < 4000)
        {
#if defined(__x86_64__) || defined(__i386__)
            _mm_pause();
#endif
        }
        else
        {
            std::this_thread::sleep_for (std::chrono::microseconds (20));
        }
    }
}

} // namespace KS

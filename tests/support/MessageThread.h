// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Tests that need JUCE's message loop run on a test thread while the process's main thread runs
// the real dispatch loop (see MessageThreadTestMain.cpp). These helpers hand work to that loop.

#include <juce_events/juce_events.h>

#include <chrono>
#include <functional>
#include <thread>
#include <type_traits>

namespace KSTest
{

/** Runs fn on the message thread and returns its result once it has finished. */
template <typename Function>
auto onMessageThread (Function&& fn) -> std::invoke_result_t<Function&>
{
    using Result = std::invoke_result_t<Function&>;
    juce::WaitableEvent done;
    if constexpr (std::is_void_v<Result>)
    {
        juce::MessageManager::callAsync ([&] {
            fn();
            done.signal();
        });
        done.wait();
    }
    else
    {
        Result result {};
        juce::MessageManager::callAsync ([&] {
            result = fn();
            done.signal();
        });
        done.wait();
        return result;
    }
}

/** Waits until the message thread has handled everything posted before this call. */
inline void drainMessageThread()
{
    onMessageThread ([] {});
}

/** Polls condition (evaluated on the message thread) until it holds or the timeout passes. */
inline bool waitOnMessageThreadUntil (const std::function<bool()>& condition,
                                      std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (! onMessageThread (condition))
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    return true;
}

} // namespace KSTest

// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSMatrixLoadThread.h"

namespace KS
{

namespace
{
// How often a request that waits for the free engine looks again: a switch takes a few blocks
// of audio after its warm-up, and nobody notices 10 ms more.
constexpr int kBusyPollMs = 10;
} // namespace

MatrixLoadThread::MatrixLoadThread (Callbacks c) : juce::Thread ("KSMatrixLoader"), callbacks (std::move (c)) {}

MatrixLoadThread::~MatrixLoadThread()
{
    stop();
}

void MatrixLoadThread::request (const Request& r)
{
    if (stopped)
        return;
    {
        const juce::ScopedLock held (lock);
        waiting = r;
    }
    if (! isThreadRunning())
        startThread();
    notify();
}

void MatrixLoadThread::stop()
{
    stopped = true;
    {
        const juce::ScopedLock held (lock);
        waiting.reset();
    }
    signalThreadShouldExit();
    notify();
    waitForThreadToExit (-1);
}

bool MatrixLoadThread::isBusy() const
{
    const juce::ScopedLock held (lock);
    return waiting.has_value() || loading;
}

bool MatrixLoadThread::takeWaiting (Request& r)
{
    const juce::ScopedLock held (lock);
    if (! waiting.has_value())
        return false;
    r = std::move (*waiting);
    waiting.reset();
    loading = true;
    return true;
}

bool MatrixLoadThread::hasWaiting() const
{
    const juce::ScopedLock held (lock);
    return waiting.has_value();
}

void MatrixLoadThread::run()
{
    while (! threadShouldExit())
    {
        Request r;
        if (! takeWaiting (r))
        {
            wait (-1); // request() and stop() notify
            continue;
        }
        const int result = loadWhenFree (r);
        if (result != -1 && ! threadShouldExit())
            callbacks.finished (r, result);
        const juce::ScopedLock held (lock);
        loading = false;
    }
}

int MatrixLoadThread::loadWhenFree (const Request& r)
{
    // -1 while the request is still to be loaded: a newer one or the end drops it.
    int result = -1;
    while (! threadShouldExit() && ! hasWaiting())
    {
        if (! callbacks.freeEngineBusy())
            result = callbacks.load (r);
        if (result != -1)
            break;
        wait (kBusyPollMs);
    }
    return result;
}

} // namespace KS

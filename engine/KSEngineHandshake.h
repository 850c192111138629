// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSStatus.h"

#include <atomic>
#include <cstdint>

namespace KS
{

struct EngineHandshakeTestAccess;

/** The flags through which the threads hand a convolver's two engines over without locks, and
    through which the audio thread reports on its calls. Each function says which party may call
    it:
    - the audio thread: the processor around each block, the engines inside it;
    - a loader: whoever holds the convolver's load flag (a matrix load, the diagonal copy, a
      rebuild that keeps its matrix), writing only into the free engine;
    - a rebuild: replaces the engines while the processor keeps the audio thread out.

    A switch, block by block on the audio thread:
    1. acknowledgeRequest() (processor, before the active engine runs): a newly raised request is
       acknowledged, the crossfade armed, readiness cleared and the incoming ring marked for
       clearing; the convolver then counts the warm-up.
    2. The active engine warms the incoming one up (takeIncomingRingClear() once, then
       markIncomingReady() when its output is complete).
    3. completeSwitch() (processor, after the active engine): once ready, the engines flip and the
       request drops.
    4. The next call, on the incoming engine, crossfades (beginCrossfade()) and ends the switch
       (endCrossfade()): only then may a loader write into the outgoing engine.

    Who writes and who reads each flag:
    | flag             | written by                                        | read by               |
    |------------------|---------------------------------------------------|-----------------------|
    | request          | loader (exchange to 1); processor at the flip and | processor, loader,    |
    |                  | rebuild (exchange to 0)                           | anyone                |
    | acknowledged     | processor; rebuild                                | processor             |
    | ready            | active engine (set); incoming engine, processor,  | processor, incoming   |
    |                  | rebuild and engine update (clear)                 | engine                |
    | crossfade        | processor (set); incoming engine (clear, release) | engines; loader       |
    |                  | rebuild (clear)                                   | (acquire)             |
    | clearRing        | processor (set); active engine (clear); rebuild   | active engine         |
    | activeIndexValue | processor (flip)                                  | anyone                |
    | muted            | rebuild (set); loader (clear)                     | processor, anyone     |
    | muteCountdown    | rebuild (set); engine (minus each block)          | engine                |
    | statusCode       | engine                                            | processor             |
    | samples          | processor (plus each block that reaches an        | loader (its log line) |
    |                  | engine)                                           |                       |
    | callInside       | engine (exchange on entry, acquire; release on    | engine                |
    |                  | exit)                                             |                       |

    The flags that only the audio thread and a rebuild write (acknowledged, ready, clearRing,
    muteCountdown, statusCode) are relaxed atomics: the rebuild's hold-off of the audio thread orders
    them, and relaxed keeps the audio thread's accesses plain loads and stores while a test or a
    tool that looks at them between blocks from another thread reads a whole value.

    Threading: the audio thread's functions allocate nothing, take no lock, log nothing and never
    wait. */
class EngineHandshake
{
public:
    EngineHandshake() = default;
    EngineHandshake (const EngineHandshake&) = delete;
    EngineHandshake& operator= (const EngineHandshake&) = delete;

    //==============================================================================
    /** The index (0 or 1) of the engine the processor calls. [any thread] */
    int activeIndex() const noexcept { return (int) (activeIndexValue.load() & 1); }

    /** A loader has raised a switch that the processor has not yet completed. [any thread] */
    bool switchRequested() const noexcept { return request.load() != 0; }

    /** True from a raised request until the crossfade to the incoming engine has ended: the free
        engine may then be read by the audio thread and its workers. [any thread] */
    bool switchPending() const noexcept
    {
        // The request first: the processor sets crossfade before it exchanges the request to 0 at
        // the flip, so a 0 read here makes that flag visible, and it stays set until the
        // crossfading call has done with the outgoing engine. (Read the other way round, both
        // could be seen clear in the window between flip and crossfade.)
        return request.load() != 0 || crossfade.load (std::memory_order_acquire);
    }

    /** The incoming engine's crossfade has not run yet (the switch may already have flipped).
        [any thread] */
    bool crossfadePending() const noexcept { return crossfade.load (std::memory_order_acquire); }

    /** While muted the processor plays silence and calls no engine. [any thread] */
    bool isMuted() const noexcept { return muted.load(); }

    /** Samples passed through the engines so far. [any thread] */
    int64_t samplesProcessed() const noexcept { return samples.load(); }

    //==============================================================================
    /** The free engine holds a complete new matrix: the processor switches to it.
        [loader, with the load flag] */
    void requestSwitch() noexcept { request.exchange (1); }

    /** A matrix is there to be played. [loader, with the load flag; rebuild] */
    void unmute() noexcept { muted = false; }

    //==============================================================================
    /** New engines hold no matrix: silence until one is committed. [rebuild] */
    void mute() noexcept { muted = true; }

    /** Both engines are new: a switch that was pending refers to neither of them. [rebuild] */
    void cancelSwitch() noexcept
    {
        request.exchange (0);
        acknowledged.store (false, std::memory_order_relaxed);
        crossfade = false;
        ready.store (false, std::memory_order_relaxed);
        clearRing.store (false, std::memory_order_relaxed);
    }

    /** The next `samples` samples play at the engines' muted gain. [rebuild] */
    void startMuteCountdown (int samplesToMute) noexcept { muteCountdown.store (samplesToMute, std::memory_order_relaxed); }

    /** An engine was (re)configured: it is ready for nothing. [rebuild] */
    void clearReady() noexcept { ready.store (false, std::memory_order_relaxed); }

    //==============================================================================
    /** Counts a block that reaches the engines. [audio thread, processor] */
    void countSamples (int numSamples) noexcept { samples += numSamples; }

    /** Step 1 of a switch: true when a request was newly acknowledged, and the caller then sets
        the outgoing engine's warm-up. [audio thread, processor] */
    bool acknowledgeRequest() noexcept
    {
        if (request.load() != 1 || acknowledged.load (std::memory_order_relaxed))
            return false;
        crossfade = true;
        ready.store (false, std::memory_order_relaxed);
        clearRing.store (true, std::memory_order_relaxed);
        acknowledged.store (true, std::memory_order_relaxed);
        return true;
    }

    /** Step 3: once the incoming engine is ready, flips the engines and drops the request; true
        when it flipped. [audio thread, processor] */
    bool completeSwitch() noexcept
    {
        if (request.load() != 1 || ! ready.load (std::memory_order_relaxed))
            return false;
        activeIndexValue ^= 1;
        acknowledged.store (false, std::memory_order_relaxed);
        request.exchange (0);
        return true;
    }

    /** The engine's status of the last call: none, or why it played silence. [audio thread] */
    Status status() const noexcept { return statusCode.load (std::memory_order_relaxed); }

    //==============================================================================
    /** Enters an engine call; false, touching nothing, when another call is inside.
        [audio thread, engine] */
    bool enterCall() noexcept { return ! callInside.exchange (true, std::memory_order_acquire); }

    /** Leaves the call enterCall() entered. [audio thread, engine] */
    void leaveCall() noexcept { callInside.store (false, std::memory_order_release); }

    /** [audio thread, engine] */
    void reportStatus (Status code) noexcept { statusCode.store (code, std::memory_order_relaxed); }

    /** Counts `numSamples` off the mute countdown; true when this block plays muted.
        [audio thread, engine] */
    bool countDownMute (int numSamples) noexcept
    {
        const int left = muteCountdown.load (std::memory_order_relaxed);
        if (left <= 0)
            return false;
        muteCountdown.store (left - numSamples, std::memory_order_relaxed);
        return true;
    }

    /** Samples still to play muted (0 or less: none). [audio thread, between calls] */
    int mutedSamplesLeft() const noexcept { return muteCountdown.load (std::memory_order_relaxed); }

    /** A switch is under way: acknowledged, and its crossfade has not run yet. The audio thread
        reads what it wrote itself. [audio thread, engine] */
    bool switchUnderWay() const noexcept { return crossfade.load (std::memory_order_relaxed); }

    /** The incoming engine's ring is to be cleared before its first dispatch: true once, and the
        mark is gone. [audio thread, active engine] */
    bool takeIncomingRingClear() noexcept
    {
        if (! clearRing.load (std::memory_order_relaxed))
            return false;
        clearRing.store (false, std::memory_order_relaxed);
        return true;
    }

    /** Step 2: the incoming engine's output is complete; the processor may flip.
        [audio thread, active engine] */
    void markIncomingReady() noexcept { ready.store (true, std::memory_order_relaxed); }

    /** The next call crossfades into the incoming engine. [audio thread, between calls] */
    bool crossfadesNextCall() const noexcept { return crossfade.load() && ready.load (std::memory_order_relaxed); }

    /** Step 4: true when this call crossfades (the first of the incoming engine after the flip);
        readiness is used up. [audio thread, incoming engine] */
    bool beginCrossfade() noexcept
    {
        if (! crossfade.load (std::memory_order_relaxed) || ! ready.load (std::memory_order_relaxed))
            return false;
        ready.store (false, std::memory_order_relaxed);
        return true;
    }

    /** The switch is over: every read of the outgoing engine comes before (release), so a loader
        that sees it (acquire) may write into that engine. [audio thread, incoming engine] */
    void endCrossfade() noexcept { crossfade.store (false, std::memory_order_release); }

private:
    friend struct EngineHandshakeTestAccess;

    std::atomic<int64_t> activeIndexValue { 0 };
    std::atomic<bool> muted { true };
    std::atomic<bool> callInside { false };
    std::atomic<int> request { 0 };
    std::atomic<bool> acknowledged { false };
    std::atomic<int> muteCountdown { 0 };
    std::atomic<Status> statusCode { Status::none };
    std::atomic<bool> ready { false };
    std::atomic<bool> crossfade { false };
    std::atomic<bool> clearRing { false };
    std::atomic<int64_t> samples { 0 };
};

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSDeferredMatrixLoad.h"
#include "KSEngineHandshake.h"
#include "KSFilterMT.h"
#include "KSInputDataBuffer.h"
#include "KSMatrixFile.h"
#include "KSPropertiesBase.h"
#include "KSStatus.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace KS
{

/** The engine as the rest of the plug-in sees it: a pair of KS::FilterMT engines, one active
    (called for every block) and one free to receive a new matrix, the input buffer and input
    history both share, and the flags through which the audio thread, the matrix loader and the
    reconfiguration code hand the engines over without locks.

    Per block the processor (audio thread): counts the block's samples; beginSwitch(); calls
    process() of the active engine; finishSwitch(). The flags of that hand-over, and who may write
    and read each, are KS::EngineHandshake's (handshake()). The load flag (loadInProgress) is the
    loader's: taken by exchange, one holder at a time.

    A switch is pending from the moment the switch request is raised until the incoming engine's
    crossfading call has finished with the outgoing engine; the request drops at the flip, one
    call earlier, so the pending crossfade covers the rest. Nothing may write into the free engine
    while switchPending() is true (it is the outgoing engine after the flip).

    Threading: create() and destruction [non-audio thread] while the audio thread is kept out;
    setFilterMatrix(), loadDeferredMatrix() and commitFreeEngine() [message thread, or the
    thread that loads: a host's reconfiguration, the plug-in's background loader], one at a time
    (the load flag); the hand-shake as KS::EngineHandshake says. */
class Convolver
{
public:
    Convolver();
    explicit Convolver (std::shared_ptr<juce::FileLogger> log);
    virtual ~Convolver();

    Convolver (const Convolver&) = delete;
    Convolver& operator= (const Convolver&) = delete;

    /** Builds a new pair of engines from the properties (N = fftSize(), or in zero-latency mode
        the smallest power of two of at least 2 x samplesPerBlock()) and logs "Created new multi threaded filtering engine (FFT size: N)."
        [non-audio thread, audio thread kept out] */
    void create (const PropertiesBase& properties);

    /** Every rate is accepted: a matrix file at another rate than the host's is resampled when
        it loads. (So nothing raises Status::badSampleRate.) [any thread] */
    virtual bool checkSampleRate (int rate);

    /** Samples between an input and its output, for the host's latency report: B of the active
        engine (the host block in zero-latency mode, where N = 2d); 0 without engines. [any thread] */
    int latencySamples() const noexcept;

    bool hasEngines() const noexcept { return engines != nullptr; }
    FilterMT& activeEngine() const noexcept { return engines[engineHandshake.activeIndex()]; }
    FilterMT& freeEngine() const noexcept { return engines[engineHandshake.activeIndex() ^ 1]; }
    /** Engine 0 or 1 of the pair (hasEngines() first). [any thread] */
    FilterMT& engine (int index) const noexcept { return engines[index]; }

    /** The hand-over of the engines between the threads; each of its functions says who may call
        it. */
    EngineHandshake& handshake() noexcept { return engineHandshake; }
    const EngineHandshake& handshake() const noexcept { return engineHandshake; }

    /** Forgets a pair that create() left half built (out of memory): without engines every block
        is silent. [non-audio thread, audio thread kept out] */
    void discardEngines() noexcept { engines.reset(); }

    /** The host block the engines were built for (samplesPerBlock() at create(), 512 for 0).
        [any thread, engines not being rebuilt] */
    int nominalBlockLength() const noexcept { return nominalBlock; }

    /** Sets the wet gain both engines play with. [audio thread] */
    void setWetGain (float gain) noexcept;

    /** Completes a load into the free engine once its taps are written (the end of
        setFilterMatrix): computes its partition spectra with `gain`, gives it an input history
        long enough for its partitions (a longer one is prepared here, off the audio thread, and
        adopted by the audio thread when the engine becomes active), raises the switch request and
        unmutes. Returns the engine's id; -1, touching nothing, while a switch is pending;
        0 when no history of that length can be had while a longer history from an earlier load
        is still waiting (which a pending switch covers: see switchPending()). Throws
        std::bad_alloc, after which the engine is consistent and not switched to. [the loading
        thread, while it holds loadInProgress] */
    int commitFreeEngine (float gain = 1.0f);

    /** True from a raised switch request until the crossfade to the incoming engine has ended:
        the free engine may then be read by the audio thread and its workers, and no load may
        write into it. [any non-audio thread] */
    bool switchPending() const noexcept { return engineHandshake.switchPending(); }

    /** The audio callback's side of a switch, before the active engine processes the block: a
        newly raised switch request is acknowledged, the incoming engine's crossfade is armed and
        the warm-up is counted from the outgoing engine's filter length and the host's nominal
        block (never from the length of the last call, which may be a single sample).
        [audio thread] */
    void beginSwitch() noexcept;

    /** After the active engine has processed the block: once the incoming engine is ready, the
        engines flip and the request drops (the crossfade runs in the next call).
        [audio thread] */
    void finishSwitch() noexcept;

    /** Loads the matrix file at `path` into the free engine and requests the switch to it.
        `inputs` and `outputs` give the matrix shape to fill (negative: the free engine's own
        column or row count). The free engine's layout picks the cells (see KS::MatrixFile). An
        empty path prepares the free engine's current matrix again and switches to it. A file
        at another rate than hostSampleRate() is resampled to it, filter by filter (see
        KS::MatrixResampler), and "resampled from <file rate> Hz to <host rate> Hz" is logged;
        a rate no audio file uses, or filters that would grow beyond
        MatrixFile::maxResampledLength, are refused. A file read whole (a SOFA set, a file to
        resample) is read before the load flag is taken, so that nothing waits for a slow read.

        Returns the id of the engine that now holds the matrix; 0 when the file cannot be
        opened, gives filters of length 0 or does not fit in memory (the running engine plays
        on, nothing is switched); -1 when the free engine is busy: another load runs, or an
        earlier load still waits to be switched in. A busy load is not lost: it is kept (the
        newest request wins) and loadDeferredMatrix() carries it out once the switch has
        completed. With `keepWhenBusy` false a busy load is refused and not kept: a caller that
        waits for the free engine itself (a background loader) tries again. Never throws.
        [message thread, the thread of a parameter change, or a background loader] */
    int setFilterMatrix (juce::String path, int inputs, int outputs, bool keepWhenBusy = true);

    /** True while a load refused as busy waits to be carried out. [any non-audio thread] */
    bool hasDeferredMatrix() const { return deferredLoad.isPending(); }

    /** Carries out the load kept by a busy setFilterMatrix() once the free engine is free again:
        the processor's 100 ms timer calls this. Returns -1 when there is nothing to do yet (no
        request, or still busy: the request stays), otherwise the result of the load (0 failed,
        else the engine id). [message thread] */
    int loadDeferredMatrix();

    /** Gives both engines one fresh, zeroed input history long enough for the longer of them.
        create() ends with this; a caller that has moved a matrix into an engine of a new pair
        calls it again. [non-audio thread, audio thread kept out] */
    void createSharedHistory();

    /** Returns once no worker of the free engine is computing any more. Just after a switch the
        outgoing engine's background work, published while it was active, may still run, and the
        crossfade block may dispatch its head once more; whoever writes into the free engine
        waits for them first. Yields: the wait is at most one block period of its largest
        level. [non-audio thread] */
    void waitUntilFreeEngineIdle() const noexcept;

    /** Gives the free engine's matrix memory back to the system once nothing can need it: no
        switch pending, no load running or kept for later. Returns whether it released a matrix.
        [message thread] */
    bool releaseFreeEngineMatrix();

    /** Runs `read` on the engine that holds the newest matrix (the one the last load or
        diagonal copy switched to, even before its crossfade; else the active engine), with the
        load flag held so that nothing writes into either engine meanwhile. `serial` changes
        whenever another matrix becomes the newest or the engines are rebuilt: a reader that
        reads cell after cell compares it to see that all its cells come from one matrix.
        Returns false, without calling `read`, while someone else holds the load flag or there
        are no engines. A load that meets the flag held here waits for it instead of being
        deferred, so `read` must be short (a cell, not a matrix). [non-audio thread] */
    bool readNewestMatrix (const std::function<void (const Filter& engine, int64_t serial)>& read);

    /** Why the file of the last load could not be read (a conf's "decoder.conf:12: ..."); empty
        when it could. [any non-audio thread] */
    juce::String lastReadError() const;

    /** Bytes of the current input history (both engines read it). [non-audio thread] */
    unsigned long historyBytes() const noexcept;

    /** First engine id of the process; every engine created takes the next number. */
    static std::atomic<int> ms_filterIdCounter;

    /** Takes loadInProgress, waiting for whoever holds it (a load holds it for as long as reading
        its file takes; nothing that holds it waits for the caller). Never on the audio thread. */
    void acquireLoadFlag() noexcept;
    /** Takes loadInProgress if nobody holds it; never waits. */
    bool tryAcquireLoadFlag() noexcept { return loadInProgress.exchange (1) == 0; }
    void releaseLoadFlag() noexcept { loadInProgress.exchange (0); }
    /** Someone holds the load flag. [any thread] */
    bool loadRunning() const noexcept { return loadInProgress.load() != 0; }

    /** Sets the host's sample rate, which matrix files are brought to on loading (0: unknown,
        files are then taken at their own rate); returns the rate it replaces. [the thread the
        host prepares the processor on] */
    int setHostSampleRate (int rate) noexcept { return hostRateForLoads.exchange (rate); }
    /** [any thread] */
    int hostSampleRate() const noexcept { return hostRateForLoads.load(); }

    /** The rate of the last matrix loaded from a file (the file's, or the host's when it was
        resampled); 0 before the first. [any thread] */
    int loadedMatrixRate() const noexcept { return matrixRate.load(); }
    /** The rate of the file that matrix was read from: not loadedMatrixRate() when it was
        resampled. Read loadedMatrixRate() first: this is written before it. [any thread] */
    int loadedMatrixFileRate() const noexcept { return matrixFileRate.load(); }
    /** True when the data of the file that matrix was read from ended before its header said
        (the log says how). [any thread] */
    bool loadedMatrixCutShort() const noexcept { return matrixCutShort.load(); }

    // Levels whose work is too small to pay for waking a worker are computed by the audio thread
    // (see FilterMT::levelsRunInline). Off: all work goes to the workers, whatever its size.
    bool smallFramesInline = true;
    // 0: each engine chooses its partition scheme by cost; n > 0: n levels wherever the filter
    // length allows (tests and measurements).
    int forcedLevels = 0;
    // Not empty: the larger levels' sizes in multiples of B (PartitionScheme::withRatios), as far
    // as the filter length allows, instead of the engine's choice (tests and measurements).
    std::vector<int> forcedRatios;

    /** Background work (tail sums, partition levels) that was not done when it was due, so that
        the audio thread had to finish it itself: how often that happened. [any thread] */
    int64_t lateBackgroundWork() const noexcept { return lateWork.load(); }
    /** [audio thread] */
    void countLateBackgroundWork() noexcept { lateWork.fetch_add (1, std::memory_order_relaxed); }

    /** Tests and measurements only: every background job is delayed by this many microseconds,
        as on a machine too busy to keep up. [any thread] */
    void delayBackgroundJobs (int microseconds) noexcept { jobDelay.store (microseconds); }
    /** [worker thread] */
    int backgroundJobDelayMicroseconds() const noexcept { return jobDelay.load (std::memory_order_relaxed); }

    std::shared_ptr<juce::FileLogger> logger;
    /** How far a load has come, in whole percents of the file read (of the cells written, for a
        file read whole: another rate, a SOFA set), once it has run for loadProgressDelay (a
        shorter load shows nothing); then -1 when it has ended, however it ended. Called by the
        loading thread (the caller of setFilterMatrix).
        Set before loads start (the processor's matrix control); empty: nothing reported. */
    std::function<void (int percent)> loadProgress;
    std::chrono::steady_clock::duration loadProgressDelay = std::chrono::milliseconds (500);
    /** No load is wanted any more (the instance is going): a running load stops at its next
        segment or cell, leaves the free engine without a matrix and fails (result 0), and so
        does every later one. [the owner's thread] */
    void abandonLoads() noexcept { loadsAbandoned.store (true); }
    /** [any thread] */
    bool loadsAreAbandoned() const noexcept { return loadsAbandoned.load(); }

    InputDataBuffer input;

private:
    std::unique_ptr<FilterMT[]> engines;
    EngineHandshake engineHandshake;
    std::atomic<int> loadInProgress { 0 };
    int nominalBlock = 512;
    std::atomic<int> hostRateForLoads { 0 };
    // Written by the loader: the file rate first, the rate with the shortfall.
    std::atomic<int> matrixRate { 0 };
    std::atomic<int> matrixFileRate { 0 };
    std::atomic<bool> matrixCutShort { false };
    std::atomic<int64_t> lateWork { 0 }; // written by the audio thread, read by anyone
    std::atomic<int> jobDelay { 0 };     // written by tests and measurements, read by the workers
    std::atomic<bool> loadsAbandoned { false };

    void destroyEngines();
    bool freeEngineBusy() const noexcept;
    int loadMatrix (const DeferredMatrixLoad::Request& request, bool keepWhenBusy = true);
    /** Whether the file at `path` is read whole rather than streamed (see the definition). */
    bool readsWhole (const juce::String& path) const;
    /** Reads into `whole` the file at `path` if it is read whole; leaves `whole` empty for a
        file that streams. False, logged, when it cannot be read. */
    bool readBeforeLoad (const juce::String& path, std::unique_ptr<MatrixFile>& whole);
    /** Reads `file` whole at the host's rate, logging its notes or why it cannot be read. */
    bool readWhole (const juce::String& path, MatrixFile& file);
    int fillFreeEngine (const DeferredMatrixLoad::Request& request, std::unique_ptr<MatrixFile> whole);
    /** Logs a loaded file's shortfall (KS::SoundFile::shortfall) and notes it for the status line. */
    void noteShortfall (const juce::String& path, const juce::String& shortfall);
    static constexpr int kReadWhole = -2;
    int streamIntoFreeEngine (const DeferredMatrixLoad::Request& request, FilterMT& target, int inputs, int outputs);
    /** commitFreeEngine() once the spectra are made: history, switch request, unmute. */
    int requestSwitchToFreeEngine();
    /** Reports the fraction `done` (or -1 at the end) as loadProgress asks; false once the load
        is abandoned. */
    bool reportLoadProgress (double done) noexcept;
    std::chrono::steady_clock::time_point loadStarted;
    int shownLoadPercent = -1;
    void logSilentCells (const juce::String& path, const MatrixFile::CellMap& cellMap, int channels) const;
    void logPartitions (const FilterMT& engine) const;
    /** The engine commitFreeEngine() last switched to (the active one before any). */
    FilterMT& newestEngine() const noexcept;
    /** Logs the first NaN or infinite tap of the cells `target` would take; true if there is one. */
    bool refuseNonFiniteTaps (const MatrixFile& file, const MatrixFile::CellMap& cellMap, const FilterMT& target,
                              const juce::String& path) const;

    DeferredMatrixLoad deferredLoad;
    mutable std::mutex readErrorLock; // the loading thread writes readError, anyone reads it
    juce::String readError;
    std::atomic<bool> releasingMatrix { false }; // releaseFreeEngineMatrix() holds the load flag
    std::atomic<bool> readingMatrix { false };   // readNewestMatrix() holds the load flag
    // Written by create() and commitFreeEngine(), read by readNewestMatrix(), all with the load
    // flag held (or the engines not yet shared).
    int64_t matrixSerial = 0;
    int newestEngineId = 0; // the engine commitFreeEngine() last switched to
};

} // namespace KS

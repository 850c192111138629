// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSConvolver.h"

#include "KSMatrixFile.h"
#include "KSMatrixResampler.h"
#include "KSSoundFile.h"
#include "KSStreamedMatrixLoad.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>
#include <utility>

namespace KS
{

std::atomic<int> Convolver::ms_filterIdCounter { 400 };

Convolver::Convolver() = default;

Convolver::Convolver (std::shared_ptr<juce::FileLogger> log) : logger (std::move (log)) {}

Convolver::~Convolver()
{
    destroyEngines();
    input.destroy();
    logger.reset();
}

void Convolver::destroyEngines()
{
    if (engines == nullptr)
        return;
    engines[1].destroy();
    engines[0].destroy();
    engines.reset();
}

void Convolver::create (const PropertiesBase& properties)
{
    // A new pair holds no matrix: silent until one is committed to it, so that nothing reads or
    // copies the empty engines as if they played a matrix.
    destroyEngines();
    engineHandshake.mute();

    // The shared input buffer, one row of the engines' own N per input (fallbacks included, so
    // that the rows fit their transform); writing starts at the frame's second half.
    const int n = Filter::fftSizeFor (properties);
    if (! properties.zeroLatency() && n != properties.fftSize() && logger != nullptr)
        logger->logMessage ("Unusable FFT size " + juce::String (properties.fftSize()) + ": building with "
                            + juce::String (n) + ".");
    nominalBlock = properties.samplesPerBlock() > 0 ? properties.samplesPerBlock() : 512;
    input.create ((unsigned long) std::max (properties.inputs(), 0), (unsigned long) std::max (n, 0));
    input.writePos = (unsigned long) std::max (n, 0) / 2;

    // Two engines with the next ids, each the other's sibling, and their shared history.
    engines = std::make_unique<FilterMT[]> (2);
    for (int e = 0; e < 2; ++e)
        engines[e].create (this, properties, ms_filterIdCounter.fetch_add (1));
    engines[0].sibling = &engines[1];
    engines[1].sibling = &engines[0];
    ++matrixSerial;

    createSharedHistory();

    if (logger != nullptr)
        logger->logMessage ("Created new multi threaded filtering engine (FFT size: " + juce::String (n) + ").");
}

void Convolver::createSharedHistory()
{
    // The input history holds the frames of the longer of the two engines.
    input.createHistory (std::max (engines[0].historyFrames(), engines[1].historyFrames()),
                         std::max (engines[0].ringFrames(), engines[1].ringFrames()));
    for (int e = 0; e < 2; ++e)
        engines[e].useHistory (input.currentHistory());
}

void Convolver::waitUntilFreeEngineIdle() const noexcept
{
    if (engines == nullptr)
        return;
    const auto& engine = freeEngine();
    while (! engine.isIdle())
        std::this_thread::yield();
}

bool Convolver::checkSampleRate (int)
{
    return true;
}

int Convolver::latencySamples() const noexcept
{
    return engines != nullptr ? activeEngine().partitionLength : 0;
}

int Convolver::commitFreeEngine (float gain)
{
    if (engines == nullptr)
        return 0;
    if (switchPending())
        return -1;
    freeEngine().alignAndStoreDFTs (gain);
    return requestSwitchToFreeEngine();
}

int Convolver::requestSwitchToFreeEngine()
{
    auto& engine = freeEngine();
    auto* history = input.historyWithRoomFor (engine.historyFrames(), engine.ringFrames());
    if (history == nullptr)
        return 0;
    engine.useHistory (history);

    newestEngineId = engine.id;
    ++matrixSerial;
    engineHandshake.requestSwitch();
    engineHandshake.unmute();
    return engine.id;
}

void Convolver::acquireLoadFlag() noexcept
{
    while (! tryAcquireLoadFlag())
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
}

bool Convolver::releaseFreeEngineMatrix()
{
    if (hasDeferredMatrix())
        return false;
    // Holds the load flag like a load, so that no load writes into the engine meanwhile; a load
    // that meets it waits for it instead of being deferred (see loadMatrix). The engines are
    // looked at only with the flag held: a rebuild on another thread replaces them under it.
    releasingMatrix.store (true);
    if (! tryAcquireLoadFlag())
    {
        releasingMatrix.store (false);
        return false;
    }
    const bool released = engines != nullptr && ! switchPending() && freeEngine().cells.store != nullptr;
    if (released)
    {
        waitUntilFreeEngineIdle();
        freeEngine().releaseMatrix();
    }
    loadInProgress.exchange (0);
    releasingMatrix.store (false);
    return released;
}

bool Convolver::readNewestMatrix (const std::function<void (const Filter&, int64_t)>& read)
{
    readingMatrix.store (true);
    if (! tryAcquireLoadFlag())
    {
        readingMatrix.store (false);
        return false;
    }
    const bool readable = engines != nullptr;
    if (readable)
        read (newestEngine(), matrixSerial);
    loadInProgress.exchange (0);
    readingMatrix.store (false);
    return readable;
}

unsigned long Convolver::historyBytes() const noexcept
{
    const auto* history = input.currentHistory();
    return history != nullptr ? history->bytes() : 0;
}

// ---------------------------------------------------------------------------------------------
// Matrix loading. A load writes only into the free engine, so the audio thread never sees a
// half-loaded matrix, and it raises the switch request only when the spectra are complete, which
// publishes the new matrix to the audio thread.
//
// The free engine is busy while another load runs (loadInProgress) and also while an earlier
// load waits to be switched in or crossfaded (switchPending): the free engine is then the one
// being warmed up, or after the flip the outgoing one that the crossfade still reads, and
// writing into it would play a half-written matrix. A busy request is kept and carried out by
// loadDeferredMatrix() once the switch has completed.
//
// The steps of a load, numbered the same way in the code:
//   1. note the sample counter, for the timing line;
//   2. take the load flag, or keep the request for later and return -1;
//   3. the target is the free engine;
//   4. an empty path skips to 11 and prepares the target's current matrix again;
//   5. a negative shape stands for the target's own column or row count;
//   6./7. a file at the host's rate whose layout names every cell of the target that holds data
//      streams into the spectra (KS::StreamedMatrixLoad: steps 8 to 11 as it reads, a non-finite
//      tap refused as in 8, the target's partial matrix released); any other file is read whole
//      into one row per channel: a SOFA set or a file at another rate before step 2 (so that a
//      slow or damaged file never holds the load flag), one whose layout does not stream here;
//   8. refuse a file whose cells hold NaN or infinity (result 0, nothing written), else write
//      every cell the target's layout names (KS::MatrixFile);
//   9. filters of length 0 fail the load (result 0);
//   10. release the file;
//   11. spectra with unit gain (commitFreeEngine);
//   12. switch request and unmute, once the input history has room for the target;
//   13. the partitions chosen and the timing line.

namespace
{
/** Logs the message that `makeMessage` builds. Building the text allocates, so it happens inside
    the try: a lost log line must never turn a finished load into a failure or an exception. */
template <typename MakeMessage>
void logSafely (const std::shared_ptr<juce::FileLogger>& logger, MakeMessage&& makeMessage) noexcept
{
    try
    {
        if (logger != nullptr)
            logger->logMessage (makeMessage());
    }
    catch (...)
    {
    }
}
} // namespace

int Convolver::setFilterMatrix (juce::String path, int inputs, int outputs, bool keepWhenBusy)
{
    return loadMatrix ({ path, inputs, outputs, deferredLoad.drawTicket() }, keepWhenBusy);
}

int Convolver::loadDeferredMatrix()
{
    // Checked first, so that the timer does not log a refusal at every tick of a long warm-up.
    if (freeEngineBusy())
        return -1;
    DeferredMatrixLoad::Request request;
    if (! deferredLoad.take (request))
        return -1;
    return loadMatrix (request);
}

void Convolver::beginSwitch() noexcept
{
    if (engineHandshake.acknowledgeRequest())
        activeEngine().startWarmup (nominalBlock);
}

void Convolver::finishSwitch() noexcept
{
    engineHandshake.completeSwitch();
}

void Convolver::setWetGain (float gain) noexcept
{
    engines[0].setWetGain (gain);
    engines[1].setWetGain (gain);
}

bool Convolver::freeEngineBusy() const noexcept
{
    return loadRunning() || switchPending();
}

int Convolver::loadMatrix (const DeferredMatrixLoad::Request& request, bool keepWhenBusy)
{
    // 1. The samples the audio thread processes while the load runs are logged at the end.
    const int64_t start = engineHandshake.samplesProcessed();
    {
        const std::lock_guard<std::mutex> lock (readErrorLock);
        readError.clear();
    }

    // A file that is read whole is read before the load flag is taken: a damaged file may keep
    // its reader for as long as its time limit, and a rebuild waiting for the flag meanwhile
    // would hold up the host. (A load that will be kept for later reads nothing now.)
    std::unique_ptr<MatrixFile> whole;
    const bool busyBefore = freeEngineBusy();
    try
    {
        if (! busyBefore && ! readBeforeLoad (request.path, whole))
            return 0;
    }
    catch (const std::bad_alloc&)
    {
        logSafely (logger, [&] { return "Cannot load matrix " + request.path + ": not enough memory."; });
        return 0;
    }

    // 2. Take the load flag by exchange (a plain test first would let two callers in at once);
    //    with the flag held, a pending switch (up to the end of its crossfade) still makes the
    //    free engine busy.
    //    A brief holder (a release, a cell read) is waited for; it may have let go between the
    //    exchange and the look at its flag, so a flag found free again is also tried again.
    bool anotherLoadRuns = ! tryAcquireLoadFlag();
    while (anotherLoadRuns && (releasingMatrix.load() || readingMatrix.load() || loadInProgress.load() == 0))
    {
        std::this_thread::yield(); // the switched-out engine's memory going, or a cell read: short
        anotherLoadRuns = ! tryAcquireLoadFlag();
    }
    if (anotherLoadRuns || switchPending())
    {
        if (! anotherLoadRuns)
            loadInProgress.exchange (0);
        logSafely (logger, [] { return juce::String ("Cannot load new matrix. Filter change in progress."); });
        if (keepWhenBusy)
        {
            deferredLoad.store (request);
            logSafely (logger, [&] {
                return "Matrix load deferred until the filter change has completed: " + request.path;
            });
        }
        return -1;
    }
    // The free engine came free since: a file read whole is read first, as in any load.
    bool readFirst = false;
    try
    {
        readFirst = busyBefore && readsWhole (request.path);
    }
    catch (const std::bad_alloc&)
    {
        readFirst = true; // the read, without the flag, says so
    }
    if (readFirst)
    {
        loadInProgress.exchange (0);
        return loadMatrix (request, keepWhenBusy);
    }
    deferredLoad.discardOlderThan (request.ticket);

    // Progress from the start of the load, whichever path it takes; -1 at its end.
    loadStarted = std::chrono::steady_clock::now();
    shownLoadPercent = -1;
    // The end is reported before the load flag goes: the next load, on another thread, resets
    // the progress state as soon as it holds the flag.
    struct EndProgress
    {
        Convolver& convolver;
        bool ended = false;
        void end()
        {
            if (! std::exchange (ended, true))
                convolver.reportLoadProgress (-1.0);
        }
        ~EndProgress() { end(); }
    } endProgress { *this };

    int result = 0;
    try
    {
        result = fillFreeEngine (request, std::move (whole));
    }
    catch (const std::bad_alloc&)
    {
        // The active engine plays on. The free engine is consistent but holds a partial matrix
        // (some taps or spectra missing): it is not switched to, and the next load into it
        // redoes what is missing (alignAndStoreDFTs commits its sizes only when complete).
        result = 0;
        logSafely (logger, [&] { return "Cannot load matrix " + request.path + ": not enough memory."; });
    }

    if (result == 0 && loadsAbandoned.load())
        logSafely (logger, [&] { return "Matrix load abandoned: " + request.path; });

    // 13. The partitions chosen and the timing line, logged last: the switch request is already
    //     raised and nothing after it may fail.
    if (result > 0)
        logPartitions (newestEngine());
    if (result > 0)
        logSafely (logger, [&] {
            return "matrix loaded in " + juce::String (engineHandshake.samplesProcessed() - start) + "/1024 blocks from "
                   + juce::String (start) + " sample";
        });
    endProgress.end();
    loadInProgress.exchange (0);
    return result;
}

void Convolver::logSilentCells (const juce::String& path, const MatrixFile::CellMap& cellMap, int channels) const
{
    if (cellMap.silentCells > 0)
        logSafely (logger, [&] {
            const int named = (int) cellMap.cells.size();
            return "Matrix file " + path + " supplies " + juce::String (named - cellMap.silentCells) + " of "
                   + juce::String (named) + " filters (" + juce::String (channels) + " channels); the other "
                   + juce::String (cellMap.silentCells) + " stay silent.";
        });
}

FilterMT& Convolver::newestEngine() const noexcept
{
    for (int e = 0; e < 2; ++e)
        if (engines[e].id == newestEngineId)
            return engines[e];
    return activeEngine();
}

void Convolver::logPartitions (const FilterMT& engine) const
{
    // Which scheme the cost model chose, and why: a matrix bound by its transforms (few cells
    // per input and output) takes few, long levels; one bound by its products takes many. An
    // empty matrix has nothing to partition.
    if (engine.filterLength <= 0)
        return;
    logSafely (logger, [&] {
        const auto& scheme = engine.scheme;
        const long cells = engine.cellsWithData();
        const long streams = (long) engine.numInputs + engine.numOutputs;
        double transforms = 0.0;
        for (int l = 0; l < scheme.levelCount(); ++l)
            transforms += scheme.levelTransformCostPerSample (l, streams);
        const double share = transforms / std::max (scheme.costPerSample (cells, streams), 1e-9);
        return "Partitions for " + juce::String (cells) + " filters of " + juce::String (engine.filterLength)
               + " taps: " + juce::String (scheme.describe()) + " (" + juce::String (scheme.levelCount())
               + (scheme.levelCount() == 1 ? " level" : " levels") + "; transforms "
               + juce::String (juce::roundToInt (100.0 * share)) + "% of the modelled work)";
    });
}

bool Convolver::refuseNonFiniteTaps (const MatrixFile& file, const MatrixFile::CellMap& cellMap,
                                     const FilterMT& target, const juce::String& path) const
{
    // Checked before anything is written into the free engine: a later reload of the free
    // engine's matrix must not find such taps there either.
    const auto bad = file.firstNonFiniteTap (cellMap, target.cells.rows, target.cells.cols);
    if (! bad)
        return false;
    logSafely (logger, [&] {
        return "Cannot load matrix " + path + ": the filter for output " + juce::String (bad->row + 1) + ", input "
               + juce::String (bad->col + 1) + " holds NaN or infinity at sample " + juce::String (bad->index)
               + " (channel " + juce::String (bad->channel + 1) + ", frame " + juce::String (bad->frame) + ").";
    });
    return true;
}

bool Convolver::readsWhole (const juce::String& path) const
{
    // A SOFA set or a conf, a file at another rate than the host's (resampled from memory), and
    // a file that does not open or is at a rate no audio file uses (the read says why). Any other
    // file streams into the engine once the flag is held.
    if (path.isEmpty())
        return false;
    if (MatrixFile::isWholeMatrixPath (path))
        return true;
    SoundFile file;
    file.open (path.toRawUTF8(), SFM_READ);
    const int fileRate = file.info.samplerate, hostRate = hostRateForLoads.load();
    return file.handle == nullptr || MatrixFile::rateProblem (fileRate, 0, 0).isNotEmpty()
           || (hostRate > 0 && fileRate != hostRate);
}

bool Convolver::readBeforeLoad (const juce::String& path, std::unique_ptr<MatrixFile>& whole)
{
    if (! readsWhole (path))
        return true;
    whole = std::make_unique<MatrixFile>();
    if (readWhole (path, *whole))
        return true;
    whole.reset();
    return false;
}

bool Convolver::readWhole (const juce::String& path, MatrixFile& file)
{
    const bool read = file.read (path, hostSampleRate());
    {
        const std::lock_guard<std::mutex> lock (readErrorLock);
        readError = read ? juce::String() : file.errorText;
    }
    if (! read)
    {
        logSafely (logger, [&] { return "Cannot read matrix file " + path + ": " + file.errorText; });
        return false;
    }
    for (const auto& note : file.notes)
        logSafely (logger, [&] { return note; });
    return true;
}

juce::String Convolver::lastReadError() const
{
    const std::lock_guard<std::mutex> lock (readErrorLock);
    return readError;
}

void Convolver::noteShortfall (const juce::String& path, const juce::String& shortfall)
{
    matrixCutShort = shortfall.isNotEmpty();
    if (shortfall.isNotEmpty())
        logSafely (logger, [&] {
            return "Matrix file " + path + " is cut short: " + shortfall + "; its filters hold what is there.";
        });
}

// Steps 3 to 12, with the load flag held. May throw std::bad_alloc before the switch request is
// raised, never after it.
int Convolver::fillFreeEngine (const DeferredMatrixLoad::Request& request, std::unique_ptr<MatrixFile> whole)
{
    if (engines == nullptr)
        return 0;

    // 3. The target is the free engine, once its workers have finished the crossfade block's
    //    last dispatch.
    auto& target = freeEngine();
    waitUntilFreeEngineIdle();

    // 4. An empty path prepares the free engine's current matrix again.
    if (request.path.isEmpty())
        return commitFreeEngine (1.0f);

    // 5. A negative shape stands for the target's own column or row count.
    const int inputs = request.inputs < 0 ? target.cells.cols : request.inputs;
    const int outputs = request.outputs < 0 ? target.cells.rows : request.outputs;
    if (inputs <= 0)
        return 0; // no input to divide the file's frames among

    // 6./7. A file that streams.
    if (whole == nullptr)
        if (const int streamed = streamIntoFreeEngine (request, target, inputs, outputs); streamed != kReadWhole)
            return streamed;

    int loadedRate = 0, fileRate = 0;
    juce::String shortfall;
    {
        // 6./7. The whole file, one row per channel (read already, or now: a file at the host's
        //       rate that does not stream).
        if (whole == nullptr)
        {
            whole = std::make_unique<MatrixFile>();
            if (! readWhole (request.path, *whole))
                return 0;
        }
        const MatrixFile& file = *whole;

        // 8. Every cell the layout names gets exactly L taps: the file's samples, or zeros where
        //    the file has no channel (or span) for it. Cells outside the engine's matrix (a shape
        //    larger than the engine's) are skipped. A file at another rate than the host's is
        //    resampled cell by cell, and L is the resampled length.
        const auto cellMap = file.cellMap (target.layout, inputs, outputs);
        if (refuseNonFiniteTaps (file, cellMap, target, request.path))
            return 0;
        const int hostRate = hostRateForLoads.load();
        const bool resample = hostRate > 0 && file.sampleRate() > 0 && file.sampleRate() != hostRate;
        if (const auto problem = MatrixFile::rateProblem (file.sampleRate(), cellMap.length, hostRate);
            problem.isNotEmpty())
        {
            logSafely (logger, [&] { return "Cannot load matrix " + request.path + ": " + problem + "."; });
            return 0;
        }
        std::unique_ptr<MatrixResampler> resampler;
        if (resample)
            resampler = std::make_unique<MatrixResampler> (file.sampleRate(), hostRate);
        const auto length = (unsigned long) (resample ? resampler->resampledLength (cellMap.length) : cellMap.length);
        const double cellCount = (double) cellMap.cells.size();
        for (size_t c = 0; c < cellMap.cells.size(); ++c)
        {
            const auto& source = cellMap.cells[c];
            if (source.row < target.cells.rows && source.col < target.cells.cols)
            {
                auto& cell = *target.cells.cell (source.row, source.col);
                cell.taps.create (length);
                if (source.samples != nullptr && resample)
                    resampler->resample (source.samples, cellMap.length, cell.taps.data);
                else if (source.samples != nullptr)
                    std::copy (source.samples, source.samples + length, cell.taps.data);
                cell.hasData = true;
            }
            // Progress by cells written (resampling is what takes the time here).
            if (! reportLoadProgress ((double) (c + 1) / cellCount))
            {
                target.releaseMatrix();
                return 0;
            }
        }
        if (resample && length > 0)
            logSafely (logger, [&] {
                return "resampled from " + juce::String (file.sampleRate()) + " Hz to " + juce::String (hostRate) + " Hz";
            });
        loadedRate = resample ? hostRate : file.sampleRate();
        fileRate = file.sampleRate();
        shortfall = file.shortfall;

        logSilentCells (request.path, cellMap, file.channels());

        // 9. Filters of length 0: the named cells are now empty in the free engine, which is
        //    not switched to.
        if (length == 0)
            return 0;
        whole.reset(); // 10. The file and its buffers are released here.
    }

    // 11./12. Spectra with unit gain, switch request, unmute.
    const int id = commitFreeEngine (1.0f);
    if (id > 0)
    {
        matrixFileRate = fileRate;
        matrixRate = loadedRate;
        noteShortfall (request.path, shortfall);
    }
    return id;
}

// Steps 6 to 12 for a file that streams; kReadWhole when the file is to be read whole instead
// (another rate, a SOFA set, a layout that leaves cells of the target with data unnamed, or a
// file that does not open, which the whole read then reports).
int Convolver::streamIntoFreeEngine (const DeferredMatrixLoad::Request& request, FilterMT& target, int inputs,
                                     int outputs)
{
    if (MatrixFile::isWholeMatrixPath (request.path))
        return kReadWhole;
    SoundFile file;
    file.open (request.path.toRawUTF8(), SFM_READ);
    const int fileRate = file.info.samplerate, hostRate = hostRateForLoads.load();
    if (file.handle == nullptr || (hostRate > 0 && fileRate > 0 && fileRate != hostRate)
        || MatrixFile::rateProblem (fileRate, 0, 0).isNotEmpty())
        return kReadWhole;
    const auto cellMap = MatrixFile::plan (target.layout, inputs, outputs, file.info.channels, file.info.frames);
    if (! StreamedMatrixLoad::canTake (target, cellMap))
        return kReadWhole;

    bool complete = false;
    juce::String shortfall = file.shortfall();
    try
    {
        StreamedMatrixLoad load (target, file.handle, file.info.channels, cellMap);
        complete = load.run ([this] (double done) { return reportLoadProgress (done); });
        if (complete)
            target.finishStreamedLoad ((long) cellMap.length);
        if (load.endedEarly())
            shortfall = "only part of the " + juce::String ((juce::int64) file.info.frames)
                        + " frames its header announces could be read";
    }
    catch (const std::bad_alloc&)
    {
        // The target's store holds part of the new matrix: it holds none instead.
        target.releaseMatrix();
        throw;
    }
    file.close();
    if (! complete)
    {
        // Abandoned, or a NaN or infinity: what was written goes, and the file, read whole, names
        // the first bad tap.
        target.releaseMatrix();
        if (loadsAbandoned.load())
            return 0;
        MatrixFile whole;
        if (whole.read (request.path))
            refuseNonFiniteTaps (whole, whole.cellMap (target.layout, inputs, outputs), target, request.path);
        return 0;
    }
    logSilentCells (request.path, cellMap, file.info.channels);

    const int id = requestSwitchToFreeEngine();
    if (id > 0)
    {
        matrixFileRate = fileRate;
        matrixRate = fileRate;
        noteShortfall (request.path, shortfall);
    }
    return id;
}

bool Convolver::reportLoadProgress (double done) noexcept
{
    // Whole percents, from loadProgressDelay into the load on; -1 ends a load that showed any.
    const bool wanted = ! loadsAbandoned.load();
    const int percent = done < 0.0 ? -1 : (int) (done * 100.0);
    if (percent == shownLoadPercent || (percent >= 0 && std::chrono::steady_clock::now() - loadStarted < loadProgressDelay)
        || (percent < 0 && shownLoadPercent < 0))
        return wanted;
    shownLoadPercent = percent;
    try
    {
        if (loadProgress)
            loadProgress (percent);
    }
    catch (...)
    {
    }
    return wanted;
}

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSMatrixControl.h"

#include "KSFilterChangeMessage.h"
#include "KSMatrixConf.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <new>

namespace KS
{

namespace
{
juce::File fileFromPath (const juce::String& path)
{
    // juce::File wants an absolute path; a relative one is taken from the working directory.
    return juce::File::isAbsolutePath (path) ? juce::File (path)
                                             : juce::File::getCurrentWorkingDirectory().getChildFile (path);
}

/** The load thread's outcome, delivered on the message thread. */
struct BackgroundLoadFinished : juce::Message
{
    BackgroundLoadFinished (MatrixLoadThread::Request r, int outcome) : request (std::move (r)), result (outcome) {}
    const MatrixLoadThread::Request request;
    const int result;
};

/** The folder the user last scanned for matrix files, shared by the instances of the process. */
struct ScannedFolder
{
    juce::File get() const
    {
        const juce::ScopedLock lock (guard);
        return folder;
    }
    void set (const juce::File& f)
    {
        const juce::ScopedLock lock (guard);
        folder = f;
    }
    juce::CriticalSection guard;
    juce::File folder;
};

ScannedFolder& scannedFolder()
{
    static ScannedFolder shared;
    return shared;
}

/** A load off the message thread reached `percent` (-1: it has ended). */
struct LoadProgressed : juce::Message
{
    explicit LoadProgressed (int p) : percent (p) {}
    const int percent;
};
} // namespace

MatrixControl::MatrixControl (Properties& p, Convolver& c, std::shared_ptr<juce::FileLogger> log)
    : m_warningPresenter (showWarningBox), properties (p), convolver (c), logger (std::move (log)),
      loadThread ({ [this] { return convolver.loadRunning() || convolver.switchPending(); },
                    [this] (const MatrixLoadThread::Request& r) {
                        return convolver.setFilterMatrix (r.path, properties.inputs(), properties.outputs(), false);
                    },
                    // Posted messages reach this object only while it exists.
                    [this] (const MatrixLoadThread::Request& r, int result) {
                        ++m_outcomesNotTaken;
                        postMessage (new BackgroundLoadFinished (r, result));
                    } })
{
    convolver.loadProgress = [this] (int percent) { tellLoadProgress (percent); };
}

MatrixControl::~MatrixControl()
{
    // A background load stops at its next segment; nothing is reported after this.
    convolver.abandonLoads();
    loadThread.stop();
    convolver.loadProgress = nullptr;
    cancelPendingUpdate();
    // Ends the reloader's thread if it was started; a reloader never started returns at once.
    m_filterReloader.stop();
}

void MatrixControl::log (const juce::String& message) const
{
    if (logger != nullptr)
        logger->logMessage (message);
}

void MatrixControl::showWarningBox (const juce::String& title, const juce::String& text)
{
    // Without a display (a headless host or tool) there is nowhere to show it; the log has it.
    if (juce::Desktop::getInstance().getDisplays().displays.isEmpty())
        return;
    juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, title, text);
}

void MatrixControl::warnMatrixNotLoaded (const juce::String& path)
{
    log ("Cannot load matrix " + path + ".");
    // A conf says what is wrong with it and where.
    const auto reason = MatrixConf::isConfPath (path) ? convolver.lastReadError() : juce::String();
    // Posted, never shown in place: the caller may be a host thread, and a modal box would block
    // it (and the host's audio with it, when the host waits for that thread).
    auto presenter = m_warningPresenter;
    juce::MessageManager::callAsync ([presenter, reason] {
        if (presenter)
            presenter ("File Open Error...", reason.isNotEmpty() ? reason : "Multichannel format unsupported.");
    });
}

void MatrixControl::keepDeferredPath (const juce::String& path)
{
    const juce::ScopedLock lock (m_deferredPathLock);
    m_deferredPath = path;
}

void MatrixControl::tellLoadProgress (int percent)
{
    // The listeners are the message thread's: a load there tells them at once (it holds the
    // thread), any other load posts.
    if (juce::MessageManager::existsAndIsCurrentThread())
        listeners.call ([percent] (Listener& l) { l.matrixLoadProgress (percent); });
    else if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        postMessage (new LoadProgressed (percent));
}

void MatrixControl::handleAsyncUpdate()
{
    listeners.call ([] (Listener& l) { l.playingMatrixChanged(); });
}

//==============================================================================
int MatrixControl::loadMatrix (const juce::String& path)
{
    const int result = convolver.setFilterMatrix (path, properties.inputs(), properties.outputs());
    takeLoadResult (path, result);
    return result;
}

void MatrixControl::takeLoadResult (const juce::String& path, int result)
{
    // Loaded, or kept (-1) to happen once the free engine is free: the path is the layout's
    // last one from now on.
    if (result != 0)
    {
        if (result < 0)
            keepDeferredPath (path);
        else
            announceNewMatrix();
        auto file = fileFromPath (path);
        properties.setLastSelectedPath (file);
        if (properties.m_filterAutoreload->getValue() >= 0.5f)
            startReloader (file);
    }
    else
    {
        warnMatrixNotLoaded (path);
    }
}

void MatrixControl::loadMatrixInBackground (const juce::String& path)
{
    m_missingMatrixPath.clear();
    setNotice ({});
    loadThread.request ({ path, MatrixLoadThread::Origin::picked });
}

void MatrixControl::setNotice (const juce::String& text)
{
    if (text == m_notice)
        return;
    m_notice = text;
    listeners.call ([&text] (Listener& l) { l.matrixNoticeChanged (text); });
}

void MatrixControl::finishBackgroundLoad (const MatrixLoadThread::Request& request, int result)
{
    --m_outcomesNotTaken;
    takeLoadResult (request.path, result);
    switch (request.origin)
    {
        case MatrixLoadThread::Origin::picked:
            listeners.call ([&] (Listener& l) { l.matrixLoaded (request.path, result); });
            break;
        case MatrixLoadThread::Origin::reloaded:
            reloadFinished (result);
            break;
        case MatrixLoadThread::Origin::restored:
            // The project asked for autoreload: the file is watched even when it did not load
            // now, so that it plays once it is there and readable.
            if (properties.m_filterAutoreload->getValue() >= 0.5f)
            {
                auto file = fileFromPath (request.path);
                startReloader (file);
            }
            break;
    }
}

void MatrixControl::loadMatrixAgain (const juce::String& path)
{
    const int result = convolver.setFilterMatrix (path, properties.inputs(), properties.outputs());
    if (result < 0)
        keepDeferredPath (path);
    else if (result == 0)
        warnMatrixNotLoaded (path);
    else
        announceNewMatrix();
}

void MatrixControl::startReloader (juce::File& file)
{
    // 1.
    log ("Starting filter reloader...");
    // 2. The reloader keeps its settings only while stopped.
    m_filterReloader.stop();
    // 3.
    const juce::var period = properties.stateProperty (propertyFilterAutoreloadPeriod);
    m_filterReloader.setPeriod (period.isVoid() ? 1000 : (int) period);
    // 4. A missing file or a directory keeps the previous one.
    m_filterReloader.setWatchedFile (file);
    // 5.
    m_filterReloader.setRecipient (this);
    m_filterReloader.start();
}

void MatrixControl::followAutoreloadParameter()
{
    if (properties.m_filterAutoreload->getValue() < 0.5f)
    {
        if (m_filterReloader.isThreadRunning())
        {
            log ("Stopping reloader");
            m_filterReloader.stop();
        }
        return;
    }
    // A restored matrix is still to be loaded: its load starts the watcher.
    const auto path = properties.lastSelectedPath();
    if (m_matrixLoadPending.load() || path.isEmpty())
        return;
    auto file = fileFromPath (path);
    if (! m_filterReloader.isThreadRunning() || m_filterReloader.getPath() != file.getFullPathName())
        startReloader (file);
}

void MatrixControl::handleMessage (const juce::Message& message)
{
    if (const auto* finished = dynamic_cast<const BackgroundLoadFinished*> (&message))
    {
        finishBackgroundLoad (finished->request, finished->result);
        return;
    }
    if (const auto* progress = dynamic_cast<const LoadProgressed*> (&message))
    {
        const int percent = progress->percent;
        listeners.call ([percent] (Listener& l) { l.matrixLoadProgress (percent); });
        return;
    }
    const auto* change = dynamic_cast<const FilterChangeMessage*> (&message);
    if (change == nullptr)
        return;

    // 1. An open editor says so on its status line until the load has happened.
    if (! listeners.isEmpty())
    {
        listeners.call ([] (Listener& l) { l.matrixReloading ("Reloading filter..."); });
        log ("Reloading filter...");
    }

    // 2. On the load thread; 3. follows in reloadFinished().
    loadThread.request ({ change->path, MatrixLoadThread::Origin::reloaded });
}

void MatrixControl::reloadFinished (int result)
{
    // 3. The filter length of the engine that received the matrix (taps per cell after
    //    alignment); the status line keeps "Reloading filter..." when the load did not happen.
    if (listeners.isEmpty() || result <= 0)
        return;
    int length = -1;
    convolver.acquireLoadFlag(); // a rebuild on the host's thread may be replacing the engines
    for (int e = 0; convolver.hasEngines() && e < 2; ++e)
        if (convolver.engine (e).id == result)
            length = convolver.engine (e).filterLength;
    convolver.releaseLoadFlag();
    if (length < 0)
        return;
    listeners.call ([length] (Listener& l) { l.matrixReloaded (length); });
    log ("Filter reloaded.");
}

//==============================================================================
void MatrixControl::runDeferredWork (bool processingSuspended)
{
    loadRestoredMatrix (processingSuspended);
    if (m_autoreloadChanged.exchange (false))
        followAutoreloadParameter();

    // A load that found the free engine busy, once the switch that kept it busy has completed.
    if (convolver.hasDeferredMatrix())
    {
        const int result = convolver.loadDeferredMatrix();
        if (result == 0)
        {
            const juce::ScopedLock lock (m_deferredPathLock);
            warnMatrixNotLoaded (m_deferredPath);
        }
        else if (result > 0)
        {
            announceNewMatrix();
        }
    }

    // "Diagonal" selected while the free engine was busy.
    if (m_diagonalCopyPending.load() && copyDiagonalIntoFreeEngine())
        m_diagonalCopyPending.store (false);

    // The matrix of the engine that was switched out can no longer be heard: its memory goes.
    if (! m_matrixLoadPending.load() && ! m_diagonalCopyPending.load())
        convolver.releaseFreeEngineMatrix();
}

void MatrixControl::loadRestoredMatrix (bool processingSuspended)
{
    if (! m_matrixLoadPending.load() || processingSuspended)
        return;

    // Off the message thread: a project's matrix may be hundreds of megabytes, and the host's
    // window stays alive meanwhile. A newer restore or pick replaces it if it has not started.
    m_matrixLoadPending.store (false);
    loadThread.request ({ locateRestoredMatrix (properties.lastSelectedPath()), MatrixLoadThread::Origin::restored });
}

juce::File MatrixControl::lastScannedFolder()
{
    return scannedFolder().get();
}

juce::String MatrixControl::locateRestoredMatrix (juce::String path)
{
    // A project opened on another machine, or after its folder moved, names a file that is not
    // there: the same name in the folder the user last scanned for matrices is taken instead,
    // and the project then names that file.
    m_missingMatrixPath.clear();
    setNotice ({});
    const auto file = fileFromPath (path);
    if (path.isEmpty() || file.exists())
        return path;

    const auto moved = lastScannedFolder().getChildFile (file.getFileName());
    if (lastScannedFolder() != juce::File() && moved.existsAsFile())
    {
        log ("Matrix file not found: " + path + "; found in " + moved.getParentDirectory().getFullPathName());
        properties.setLastSelectedPath (moved);
        setNotice ("Matrix file " + file.getFileName() + " found in " + moved.getParentDirectory().getFullPathName());
        return moved.getFullPathName();
    }
    log ("Matrix file not found: " + path);
    m_missingMatrixPath = path;
    setNotice ("Matrix file not found: " + file.getFileName());
    return path;
}

void MatrixControl::folderScanned (const juce::File& folder)
{
    scannedFolder().set (folder);
    if (m_missingMatrixPath.isEmpty() || ! folder.getChildFile (fileFromPath (m_missingMatrixPath).getFileName()).existsAsFile())
        return;
    // The project's file is here: loaded as the restore would have loaded it.
    loadThread.request ({ locateRestoredMatrix (m_missingMatrixPath), MatrixLoadThread::Origin::restored });
}

//==============================================================================
void MatrixControl::modeChanged()
{
    const Layout layout = properties.layout();

    // 1. "Diagonal" needs a square matrix: back to "Multi", which runs this again.
    if (layout == Layout::diagonal && properties.inputs() != properties.outputs())
    {
        auto* parameter = properties.m_mode;
        const float multi = parameter->convertTo0to1 ((float) layoutIndex (Layout::multi));
        parameter->setValue (multi);
        parameter->sendValueChangedMessageToListeners (multi);
        return;
    }

    // The engines may be replaced meanwhile by a rebuild or a restore on another thread, which
    // holds the load flag while it does so.
    convolver.acquireLoadFlag();
    if (! convolver.hasEngines())
    {
        convolver.releaseLoadFlag();
        return;
    }
    auto& active = convolver.activeEngine();
    auto& free = convolver.freeEngine();

    // 2. The matrices stay as they are; the next load uses the new layout.
    // 3. Engines that are not square (their rebuild was skipped) keep theirs.
    if (layout != Layout::diagonal || active.numInputs != active.numOutputs)
    {
        if (layout != Layout::diagonal)
            active.layout = free.layout = layout;
        convolver.releaseLoadFlag();
        log ("New mode selected -> " + juce::String (layoutIndex (layout)));
        return;
    }

    // 4. Crossfade to the diagonal of the current matrix. The copy writes into the free engine,
    //    so it waits like a load for a running load or a pending switch (the timer retries).
    active.layout = free.layout = Layout::diagonal;
    convolver.releaseLoadFlag();
    if (! copyDiagonalIntoFreeEngine())
        m_diagonalCopyPending.store (true);
    log ("New mode selected -> " + juce::String (layoutIndex (layout)));
}

bool MatrixControl::copyDiagonalIntoFreeEngine()
{
    // The free engine is busy while a load runs or a loaded engine waits to be switched in (up to
    // the end of its crossfade, which still reads the outgoing, already free engine). The engines
    // themselves are only looked at with the flag held: a rebuild or restore may replace them.
    if (! convolver.tryAcquireLoadFlag())
        return false;
    // Before any load the active engine holds nothing to copy; switching would only unmute.
    if (! convolver.hasEngines() || convolver.handshake().isMuted())
    {
        convolver.releaseLoadFlag();
        return true;
    }
    if (convolver.switchPending())
    {
        convolver.releaseLoadFlag();
        return false;
    }

    try
    {
        convolver.waitUntilFreeEngineIdle();
        auto& active = convolver.activeEngine();
        auto& free = convolver.freeEngine();

        // Every cell of the free engine empty ...
        free.releaseMatrix();
        // ... then cell (k, k) of the active engine into cell (k, k) of the free one, recovered
        // from the spectra that play. The active engine's spectra are only read. A diagonal cell
        // that plays nothing stays empty in the copy.
        const int rows = juce::jmin (active.cells.rows, free.cells.rows);
        const int cols = juce::jmin (active.cells.cols, free.cells.cols);
        for (int k = 0; k < active.numInputs && k < rows && k < cols; ++k)
        {
            auto& target = *free.cells.cell (k, k);
            active.recoverCellTaps (*active.cells.cell (k, k), target.taps);
            target.hasData = target.taps.size > 0;
        }
        // Spectra with unit gain and the switch request.
        convolver.commitFreeEngine (1.0f);
        announceNewMatrix();
    }
    catch (const std::bad_alloc&)
    {
        log ("Cannot copy the diagonal of the matrix: not enough memory.");
    }
    convolver.releaseLoadFlag();
    return true;
}

} // namespace KS

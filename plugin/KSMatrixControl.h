// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSConvolver.h"
#include "KSFilterReloader.h"
#include "KSMatrixLoadThread.h"
#include "KSProperties.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>

namespace KS
{

/** Which matrix the instance plays: loads a matrix file into the free engine and asks for the
    switch to it, keeps a load that finds the free engine busy for later (the newest request wins),
    copies the diagonal of the playing matrix for "Diagonal", reloads the file when the reloader
    says it changed, and loads a restored project's matrix once processing runs.

    Everything that writes into the free engine takes the convolver's load flag first, so no two of
    them meet there. Failed loads show the warning "File Open Error..." / "Multichannel format
    unsupported." without blocking and leave the last path as it was.

    The files the user picks in the editor, the files the reloader saw change and a restored
    project's matrix are loaded on a thread of this class's own (KS::MatrixLoadThread: one at a
    time, the newest request wins), so that the message thread stays responsive; the outcome
    comes back to the message thread, which then does what loadMatrix() does after its load and
    tells the listeners. The renderer and the FFT size reload load synchronously.

    Listeners (the editor) hear, on the message thread, when a reload starts and ends, when a
    background load has ended, how far a long load has come, and whenever a new matrix has been
    handed to the engines (a load, a reload, a diagonal copy, a rebuild that kept the matrix),
    whichever thread caused it.

    Threading: [message thread] unless a function says otherwise; loads also come from the host's
    thread through a reconfiguration (FFT size, rate) and from the load thread. Nothing here runs
    on the audio thread. */
class MatrixControl : public juce::MessageListener, private juce::AsyncUpdater
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;
        /** The reloader saw the file change and its load starts ("Reloading filter..."). */
        virtual void matrixReloading (const juce::String& statusText) { juce::ignoreUnused (statusText); }
        /** The reloaded matrix went into an engine; taps per cell after alignment. */
        virtual void matrixReloaded (int filterLength) { juce::ignoreUnused (filterLength); }
        /** A new matrix went into the engines (it plays once the crossfade is done). */
        virtual void playingMatrixChanged() {}
        /** A load running for more than half a second has read `percent` of its file; -1 when it
            has ended. A synchronous load on the message thread holds it: a listener that shows
            this paints at once. */
        virtual void matrixLoadProgress (int percent) { juce::ignoreUnused (percent); }
        /** A load asked for with loadMatrixInBackground() has ended with `result` (as
            loadMatrix() returns it; never -1: a busy load waits), after the last path, the
            reloader and the warning were seen to. */
        virtual void matrixLoaded (const juce::String& path, int result) { juce::ignoreUnused (path, result); }
        /** What the user should know about the matrix that was asked for beyond the load's
            outcome (a restored project's file was not found, or found elsewhere); see notice(). */
        virtual void matrixNoticeChanged (const juce::String& notice) { juce::ignoreUnused (notice); }
    };

    MatrixControl (Properties& properties, Convolver& convolver, std::shared_ptr<juce::FileLogger> logger);
    ~MatrixControl() override;

    void addListener (Listener* listener) { listeners.add (listener); }
    void removeListener (Listener* listener) { listeners.remove (listener); }

    /** Loads the matrix file at `path` (a full path) into the free engine with the current "INS"
        and "OUTS", and requests the switch to it. Returns the engine's id; -1 when the free engine
        is busy (the load is kept and carried out by runDeferredWork); 0 when the file does not
        load, after which the warning is shown and the last path stays as it was. Unless it failed,
        the path becomes the layout's last selected path and, with "FilterAutoreload" on, the
        reloader watches it. [any thread] */
    int loadMatrix (const juce::String& path);

    /** The file into the free engine without changing the last path or the reloader; a busy load
        is kept, a failed one warned about. [any thread] */
    void loadMatrixAgain (const juce::String& path);

    /** loadMatrix() on the load thread: returns at once; listeners hear matrixLoaded() when the
        load has ended. A request made while another runs waits, and replaces one that already
        waits. A free engine that is busy is waited for, not deferred. */
    void loadMatrixInBackground (const juce::String& path);

    /** True while a background load runs or waits, or its outcome has not yet been taken on
        the message thread. */
    bool isLoadingInBackground() const { return loadThread.isBusy() || m_outcomesNotTaken.load() > 0; }

    /** (Re)starts the reloader on `file` with the period "FilterAutoreloadPeriod" (kept when
        absent or not positive). A file that is missing or a directory leaves the reloader on its
        previous file. */
    void startReloader (juce::File& file);

    /** "FilterAutoreload" set by anyone (the panel's box, a host, a restored state) starts or
        stops the watcher; the panel asks the user for a period only on a click of its own. */
    void followAutoreloadParameter();
    /** The same from a thread that may not start or stop threads now: runDeferredWork does it.
        [any thread] */
    void followAutoreloadParameterLater() { m_autoreloadChanged.store (true); }

    /** "MODE" changed: "Diagonal" on a square matrix crossfades to its diagonal (retried by
        runDeferredWork while the free engine is busy); a non-square one goes back to "Multi".
        [any thread but the audio thread] */
    void modeChanged();

    /** The timer's share: the restored matrix (once processing runs), the autoreload setting, a
        load that had to wait, a diagonal copy that had to wait; then the switched-out engine's
        memory goes back. */
    void runDeferredWork (bool processingSuspended);

    /** A KS::FilterChangeMessage from the reloader: loads the file again, in the background;
        also the load thread's progress and outcomes. */
    void handleMessage (const juce::Message& message) override;

    /** True while a change of matrix or layout waits to be heard: a switch that needs the audio
        callbacks to happen, a load or a diagonal copy that waits for one. */
    bool changeWaitsForAudio() const
    {
        return convolver.switchPending() || convolver.hasDeferredMatrix() || m_diagonalCopyPending.load()
               || isLoadingInBackground();
    }

    /** The editor scanned `folder` for matrix files: a restored project's matrix that was not
        found where the project says is looked for there (the same file name) and loaded from
        there when it is. The folder is remembered for later restores, by every instance. */
    void folderScanned (const juce::File& folder);

    /** The newest notice for the status line (empty when there is none): "Matrix file not found:
        <name>" or where a moved file was found. Cleared when the user picks a matrix. */
    juce::String notice() const { return m_notice; }

    /** Tells the listeners that a new matrix went into the engines. [any thread] */
    void announceNewMatrix() { triggerAsyncUpdate(); }

    /** Stops watching the matrix file (the user cancelled the autoreload period). */
    void stopReloader() { m_filterReloader.stop(); }

    /** What the autoreload watcher watches, and whether it runs. [any thread] */
    const FilterReloader& reloader() const { return m_filterReloader; }

    /** How long the watcher waits after a change before the file is loaded again (tests shorten
        it). */
    void setReloadSettleDelay (int milliseconds) { m_filterReloader.setSettleDelay (milliseconds); }

    /** A restored state (or the engines coming back after running out of memory) names a matrix
        file: the timer hands it to the load thread once processing runs. [any thread] */
    void loadRestoredMatrixLater() { m_matrixLoadPending.store (true); }
    /** The restored state's matrix is loaded already (a host that loads it itself). [any thread] */
    void dropRestoredMatrixLoad() { m_matrixLoadPending.store (false); }
    /** [any thread] */
    bool restoredMatrixLoadPending() const { return m_matrixLoadPending.load(); }

    /** Shows a warning to the user; called on the message thread, with a title and a text. The
        default shows JUCE's asynchronous alert box (nothing without a display). Tests and
        headless tools replace it. [message thread, set before use] */
    std::function<void (const juce::String& title, const juce::String& text)> m_warningPresenter;

private:
    static void showWarningBox (const juce::String& title, const juce::String& text);

    void handleAsyncUpdate() override;
    void tellLoadProgress (int percent);
    void takeLoadResult (const juce::String& path, int result);
    void finishBackgroundLoad (const MatrixLoadThread::Request& request, int result);
    void reloadFinished (int result);
    void log (const juce::String& message) const;
    void warnMatrixNotLoaded (const juce::String& path);
    void keepDeferredPath (const juce::String& path);
    void loadRestoredMatrix (bool processingSuspended);
    juce::String locateRestoredMatrix (juce::String path); // a copy: it clears the missing path
    void setNotice (const juce::String& text);
    static juce::File lastScannedFolder();
    bool copyDiagonalIntoFreeEngine();

    Properties& properties;
    Convolver& convolver;
    std::shared_ptr<juce::FileLogger> logger;
    juce::ListenerList<Listener> listeners;

    /** Watches the loaded matrix file ("autoreload"); not started until a matrix is loaded with
        autoreload on. */
    FilterReloader m_filterReloader;
    /** A restored state (or the engines coming back after running out of memory) named a matrix
        file that the timer still has to hand to the load thread. */
    std::atomic<bool> m_matrixLoadPending { false };

    /** "FilterAutoreload" changed off the message thread; the timer starts or stops the reloader. */
    std::atomic<bool> m_autoreloadChanged { false };
    /** "Diagonal" was selected while the free engine was busy; the timer copies the diagonal. */
    std::atomic<bool> m_diagonalCopyPending { false };
    /** The path of the newest load that had to wait, for its warning (loads and the FFT size
        reload may come from different threads). */
    juce::String m_deferredPath;
    juce::CriticalSection m_deferredPathLock;

    /** [message thread] See notice(); and the path of a restored project's matrix that was not
        found, until a scanned folder holds it or another matrix is picked. */
    juce::String m_notice;
    juce::String m_missingMatrixPath;

    /** Background loads that have ended and whose outcome is still on its way to the message
        thread (counted before the load thread calls itself idle). */
    std::atomic<int> m_outcomesNotTaken { 0 };
    /** Loads picked or changed files off the message thread; stopped first on destruction. */
    MatrixLoadThread loadThread;

    JUCE_DECLARE_NON_COPYABLE (MatrixControl)
};

} // namespace KS

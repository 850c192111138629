// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSFileInfo.h"
#include "KSStatus.h"
#include "KSMatrixControl.h"
#include "KSui.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <vector>

class KestruneAudioProcessor;

namespace KS
{
class MatrixViewWindow;
}

/** The plug-in's window, a fixed 850 x 330 frame around the main panel. It owns the panel and the
    database of usable matrix files in the current directory, and turns status codes into red
    messages on the status line and lines in the instance's log: the processor's code is polled
    every 250 ms (and with it notes on the status line: whether the playing matrix's file was made
    for another input count, was resampled, was cut short), the directory scan reports its own failures directly. It listens to the
    processor's matrix control for reloads of the watched file, for the progress and the end of
    a load (the panel's picks load in the background, and the status line says the outcome when
    it comes) and for every new matrix, which the matrix view (opened from its own button,
    outside the panel) then reads again.

    Threading: [message thread] only; the processor's status code is written by the audio thread
    and read here as a whole 32-bit value. */
class KestruneAudioProcessorEditor : public juce::AudioProcessorEditor,
                                     private KS::MatrixControl::Listener,
                                     private juce::Timer
{
public:
    explicit KestruneAudioProcessorEditor (KestruneAudioProcessor&);
    ~KestruneAudioProcessorEditor() override;

    void paint (juce::Graphics&) override {}
    void resized() override {}

    /** Shows the short text of a status code on the status line (red) and logs its full text
        (see KS::statusTexts). Codes not in the table are ignored. */
    void showErrorMessage (KS::Status status);

    /** Rescans `directory` for usable matrix files and refills the matrix list, sorted by name
        (with the extension when two names would be the same). Returns -1 when the path is empty
        or missing (notADirectory), 0 when it is not a directory or holds no usable file
        (noSuitableFiles), else the
        number of files found; a failed scan leaves the list empty. */
    int updateAudioFilesDatabase (const juce::File& directory);

    /** The first database entry with this name, or null. */
    const KS::FileInfo* findAudioFile (const juce::String& name) const;

    KestruneAudioProcessor& processor;
    std::unique_ptr<KSui> panel;
    std::vector<KS::FileInfo> audioFiles;
    bool errorShown = false;
    /** The processor's callback count at the last tick, and ticks since it last changed. */
    int64_t callbacksSeen = -1;
    int ticksWithoutAudio = 0;
    /** The input count the last selected file records (KS::RecordedInputs; 0: none), and that
        file's path. */
    int recordedInputs = 0;
    juce::String recordedInputsPath;
    /** Shows the tooltips of the panel (the whole data format). */
    juce::TooltipWindow tooltips { this, 700 };
    /** Opens the matrix view; sits in the free space below the output group. */
    std::unique_ptr<juce::TextButton> matrixViewButton;
    /** The picture of the playing matrix, once opened; closes with the editor. */
    std::unique_ptr<KS::MatrixViewWindow> matrixViewWindow;

    /** Opens (or brings back) the matrix view of the playing matrix. */
    void openMatrixView();

private:
    /** Gives the matrix view the channel names of the conf loaded last. */
    void showChannelNames();
    void timerCallback() override;
    void matrixReloading (const juce::String& statusText) override;
    void matrixReloaded (int filterLength) override;
    void matrixLoadProgress (int percent) override;
    void matrixLoaded (const juce::String& path, int result) override;
    void playingMatrixChanged() override;
    void matrixNoticeChanged (const juce::String& notice) override;
    void selectLastMatrix();
    /** Shows the last selected path's entry and its information without loading it again. */
    void showLastMatrixInList();
    /** Notes on the status line when the playing matrix's file records that it was made for
        another input count than "INS", was resampled from its file's rate or its file's data
        ended before its header said, and when no audio runs (a switch of matrix or layout waits
        for the audio callbacks). */
    void showStatusNotes();
    /** Reads the input count that the last selected file records, when that is another file
        than last time or `again` (the file may have changed under the same name). */
    void readRecordedInputs (bool again);
    bool audioStopped();
    void clearAudioFiles();
    void nameAndSortAudioFiles (int hostRate);
    void log (const juce::String& message) const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KestruneAudioProcessorEditor)
};

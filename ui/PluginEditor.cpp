// SPDX-License-Identifier: GPL-3.0-or-later
#include "PluginEditor.h"

#include "KSLookAndFeel.h"
#include "KSMatrixConf.h"
#include "KSMatrixFile.h"
#include "KSMatrixResampler.h"
#include "KSMatrixViewWindow.h"
#include "KSPlayingMatrixCells.h"
#include "KSRecordedInputs.h"
#include "KSSofaFile.h"
#include "KSSoundFile.h"
#include "PluginProcessor.h"

#include <algorithm>
#include <map>

namespace
{
/** A conf checked through with its files' headers, described as the Multi file it stands for.
    A conf whose sound files are all at another rate keeps theirs; one of unit impulses alone
    plays at the host's. */
bool describeConf (const juce::File& file, int hostRate, KS::FileInfo& entry)
{
    KS::MatrixConf conf;
    if (! conf.read (file.getFullPathName(), false))
        return false;
    entry.info.channels = conf.outputs();
    entry.info.frames = (sf_count_t) conf.inputs() * conf.length();
    entry.info.samplerate = conf.sampleRate() > 0 ? conf.sampleRate() : hostRate;
    entry.matrixInputs = conf.inputs();
    entry.formatText = ("conf: " + juce::String (conf.inputs()) + " x " + juce::String (conf.outputs()) + " cells, "
                        + juce::String (conf.responses()) + (conf.responses() == 1 ? " response" : " responses"))
                           .toStdString();
    return true;
}

/** Reads what the list shows of a matrix file: a sound file's header, a conf with its files'
    headers, or a whole SOFA set (libmysofa reads nothing less), described as the Multi file it
    stands for. False when it cannot be read, or is a SOFA set with more measurements or
    receivers than the plug-in has channels. */
bool describeMatrixFile (const juce::File& file, int hostRate, KS::FileInfo& entry)
{
    entry = { file.getFileNameWithoutExtension().toStdString(), file.getFullPathName().toStdString(), {}, {} };
    if (KS::MatrixConf::isConfPath (file.getFullPathName()))
        return describeConf (file, hostRate, entry);
    if (KS::SofaFile::isSofaPath (file.getFullPathName()))
    {
        KS::SofaFile sofa;
        if (! sofa.read (file.getFullPathName()) || sofa.measurements() > KS::MatrixFile::maxSofaChannels
            || sofa.receivers() > KS::MatrixFile::maxSofaChannels)
            return false;
        entry.info.channels = sofa.receivers();
        entry.info.frames = (sf_count_t) sofa.measurements() * sofa.length();
        entry.info.samplerate = sofa.sampleRate();
        entry.formatText = sofa.description().toStdString();
        return true;
    }
    KS::SoundFile sound;
    sound.open (file.getFullPathName().toRawUTF8(), SFM_READ);
    entry.info = sound.info;
    return sound.handle != nullptr;
}
/** Why the files of a scan that the list leaves out were left out. */
struct SkippedFiles
{
    int unreadable = 0;
    int tooShort = 0;
    int tooLarge = 0; // confs of more inputs or outputs than the plug-in's

    /** "3 files skipped: 1 unreadable, 2 too short for 8 outputs"; empty when none were. */
    juce::String describe (int outputs) const
    {
        const int total = unreadable + tooShort + tooLarge;
        if (total == 0)
            return {};
        juce::StringArray reasons;
        if (unreadable > 0)
            reasons.add (juce::String (unreadable) + " unreadable");
        if (tooShort > 0)
            reasons.add (juce::String (tooShort) + " too short for " + juce::String (outputs) + " output"
                         + (outputs == 1 ? "" : "s"));
        if (tooLarge > 0)
            reasons.add (juce::String (tooLarge) + " larger than INS x OUTS");
        return juce::String (total) + (total == 1 ? " file" : " files") + " skipped: " + reasons.joinIntoString (", ");
    }
};
} // namespace

KestruneAudioProcessorEditor::KestruneAudioProcessorEditor (KestruneAudioProcessor& p)
    : juce::AudioProcessorEditor (p), processor (p)
{
    panel = std::make_unique<KSui> (&processor, this);
    addAndMakeVisible (*panel);
    panel->setLookAndFeel (KS::LookAndFeel::acquire());

    setSize (850, 330);

    const juce::File lastDirectory (processor.m_properties.lastDirectory());
    if (lastDirectory.isDirectory() && updateAudioFilesDatabase (lastDirectory) > 0)
        selectLastMatrix();
    showStatusNotes();
    matrixNoticeChanged (processor.m_matrixControl.notice());

    panel->hostfsTbox->setText (juce::String ((int) processor.getSampleRate()), false);

    const auto& bodyFont = KS::LookAndFeel::getInstance()->bodyFont;
    for (auto* box : { panel->channelsTbox.get(), panel->framesTbox.get(), panel->cellsizeTbox.get(),
                       panel->pathTbox.get(), panel->formatTbox.get(), panel->hostfsTbox.get(),
                       panel->statusTbox.get() })
        box->applyFontToAllText (bodyFont);

    // The parameter attachment formats the value with the parameter's seven decimals; the knob's
    // box shows one.
    panel->gainSlider->textFromValueFunction = nullptr;
    panel->gainSlider->setNumDecimalPlacesToDisplay (1);
    panel->gainSlider->setTextValueSuffix (" dB");
    panel->gainSlider->updateText();

    matrixViewButton = std::make_unique<juce::TextButton> ("matrix view");
    matrixViewButton->setComponentID ("matrixViewButton");
    matrixViewButton->setTooltip ("A picture of the playing matrix: every cell's level, each cell's responses");
    matrixViewButton->setLookAndFeel (KS::LookAndFeel::getInstance());
    matrixViewButton->setBounds (700, 182, 108, 24);
    matrixViewButton->onClick = [this] { openMatrixView(); };
    addAndMakeVisible (*matrixViewButton);

    processor.m_matrixControl.addListener (this);
    repaint();
    startTimer (250);
}

KestruneAudioProcessorEditor::~KestruneAudioProcessorEditor()
{
    stopTimer();
    processor.m_matrixControl.removeListener (this);
    matrixViewWindow.reset();
    matrixViewButton->setLookAndFeel (nullptr);
    // Dialogs first, while the style they are drawn with still exists (a host may close the
    // window with a dialog open).
    panel->dismissDialogs();
    panel->setLookAndFeel (nullptr);
    KS::LookAndFeel::release();
    audioFiles.clear();
    panel.reset();
}

void KestruneAudioProcessorEditor::matrixReloading (const juce::String& statusText)
{
    panel->pushOnStatusLabel (statusText);
}

void KestruneAudioProcessorEditor::matrixReloaded (int filterLength)
{
    panel->cellsizeTbox->setText (juce::String (filterLength));
    panel->popStatusLabel();
}

void KestruneAudioProcessorEditor::matrixLoadProgress (int percent)
{
    panel->showLoadProgress (percent);
}

void KestruneAudioProcessorEditor::matrixLoaded (const juce::String& path, int result)
{
    panel->showLoadOutcome (result);
    // A conf says what is wrong with it and where.
    if (result == 0 && KS::MatrixConf::isConfPath (path))
        if (const auto reason = processor.m_convolver.lastReadError(); reason.isNotEmpty())
            panel->showNotice (reason);
}

void KestruneAudioProcessorEditor::playingMatrixChanged()
{
    readRecordedInputs (true);
    showStatusNotes();
    if (matrixViewWindow != nullptr && matrixViewWindow->isVisible())
    {
        matrixViewWindow->view().refresh();
        showChannelNames();
    }
}

void KestruneAudioProcessorEditor::showChannelNames()
{
    // Those of the conf that was loaded last; a matrix from any other file has none.
    KS::MatrixConf conf;
    const auto path = processor.m_properties.lastSelectedPath();
    const bool named = KS::MatrixConf::isConfPath (path) && conf.read (path, false);
    matrixViewWindow->view().setChannelNames (named ? conf.inputNames : juce::StringArray(),
                                              named ? conf.outputNames : juce::StringArray());
}

void KestruneAudioProcessorEditor::matrixNoticeChanged (const juce::String& notice)
{
    panel->showNotice (notice);
    // A moved file found elsewhere is the project's matrix now: the list shows it.
    if (notice.isNotEmpty())
        showLastMatrixInList();
}

void KestruneAudioProcessorEditor::openMatrixView()
{
    if (matrixViewWindow == nullptr)
    {
        // Cell by cell from the engines, on the view's own thread (see KS::PlayingMatrixCells).
        auto& convolver = processor.m_convolver;
        matrixViewWindow = std::make_unique<KS::MatrixViewWindow> ([&convolver]() -> std::unique_ptr<KS::MatrixCellSource> {
            auto cells = std::make_unique<KS::PlayingMatrixCells> (convolver);
            if (! cells->valid())
                return nullptr;
            return cells;
        });
    }
    else
    {
        matrixViewWindow->view().refresh();
    }
    showChannelNames();
    matrixViewWindow->setVisible (true);
    matrixViewWindow->toFront (true);
}

void KestruneAudioProcessorEditor::selectLastMatrix()
{
    // Its entry's name: a file at another rate is listed with the rate.
    const auto path = processor.m_properties.lastSelectedPath();
    auto name = juce::File (path).getFileNameWithoutExtension();
    for (const auto& info : audioFiles)
        if (juce::String (info.path) == path)
            name = juce::String (info.name);
    panel->matrixCbox->setText (name, juce::sendNotificationAsync);
}

void KestruneAudioProcessorEditor::showLastMatrixInList()
{
    const auto path = processor.m_properties.lastSelectedPath();
    for (const auto& info : audioFiles)
        if (juce::String (info.path) == path)
        {
            panel->matrixCbox->setText (juce::String (info.name), juce::dontSendNotification);
            panel->showMatrixInformation (juce::String (info.name));
        }
}

void KestruneAudioProcessorEditor::readRecordedInputs (bool again)
{
    const auto path = processor.m_properties.lastSelectedPath();
    if (path == recordedInputsPath && ! again)
        return;
    recordedInputsPath = path;
    recordedInputs = KS::RecordedInputs::ofFile (path);
}

void KestruneAudioProcessorEditor::showStatusNotes()
{
    juce::StringArray notes;
    // A "Multi" file read with another input count plays every filter cut in the wrong places.
    readRecordedInputs (false);
    if (recordedInputs > 0 && recordedInputs != processor.m_properties.inputs())
        notes.add ("made for " + juce::String (recordedInputs) + (recordedInputs == 1 ? " input" : " inputs"));
    const int fileRate = processor.m_convolver.loadedMatrixFileRate();
    const int playingRate = processor.m_convolver.loadedMatrixRate();
    if (fileRate > 0 && playingRate > 0 && fileRate != playingRate)
        notes.add ("resampled from " + KSui::kiloHertz (fileRate));
    if (processor.m_convolver.loadedMatrixCutShort())
        notes.add ("file cut short");
    if (audioStopped() && processor.m_matrixControl.changeWaitsForAudio())
        notes.add ("no audio is running: changes take effect when it runs");
    panel->setStatusNote (notes.joinIntoString ("; "));
}

bool KestruneAudioProcessorEditor::audioStopped()
{
    // A second without a callback (four ticks): a Standalone without a working device, or a host
    // that has stopped calling. Matrix and layout switches wait for the callbacks.
    const int64_t callbacks = processor.m_callbacks.load (std::memory_order_relaxed);
    ticksWithoutAudio = callbacks == callbacksSeen ? ticksWithoutAudio + 1 : 0;
    callbacksSeen = callbacks;
    return ticksWithoutAudio >= 4;
}

//==============================================================================
void KestruneAudioProcessorEditor::timerCallback()
{
    showStatusNotes();

    const auto status = processor.m_status.load();
    if (KS::isReported (status))
    {
        showErrorMessage (status);
        errorShown = true;
    }
    else if (errorShown)
    {
        panel->withdrawError();
        errorShown = false;
    }
}

void KestruneAudioProcessorEditor::showErrorMessage (KS::Status status)
{
    const auto* text = KS::findStatusText (status);
    if (text == nullptr)
        return;

    const juce::String shortText (text->statusLine);
    const auto rest = juce::String (text->logRest)
                          .replace ("{outputs}", juce::String (processor.m_properties.outputs()))
                          .replace ("{rate}", juce::String ((int) processor.getSampleRate()));
    if (shortText.isNotEmpty())
    {
        panel->errorText = shortText;
        panel->statusTbox->setColour (juce::TextEditor::textColourId, juce::Colours::red);
        panel->statusTbox->setText (shortText, false);
    }
    log (shortText + rest);
}

//==============================================================================
int KestruneAudioProcessorEditor::updateAudioFilesDatabase (const juce::File& directory)
{
    panel->withdrawError();

    // A failed scan empties the list: entries of another directory would load nothing.
    if (directory.getFullPathName().isEmpty() || ! directory.exists())
    {
        clearAudioFiles();
        showErrorMessage (KS::Status::notADirectory);
        return -1;
    }
    panel->pathTbox->setText (directory.getFullPathName(), false);

    const juce::WildcardFileFilter filter ("*.wav;*.w64;*.caf;*.sofa;*.conf", {}, "audio files");
    if (! directory.isDirectory())
    {
        clearAudioFiles();
        showErrorMessage (KS::Status::noSuitableFiles);
        return 0;
    }
    audioFiles.clear();
    SkippedFiles skipped;

    const juce::int64 minFrames = 1024 * (juce::int64) processor.m_properties.outputs();
    const int rate = (int) processor.getSampleRate();

    // Files only, hidden ones included, no recursion into subdirectories.
    for (const auto& found : juce::RangedDirectoryIterator (directory, false, "*", juce::File::findFiles))
    {
        const auto file = found.getFile();
        if (! filter.isFileSuitable (file))
            continue;

        // A file at another rate is resampled on loading: its length there is what counts.
        KS::FileInfo entry;
        if (rate <= 0)
            continue;
        if (! describeMatrixFile (file, rate, entry) || entry.info.channels > 64 || entry.info.samplerate <= 0)
            ++skipped.unreadable;
        else if (entry.matrixInputs > processor.m_properties.inputs()
                 || (entry.matrixInputs > 0 && entry.info.channels > processor.m_properties.outputs()))
            ++skipped.tooLarge;
        else if (KS::MatrixResampler::resampledLength (entry.info.frames, entry.info.samplerate, rate) < minFrames)
            ++skipped.tooShort;
        else
            audioFiles.push_back (std::move (entry));
    }
    const auto summary = skipped.describe (processor.m_properties.outputs());
    panel->showScanSummary (summary);
    if (summary.isNotEmpty())
        log (summary);

    if (audioFiles.empty())
    {
        clearAudioFiles();
        showErrorMessage (KS::Status::noSuitableFiles);
        processor.m_matrixControl.folderScanned (directory);
        return 0;
    }
    nameAndSortAudioFiles (rate);

    juce::StringArray names;
    for (const auto& info : audioFiles)
        names.add (juce::String (info.name));
    panel->replaceMatrixList (names);
    processor.m_matrixControl.folderScanned (directory);
    return (int) audioFiles.size();
}

void KestruneAudioProcessorEditor::clearAudioFiles()
{
    audioFiles.clear();
    panel->replaceMatrixList ({});
}

void KestruneAudioProcessorEditor::nameAndSortAudioFiles (int hostRate)
{
    // Listed by name; two files that differ only in their extension are listed with it, so that
    // each can be chosen. A file at another rate than the host's says its rate.
    std::map<juce::String, int> stems;
    for (const auto& info : audioFiles)
        ++stems[juce::String (info.name).toLowerCase()];
    for (auto& info : audioFiles)
    {
        if (stems[juce::String (info.name).toLowerCase()] > 1)
            info.name = juce::File (juce::String (info.path)).getFileName().toStdString();
        if (info.info.samplerate != hostRate)
            info.name += ("  [" + KSui::kiloHertz (info.info.samplerate) + "]").toStdString();
    }
    std::sort (audioFiles.begin(), audioFiles.end(), [] (const KS::FileInfo& a, const KS::FileInfo& b) {
        return juce::String (a.name).compareNatural (juce::String (b.name)) < 0;
    });
}

const KS::FileInfo* KestruneAudioProcessorEditor::findAudioFile (const juce::String& name) const
{
    for (const auto& info : audioFiles)
        if (juce::String (info.name) == name)
            return &info;
    return nullptr;
}

void KestruneAudioProcessorEditor::log (const juce::String& message) const
{
    if (processor.m_logger != nullptr)
        processor.m_logger->logMessage (message);
}

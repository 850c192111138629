// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "KSUserToggleButton.h"

#include <deque>
#include <memory>

class KestruneAudioProcessor;
class KestruneAudioProcessorEditor;

/** The plug-in's only panel, 850 x 330: channel counts, FFT size, layout, zero latency, autoreload,
    the matrix file with its description, the wet gain, the host rate and the status line.

    Five controls are tied to parameters by attachments (FFT size, mode, zero latency, autoreload,
    gain); the input count, the matrix choice, the directory buttons and autoreload's period dialog
    are handled here. The status line shows the newest entry of a message stack whose first entry,
    "Ready.", is never popped; while an error is shown (errorText not empty) pushes and pops change
    the stack but not the line.

    Threading: [message thread] only. */
class KSui : public juce::Component, public juce::ComboBox::Listener, public juce::Button::Listener
{
public:
    KSui (juce::AudioProcessor* processor, juce::AudioProcessorEditor* editor);
    ~KSui() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void comboBoxChanged (juce::ComboBox*) override;
    void buttonClicked (juce::Button*) override;

    /** Appends a message unless it equals the newest one; shows it unless an error is shown. */
    void pushOnStatusLabel (const juce::String& message);
    /** Removes the newest message, never the first; shows the new newest unless an error is shown. */
    void popStatusLabel();
    /** Replaces the matrix list by these names (item IDs from 3000); nothing is selected. */
    void replaceMatrixList (const juce::StringArray& names);
    /** Takes a shown error off the status line: the newest message again, in the style's colour. */
    void withdrawError();
    /** A remark shown after the newest message, in brackets, while no error is shown (the stack
        keeps its messages as they are); empty: none. */
    void setStatusNote (const juce::String& note);
    /** "Loading filter... 40 %" on the status line, painted at once (a synchronous load holds the
        message thread); -1 gives the status line back. Leaves a shown error alone. */
    void showLoadProgress (int percent);
    /** The end of a load of a matrix chosen here (result as the processor's loadMatrix gives it):
        "Filter loaded." (a shown error withdrawn) or "Filter not loaded.". */
    void showLoadOutcome (int result);
    /** The matrix control's notice (a restored project's file not found, or found elsewhere) as
        the newest message, in place of the notice shown before; empty: the earlier one goes. */
    void showNotice (const juce::String& notice);
    /** What the last scan left out of the list and why, in place of the previous scan's; empty:
        nothing was left out. */
    void showScanSummary (const juce::String& summary);
    /** The list entry's channels, frames, taps per cell and format in their boxes (zeros when
        there is no such entry). */
    void showMatrixInformation (const juce::String& name);
    /** Closes the panel's own dialogs as their Cancel would (the autoreload period dialog leaves
        autoreload off); the editor calls this before it goes. */
    void dismissDialogs();

    KestruneAudioProcessor* processor;
    KestruneAudioProcessorEditor* editor;

    std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> zeroLatencyAttachment;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> autoreloadAttachment;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ComboBoxAttachment> modeAttachment;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ComboBoxAttachment> fftSizeAttachment;
    std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> gainAttachment;

    std::deque<juce::String> statusStack;
    juce::String errorText;
    juce::String statusNote;
    /** The matrix control's notice on the stack, if any (replaced by the next one). */
    juce::String shownNotice;
    juce::String shownScanSummary;
    /** Inputs the last matrix is being loaded again for, after a change of "INS"; 0: none. */
    int reloadingForInputs = 0;

    std::unique_ptr<juce::GroupComponent> inputGroup;
    std::unique_ptr<juce::ComboBox> inputsCbox;
    std::unique_ptr<juce::Label> inputLabel;
    std::unique_ptr<juce::ComboBox> fftsizeCbox;
    std::unique_ptr<juce::Label> fftsizeLabel;
    std::unique_ptr<juce::Label> modeLabel;
    std::unique_ptr<juce::ComboBox> modeCbox;
    std::unique_ptr<juce::ToggleButton> zerolatencyCheck;
    std::unique_ptr<KS::UserToggleButton> autoreloadCheck;
    std::unique_ptr<juce::Label> titleLabel;
    std::unique_ptr<juce::GroupComponent> matrixGroup;
    std::unique_ptr<juce::ComboBox> matrixCbox;
    std::unique_ptr<juce::TextButton> changeDirButton;
    std::unique_ptr<juce::Label> channelsLabel;
    std::unique_ptr<juce::Label> framesLabel;
    std::unique_ptr<juce::Label> cellsizeLabel;
    std::unique_ptr<juce::TextEditor> channelsTbox;
    std::unique_ptr<juce::TextEditor> framesTbox;
    std::unique_ptr<juce::TextEditor> cellsizeTbox;
    std::unique_ptr<juce::Label> pathLabel;
    std::unique_ptr<juce::TextEditor> pathTbox;
    std::unique_ptr<juce::GroupComponent> outputGroup;
    std::unique_ptr<juce::Label> outputsLabel;
    std::unique_ptr<juce::ComboBox> outputsCbox;
    std::unique_ptr<juce::GroupComponent> gainGroup;
    std::unique_ptr<juce::Slider> gainSlider;
    std::unique_ptr<juce::Label> versionLabel;
    std::unique_ptr<juce::TextButton> rescanButton;
    std::unique_ptr<juce::Label> formatLabel;
    std::unique_ptr<juce::TextEditor> formatTbox;
    std::unique_ptr<juce::TextButton> resetButton;
    std::unique_ptr<juce::GroupComponent> hosfsGroup;
    std::unique_ptr<juce::TextEditor> hostfsTbox;
    std::unique_ptr<juce::GroupComponent> statusGroup;
    std::unique_ptr<juce::TextEditor> statusTbox;

    /** The version text: "1.0.3 (" + day of the year counted from 0 + ")". */
    static juce::String versionText (const juce::Time& now);
    /** A sample rate as the panel writes it: "44.1 kHz", "48 kHz", "22.05 kHz". */
    static juce::String kiloHertz (int rate);

private:
    void createComponents();
    void setUpChannelBoxes();
    void attachToParameters();

    template <typename Kind, typename... Args>
    std::unique_ptr<Kind> makeChild (Args&&... args);
    std::unique_ptr<juce::ComboBox> makeComboBox (const juce::String& name);
    std::unique_ptr<juce::Label> makeLabel (const juce::String& name, const juce::String& text);
    template <typename Toggle = juce::ToggleButton>
    std::unique_ptr<Toggle> makeToggle (const juce::String& name, const juce::String& text);
    std::unique_ptr<juce::TextButton> makeTextButton (const juce::String& name, const juce::String& text);
    std::unique_ptr<juce::TextEditor> makeTextBox (const juce::String& name, const juce::String& text = {});
    std::unique_ptr<juce::GroupComponent> makeGroup (const juce::String& name, const juce::String& text);

    void inputsChanged();
    void outputsChanged();
    void matrixChosen();
    void reloadLastMatrixForInputs (int inputs);
    /** Replaces the message `shown` (if it is still the newest) by `text`, which `shown` then holds. */
    void replaceOwnMessage (juce::String& shown, const juce::String& text);
    void showNewestStatus();
    void forgetLoadedFilter();
    void autoreloadToggled();
    void askAutoreloadPeriod();
    void autoreloadPeriodAnswered (int result, const juce::String& fieldText);
    void cancelAutoreload();
    void chooseDirectory();
    void resetClicked();
    void stopReloader();
    void rescan (const juce::File& directory);
    juce::File currentDirectory() const;
    void log (const juce::String& message) const;

    std::unique_ptr<juce::AlertWindow> periodDialog;
    std::unique_ptr<juce::FileChooser> directoryChooser;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KSui)
};

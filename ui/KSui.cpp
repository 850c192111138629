// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSui.h"

#include "KSLookAndFeel.h"
#include "KSMatrixResampler.h"
#include "KSSoundFile.h"
#include "PluginEditor.h"
#include "PluginProcessor.h"

namespace
{
// The panel's fixed size, applied in the constructor.
constexpr int kPanelWidth = 850;
constexpr int kPanelHeight = 330;

juce::RangedAudioParameter* parameter (KestruneAudioProcessor* processor, const char* id)
{
    // The ids given here must name parameters of the processor's state, because the helpers below
    // use the result directly.
    return processor->m_properties.m_parameters.getParameter (id);
}

int roundedValue (KestruneAudioProcessor* processor, const char* id)
{
    auto* p = parameter (processor, id);
    // Converts the normalised value into the parameter's own units and rounds it, so an "INS"
    // parameter holding 8 returns 8.
    return juce::roundToInt (p->convertFrom0to1 (p->getValue()));
}

void setParameterNotifyingHost (KestruneAudioProcessor* processor, const char* id, float value)
{
    auto* p = parameter (processor, id);
    // The value comes in the parameter's own units and is normalised before the host is told.
    p->setValueNotifyingHost (p->convertTo0to1 (value));
}
} // namespace

//==============================================================================
KSui::KSui (juce::AudioProcessor* p, juce::AudioProcessorEditor* e)
    : processor (static_cast<KestruneAudioProcessor*> (p)),
      editor (static_cast<KestruneAudioProcessorEditor*> (e))
{
    // The children must exist before the lines below, which all dereference them.
    createComponents();

    // The shared style's title face at 32 px replaces the 36 px italic font that createComponents
    // set.
    titleLabel->setFont (juce::Font (KS::LookAndFeel::getInstance()->titleFont).withHeight (32.0f));
    titleLabel->setJustificationType (juce::Justification::right);
    for (auto* box : { channelsTbox.get(), framesTbox.get(), cellsizeTbox.get() })
        box->setJustification (juce::Justification::right);
    versionLabel->setJustificationType (juce::Justification::right);

    // setSize calls resized, which positions every child, so it must come after createComponents.
    setSize (kPanelWidth, kPanelHeight);
    versionLabel->setText (versionText (juce::Time::getCurrentTime()), juce::dontSendNotification);

    // The channel boxes are filled without notification before the attachments are made, so
    // building the panel writes no parameters.
    setUpChannelBoxes();
    attachToParameters();

    pathTbox->setText (processor->m_properties.lastDirectory(), false);
    outputsCbox->setEnabled (false); // the output count follows the chosen matrix file
    hostfsTbox->setJustification (juce::Justification::right);

    // "Ready." becomes the bottom of the status stack, which popStatusLabel never removes.
    pushOnStatusLabel ("Ready.");
}

KSui::~KSui()
{
    // The attachments go first, so none of them touches a control while it is being destroyed.
    zeroLatencyAttachment.reset();
    autoreloadAttachment.reset();
    modeAttachment.reset();
    fftSizeAttachment.reset();
    gainAttachment.reset();

    // Dialogs are dismissed while the children still exist, because cancelling the period dialog
    // touches autoreloadCheck.
    dismissDialogs();

    inputGroup.reset();
    inputsCbox.reset();
    inputLabel.reset();
    fftsizeCbox.reset();
    fftsizeLabel.reset();
    modeLabel.reset();
    modeCbox.reset();
    zerolatencyCheck.reset();
    autoreloadCheck.reset();
    titleLabel.reset();
    matrixGroup.reset();
    matrixCbox.reset();
    changeDirButton.reset();
    channelsLabel.reset();
    framesLabel.reset();
    cellsizeLabel.reset();
    channelsTbox.reset();
    framesTbox.reset();
    cellsizeTbox.reset();
    pathLabel.reset();
    pathTbox.reset();
    outputGroup.reset();
    outputsLabel.reset();
    outputsCbox.reset();
    gainGroup.reset();
    gainSlider.reset();
    versionLabel.reset();
    rescanButton.reset();
    formatLabel.reset();
    formatTbox.reset();
    resetButton.reset();
    hosfsGroup.reset();
    hostfsTbox.reset();
    statusGroup.reset();
    statusTbox.reset();
}

juce::String KSui::versionText (const juce::Time& now)
{
    // The day of the year is appended to the version, so 1 February gives "1.0.3 (32)".
    return juce::String ("1.0.3") + " (" + juce::String (now.getDayOfYear()) + ")";
}

//==============================================================================
template <typename Kind, typename... Args>
std::unique_ptr<Kind> KSui::makeChild (Args&&... args)
{
    // The child is shown in this panel, and the returned pointer owns it.
    auto child = std::make_unique<Kind> (std::forward<Args> (args)...);
    addAndMakeVisible (*child);
    return child;
}

std::unique_ptr<juce::ComboBox> KSui::makeComboBox (const juce::String& name)
{
    auto box = makeChild<juce::ComboBox> (name);
    box->setEditableText (false);
    box->setJustificationType (juce::Justification::centredLeft);
    box->setTextWhenNothingSelected ({});
    box->setTextWhenNoChoicesAvailable (TRANS ("(no choices)"));
    // Every box built here reports to comboBoxChanged; the FFT-size and mode boxes are driven by
    // their attachments instead.
    box->addListener (this);
    return box;
}

std::unique_ptr<juce::Label> KSui::makeLabel (const juce::String& name, const juce::String& text)
{
    auto label = makeChild<juce::Label> (name, TRANS (text));
    label->setFont (juce::Font (15.0f, juce::Font::plain).withTypefaceStyle ("Regular"));
    label->setJustificationType (juce::Justification::centredLeft);
    label->setEditable (false, false, false);
    label->setColour (juce::TextEditor::textColourId, juce::Colours::black);
    label->setColour (juce::TextEditor::backgroundColourId, juce::Colour (0x00000000));
    return label;
}

template <typename Toggle>
std::unique_ptr<Toggle> KSui::makeToggle (const juce::String& name, const juce::String& text)
{
    // Clicking flips the state, and buttonClicked receives the click.
    auto toggle = makeChild<Toggle> (name);
    toggle->setButtonText (TRANS (text));
    toggle->setClickingTogglesState (true);
    toggle->addListener (this);
    return toggle;
}

std::unique_ptr<juce::TextButton> KSui::makeTextButton (const juce::String& name, const juce::String& text)
{
    auto button = makeChild<juce::TextButton> (name);
    button->setButtonText (TRANS (text));
    button->addListener (this);
    return button;
}

std::unique_ptr<juce::TextEditor> KSui::makeTextBox (const juce::String& name, const juce::String& text)
{
    auto box = makeChild<juce::TextEditor> (name);
    box->setMultiLine (false);
    box->setReturnKeyStartsNewLine (false);
    box->setReadOnly (true);
    box->setScrollbarsShown (true);
    box->setCaretVisible (false);
    box->setPopupMenuEnabled (true);
    // Empty text is not passed through TRANS.
    box->setText (text.isEmpty() ? text : TRANS (text), false);
    return box;
}

std::unique_ptr<juce::GroupComponent> KSui::makeGroup (const juce::String& name, const juce::String& text)
{
    return makeChild<juce::GroupComponent> (name, TRANS (text));
}

void KSui::createComponents()
{
    inputGroup = makeGroup ("inputGroup", "input");
    // Only the input group is placed here; resized places every other child.
    inputGroup->setBounds (24, 2, 140, 240);
    inputsCbox = makeComboBox ("inputsCbox");
    inputLabel = makeLabel ("inputLabel", "channels:");
    fftsizeCbox = makeComboBox ("fftsizeCbox");
    fftsizeLabel = makeLabel ("fftsizeLabel", "FFT size:");
    modeLabel = makeLabel ("modeLabel", "mode:");
    modeCbox = makeComboBox ("modeCbox");
    zerolatencyCheck = makeToggle ("zerolatencyCheck", "zero latency");
    // A UserToggleButton lets autoreloadToggled tell the user's clicks from the attachment's
    // updates.
    autoreloadCheck = makeToggle<KS::UserToggleButton> ("autoreloadCheck", "autoreload");

    titleLabel = makeLabel ("titleLabel", "Kestrune");
    titleLabel->setFont (juce::Font (36.0f, juce::Font::italic));

    matrixGroup = makeGroup ("matrixGroup", "matrix");
    matrixCbox = makeComboBox ("matrixCbox");
    changeDirButton = makeTextButton ("changeDirButton", "...");
    changeDirButton->setConnectedEdges (juce::Button::ConnectedOnLeft);
    channelsLabel = makeLabel ("channelsLabel", "channels:");
    framesLabel = makeLabel ("framesLabel", "samples:");
    cellsizeLabel = makeLabel ("cellsizeLabel", "FIR taps:");
    channelsTbox = makeTextBox ("channelsTbox");
    framesTbox = makeTextBox ("framesTbox");
    cellsizeTbox = makeTextBox ("cellsizeTbox");
    pathLabel = makeLabel ("pathLabel", "current path:");
    pathTbox = makeTextBox ("pathTbox");
    outputGroup = makeGroup ("outputGroup", "output");
    outputsLabel = makeLabel ("outputsLabel", "channels:");
    outputsCbox = makeComboBox ("outputsCbox");
    gainGroup = makeGroup ("gainGroup", "gain");

    gainSlider = makeChild<juce::Slider> ("gainSlider");
    // This range is provisional; the attachment made in attachToParameters gives the slider the
    // parameter's range.
    gainSlider->setRange (0.0, 10.0, 0.0);
    gainSlider->setSliderStyle (juce::Slider::RotaryVerticalDrag);
    gainSlider->setTextBoxStyle (juce::Slider::TextBoxBelow, false, 80, 20);

    // A placeholder; the constructor replaces it with versionText.
    versionLabel = makeLabel ("versionLabel", "v.1.0.0");
    versionLabel->setFont (juce::Font (10.0f));
    rescanButton = makeTextButton ("rescanButton", "rescan");
    formatLabel = makeLabel ("formatLabel", "data format:");
    formatTbox = makeTextBox ("formatTbox");
    resetButton = makeTextButton ("resetButton", "reset");
    hosfsGroup = makeGroup ("hosfsGroup", "host fs");
    hostfsTbox = makeTextBox ("hostfsTbox", "0");
    statusGroup = makeGroup ("statusGroup", "status");
    statusTbox = makeTextBox ("statusTbox");
}

void KSui::setUpChannelBoxes()
{
    juce::StringArray counts;
    // Items read "1" to "64", so item index = count - 1. The separate id bases 4000 and 5000 keep
    // the two boxes' item ids apart.
    for (int n = 1; n <= 64; ++n)
        counts.add (juce::String::formatted ("%d", n));
    inputsCbox->addItemList (counts, 4000);
    outputsCbox->addItemList (counts, 5000);

    // INS at 8 selects index 7, shown as "8". No notification is sent, so comboBoxChanged does not
    // run during setup.
    inputsCbox->setSelectedItemIndex (roundedValue (processor, "INS") - 1, juce::dontSendNotification);
    outputsCbox->setSelectedItemIndex (roundedValue (processor, "OUTS") - 1, juce::dontSendNotification);
}

void KSui::attachToParameters()
{
    auto& state = processor->m_properties.m_parameters;
    using Attachments = juce::AudioProcessorValueTreeState;

    // The choices are added before the attachment because the attachment selects by item position.
    // If the parameter is not a choice, the box stays empty.
    if (auto* fft = dynamic_cast<juce::AudioParameterChoice*> (state.getParameter ("FFTSIZE")))
        fftsizeCbox->addItemList (fft->choices, 1000);
    fftSizeAttachment = std::make_unique<Attachments::ComboBoxAttachment> (state, "FFTSIZE", *fftsizeCbox);

    if (auto* mode = dynamic_cast<juce::AudioParameterChoice*> (state.getParameter ("MODE")))
        modeCbox->addItemList (mode->choices, 2000);
    modeAttachment = std::make_unique<Attachments::ComboBoxAttachment> (state, "MODE", *modeCbox);

    zeroLatencyAttachment = std::make_unique<Attachments::ButtonAttachment> (state, "ZeroLatency", *zerolatencyCheck);
    autoreloadAttachment = std::make_unique<Attachments::ButtonAttachment> (state, "FilterAutoreload", *autoreloadCheck);

    // A double-click returns the gain to 0 dB.
    gainSlider->setDoubleClickReturnValue (true, 0.0);
    gainSlider->setTextValueSuffix (" dB");
    gainAttachment = std::make_unique<Attachments::SliderAttachment> (state, "WGAIN", *gainSlider);
}

//==============================================================================
void KSui::paint (juce::Graphics& g)
{
    auto* style = dynamic_cast<KS::LookAndFeel*> (&getLookAndFeel());
    jassert (style != nullptr); // the editor installs the plug-in's style on the panel
    if (style == nullptr)
        return;

    // A vertical gradient from controlColour at the top to panelBottomColour at the bottom edge.
    g.setGradientFill (juce::ColourGradient (style->controlColour, 0.0f, 0.0f,
                                             style->panelBottomColour, 0.0f, (float) getHeight(), false));
    g.fillRect (getLocalBounds());
}

void KSui::resized()
{
    // All positions are fixed except the title and the version label, which stay anchored to the
    // right edge (and the title to the bottom).
    const int w = getWidth(), h = getHeight();
    inputsCbox->setBounds (40, 46, 100, 20);
    inputLabel->setBounds (40, 26, 100, 20);
    fftsizeCbox->setBounds (40, 94, 100, 20);
    fftsizeLabel->setBounds (40, 74, 100, 20);
    modeLabel->setBounds (40, 122, 100, 20);
    modeCbox->setBounds (40, 146, 100, 20);
    zerolatencyCheck->setBounds (40, 182, 120, 20);
    autoreloadCheck->setBounds (40, 206, 120, 20);
    titleLabel->setBounds (w - 300, h - 56, 300, 56);
    matrixGroup->setBounds (184, 2, 480, 240);
    matrixCbox->setBounds (200, 32, 290, 24);
    changeDirButton->setBounds (624, 210, 26, 22);
    channelsLabel->setBounds (200, 64, 100, 20);
    framesLabel->setBounds (202, 94, 100, 20);
    cellsizeLabel->setBounds (202, 124, 100, 20);
    channelsTbox->setBounds (300, 64, 80, 20);
    framesTbox->setBounds (302, 94, 80, 20);
    cellsizeTbox->setBounds (302, 124, 80, 20);
    pathLabel->setBounds (200, 184, 100, 20);
    pathTbox->setBounds (200, 210, 422, 22);
    outputGroup->setBounds (684, 86, 140, 80);
    outputsLabel->setBounds (700, 106, 100, 20);
    outputsCbox->setBounds (700, 126, 100, 20);
    gainGroup->setBounds (510, 22, 136, 160);
    gainSlider->setBounds (530, 46, 100, 120);
    versionLabel->setBounds (w - 158, 8, 150, 24);
    rescanButton->setBounds (404, 64, 86, 40);
    formatLabel->setBounds (200, 154, 100, 20);
    formatTbox->setBounds (300, 154, 191, 20);
    resetButton->setBounds (405, 112, 86, 32);
    hosfsGroup->setBounds (24, 258, 140, 56);
    hostfsTbox->setBounds (40, 286, 100, 20);
    statusGroup->setBounds (184, 258, 352, 56);
    statusTbox->setBounds (200, 286, 317, 20);
}

//==============================================================================
void KSui::pushOnStatusLabel (const juce::String& message)
{
    // A message equal to the top entry is ignored, so repeats do not pile up. While an error is
    // shown, the stack still grows but the box keeps the error.
    if (! statusStack.empty() && statusStack.back() == message)
        return;
    statusStack.push_back (message);
    if (errorText.isEmpty())
        showNewestStatus();
}

void KSui::popStatusLabel()
{
    // The bottom entry is never popped.
    if (statusStack.size() < 2)
        return;
    statusStack.pop_back();
    if (errorText.isEmpty())
        showNewestStatus();
}

void KSui::replaceMatrixList (const juce::StringArray& names)
{
    // Item ids start at 3000 and follow the order of the names.
    matrixCbox->clear (juce::sendNotificationAsync);
    int itemId = 3000;
    for (const auto& name : names)
        matrixCbox->addItem (name, itemId++);
}

void KSui::withdrawError()
{
    errorText.clear();
    // Removing the colour returns the box to its default text colour.
    statusTbox->removeColour (juce::TextEditor::textColourId);
    showNewestStatus();
}

void KSui::setStatusNote (const juce::String& note)
{
    if (note == statusNote)
        return;
    statusNote = note;
    if (errorText.isEmpty())
        showNewestStatus();
}

// A negative percent ends the progress display and restores the status line. An error shown at the
// time is left untouched.
void KSui::showLoadProgress (int percent)
{
    if (errorText.isNotEmpty())
        return;
    if (percent < 0)
    {
        showNewestStatus();
        return;
    }
    statusTbox->setText ("Loading filter... " + juce::String (percent) + " %", false);
    statusTbox->repaint();
    // Paints now instead of waiting for the message loop, so progress is visible during a load
    // that keeps the message thread busy.
    if (auto* peer = getPeer())
        peer->performAnyPendingRepaintsNow();
}

void KSui::showNewestStatus()
{
    // For example, "Filter loaded." with note "x" shows "Filter loaded.  [x]".
    auto text = statusStack.empty() ? juce::String() : statusStack.back();
    if (statusNote.isNotEmpty())
        text << "  [" << statusNote << "]";
    statusTbox->setText (text, false);
}

juce::String KSui::kiloHertz (int rate)
{
    // Up to three decimals, without trailing zeros.
    auto text = juce::String (rate / 1000.0, 3);
    if (text.containsChar ('.'))
        text = text.trimCharactersAtEnd ("0").trimCharactersAtEnd (".");
    return text + " kHz";
}

//==============================================================================
void KSui::comboBoxChanged (juce::ComboBox* box)
{
    if (box == inputsCbox.get())
        inputsChanged();
    else if (box == outputsCbox.get())
        outputsChanged();
    else if (box == matrixCbox.get())
        matrixChosen();
}

void KSui::inputsChanged()
{
    const int n = inputsCbox->getText().getIntValue();
    log ("The number of input channels has been changed: " + juce::String (n));
    // The parameter is written only when the count really changes, so selecting the same count
    // does not rebuild the engines.
    const bool changed = n != roundedValue (processor, "INS");
    if (changed)
    {
        setParameterNotifyingHost (processor, "INS", (float) n);
        forgetLoadedFilter(); // the engines were rebuilt empty
    }
    // The rescan comes before the reload so that the reload looks up the file list built for the
    // new count.
    rescan (currentDirectory());
    if (changed)
        reloadLastMatrixForInputs (n);
}

void KSui::reloadLastMatrixForInputs (int inputs)
{
    // The rebuild left the engines without a matrix: the last file plays again under the new
    // layout when the list still offers it, else the user is told to choose one.
    const auto path = processor->m_properties.lastSelectedPath();
    // Nothing is reloaded when no file was ever selected.
    if (path.isEmpty())
        return;
    for (const auto& info : editor->audioFiles)
        if (juce::String (info.path) == path)
        {
            // Set before setText, because the synchronous notification runs matrixChosen at once,
            // and showLoadOutcome later reads this value for its message.
            reloadingForInputs = inputs;
            matrixCbox->setText (juce::String (info.name), juce::sendNotificationSync);
            return;
        }
    pushOnStatusLabel ("Choose the matrix again for " + juce::String (inputs) + " inputs.");
}

void KSui::outputsChanged()
{
    const int n = outputsCbox->getText().getIntValue();
    log ("The number of output channels has been changed: " + juce::String (n));
    // Same rule as for the inputs: the parameter is written, and the old outcome message dropped,
    // only on a real change.
    if (n != roundedValue (processor, "OUTS"))
    {
        setParameterNotifyingHost (processor, "OUTS", (float) n);
        forgetLoadedFilter();
    }
}

void KSui::forgetLoadedFilter()
{
    // Each outcome message is popped only while it is the top entry, and never the bottom one. So
    // after "Filter not loaded." over "Filter loaded.", both go.
    for (const auto* message : { "Filter loaded.", "Filter not loaded." })
        if (statusStack.size() > 1 && statusStack.back() == message)
            popStatusLabel();
    if (statusStack.size() > 1 && statusStack.back().startsWith ("Filter loaded again for "))
        popStatusLabel();
}

void KSui::showMatrixInformation (const juce::String& name)
{
    const auto* entry = editor->findAudioFile (name);
    if (entry == nullptr)
    {
        channelsTbox->setText ("0", false);
        framesTbox->setText ("0", false);
        cellsizeTbox->setText ("0", false);
        formatTbox->setText ({}, false);
        return;
    }

    // The file's own input count wins; otherwise the INS parameter, at least 1.
    const int inputs = entry->matrixInputs > 0 ? entry->matrixInputs : juce::jmax (1, roundedValue (processor, "INS"));
    channelsTbox->setText (juce::String (entry->info.channels), false);
    framesTbox->setText (juce::String ((juce::int64) entry->info.frames), false);
    // Taps per cell as they will play: a file at another rate is resampled to the host's.
    auto cellSize = (int64_t) ((int32_t) entry->info.frames / inputs);
    const int hostRate = (int) processor->getSampleRate();
    if (hostRate > 0 && entry->info.samplerate > 0 && entry->info.samplerate != hostRate)
        cellSize = KS::MatrixResampler::resampledLength (cellSize, entry->info.samplerate, hostRate);
    cellsizeTbox->setText (juce::String ((juce::int64) cellSize), false);
    // A long description does not fit the box: it shows its start, and the whole as a tooltip.
    const auto format = entry->formatText.empty() ? KS::formatDescription (entry->info.format)
                                                  : juce::String (entry->formatText);
    formatTbox->setText (format, false);
    // The caret goes to the start so that the box shows the beginning of a long description.
    formatTbox->setCaretPosition (0);
    formatTbox->setTooltip (format);
}

void KSui::matrixChosen()
{
    const auto name = matrixCbox->getText();
    showMatrixInformation (name);

    const auto* entry = editor->findAudioFile (name);
    if (entry == nullptr)
        return;
    const juce::String path (entry->path);

    // Changing the output box synchronously runs outputsChanged, so OUTS already matches the
    // file's channel count when the load starts.
    if (entry->info.channels != roundedValue (processor, "OUTS"))
        outputsCbox->setSelectedItemIndex (entry->info.channels - 1, juce::sendNotificationSync);

    // The reloader watching the previous file is stopped, and its "Listening for filter change."
    // entry is popped, before the new file loads.
    if (autoreloadCheck->getToggleState())
    {
        stopReloader();
        popStatusLabel();
    }

    // Loaded off the message thread; the editor hands the outcome to showLoadOutcome().
    processor->m_matrixControl.loadMatrixInBackground (path);
}

void KSui::showLoadOutcome (int result)
{
    // A file that does not load replaces an earlier "Filter loaded." (the processor has kept the
    // last path and warned).
    const bool loaded = result != 0;
    // The previous outcome message is removed first, so a new outcome replaces it instead of
    // stacking on it.
    forgetLoadedFilter();
    if (loaded)
        withdrawError();
    if (loaded && reloadingForInputs > 0)
        pushOnStatusLabel ("Filter loaded again for " + juce::String (reloadingForInputs) + " inputs.");
    else
        pushOnStatusLabel (loaded ? "Filter loaded." : "Filter not loaded.");
    // Cleared after each outcome, so only the load that the input change started says "again for".
    reloadingForInputs = 0;
}

void KSui::showNotice (const juce::String& notice)
{
    // Each kind of message remembers its own last text, so a new notice replaces only the previous
    // notice.
    replaceOwnMessage (shownNotice, notice);
}

void KSui::showScanSummary (const juce::String& summary)
{
    replaceOwnMessage (shownScanSummary, summary);
}

void KSui::replaceOwnMessage (juce::String& shown, const juce::String& text)
{
    // The old text is popped only while it is still on top; if something was pushed after it, it
    // stays in the stack.
    if (shown.isNotEmpty() && ! statusStack.empty() && statusStack.back() == shown)
        popStatusLabel();
    shown = text;
    // Empty text just withdraws the previous message.
    if (text.isNotEmpty())
        pushOnStatusLabel (text);
}

//==============================================================================
void KSui::buttonClicked (juce::Button* button)
{
    // The zero-latency box is not listed here; its attachment handles it.
    if (button == autoreloadCheck.get())
        autoreloadToggled();
    else if (button == changeDirButton.get())
        chooseDirectory();
    else if (button == rescanButton.get())
        rescan (currentDirectory());
    else if (button == resetButton.get())
        resetClicked();
}

void KSui::autoreloadToggled()
{
    // The parameter's attachment sets the box too (when the editor opens, when a host or a
    // restored state changes it): the processor starts or stops the reloader then, and only a
    // user's click asks for the period.
    if (! autoreloadCheck->isUserAction())
        return;
    if (! autoreloadCheck->getToggleState())
    {
        log ("Stopping reloader");
        stopReloader();
        // A user's untick also pops the top status entry, which is the "Listening..." message
        // after a successful start.
        popStatusLabel();
        return;
    }
    askAutoreloadPeriod();
}

void KSui::askAutoreloadPeriod()
{
    const juce::var stored = processor->m_properties.stateProperty (KS::propertyFilterAutoreloadPeriod);
    // The stored period is offered in the dialog, or 1000 ms when none is stored.
    const int period = stored.isVoid() ? 1000 : (int) stored;

    // Plug-ins may not run modal loops here: the dialog is asynchronous, with the same texts,
    // field and buttons, and its answer arrives in autoreloadPeriodAnswered.
    periodDialog = std::make_unique<juce::AlertWindow> ("Kestrune", "Select timeout for autoreload module",
                                                        juce::MessageBoxIconType::QuestionIcon);
    periodDialog->addTextEditor ("AutoreloadTimeout", juce::String (period), "timeout in ms", false);
    periodDialog->addButton ("OK", 1, juce::KeyPress (juce::KeyPress::returnKey));
    periodDialog->addButton ("Cancel", 0, juce::KeyPress (juce::KeyPress::escapeKey));

    juce::Component::SafePointer<KSui> safeThis (this);
    // The field's text is read before the dialog is destroyed. The checks skip the answer if the
    // panel is gone, or if dismissDialogs already reset the dialog. Button 1 is OK, 0 is Cancel or
    // Escape.
    periodDialog->enterModalState (true, juce::ModalCallbackFunction::create ([safeThis] (int result) {
                                       if (safeThis == nullptr || safeThis->periodDialog == nullptr)
                                           return;
                                       const auto text = safeThis->periodDialog->getTextEditorContents ("AutoreloadTimeout");
                                       safeThis->periodDialog.reset();
                                       safeThis->autoreloadPeriodAnswered (result, text);
                                   }));
}

void KSui::autoreloadPeriodAnswered (int result, const juce::String& fieldText)
{
    if (result != 1)
    {
        cancelAutoreload();
        return;
    }

    const int milliseconds = fieldText.getIntValue();
    // 100 is rejected and 101 accepted; text that is not a number reads as 0 and is also rejected.
    if (milliseconds <= 100)
    {
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, "Kestrune",
                                                "Bad timeout value. Must be > 100 ms.");
        cancelAutoreload();
        return;
    }
    // The period is stored before the matrix is checked, so it is kept even when no reloader
    // starts.
    processor->m_properties.setStateProperty (KS::propertyFilterAutoreloadPeriod, milliseconds);

    const auto* entry = editor->findAudioFile (matrixCbox->getText());
    if (entry == nullptr || entry->path.empty())
    {
        // Nothing to watch: leave the reloader stopped and say so with the box.
        cancelAutoreload();
        return;
    }

    log ("Starting reloader");
    juce::File file (entry->path);
    processor->startReloader (file);
    pushOnStatusLabel ("Listening for filter change.");
}

void KSui::cancelAutoreload()
{
    // Unticking without notification avoids a second buttonClicked. The parameter is then set to 0
    // so the host and the attachment agree with the box.
    autoreloadCheck->setToggleState (false, juce::dontSendNotification);
    setParameterNotifyingHost (processor, "FilterAutoreload", 0.0f);
    stopReloader();
}

void KSui::dismissDialogs()
{
    // An open period dialog counts as a cancel, so the box is not left ticked with no reloader.
    if (periodDialog != nullptr)
    {
        periodDialog.reset();
        cancelAutoreload();
    }
    directoryChooser.reset();
}

void KSui::chooseDirectory()
{
    auto start = currentDirectory();
    // The chooser starts at the path box's directory, or at the last stored directory when that is
    // not a directory.
    if (! start.isDirectory())
        start = juce::File (processor->m_properties.lastDirectory());

    // The chooser is kept as a member so that it stays alive while the asynchronous dialog is
    // open.
    directoryChooser = std::make_unique<juce::FileChooser> ("Choose a directory containing audio files",
                                                            start, "*.wav;*.w64;*.caf;*.sofa;*.conf", true, false, nullptr);
    juce::Component::SafePointer<KSui> safeThis (this);
    directoryChooser->launchAsync (juce::FileBrowserComponent::openMode
                                       | juce::FileBrowserComponent::canSelectDirectories,
                                   [safeThis] (const juce::FileChooser& chooser) {
                                       if (safeThis == nullptr)
                                           return;
                                       const auto picked = chooser.getResult();
                                       // A cancelled dialog returns a default File, and then
                                       // nothing is rescanned.
                                       if (picked != juce::File())
                                           safeThis->rescan (picked);
                                   });
}

void KSui::resetClicked()
{
    processor->resetStatus();
    withdrawError();
    log ("Status reset by the user.");
}

void KSui::stopReloader()
{
    processor->m_matrixControl.stopReloader();
}

void KSui::rescan (const juce::File& directory)
{
    editor->updateAudioFilesDatabase (directory);
}

juce::File KSui::currentDirectory() const
{
    const auto text = pathTbox->getText();
    // Relative or empty text gives a default File, which is not a directory, so chooseDirectory
    // falls back to the stored directory.
    return juce::File::isAbsolutePath (text) ? juce::File (text) : juce::File();
}

void KSui::log (const juce::String& message) const
{
    // Messages are dropped when the processor has no logger.
    if (processor->m_logger != nullptr)
        processor->m_logger->logMessage (message);
}

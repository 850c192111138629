// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace KS
{

/** A toggle button that tells a user's click (mouse, keyboard, triggerClick) from a change of its
    state by code: a parameter attachment sets the state with a click notification too, so a
    listener that should only answer the user (a dialog that asks for something) checks
    isUserAction() in buttonClicked.

    Threading: [message thread] only. */
class UserToggleButton : public juce::ToggleButton
{
public:
    using juce::ToggleButton::ToggleButton;

    /** True while the click being delivered comes from the user. */
    bool isUserAction() const noexcept { return userAction; }

    void mouseUp (const juce::MouseEvent& event) override
    {
        const juce::ScopedValueSetter<bool> user (userAction, true);
        juce::ToggleButton::mouseUp (event);
    }

    bool keyPressed (const juce::KeyPress& key) override
    {
        const juce::ScopedValueSetter<bool> user (userAction, true);
        return juce::ToggleButton::keyPressed (key);
    }

    void handleCommandMessage (int commandId) override
    {
        // triggerClick() arrives here, as a click the user made.
        const juce::ScopedValueSetter<bool> user (userAction, true);
        juce::ToggleButton::handleCommandMessage (commandId);
    }

private:
    bool userAction = false;
};

} // namespace KS

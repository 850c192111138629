// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace KS
{

/** The panel's drawing style: JUCE's V4 style with the plug-in's palette, an embedded light
    sans-serif body face, an embedded display face for the title, and five drawing overrides.

    One instance is shared by every open panel in the process. Editors take it with acquire() and
    give it back with release(); it is destroyed only when the last editor has let it go, so
    closing one editor never leaves another drawing with a destroyed style.

    Threading: [message thread] only. */
class LookAndFeel : public juce::LookAndFeel_V4, private juce::DeletedAtShutdown
{
public:
    LookAndFeel();
    ~LookAndFeel() override;

    JUCE_DECLARE_SINGLETON (LookAndFeel, false)

    /** The shared instance, counted as used by one more editor. While any editor uses it, it is
        the process's default look and feel, through which JUCE finds the typeface of every font
        (the default sans-serif face is the body face). */
    static LookAndFeel* acquire();
    /** One editor less; the instance is deleted when none is left. */
    static void release();

    juce::Font getTextButtonFont (juce::TextButton&, int buttonHeight) override;
    void drawTickBox (juce::Graphics&, juce::Component&, float x, float y, float w, float h,
                      bool ticked, bool isEnabled, bool shouldDrawButtonAsHighlighted,
                      bool shouldDrawButtonAsDown) override;
    juce::Font getLabelFont (juce::Label&) override;
    void drawRotarySlider (juce::Graphics&, int x, int y, int width, int height, float sliderPos,
                           float rotaryStartAngle, float rotaryEndAngle, juce::Slider&) override;
    void drawGroupComponentOutline (juce::Graphics&, int width, int height, const juce::String& text,
                                    const juce::Justification& position, juce::GroupComponent&) override;

    const juce::Colour panelBottomColour { 0xffd6cab4 };
    const juce::Colour controlColour { 0xffe5e5e5 };
    const juce::Colour rotaryFillColour { 0xff6d6d6d };
    const juce::Colour rotaryTrackColour { 0xffc0c0c0 };
    const juce::Colour textColour { 0xff606060 };
    juce::Font bodyFont;
    juce::Font titleFont;

private:
    static int ms_users;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LookAndFeel)
};

} // namespace KS

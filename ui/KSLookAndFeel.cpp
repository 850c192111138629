// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSLookAndFeel.h"

#include "KestruneFonts.h"

namespace KS
{

// Provides the storage behind getInstance, deleteInstance and clearSingletonInstance.
JUCE_IMPLEMENT_SINGLETON (LookAndFeel)

int LookAndFeel::ms_users = 0;

namespace
{
juce::Typeface::Ptr embeddedTypeface (const char* data, int size)
{
    // Builds the typeface from font data held in memory rather than from an installed font.
    return juce::Typeface::createSystemTypefaceFor (data, (size_t) size);
}
} // namespace

LookAndFeel::LookAndFeel()
{
    auto body = embeddedTypeface (KestruneFonts::LatoLight_ttf, KestruneFonts::LatoLight_ttfSize);
    auto display = embeddedTypeface (KestruneFonts::LeckerliOneRegular_ttf,
                                     KestruneFonts::LeckerliOneRegular_ttfSize);
    bodyFont = juce::Font (body);
    // The display face at 28 pixels, given only to the title label by getLabelFont.
    titleFont = juce::Font (display).withHeight (28.0f);

    // The text editor keeps its own fixed colours; the other controls take the shared colour
    // members.
    setColour (juce::TextEditor::textColourId, juce::Colour (0xff13b1e2));
    setColour (juce::TextEditor::backgroundColourId, juce::Colour (0xff000023));
    setColour (juce::GroupComponent::outlineColourId, textColour);
    setColour (juce::GroupComponent::textColourId, textColour);
    setColour (juce::ComboBox::backgroundColourId, controlColour);
    setColour (juce::ComboBox::textColourId, textColour);
    setColour (juce::ComboBox::outlineColourId, textColour);
    setColour (juce::ComboBox::buttonColourId, controlColour);
    setColour (juce::ComboBox::arrowColourId, textColour);
    setColour (juce::ComboBox::focusedOutlineColourId, textColour);
    setColour (juce::Label::textColourId, textColour);
    setColour (juce::Slider::rotarySliderFillColourId, rotaryFillColour);
    setColour (juce::Slider::textBoxTextColourId, textColour);
    setColour (juce::TextButton::buttonColourId, controlColour);
    setColour (juce::TextButton::textColourOnId, textColour);
    setColour (juce::TextButton::textColourOffId, textColour);
    setColour (juce::ToggleButton::textColourId, textColour);
    setColour (juce::ToggleButton::tickColourId, textColour);

    // Every font that asks for the default sans-serif face is drawn with the body face.
    setDefaultSansSerifTypeface (body);
}

// Clears the singleton pointer, so a later getInstance builds a new object instead of returning
// the deleted one.
LookAndFeel::~LookAndFeel()
{
    clearSingletonInstance();
}

LookAndFeel* LookAndFeel::acquire()
{
    auto* instance = getInstance();
    // Only the first user installs the default. With two editors open, the first acquire installs
    // it and the second only counts; the default is removed when the count returns to 0.
    if (ms_users++ == 0)
    {
        // JUCE resolves a font's typeface through the default look and feel, not the one of the
        // component that draws it: toggle labels and pop-up menus ask for the default sans-serif
        // face there. Fonts resolved before are cached.
        juce::LookAndFeel::setDefaultLookAndFeel (instance);
        juce::Typeface::clearTypefaceCache();
    }
    return instance;
}

void LookAndFeel::release()
{
    // A release with no users left changes nothing, so the count never goes below 0.
    if (ms_users > 0 && --ms_users == 0)
    {
        // The default is reset and the cache dropped before the instance is deleted, so JUCE keeps
        // no reference to it or to faces resolved through it.
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
        juce::Typeface::clearTypefaceCache();
        deleteInstance();
    }
}

juce::Font LookAndFeel::getTextButtonFont (juce::TextButton&, int)
{
    // Buttons use the body face at 14 pixels, whatever their height.
    return bodyFont.withHeight (14.0f);
}

void LookAndFeel::drawTickBox (juce::Graphics& g, juce::Component& component, float x, float y,
                               float w, float h, bool ticked, bool, bool, bool)
{
    // A circle, not a box: its diameter is the smaller of w and h. The tick is a disc inset 2
    // pixels, and its size is kept at 0 or more for boxes under 4 pixels.
    const float side = juce::jmin (w, h);
    // The colour is looked up on the component, so a toggle given its own colour overrides the
    // shared one.
    g.setColour (component.findColour (juce::TextButton::textColourOnId));
    g.drawEllipse (x, y, side, side, 1.0f);

    if (ticked)
    {
        const float disk = juce::jmax (0.0f, side - 4.0f);
        g.fillEllipse (x + 2.0f, y + 2.0f, disk, disk);
    }
}

juce::Font LookAndFeel::getLabelFont (juce::Label& label)
{
    // The display face goes only to a label named 'titleLabel'.
    return label.getName() == "titleLabel" ? titleFont : bodyFont;
}

void LookAndFeel::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height,
                                    float sliderPos, float rotaryStartAngle, float rotaryEndAngle,
                                    juce::Slider& slider)
{
    const float cx = (float) x + (float) width * 0.5f;
    const float cy = (float) y + (float) height * 0.5f;
    // Half the smaller side, less 6. The 8-pixel arc stroke is centred on this radius, so its
    // outer edge stays 2 pixels inside the bounds.
    const float radius = (float) juce::jmin (width / 2, height / 2) - 6.0f;
    // Full strength only while the mouse is over an enabled knob or dragging it; 0.7 otherwise.
    const float alpha = slider.isMouseOverOrDragging() && slider.isEnabled() ? 1.0f : 0.7f;
    const juce::PathStrokeType arcStroke (8.0f, juce::PathStrokeType::mitered,
                                          juce::PathStrokeType::butt);

    juce::Path track;
    track.addCentredArc (cx, cy, radius, radius, 0.0f, rotaryStartAngle, rotaryEndAngle, true);
    g.setColour (rotaryTrackColour);
    g.strokePath (track, arcStroke);

    const float inner = radius * 2.0f / 3.0f;
    const float valueAngle = rotaryStartAngle + sliderPos * (rotaryEndAngle - rotaryStartAngle);
    // Colour::withAlpha (float) rounds 0.7 down to 178; the knob's dimmed state is byte 179.
    const auto alphaByte = (juce::uint8) (alpha >= 1.0f ? 255 : (int) (alpha * 255.996f));
    const auto fill = slider.isEnabled()
                          ? slider.findColour (juce::Slider::rotarySliderFillColourId).withAlpha (alphaByte)
                          : juce::Colour (0x80808080);
    g.setColour (fill);
    g.fillEllipse (cx - inner, cy - inner, 2.0f * inner, 2.0f * inner);

    juce::Path valueArc;
    valueArc.addCentredArc (cx, cy, radius, radius, 0.0f, rotaryStartAngle, valueAngle, true);
    // Stroked with the fill colour still set from above, so the value arc matches the knob.
    g.strokePath (valueArc, arcStroke);

    juce::Path pointer;
    // A segment two thirds of the inner radius long, running from the disc's top edge toward the
    // centre, then turned by the value angle about the centre.
    pointer.addLineSegment ({ cx, cy - inner, cx, cy - inner + 2.0f * inner / 3.0f }, 1.5f);
    g.setColour (rotaryTrackColour);
    g.strokePath (pointer, juce::PathStrokeType (1.5f),
                  juce::AffineTransform::rotation (valueAngle, cx, cy));
}

void LookAndFeel::drawGroupComponentOutline (juce::Graphics& g, int width, int height,
                                             const juce::String& text,
                                             const juce::Justification& position,
                                             juce::GroupComponent& group)
{
    g.setColour (group.findColour (juce::GroupComponent::outlineColourId));
    // The outline starts 20 pixels down, leaving the top row for the title.
    g.drawRect (0, 20, width, height - 20, 1);
    g.setFont (bodyFont);
    // The title box is 100 pixels wide, starting at x = 10; a longer title is shortened with an
    // ellipsis.
    g.drawText (text, 10, 0, 100, 20, position, true);
}

} // namespace KS

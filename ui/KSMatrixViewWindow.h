// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSMatrixView.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace KS
{

/** The window around the matrix view, drawn in the plug-in's style. Its close button hides it;
    the editor that owns it destroys it when it closes itself.

    Threading: [message thread] only. */
class MatrixViewWindow : public juce::DocumentWindow
{
public:
    static constexpr int kWidth = 1200;
    static constexpr int kHeight = 660;

    explicit MatrixViewWindow (MatrixViewJob::SourceFactory makeSource);
    ~MatrixViewWindow() override;

    MatrixView& view() noexcept { return *matrixView; }

    void closeButtonPressed() override;

private:
    MatrixView* matrixView = nullptr; // owned as the window's content

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MatrixViewWindow)
};

} // namespace KS

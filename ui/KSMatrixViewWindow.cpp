// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSMatrixViewWindow.h"

#include "KSLookAndFeel.h"

namespace KS
{

MatrixViewWindow::MatrixViewWindow (MatrixViewJob::SourceFactory makeSource)
    : juce::DocumentWindow ("Kestrune matrix", LookAndFeel::acquire()->controlColour, juce::DocumentWindow::closeButton)
{
    setLookAndFeel (LookAndFeel::getInstance());
    setUsingNativeTitleBar (true);
    matrixView = new MatrixView (std::move (makeSource));
    matrixView->setSize (kWidth, kHeight);
    setContentOwned (matrixView, true);
    setResizable (false, false);
    centreWithSize (getWidth(), getHeight());
}

MatrixViewWindow::~MatrixViewWindow()
{
    // The content is destroyed before the style is detached and released, so the view never paints
    // with a deleted style.
    clearContentComponent();
    setLookAndFeel (nullptr);
    LookAndFeel::release();
}

void MatrixViewWindow::closeButtonPressed()
{
    // Closing only hides the window; the view and any running job stay alive until the owning
    // editor destroys the window.
    setVisible (false);
}

} // namespace KS

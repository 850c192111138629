// SPDX-License-Identifier: GPL-3.0-or-later
// kestrune-render: renders audio files through the Kestrune plug-in offline (see --help).
#include "KSDemoFiles.h"
#include "KSMatrixMaker.h"
#include "KSMatrixWriter.h"
#include "KSMatrixPlot.h"
#include "KSRenderConsole.h"
#include "KSRenderer.h"
#include "KSRenderSettings.h"

#include <juce_events/juce_events.h>

#include <cstdio>
#include <sndfile.h>

namespace
{
// The enum values are the process exit statuses.
int exitStatus (KS::RenderExit status)
{
    return static_cast<int> (status);
}

// A relative directory name is taken from the working directory. Any failure to write is reported
// as cannotWriteOutput.
KS::RenderExit makeDemo (const juce::String& directoryPath)
{
    const auto directory = juce::File::getCurrentWorkingDirectory().getChildFile (directoryPath);
    juce::String error;
    if (! KS::DemoFiles::write (directory, error))
    {
        std::fprintf (stderr, "kestrune-render: %s\n", error.toRawUTF8());
        return KS::RenderExit::cannotWriteOutput;
    }
    // Success is reported on standard output; errors go to standard error.
    std::printf ("kestrune-render: wrote the demo matrix %s (%d inputs x %d outputs) and the demo input %s\n",
                 KS::DemoFiles::matrixFile (directory).getFullPathName().toRawUTF8(), KS::DemoFiles::inputs,
                 KS::DemoFiles::outputs, KS::DemoFiles::inputFile (directory).getFullPathName().toRawUTF8());
    return KS::RenderExit::ok;
}
} // namespace

int main (int argc, char** argv)
{
    juce::StringArray args;
    // Each argument is decoded as UTF-8; the program name itself is left out.
    for (int a = 1; a < argc; ++a)
        args.add (juce::String::fromUTF8 (argv[a]));

    // Run bare, it says how it is run rather than what one argument lacks.
    if (args.isEmpty())
    {
        std::fprintf (stderr, "%sTry 'kestrune-render --help' for the options.\n",
                      KS::RenderSettings::synopsis().toRawUTF8());
        return exitStatus (KS::RenderExit::usage);
    }

    KS::RenderSettings settings;
    juce::String error;
    // Any parse failure ends with the usage status before any mode runs.
    if (! settings.parse (args, error))
    {
        std::fprintf (stderr, "kestrune-render: %s\nTry 'kestrune-render --help'.\n", error.toRawUTF8());
        return exitStatus (KS::RenderExit::usage);
    }
    if (settings.help)
    {
        std::printf ("%s", KS::RenderSettings::helpText().toRawUTF8());
        return exitStatus (KS::RenderExit::ok);
    }
    if (settings.version)
    {
        std::printf ("kestrune-render (Kestrune) %s\n%s\nLicence GPL-3.0-or-later: free software, without warranty.\n",
                     JucePlugin_VersionString, sf_version_string());
        return exitStatus (KS::RenderExit::ok);
    }
    // The modes are tried in this order, and only the first one given runs: demo, making a matrix,
    // writing a matrix, plotting, then rendering.
    if (settings.demoDirectory.isNotEmpty())
        return exitStatus (makeDemo (settings.demoDirectory));

    KS::RenderConsole console;
    // Set before any mode that takes the console runs.
    console.quiet = settings.quiet;
    console.progress = settings.progress;
    if (settings.makeMatrixPath.isNotEmpty())
        return exitStatus (KS::MatrixMaker (settings, console).run());
    if (settings.writeMatrixPath.isNotEmpty())
        return exitStatus (KS::MatrixWriter (settings, console).run());
    if (settings.plotPath.isNotEmpty())
    {
        // Graphics only: no processor, no display needed.
        const juce::ScopedJuceInitialiser_GUI juce;
        // The initialiser, scoped to this block, outlives the plot and shuts JUCE down after it
        // returns.
        return exitStatus (KS::MatrixPlot (settings, console).run());
    }
    // Only the render path reaches this point; every other mode has returned without this call.
    console.takeOverStandardStreams();

    // The processor needs JUCE's message manager; this thread becomes its message thread.
    const juce::ScopedJuceInitialiser_GUI juce;
    // Declared after the initialiser, so the renderer is destroyed first, while JUCE is still set
    // up.
    KS::Renderer renderer (settings, console);
    return exitStatus (renderer.run());
}

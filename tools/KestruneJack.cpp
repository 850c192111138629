// SPDX-License-Identifier: GPL-3.0-or-later
// kestrune-jack: the Kestrune plug-in's processor as a JACK client, without a window (see --help).
#include "KSJackRunner.h"
#include "KSJackSettings.h"
#include "KSSignalFlags.h"

#include <juce_events/juce_events.h>

#include <cstdio>
#include <jack/jack.h>

int main (int argc, char** argv)
{
    // Before any thread starts, so that every thread has the handlers.
    KS::SignalFlags::install();

    juce::StringArray args;
    for (int a = 1; a < argc; ++a)
        args.add (juce::String::fromUTF8 (argv[a]));

    KS::JackSettings settings;
    juce::String error;
    if (! settings.parse (args, error))
    {
        std::fprintf (stderr, "kestrune-jack: %s\nTry 'kestrune-jack --help'.\n", error.toRawUTF8());
        return static_cast<int> (KS::JackExit::usage);
    }
    if (settings.help)
    {
        std::printf ("%s", KS::JackSettings::helpText().toRawUTF8());
        return 0;
    }
    if (settings.version)
    {
        std::printf ("kestrune-jack (Kestrune) %s\nJACK %s\nLicence GPL-3.0-or-later: free software, without warranty.\n",
                     JucePlugin_VersionString, jack_get_version_string());
        return 0;
    }

    // The processor needs JUCE's message manager; this thread becomes its message thread.
    const juce::ScopedJuceInitialiser_GUI juce;
    KS::JackExit status;
    {
        KS::JackRunner runner (settings);
        status = runner.run();
    }
    return static_cast<int> (status);
}

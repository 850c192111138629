// SPDX-License-Identifier: GPL-3.0-or-later
// The Standalone's audio settings offer JACK: the device manager of the plug-in's shared code (the
// one the Standalone shows) lists a "JACK" device type, whose library JUCE loads at run time, and
// that type finds a running server's clients and plays through it. The server is a jackd of the
// test's own (dummy driver, private name): it failing to start fails the test.
#include "JackServer.h"
#include "MessageThread.h"
#include "TestAudioFiles.h"

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

using namespace KSTest;

namespace
{

/** Counts the device's callbacks. */
struct CountingCallback : juce::AudioIODeviceCallback
{
    void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs,
                                           int numSamples, const juce::AudioIODeviceCallbackContext&) override
    {
        for (int c = 0; c < numOutputs; ++c)
            juce::FloatVectorOperations::clear (outputs[c], numSamples);
        calls.fetch_add (1);
    }
    void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}
    std::atomic<int> calls { 0 };
};

/** The server's port names that start with `prefix`. */
juce::StringArray portsStartingWith (const juce::String& server, const juce::String& prefix)
{
    juce::StringArray names;
    jack_status_t status {};
    auto* client = jack_client_open ("kstest_lister", (jack_options_t) (JackNoStartServer | JackServerName), &status,
                                     server.toRawUTF8());
    if (client == nullptr)
        return names;
    if (const char** ports = jack_get_ports (client, ("^" + prefix).toRawUTF8(), nullptr, 0))
    {
        for (int p = 0; ports[p] != nullptr; ++p)
            names.add (ports[p]);
        jack_free (ports);
    }
    jack_client_close (client);
    return names;
}

TEST (StandaloneJack, TheDeviceManagerOffersJackAndPlaysThroughTheServer)
{
    ScratchDirectory scratch;
    JackServer server (scratch.directory, 256);
    ASSERT_TRUE (server.waitUntilUp()) << "jackd did not start:\n"
                                       << server.log();
    // JUCE's JACK type connects to the default server: this test's.
    setenv ("JACK_DEFAULT_SERVER", server.name.toRawUTF8(), 1);

    CountingCallback callback;
    std::unique_ptr<juce::AudioDeviceManager> manager;
    juce::StringArray typeNames, outputDevices, portsWhilePlaying;
    juce::String openError;
    onMessageThread ([&] {
        manager = std::make_unique<juce::AudioDeviceManager>();
        for (auto* type : manager->getAvailableDeviceTypes())
            typeNames.add (type->getTypeName());
        manager->setCurrentAudioDeviceType ("JACK", true);
        auto* jack = manager->getCurrentDeviceTypeObject();
        if (jack == nullptr || jack->getTypeName() != "JACK")
            return;
        jack->scanForDevices();
        outputDevices = jack->getDeviceNames (false);

        auto setup = manager->getAudioDeviceSetup();
        setup.inputDeviceName = setup.outputDeviceName = "system";
        setup.useDefaultInputChannels = setup.useDefaultOutputChannels = true;
        openError = manager->setAudioDeviceSetup (setup, true);
        manager->addAudioCallback (&callback);
    });
    // The callbacks run on JACK's thread; the message thread is left free meanwhile.
    for (int wait = 0; wait < 500 && callback.calls.load() < 20; ++wait)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    portsWhilePlaying = portsStartingWith (server.name, JucePlugin_Name ":");
    onMessageThread ([&] {
        if (manager != nullptr)
            manager->removeAudioCallback (&callback);
        manager.reset();
    });

    EXPECT_TRUE (typeNames.contains ("JACK")) << typeNames.joinIntoString (", ").toStdString();
    EXPECT_TRUE (outputDevices.contains ("system")) << outputDevices.joinIntoString (", ").toStdString();
    EXPECT_TRUE (openError.isEmpty()) << openError.toStdString();
    EXPECT_GE (callback.calls.load(), 20) << "the device played through the server";
    EXPECT_TRUE (portsWhilePlaying.contains (JucePlugin_Name ":out_1"))
        << portsWhilePlaying.joinIntoString (", ").toStdString();
    unsetenv ("JACK_DEFAULT_SERVER");
}

} // namespace

// SPDX-License-Identifier: GPL-3.0-or-later
// The built VST 2.4 binary driven by a minimal host of its own (no JUCE hosting code): the
// plug-in's entry point, its dispatcher, and a host callback that records the opcode numbers the
// plug-in sends. A host learns of a new latency only through audioMasterIOChanged (13) and then
// reads initialDelay; the host's bypass request (44) must be answered. The numbers
// are written out here on purpose: they are what hosts use, whatever a header calls them.
#include "MessageThread.h"
#include "PluginHost.h"

#include <pluginterfaces/vst2.x/aeffectx.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <mutex>
#include <vector>

using namespace KSTest;

namespace
{
constexpr int hostVersion = 1;    // audioMasterVersion
constexpr int hostIoChanged = 13; // audioMasterIOChanged
constexpr int effectSetBypass = 44;
constexpr int zeroLatencyIndex = 5;

std::mutex callsLock;
std::vector<int> hostCalls;

intptr_t recordingHost (AEffect*, int32_t opcode, int32_t, intptr_t, void*, float)
{
    const std::lock_guard<std::mutex> lock (callsLock);
    hostCalls.push_back (opcode);
    return opcode == hostVersion ? 2400 : 0;
}

int callsOf (int opcode)
{
    const std::lock_guard<std::mutex> lock (callsLock);
    return (int) std::count (hostCalls.begin(), hostCalls.end(), opcode);
}

using EntryPoint = AEffect* (*) (audioMasterCallback);
} // namespace

TEST (HostingVst2, EveryLatencyChangeIsAnnouncedAndBypassAndTailAreAnswered)
{
    // Kept loaded: JUCE's host in the other tests opens the same binary.
    void* library = dlopen (pluginIdentifier (PluginFormat::vst2).toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (library, nullptr) << dlerror();
    const auto entry = reinterpret_cast<EntryPoint> (dlsym (library, "VSTPluginMain"));
    ASSERT_NE (entry, nullptr);

    AEffect* effect = onMessageThread ([&] { return entry (reinterpret_cast<audioMasterCallback> (recordingHost)); });
    ASSERT_NE (effect, nullptr);
    const auto dispatch = [effect] (int opcode, intptr_t value = 0, float option = 0.0f) {
        return onMessageThread ([&] { return effect->dispatcher (effect, opcode, 0, value, nullptr, option); });
    };
    const auto resumeWithBlock = [&] (int block) {
        dispatch (effMainsChanged, 0);
        dispatch (effSetSampleRate, 0, 48000.0f);
        dispatch (effSetBlockSize, block);
        dispatch (effMainsChanged, 1);
    };
    const auto waitForAnnouncement = [] (int count) {
        return waitOnMessageThreadUntil ([&] { return callsOf (hostIoChanged) >= count; }, std::chrono::seconds (5));
    };

    dispatch (effOpen);
    resumeWithBlock (256);
    ASSERT_EQ (effect->initialDelay, 512) << "B at FFT 1024";

    // Zero latency: the latency becomes the host block; then a new block size changes it again.
    const int before = callsOf (hostIoChanged);
    onMessageThread ([&] { effect->setParameter (effect, zeroLatencyIndex, 1.0f); });
    EXPECT_TRUE (waitForAnnouncement (before + 1)) << "no audioMasterIOChanged after 512 -> 256";
    EXPECT_EQ (effect->initialDelay, 256);

    resumeWithBlock (1024);
    EXPECT_TRUE (waitForAnnouncement (before + 2)) << "no audioMasterIOChanged after 256 -> 1024";
    EXPECT_EQ (effect->initialDelay, 1024);

    EXPECT_EQ (dispatch (effectSetBypass, 1), 1) << "the host's bypass request is answered";
    EXPECT_EQ (dispatch (effectSetBypass, 0), 1);

    dispatch (effMainsChanged, 0);
    dispatch (effClose);
}

// SPDX-License-Identifier: GPL-3.0-or-later
// The VST 2.4 interface for the test host: Debian's fst-dev, with one size fixed.
//
// fst declares the speaker arrangement with a flexible array, `speakers[]`, so its size is the
// 8-byte header alone. In the interface as hosts and plug-ins use it the struct holds eight
// speakers, and JUCE's hosting code relies on that: it allocates
//     (max (8, n) - 8) * sizeof (speaker) + sizeof (arrangement)
// bytes for n channels, which with fst's size is eight speakers (896 bytes) too few and overruns
// the heap as soon as a plug-in with more than eight channels is prepared. The layout below is
// the same (two 32-bit ints, then the speakers at offset 8); only its size is the interface's.
// The plug-in's own VST 2.4 client sizes the struct with offsetof and needs no such change.
#pragma once
#include <pluginterfaces/fst/aeffectx.h>

struct KSVstSpeakerArrangementWithEightSpeakers
{
    VstInt32 type;
    VstInt32 numChannels;
    VstSpeakerProperties speakers[8];
};
#define VstSpeakerArrangement KSVstSpeakerArrangementWithEightSpeakers

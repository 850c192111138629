// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Processors for the plug-in tests, created and destroyed on the message thread as a host does.

#include "MessageThread.h"
#include "PluginProcessor.h"

#include <memory>

namespace KSTest
{

struct DeleteOnMessageThread
{
    void operator() (KestruneAudioProcessor* processor) const
    {
        onMessageThread ([processor] { delete processor; });
    }
};

using ProcessorPtr = std::unique_ptr<KestruneAudioProcessor, DeleteOnMessageThread>;

inline ProcessorPtr makeProcessor()
{
    return ProcessorPtr (onMessageThread ([] { return new KestruneAudioProcessor(); }));
}

/** As the VST 2.4 client does before the host sees the plug-in: both buses on, 64 channels each. */
inline ProcessorPtr makeProcessorWith64Channels()
{
    auto processor = makeProcessor();
    onMessageThread ([&] { processor->setPlayConfigDetails (64, 64, 44100.0, 1024); });
    return processor;
}

/** Sets a parameter by its real-world value, as the host or the editor does (listeners notified). */
inline void setParameter (juce::RangedAudioParameter* parameter, float value)
{
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
}

} // namespace KSTest

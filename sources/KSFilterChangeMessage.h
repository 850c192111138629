// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_events/juce_events.h>

namespace KS
{

/** Tells the processor that the watched matrix file changed on disk; carries the file's full path.
    The reloader creates it and posts it to its recipient; once posted, the framework's message
    queue owns it (reference counted) until it has been delivered to the recipient's
    handleMessage.

    Threading: created on the reloader thread, delivered and read on the message thread. */
class FilterChangeMessage : public juce::Message
{
public:
    explicit FilterChangeMessage (const juce::String& fullPath) : path (fullPath) {}

    const juce::String path;
};

} // namespace KS

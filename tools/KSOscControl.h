// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <netinet/in.h>

namespace KS
{

class JackRunner;

/** Remote control of kestrune-jack over OSC (UDP): load a matrix file, set the wet gain, mute,
    ask the status. Every message is answered to the address it came from.

        /kestrune/load s PATH   -> /kestrune/ok "load" PATH, once it has loaded, or /kestrune/error TEXT
        /kestrune/gain f DB     -> /kestrune/ok "gain" DB        (-24 to +24 dB; i and d accepted too)
        /kestrune/mute i 0|1    -> /kestrune/ok "mute" 0|1       (T/F and f accepted too)
        /kestrune/status        -> /kestrune/status s PATH, i INPUTS, i OUTPUTS, i LATENCY, h XRUNS, s LAST_ERROR

    liblo decodes and encodes the messages; the socket is this class's own, so that it listens on
    the one address asked for (127.0.0.1 by default: this machine only). A packet that is not an
    OSC message, an unknown address or arguments of the wrong kind are logged and ignored.

    Threading: open() and the destructor on the message thread. A thread of this class's own
    receives (polling at most 100 ms at a time, so that it stops promptly) and decodes; the work
    goes to the message thread, which also sends the answers. Nothing here touches the process
    thread: mute is an atomic the process callback reads, gain a parameter it reads. */
class OscControl : private juce::Thread
{
public:
    explicit OscControl (JackRunner& runner);
    ~OscControl() override;

    /** Binds the UDP port on `address` and starts receiving. False with the reason in `error`. */
    bool open (const juce::String& address, int port, juce::String& error);

private:
    void run() override;
    void handlePacket (const void* data, int size, const sockaddr_in& from);
    void reply (const sockaddr_in& to, const char* path, const juce::String& what, const juce::var& value);
    void replyError (const sockaddr_in& to, const juce::String& text);
    void replyStatus (const sockaddr_in& to);
    void ignore (const juce::String& why, const sockaddr_in& from);

    JackRunner& runner;
    int socketFd = -1;
    /** Guards the callbacks posted to the message thread against this object's destruction. */
    std::shared_ptr<std::atomic<bool>> alive;
};

} // namespace KS

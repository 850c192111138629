// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSOscControl.h"

#include "KSJackRunner.h"

#include <lo/lo.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace KS
{

namespace
{
// Big enough for any UDP payload over IPv4 (at most 65507 bytes), so recvfrom never cuts a
// datagram short.
constexpr int maxPacket = 65536;

juce::String sender (const sockaddr_in& from)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop (AF_INET, &from.sin_addr, text, sizeof (text));
    return juce::String (text) + ":" + juce::String (ntohs (from.sin_port));
}

/** The message's first argument as a number, whichever numeric OSC type it came as. */
bool numberArgument (lo_message message, const char* types, double& value)
{
    // With no type tags there is no argument, so args[0] is never read for an empty message.
    if (types == nullptr || types[0] == '\0')
        return false;
    lo_arg** args = lo_message_get_argv (message);
    // Only the first tag decides and any further arguments are ignored. T and F carry no data, so
    // their value comes from the tag alone.
    switch (types[0])
    {
        case LO_FLOAT: value = args[0]->f; break;
        case LO_DOUBLE: value = args[0]->d; break;
        case LO_INT32: value = args[0]->i; break;
        case LO_INT64: value = (double) args[0]->h; break;
        case LO_TRUE: value = 1.0; break;
        case LO_FALSE: value = 0.0; break;
        default: return false;
    }
    // NaN and infinity count as no number. A gain or mute message carrying them then falls through
    // to the "unknown message" branch in handlePacket.
    return std::isfinite (value);
}
} // namespace

// The flag starts true. Each posted lambda holds its own copy of the shared pointer, so the flag
// outlives this object.
OscControl::OscControl (JackRunner& r)
    : juce::Thread ("KSOscControl"), runner (r), alive (std::make_shared<std::atomic<bool>> (true))
{
}

OscControl::~OscControl()
{
    // Cleared first, so callbacks already posted but not yet run return without touching the
    // runner or the socket. run() wakes from poll within 100 ms to see the stop request, and the
    // socket is closed only after the thread has stopped.
    alive->store (false);
    stopThread (1000);
    if (socketFd >= 0)
        ::close (socketFd);
}

bool OscControl::open (const juce::String& address, int port, juce::String& error)
{
    // inet_pton takes only dotted IPv4 text, so a host name such as "localhost" is refused here.
    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = htons ((uint16_t) port);
    if (inet_pton (AF_INET, address.toRawUTF8(), &local.sin_addr) != 1)
    {
        error = "--osc-host '" + address + "' is not an IPv4 address (such as 127.0.0.1 or 0.0.0.0)";
        return false;
    }
    // If socket() succeeds but bind fails, socketFd keeps the descriptor and the destructor closes
    // it.
    socketFd = socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socketFd < 0 || bind (socketFd, reinterpret_cast<const sockaddr*> (&local), sizeof (local)) != 0)
    {
        error = "cannot listen for OSC on " + address + ":" + juce::String (port) + ": " + juce::String (std::strerror (errno));
        return false;
    }
    // The thread starts only after a successful bind, so run() always reads from a bound socket.
    startThread();
    return true;
}

void OscControl::run()
{
    // One buffer is reused for every datagram.
    std::vector<char> packet ((size_t) maxPacket);
    while (! threadShouldExit())
    {
        pollfd descriptor { socketFd, POLLIN, 0 };
        // A timeout (0) or a poll error (negative) just loops back to check threadShouldExit().
        if (poll (&descriptor, 1, 100) <= 0)
            continue;
        sockaddr_in from {};
        socklen_t fromLength = sizeof (from);
        const auto size = recvfrom (socketFd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*> (&from), &fromLength);
        // Empty datagrams and receive errors are dropped without a log line.
        if (size > 0)
            handlePacket (packet.data(), (int) size, from);
    }
}

void OscControl::ignore (const juce::String& why, const sockaddr_in& from)
{
    // Posted: the log belongs to the message thread's side of the runner.
    juce::MessageManager::callAsync ([this, guard = alive, text = "OSC from " + sender (from) + " ignored: " + why] {
        if (guard->load())
            runner.noteRemote (text);
    });
}

void OscControl::handlePacket (const void* data, int size, const sockaddr_in& from)
{
    // lo_message_deserialise fills this with liblo's error code, which the log line reports.
    int result = 0;
    // lo_message_deserialise checks the whole packet (padding, type tags, lengths) first.
    lo_message message = lo_message_deserialise (const_cast<void*> (data), (size_t) size, &result);
    if (message == nullptr)
    {
        ignore ("not an OSC message (" + juce::String (size) + " bytes, liblo error " + juce::String (result) + ")", from);
        return;
    }
    // The address is compared literally below, so OSC wildcard patterns fall through to "unknown
    // message".
    const juce::String path (lo_get_path (const_cast<void*> (data), (ssize_t) size));
    const char* types = lo_message_get_types (message);
    // Empty when there are no tags. It is used both for the exact "s" test and for the log.
    const juce::String typeTags (types != nullptr ? types : "");
    double number = 0.0;

    if (path == "/kestrune/gain" && numberArgument (message, types, number))
    {
        // The range is checked on the receiving thread, and this error reply is sent directly from
        // it.
        if (number < -24.0 || number > 24.0)
            replyError (from, "gain " + juce::String (number) + " dB is outside -24 to +24 dB");
        else
            juce::MessageManager::callAsync ([this, guard = alive, from, db = (float) number] {
                if (! guard->load())
                    return;
                // Runs on the message thread. The reply echoes the float-converted value.
                runner.setGain (db);
                reply (from, "/kestrune/ok", "gain", db);
            });
    }
    else if (path == "/kestrune/mute" && numberArgument (message, types, number))
    {
        // Any number from 0.5 up mutes: 1, T and 0.7 mute, while 0, F and 0.2 unmute. The mute and
        // its reply happen right here on the receiving thread.
        const bool mute = number >= 0.5;
        runner.setMuted (mute);
        reply (from, "/kestrune/ok", "mute", mute ? 1 : 0);
    }
    else if (path == "/kestrune/load" && typeTags == "s")
    {
        // Exactly one string argument reaches here, since "sf" or "ss" fail the tag test. A string
        // argument's data starts at the s member.
        const juce::String file = juce::String::fromUTF8 (&lo_message_get_argv (message)[0]->s);
        // The load starts on the message thread. Its completion callback may run later still, so
        // it checks the guard again.
        juce::MessageManager::callAsync ([this, guard = alive, from, file] {
            if (! guard->load())
                return;
            runner.loadMatrix (file, [this, guard, from, file] (int loaded) {
                if (! guard->load())
                    return;
                // Only a positive result counts as loaded. Zero or a negative result is answered
                // with an error.
                if (loaded > 0)
                    reply (from, "/kestrune/ok", "load", file);
                else
                    replyError (from, "could not load the matrix file '" + file + "'");
            });
        });
    }
    else if (path == "/kestrune/status")
    {
        // Status ignores any arguments the message carries.
        juce::MessageManager::callAsync ([this, guard = alive, from] {
            if (guard->load())
                replyStatus (from);
        });
    }
    else
    {
        // The log shows the address and tags, as in "unknown message /x ,sf".
        ignore ("unknown message " + path + " ," + typeTags, from);
    }
    // Freed on every branch. The posted lambdas captured copies of what they need, so nothing
    // refers to the message afterwards.
    lo_message_free (message);
}

// The answer is the string `what`, then `value` typed by its var kind: a string as s, a double as
// f, anything else as i. The float gain converts to a double var and goes out as f, and mute's int
// goes out as i.
void OscControl::reply (const sockaddr_in& to, const char* path, const juce::String& what, const juce::var& value)
{
    lo_message message = lo_message_new();
    lo_message_add_string (message, what.toRawUTF8());
    if (value.isString())
        lo_message_add_string (message, value.toString().toRawUTF8());
    else if (value.isDouble())
        lo_message_add_float (message, (float) (double) value);
    else
        lo_message_add_int32 (message, (int) value);
    size_t size = 0;
    // lo_message_serialise returns a malloc'd buffer, hence std::free. If serialising fails,
    // nothing is sent.
    if (void* data = lo_message_serialise (message, path, nullptr, &size))
    {
        sendto (socketFd, data, size, 0, reinterpret_cast<const sockaddr*> (&to), sizeof (to));
        std::free (data);
    }
    lo_message_free (message);
}

void OscControl::replyError (const sockaddr_in& to, const juce::String& text)
{
    lo_message message = lo_message_new();
    lo_message_add_string (message, text.toRawUTF8());
    size_t size = 0;
    // The error answer carries a single string argument.
    if (void* data = lo_message_serialise (message, "/kestrune/error", nullptr, &size))
    {
        sendto (socketFd, data, size, 0, reinterpret_cast<const sockaddr*> (&to), sizeof (to));
        std::free (data);
    }
    lo_message_free (message);
}

void OscControl::replyStatus (const sockaddr_in& to)
{
    // Called on the message thread. The argument order is path, inputs, outputs, latency, xruns,
    // last error.
    lo_message message = lo_message_new();
    lo_message_add_string (message, runner.matrixPath().toRawUTF8());
    lo_message_add_int32 (message, runner.inputs());
    lo_message_add_int32 (message, runner.outputs());
    lo_message_add_int32 (message, runner.latency());
    // The xrun count goes out as a 64-bit integer (tag h).
    lo_message_add_int64 (message, runner.xruns());
    lo_message_add_string (message, runner.lastError().toRawUTF8());
    size_t size = 0;
    if (void* data = lo_message_serialise (message, "/kestrune/status", nullptr, &size))
    {
        sendto (socketFd, data, size, 0, reinterpret_cast<const sockaddr*> (&to), sizeof (to));
        std::free (data);
    }
    lo_message_free (message);
}

} // namespace KS

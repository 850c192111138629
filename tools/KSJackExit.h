// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace KS
{

/** Exit statuses of kestrune-jack, distinct so that a service manager or a script can tell the
    failures apart. Every status but `ok` and `serverStopped` comes before the client is active:
    nothing is left registered with the server. */
enum class JackExit : int
{
    ok = 0,              // stopped by SIGINT or SIGTERM
    failed = 1,          // the plug-in did not come up with the settings
    usage = 2,           // a bad command line
    unreadableFile = 3,  // the matrix or the state file is missing or cannot be read
    matrixNotLoaded = 4, // the plug-in refused the matrix file
    noServer = 5,        // no JACK server to connect to
    refused = 6,         // the server refused the client, its ports or its activation
    serverStopped = 7,   // the server shut down (or threw the client out) while it ran
    oscUnavailable = 8   // the OSC port could not be opened
};

} // namespace KS

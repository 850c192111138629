// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSSignalFlags.h"

#include <atomic>
#include <csignal>
#include <initializer_list>

namespace KS
{

namespace
{
// Lock-free atomics are async-signal-safe; checked where they are used.
std::atomic<int> stopSignalNumber { 0 };
std::atomic<bool> hangupPending { false };
static_assert (std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// Runs in signal context: SIGHUP only raises a flag, while SIGINT or SIGTERM records its number. A
// later stop signal overwrites an earlier one, and the value never returns to 0, so stopRequested
// stays true once set.
void onSignal (int number)
{
    if (number == SIGHUP)
        hangupPending.store (true);
    else
        stopSignalNumber.store (number);
}
} // namespace

void SignalFlags::install()
{
    struct sigaction action
    {
    };
    action.sa_handler = onSignal;
    sigemptyset (&action.sa_mask);
    // SA_RESTART resumes system calls the signal interrupted, rather than making them fail with
    // EINTR.
    action.sa_flags = SA_RESTART;
    for (int number : { SIGINT, SIGTERM, SIGHUP })
        sigaction (number, &action, nullptr);
}

bool SignalFlags::stopRequested()
{
    return stopSignalNumber.load() != 0;
}

int SignalFlags::stopSignal()
{
    return stopSignalNumber.load();
}

bool SignalFlags::takeHangup()
{
    // Reads and clears in one step, so a SIGHUP that lands between a separate read and reset is
    // not lost.
    return hangupPending.exchange (false);
}

} // namespace KS

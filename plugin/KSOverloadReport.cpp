// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSOverloadReport.h"

namespace KS
{

void OverloadReport::poll (int64_t lateWorkSoFar, const std::shared_ptr<juce::FileLogger>& logger)
{
    const auto now = juce::Time::getMillisecondCounter();
    // The counter is an unsigned 32-bit millisecond value, so the subtraction still gives the
    // elapsed time across its wrap. With nothing new, the clock is not reset and the next late
    // work is logged at once.
    if (now - lastReportMs < 1000 || lateWorkSoFar == reported)
        return;
    // E.g. 17 reported last time and 25 now: logs 8.
    const int64_t late = lateWorkSoFar - reported;
    reported = lateWorkSoFar;
    lastReportMs = now;
    if (logger != nullptr)
        logger->logMessage ("Overload: background work was late " + juce::String (late)
                            + " times in the last second; the audio thread finished it.");
}

} // namespace KS

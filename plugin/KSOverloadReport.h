// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>

namespace KS
{

/** Reports, at most once a second, how often the audio thread had to finish background work
    (tail sums, partition levels) that was late: the sign that the machine cannot keep up with
    the matrix at this block size. The count comes from the convolver; the audio thread never
    logs, so the processor's timer brings it here.

    Threading: [message thread]. */
class OverloadReport
{
public:
    /** Logs the work counted since the last report when a second has passed and there was any. */
    void poll (int64_t lateWorkSoFar, const std::shared_ptr<juce::FileLogger>& logger);

private:
    int64_t reported = 0;
    juce::uint32 lastReportMs = 0;
};

} // namespace KS

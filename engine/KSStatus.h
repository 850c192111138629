// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <ostream>

namespace KS
{

/** The status codes the plug-in reports to the user. Their values are what users and their logs
    have always seen, so they never change; none (and any value of 0 or less) means that there is
    nothing to report.

    Threading: [any thread]; constants. */
enum class Status : int
{
    none = 0,
    engineBusy = 20481,      // a block arrived while another call was still inside the engine
    blockTooLong = 20482,    // a block longer than half the FFT size
    badSampleRate = 20483,   // has its text; nothing raises it
    outOfMemory = 20484,     // no engines could be built: silent output
    noSuitableFiles = 24576, // the scanned path is no directory, or holds no usable matrix file
    notADirectory = 24577,   // the scanned path is empty or does not exist
    testMessage = 32768      // only logged; nothing raises it
};

/** True for a code that has something to report. */
constexpr bool isReported (Status status) noexcept
{
    return static_cast<int> (status) > 0;
}

/** What the user reads for a status: the short part goes to the status line (empty: the line is
    left alone), the short part followed by the rest to the log. In the rest, "{outputs}" and
    "{rate}" stand for the "OUTS" value and the host's sample rate, which only the reader knows. */
struct StatusText
{
    Status status;
    const char* statusLine;
    const char* logRest;
};

inline constexpr StatusText statusTexts[] = {
    { Status::engineBusy, "Xruns detected. A lot. Choose a larger audio buffer ",
      "in order to give more time for computations or maybe your computer is definetely too slow." },
    { Status::blockTooLong, "Audio buffer is too large. ",
      "This implementation of the partitioned convolution algorithm requires an audio buffer length <= N/2, "
      "where N is the length of FFT.\n"
      "Trying to set the fft size to a more convenient value..." },
    { Status::badSampleRate, "Bad sample rate detected.", "" },
    { Status::outOfMemory, "Not enough memory for the filtering engines.",
      " The output is silent; choose fewer channels or a smaller FFT size." },
    { Status::noSuitableFiles, "No suitable multichannel files found.",
      "\nAudio files must have {outputs} channels and fs = {rate} Hz." },
    { Status::notADirectory, "Specified path is not a directory.", "" },
    { Status::testMessage, "", "Test error message" },
};

/** The texts of `status`; nullptr for a code that has none (it is ignored). */
constexpr const StatusText* findStatusText (Status status) noexcept
{
    for (const auto& text : statusTexts)
        if (text.status == status)
            return &text;
    return nullptr;
}

/** A status as its number, as users see it (test failures and logs print it this way). */
inline std::ostream& operator<< (std::ostream& out, Status status)
{
    return out << static_cast<int> (status);
}

} // namespace KS

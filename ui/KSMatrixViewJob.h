// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSCellResponse.h"
#include "KSMatrixCellSource.h"
#include "KSMatrixSummary.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>

namespace KS
{

/** One computation for the matrix view, on a thread of its own: the summary of every cell of a
    matrix, and/or one cell's responses, read from a source the job makes when it starts. The
    result goes to the message thread; a job that was cancelled delivers nothing.

    A 64 x 64 matrix of 48000 taps takes seconds to read, so it never runs on the message
    thread; destroying the job cancels it and waits only for the cell being read.

    Threading: constructed, started and destroyed on the message thread; run() on its own thread;
    `onDone` is called on the message thread (not at all once the job is destroyed). */
class MatrixViewJob : private juce::Thread
{
public:
    struct Result
    {
        std::shared_ptr<const MatrixSummary> summary; // null when not asked for
        std::shared_ptr<const CellResponse> response; // null when not asked for
        int cellOutput = -1;
        int cellInput = -1;
        /** False when the source stopped giving cells (another matrix came, or a load held the
            engines): what was asked for is missing and worth asking again. */
        bool complete = false;
    };

    using SourceFactory = std::function<std::unique_ptr<MatrixCellSource>()>;

    /** Asks for the summary when `withSummary`, and for cell (cellOutput, cellInput)'s responses
        when both are >= 0. Starts at once. */
    MatrixViewJob (SourceFactory makeSource, bool withSummary, int cellOutput, int cellInput,
                   std::function<void (const Result&)> onDone);
    ~MatrixViewJob() override;

private:
    void run() override;
    void computeCell (MatrixCellSource& source, Result& result);
    void deliver (const Result& result);

    SourceFactory makeSource;
    const bool withSummary;
    const int output;
    const int input;
    std::atomic<bool> cancelled { false };
    /** Shared with the delivery posted to the message thread, which checks it there. */
    std::shared_ptr<std::function<void (const Result&)>> done;
};

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSMatrixViewJob.h"

namespace KS
{

// The callback is held in a shared_ptr so that deliveries posted to the message thread share it
// with the job. Members are all initialised before startThread, because run reads them on the new
// thread.
MatrixViewJob::MatrixViewJob (SourceFactory factory, bool summary, int cellOutput, int cellInput,
                              std::function<void (const Result&)> onDone)
    : juce::Thread ("KSMatrixView"),
      makeSource (std::move (factory)),
      withSummary (summary),
      output (cellOutput),
      input (cellInput),
      done (std::make_shared<std::function<void (const Result&)>> (std::move (onDone)))
{
    startThread (juce::Thread::Priority::low);
}

// Order matters: the callback is emptied, the flag that the summary's compute polls is set, then
// stopThread(-1) waits with no timeout.
MatrixViewJob::~MatrixViewJob()
{
    // The delivery may already be posted: emptying the callback here, on the message thread
    // where it would run, makes it a no-op.
    *done = nullptr;
    cancelled.store (true);
    signalThreadShouldExit();
    stopThread (-1); // it stops after the cell it is reading
}

void MatrixViewJob::run()
{
    Result result;
    auto source = makeSource();
    // A source that cannot be made counts as incomplete, so the view tries again later.
    result.complete = source != nullptr;
    if (result.complete && withSummary)
    {
        auto summary = std::make_shared<MatrixSummary>();
        result.complete = summary->compute (*source, cancelled);
        result.summary = std::move (summary);
    }
    // The cell is read only when the summary, if one was asked for, completed.
    if (result.complete && output >= 0 && input >= 0)
        computeCell (*source, result);
    // A cancelled job posts nothing, even a complete result.
    if (! cancelled.load())
        deliver (result);
}

void MatrixViewJob::computeCell (MatrixCellSource& source, Result& result)
{
    // A cell beyond the source's shape is reported as incomplete; the view's retry then rereads
    // the summary, which forgets that cell.
    if (output >= source.outputs() || input >= source.inputs() || cancelled.load())
    {
        result.complete = false;
        return;
    }
    std::vector<float> taps;
    result.complete = source.readCell (output, input, taps);
    if (! result.complete)
        return;
    auto response = std::make_shared<CellResponse>();
    response->compute (taps.data(), taps.size(), source.sampleRate());
    result.response = std::move (response);
    result.cellOutput = output;
    result.cellInput = input;
}

void MatrixViewJob::deliver (const Result& result)
{
    // The result is copied into the lambda, and the shared callback stays alive after the job is
    // gone. The check runs on the message thread, the same thread as the destructor that empties
    // it.
    juce::MessageManager::callAsync ([callback = done, result] {
        if (*callback)
            (*callback) (result);
    });
}

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <cstdio>

namespace KS
{

/** Shows how far a render has come, on standard error: on a terminal a bar redrawn in place,
    otherwise (a log, a pipe, CI) a plain line at every tenth of the way.

    Threading: [any thread] that owns it. */
class RenderProgress
{
public:
    /** `total`: frames the render will write; `sampleRate` turns them into seconds. */
    RenderProgress (int64_t total, double sampleRate, bool enabled);

    /** `done` frames written so far. Draws only when the display would change. */
    void update (int64_t done);
    /** Completes the display (the bar's line is ended). */
    void finish();

private:
    void drawBar (int permille);
    void printLine (int percent);

    const int64_t total;
    const double sampleRate;
    const bool enabled;
    const bool terminal;
    int shownPermille = -1;
    int shownTenth = 0;
    std::FILE* const stream = stderr;
};

} // namespace KS

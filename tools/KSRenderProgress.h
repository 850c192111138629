// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <cstdio>

namespace KS
{

/** Shows how far a render has come: on a terminal a bar redrawn in place, otherwise (a log, a
    pipe, CI) a plain line at every tenth of the way. While the length is not known (an input
    streamed on standard input) it shows the seconds rendered instead: redrawn on a terminal, a
    line every minute of audio otherwise.

    Threading: [any thread] that owns it. */
class RenderProgress
{
public:
    /** `stream`: where to draw, or null for no display; `sampleRate` turns frames into seconds. */
    RenderProgress (std::FILE* stream, double sampleRate);

    /** The frames the render is expected to write; < 0 while unknown. May change during the
        render, when the input turns out shorter than announced. */
    void setTotal (int64_t frames);
    /** `done` frames written so far. Draws only when the display would change. */
    void update (int64_t done);
    /** Completes the display (the bar's line is ended). */
    void finish();

    /** A matrix load before the render: `percent` of its file read, "Loading filter... 40 %"
        redrawn on a terminal, a line at every tenth otherwise; -1 ends it. */
    void loading (int percent);

private:
    void drawBar (int permille);
    void printLine (int percent);
    void showSeconds (int64_t done);

    std::FILE* const stream;
    const double sampleRate;
    const bool terminal;
    int64_t total = -1;
    int shownPermille = -1;
    int shownTenth = 0;
    int64_t shownSeconds = -1;
    int shownLoadPercent = -1;
};

} // namespace KS

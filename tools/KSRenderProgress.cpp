// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSRenderProgress.h"

#include <algorithm>
#include <unistd.h>

namespace KS
{

namespace
{
// Off a terminal with an unknown length, showSeconds prints a line each time the seconds rendered
// enter a new block of this many: nothing up to 59 s, then a line at 60 s.
constexpr int64_t secondsPerLine = 60; // without a terminal or a known length
}

// Only a stream that isatty reports as a terminal gets the \r redraws; a null stream makes every
// public method return at once.
RenderProgress::RenderProgress (std::FILE* s, double rate)
    : stream (s), sampleRate (rate), terminal (s != nullptr && isatty (fileno (s)) != 0)
{
}

void RenderProgress::setTotal (int64_t frames)
{
    total = frames;
}

void RenderProgress::update (int64_t done)
{
    if (stream == nullptr)
        return;
    // A total of 0 or less means the length is unknown, so seconds rendered are shown instead of a
    // share.
    if (total <= 0)
    {
        showSeconds (done);
        return;
    }
    // Below 100 % until finish(): the estimate may be short.
    const int permille = (int) std::min<int64_t> (done * 1000 / total, 999);
    // permille is done * 1000 / total, capped at 999: 500 of 2000 frames gives 250, and a render
    // that overruns a short estimate stays at 99.9 % until finish draws 1000.
    if (terminal)
    {
        if (permille != shownPermille)
            drawBar (permille);
        return;
    }
    // Each tenth passed since the last line gets its own line, so a jump from 5 % to 37 % prints
    // 10, 20 and 30; shownTenth stops at 9, which leaves 100 % to finish.
    while (shownTenth < 9 && permille >= (shownTenth + 1) * 100)
        printLine (++shownTenth * 10);
}

void RenderProgress::finish()
{
    if (stream == nullptr)
        return;
    if (total > 0)
    {
        if (terminal)
            drawBar (1000);
        else
            printLine (100);
    }
    // Ends the line that a \r redraw left open, whether a bar or the seconds count.
    if (terminal)
        std::fputc ('\n', stream);
    std::fflush (stream);
}

void RenderProgress::loading (int percent)
{
    if (stream == nullptr)
        return;
    if (percent < 0)
    {
        if (terminal && shownLoadPercent >= 0)
            std::fputc ('\n', stream);
    }
    else if (terminal)
    {
        std::fprintf (stream, "\rLoading filter... %3d %%", percent);
    }
    else if (percent / 10 > shownLoadPercent / 10)
    {
        std::fprintf (stream, "kestrune-render: loading filter... %d %%\n", percent / 10 * 10);
    }
    std::fflush (stream);
    // Off a terminal a line is printed only when the tens digit rises, e.g. 41 after 37 prints 40;
    // a second -1 in a row prints no newline.
    shownLoadPercent = percent;
}

void RenderProgress::drawBar (int permille)
{
    constexpr int width = 40;
    // For example, 250 permille fills 10 of the 40 cells.
    const int filled = permille * width / 1000;
    char bar[width + 1];
    for (int i = 0; i < width; ++i)
        bar[i] = i < filled ? '#' : '.';
    bar[width] = '\0';
    std::fprintf (stream, "\r[%s] %3d%%  %.1f / %.1f s", bar, permille / 10,
                  (double) total * permille / 1000.0 / sampleRate, (double) total / sampleRate);
    std::fflush (stream);
    shownPermille = permille;
}

void RenderProgress::printLine (int percent)
{
    std::fprintf (stream, "kestrune-render: %d%% (%.1f of %.1f s)\n", percent,
                  (double) total * percent / 100.0 / sampleRate, (double) total / sampleRate);
    std::fflush (stream);
}

void RenderProgress::showSeconds (int64_t done)
{
    const auto seconds = (int64_t) ((double) done / sampleRate);
    if (terminal)
    {
        if (seconds != shownSeconds)
            std::fprintf (stream, "\r%lld s rendered", (long long) seconds);
    }
    else if (seconds / secondsPerLine != shownSeconds / secondsPerLine && seconds > 0)
    {
        std::fprintf (stream, "kestrune-render: %lld s rendered\n", (long long) seconds);
    }
    else
    {
        return;
    }
    std::fflush (stream);
    shownSeconds = seconds;
}

} // namespace KS

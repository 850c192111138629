// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSRenderProgress.h"

#include <unistd.h>

namespace KS
{

RenderProgress::RenderProgress (int64_t totalFrames, double rate, bool on)
    : total (totalFrames), sampleRate (rate), enabled (on), terminal (isatty (fileno (stderr)) != 0)
{
}

void RenderProgress::update (int64_t done)
{
    if (! enabled || total <= 0)
        return;
    const int permille = (int) (done * 1000 / total);
    if (terminal)
    {
        if (permille != shownPermille)
            drawBar (permille);
        return;
    }
    while (shownTenth < 10 && permille >= (shownTenth + 1) * 100)
        printLine (++shownTenth * 10);
}

void RenderProgress::finish()
{
    if (! enabled || total <= 0)
        return;
    update (total);
    if (terminal)
        std::fputc ('\n', stream);
    std::fflush (stream);
}

void RenderProgress::drawBar (int permille)
{
    constexpr int width = 40;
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

} // namespace KS

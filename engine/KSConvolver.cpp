// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSConvolver.h"

#include <algorithm>

namespace KS
{

std::atomic<int> Convolver::ms_filterIdCounter { 400 };

Convolver::Convolver() = default;

Convolver::Convolver (std::shared_ptr<juce::FileLogger> log) : logger (std::move (log)) {}

Convolver::~Convolver()
{
    destroyEngines();
    input.destroy();
    logger.reset();
}

void Convolver::destroyEngines()
{
    if (engines == nullptr)
        return;
    engines[1].destroy();
    engines[0].destroy();
    engines.reset();
}

void Convolver::create (const PropertiesBase& properties)
{
    // 1.
    destroyEngines();

    // 2./3.
    const int n = properties.zeroLatency() ? 2 * properties.samplesPerBlock() : properties.fftSize();
    input.create ((unsigned long) std::max (properties.inputs(), 0), (unsigned long) std::max (n, 0));
    input.writePos = (unsigned long) std::max (n, 0) / 2;

    // 4.-6.
    engines = std::make_unique<FilterMT[]> (2);
    for (int e = 0; e < 2; ++e)
        engines[e].create (this, properties, ms_filterIdCounter.fetch_add (1));
    engines[0].sibling = &engines[1];
    engines[1].sibling = &engines[0];

    // The input history holds the frames of the longer of the two engines.
    input.createHistory ((unsigned long) std::max (engines[0].numPartitions, engines[1].numPartitions));
    for (int e = 0; e < 2; ++e)
        engines[e].history = input.currentHistory();

    // 7.
    if (logger != nullptr)
        logger->logMessage ("Created new multi threaded filtering engine (FFT size: " + juce::String (n) + ").");
}

bool Convolver::checkSampleRate (int)
{
    return true;
}

int Convolver::latencySamples() const noexcept
{
    return engines != nullptr ? activeEngine().partitionLength : 0;
}

int Convolver::commitFreeEngine (float gain)
{
    if (engines == nullptr)
        return 0;
    auto& engine = freeEngine();
    engine.alignAndStoreDFTs (gain);

    auto* history = input.historyWithRoomFor ((unsigned long) std::max (engine.numPartitions, 1));
    if (history == nullptr)
        return 0;
    engine.history = history;

    switchRequest.exchange (1);
    muted = false;
    return engine.id;
}

unsigned long Convolver::historyBytes() const noexcept
{
    const auto* history = input.currentHistory();
    return history != nullptr ? history->bytes() : 0;
}

} // namespace KS

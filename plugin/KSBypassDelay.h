// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace KS
{

/** The bypassed signal: every input channel delayed by the latency the host is told, so that a
    host's bypass keeps the timing of the processed signal, and a short linear crossfade between the
    processed ("wet") output and that delayed input whenever bypass is switched, so that switching
    does not click.

    Per block, on the audio thread: capture() writes the inputs into the delay line before the
    engine overwrites the buffer in place, then mix() writes (1 - m) x wet + m x delayed input, with
    m moving towards 1 while bypassed and towards 0 otherwise by one ramp step per sample. The delay
    line is fed on every block, bypassed or not, so it is full when bypass begins. While m rests at
    0 (playing, the usual case) mix() leaves the wet output untouched and only moves the line on:
    the dry path then costs one copy of the block.

    Threading: prepare() [non-audio thread, audio callback kept out]; capture() and mix() [audio
    thread]: they allocate nothing, take no lock and log nothing. */
class BypassDelay
{
public:
    /** Sizes the delay for `channels` channels, blocks of up to `maxBlock` samples and a delay of
        `delay` samples, with a crossfade of `rampSamples` samples; clears it. Throws
        std::bad_alloc. */
    void prepare (int channels, int maxBlock, int delay, int rampSamples);

    /** False for a block the delay was not sized for (it then leaves the buffer alone). */
    bool canTake (const juce::AudioBuffer<float>& buffer) const noexcept;

    /** Copies the block's inputs (all channels of the buffer, up to the prepared count) into the
        delay line; mix() must follow with the same buffer. */
    void capture (const juce::AudioBuffer<float>& buffer) noexcept;

    /** Mixes the captured block, delayed, into the wet output in `buffer` (see above). */
    void mix (juce::AudioBuffer<float>& buffer, bool bypassed) noexcept;

    int delaySamples() const noexcept { return delay; }
    /** 0: only the wet signal, 1: only the delayed input. */
    float currentMix() const noexcept { return mixLevel; }

private:
    /** Copies `samples` samples of the line, from `position` on and wrapping at its end, to or from
        `block`. */
    void copyToLine (float* ring, int position, const float* block, int samples) const noexcept;
    void copyFromLine (float* block, const float* ring, int position, int samples) const noexcept;
    /** Writes the crossfade from `level` towards `target` into `out`; returns the level reached. */
    float crossfade (float* out, const float* ring, int position, int samples, float level,
                     float target) const noexcept;

    // One ring per channel of `delay` + the longest block: a block is written in before the samples
    // `delay` behind it are read out, so both must fit at once.
    int lineLength() const noexcept { return delay + maxBlock; }

    juce::AudioBuffer<float> line;
    int maxBlock = 1;
    int delay = 0;
    int writePosition = 0;
    float step = 1.0f;
    float mixLevel = 0.0f;
};

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSLayout.h"

namespace KS
{

/** The read-only configuration view from which the engines are built: channel counts, FFT size,
    block size, sample rate, matrix layout and the zero-latency switch.

    The engine sees only these accessors; the plug-in's implementation (KS::Properties) answers
    them from its parameters and state tree, and tests use small implementations of their own.
    The parameter objects live with that implementation, so the engine needs no plug-in module.

    Threading: inputs(), outputs(), activeOutputs() and layout() are plain reads and may be called
    on the audio thread; the others are called where engines are built. */
class PropertiesBase
{
public:
    virtual ~PropertiesBase() = default;

    virtual int inputs() const = 0;
    virtual int outputs() const = 0;
    virtual int fftSize() const = 0;
    /** Exactly what outputs() returns. */
    virtual int activeOutputs() const { return outputs(); }
    virtual int samplesPerBlock() const = 0;
    virtual int sampleRate() const = 0;
    virtual Layout layout() const = 0;
    /** When true the engines use an FFT of twice samplesPerBlock() instead of fftSize(). */
    virtual bool zeroLatency() const = 0;
    /** Selects the FFT size n; false when n is below the smallest size. */
    virtual bool setFftSize (int n) = 0;

protected:
    /** Smallest selectable FFT size. */
    int m_minFftSize = 1024;
};

} // namespace KS

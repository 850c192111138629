// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "KSArrayOfFilters.h"
#include "KSFftSpec.h"
#include "KSInputDataBuffer.h"
#include "KSOutputDataBuffer.h"
#include "KSPropertiesBase.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>

namespace KS
{

class Convolver;

/** The abstract convolution engine: everything an engine needs apart from its threads.

    Terms: N = fftSize, B = N/2 = partitionLength, P = numPartitions, d = host block length.
    The engine's output is 4 x the linear convolution of each input with its cell's taps, summed
    over the inputs, times the wet gain, B samples late.

    Threading: create(), update(), alignAndStoreDFTs() and destroy() [non-audio thread], on an
    engine that is not being processed or dispatched; process() [audio thread]. */
class Filter
{
public:
    Filter();
    virtual ~Filter();

    Filter (const Filter&) = delete;
    Filter& operator= (const Filter&) = delete;

    /** One host block. [audio thread] */
    virtual void process (const float** inputs, int numInputs, float** outputs, int numOutputs,
                          int numSamples) noexcept = 0;

    /** Pads every cell with data to the longest filter L, chooses the partition scheme for L
        (KS::PartitionScheme; the convolver's forcedLevels can fix the number of levels) and
        computes the partition spectra (times gain). Returns whether the scheme changed. On
        std::bad_alloc the engine keeps its old scheme and sizes and a later call completes the
        work. [non-audio thread] */
    virtual bool alignAndStoreDFTs (float gain);

    /** B and the FFT setup for N; clears the convolver's readiness to switch.
        [non-audio thread] */
    virtual void update();

    virtual int threadsCount() const { return 1; }

    /** Configures a newly constructed engine from the properties. [non-audio thread] */
    virtual void create (Convolver* owner, const PropertiesBase& properties, int engineId);

    /** Frees the output ring and the FFT setup. [non-audio thread] */
    virtual void destroy();

    /** Bytes of the taps held by the matrix. [non-audio thread] */
    unsigned long tapBytes() const noexcept;

    /** The spectra are the one copy of a loaded matrix: alignAndStoreDFTs() releases the taps.
        This gives every cell with data whose taps were released its taps back, recovered from
        the spectra by inverse FFT (exact to float rounding), so that what is re-partitioned or
        copied is the matrix that plays, whatever its file holds now. [non-audio thread] */
    void recoverTaps();

    /** One cell's taps (filterLength of them), recovered from the spectra when they were
        released, into `dest`. [non-audio thread; the engine may be playing] */
    void recoverCellTaps (const FilterMatrixCell& cell, ArrayOf<float>& dest) const;

    /** FFT setups for every level and a frame of the largest: one thread's transform scratch. */
    struct TransformScratch
    {
        ~TransformScratch();
        void setUp (const PartitionScheme& partitioning);
        FftSpec fft[PartitionScheme::kMaxLevels];
        float* frame = nullptr;
    };

    /** A load that streams its file straight into the spectra, with no taps held: the caller
        sets every cell's hasData first; this chooses the scheme for `length` taps and allocates
        the zeroed store; storeCellSpectra() then transforms each cell's taps as they are read,
        from any number of threads (one cell each); finishStreamedLoad() commits the sizes and
        returns whether the scheme changed. Throws std::bad_alloc like alignAndStoreDFTs().
        [non-audio thread, while the engine is free and idle] */
    void beginStreamedLoad (long length);
    void storeCellSpectra (const FilterMatrixCell& cell, const float* taps, unsigned long length, float gain,
                           TransformScratch& scratch) const;
    /** One partition of a streamed cell: partition k of level l from its first `count` taps
        (fewer than the level's size at the end of the filter; the rest is zero). */
    void storePartitionSpectrum (const FilterMatrixCell& cell, int l, int k, const float* taps, unsigned long count,
                                 float gain, TransformScratch& scratch) const;
    virtual bool finishStreamedLoad (long length);

    /** Gives the whole matrix's memory back to the system: every cell empty, no spectra.
        [non-audio thread, while the engine is free and idle] */
    virtual void releaseMatrix();

    /** Frames of level-0 input spectra the engine reads: its level-0 partitions. */
    unsigned long historyFrames() const noexcept { return (unsigned long) std::max (numPartitions, 1); }

    /** Cells whose filters the engine computes: those with data (on the diagonal only, in the
        Diagonal layout), at least 1. What the partition scheme and the share of work the audio
        thread takes are chosen for. */
    long cellsWithData() const noexcept;

    /** Frames of time-domain input its larger levels read (0 for a uniform scheme): a level of
        K partitions of r frames reads K + 1 blocks back when its schedule starts, and its input
        transforms may still run one block later. */
    unsigned long ringFrames() const noexcept;

    /** The FFT size an engine is built with: in zero-latency mode the smallest power of two of at
        least twice the host block (samplesPerBlock() of 0 counts as 512), so that B >= d; otherwise
        fftSize() when it is usable (isUsableFftSize), else kFallbackFftSize. [any thread] */
    static int fftSizeFor (const PropertiesBase& properties);

    /** The zero-latency FFT size for a host block (0 counts as 512). [any thread] */
    static int zeroLatencyFftSize (int samplesPerBlock) noexcept;

    /** A power of two from 2 to kMaxFftSize: the sizes the FFT layer and the rows can take. */
    static bool isUsableFftSize (int n) noexcept;

    static constexpr int kFallbackFftSize = 1024; // the smallest of the "FFTSIZE" list
    static constexpr int kMaxFftSize = 1 << 24;

    int id = 1;
    int numInputs = 1;
    int numOutputs = 1;
    int filterLength = 1024;
    int fftSize = 2048;
    int partitionLength = 1024;
    Layout layout = Layout::multi;
    int sampleRate = 48000;
    float scale = 1.0f / 2048.0f;
    ArrayOfFilters cells;
    FftSpec fft;
    InputDataBuffer* input = nullptr; // the convolver's, shared by both engines
    OutputDataBuffer output;          // P slots of B samples per output
    int numPartitions = 1;            // level 0's partitions of B taps
    PartitionScheme scheme;           // the partitioning the engine plays
    Convolver* convolver = nullptr;
    Filter* sibling = nullptr;
    std::shared_ptr<juce::FileLogger> logger;

    /** The host block the engine was built for, or the length of the last block it processed.
        [audio thread; any thread while no block is processed] */
    int samplesPerBlock() const noexcept { return hostBlock; }

    /** [audio thread] */
    void setWetGain (float gain) noexcept { wet = gain; }
    /** [audio thread; any thread while no block is processed] */
    float wetGain() const noexcept { return wet; }

    /** Gives the engine the input history its workers read: a longer one prepared for a new
        matrix is adopted as the current one by the engine's first call as the active engine.
        [loader, into the free engine; non-audio thread, audio thread kept out] */
    void useHistory (SpectrumHistory* h) noexcept { history = h; }
    const SpectrumHistory* inputHistory() const noexcept { return history; }

    /** Counts the warm-up of the engine that will take over from this one from its filter length
        and the host's nominal block. [audio thread, when a switch is acknowledged] */
    void startWarmup (int nominalBlock) noexcept;

protected:
    int hostBlock = 512;
    float wet = 1.0f;
    SpectrumHistory* history = nullptr; // the input history this engine's workers read
    int warmupBlocks = 0;

    /** The sizes a completed alignAndStoreDFTs() commits: L, P and the warm-up. */
    void commitSizes (int length, int partitions) noexcept;
    void forEachCellInParallel (const std::function<void (FilterMatrixCell&, TransformScratch&)>& work);
    void inverseCell (const FilterMatrixCell& cell, float* taps, TransformScratch& scratch) const;
    void releaseTaps() noexcept;
    PartitionScheme schemeFor (long length) const;
    void computeAllPartitionSpectra (float gain);
};

} // namespace KS

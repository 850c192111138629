// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The host's audio thread for processor tests: a real thread that calls processBlock block after
// block, paced in real time, as JUCE's plug-in clients do (under the processor's callback lock,
// silence without a call while processing is suspended). Every input channel carries its own
// seeded noise. For each block it notes what the convolver was about to do with it (which engine
// plays, whether this is the crossfade block, the mute countdown, the latency), so that the
// output can afterwards be checked against the double-precision reference for whichever matrix
// each engine held at the time.

#include "EngineDriver.h"
#include "PluginProcessor.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace KSTest
{

class HostAudioThread
{
public:
    /** What one host block went through; positions count host samples from the start. */
    struct Block
    {
        int64_t start = 0;
        bool engineRan = false; // reached the engine (not suspended, engines built, not muted)
        int engineId = 0;       // the engine that played it
        int firstEngineId = 0;  // changes exactly when the pair is rebuilt
        bool crossfade = false; // the incoming engine's first block, mixed with the outgoing one
        int muteCountdown = 0;  // > 0: played at 1e-6
        int latency = 0;        // B of the engine that played it
        float wetGain = 1.0f;
    };

    /** Plays (at most) `seconds` of audio in blocks of `blockSize` at `sampleRate` through a 64-channel
        buffer, recording the first `recordedChannels` outputs; noise on the first
        `noisyInputs` inputs (amplitude 1), silence on the others. The processor must have been
        prepared for that block size and rate. */
    HostAudioThread (KestruneAudioProcessor& processor, int blockSize, double sampleRate, double seconds,
                     int noisyInputs, int recordedChannels, uint64_t seed);
    ~HostAudioThread();

    void start();
    /** Waits until the thread has played everything. */
    void finish();
    /** Ends the thread after the block it is playing; the recording ends there. */
    void stop();

    /** Host samples played so far. [any thread] */
    int64_t position() const { return played.load(); }
    /** Blocks until `samples` more host samples have been played (or the recording is full). */
    void waitSamples (int64_t samples) const;

    /** From `fromPosition` on, engine `engineId` holds `taps` (until another registration for the
        same id). Engines never registered hold nothing: they must play silence. [any thread] */
    void registerMatrix (int engineId, int64_t fromPosition, const Matrix& taps);

    /** Once the thread has ended: checks every block that reached the engine, except crossfade blocks,
        against 4 x gain x the direct-form convolution of what the engine heard since its pair was
        built, with the matrix its engine held, delayed by its latency. Checks samples at
        `stride` (1: all) of outputs [0, outputs). Returns a description of the first failure,
        empty when all agree. The tolerance is outputTolerance() for the matrix's FFT size. */
    std::string compareWithReference (int outputs, int stride = 1) const;

    /** Once the thread has ended: the first block at or after `position` played by engine `engineId`, or null. */
    const Block* firstBlockOf (int engineId, int64_t position = 0) const;
    /** Once the thread has ended: the first crossfade block at or after `position`, or null. */
    const Block* firstCrossfadeAfter (int64_t position) const;

    /** Once the thread has ended: the recorded blocks and channels. */
    const std::vector<Block>& blocks() const { return recordedBlocks; }
    const std::vector<float>& output (int channel) const { return outputs[(size_t) channel]; }

private:
    void run();
    void playBlock (int64_t start);
    const Matrix* matrixAt (int engineId, int64_t position) const;

    KestruneAudioProcessor& processor;
    const int blockSize;
    const double sampleRate;
    const int64_t length;
    const int recorded;
    std::vector<std::vector<float>> inputs;  // one per noisy input
    std::vector<std::vector<float>> outputs; // one per recorded channel
    std::vector<Block> recordedBlocks;
    juce::AudioBuffer<float> buffer;

    struct Registration
    {
        int64_t from;
        Matrix taps;
    };
    mutable std::mutex registrationLock;
    std::map<int, std::vector<Registration>> registrations;

    std::atomic<int64_t> played { 0 };
    std::atomic<bool> stopRequested { false };
    std::thread thread;
};

} // namespace KSTest

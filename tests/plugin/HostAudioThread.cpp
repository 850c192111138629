// SPDX-License-Identifier: GPL-3.0-or-later
#include "HostAudioThread.h"

#include "ReferenceDsp.h"

#include <chrono>
#include <cmath>
#include <sstream>

namespace KSTest
{

// Only the first recordedChannels of the 64 channels are kept; noisy inputs feed the first
// noisyInputs channels.
HostAudioThread::HostAudioThread (KestruneAudioProcessor& p, int block, double rate, double seconds,
                                  int noisyInputs, int recordedChannels, uint64_t seed)
    : processor (p),
      blockSize (block),
      sampleRate (rate),
      length ((int64_t) (seconds * rate) / block * block),
      recorded (recordedChannels),
      buffer (64, block)
{
    for (int i = 0; i < noisyInputs; ++i)
        inputs.push_back (randomSignal ((size_t) length, seed * 100 + (uint64_t) i));
    outputs.assign ((size_t) recordedChannels, std::vector<float> ((size_t) length, 0.0f));
    // A run plays at most length / block blocks, so push_back in playBlock never reallocates while
    // the audio thread runs.
    recordedBlocks.reserve ((size_t) (length / block));
}

HostAudioThread::~HostAudioThread()
{
    // Joining here is required, since destroying a joinable std::thread terminates the program.
    stop();
}

void HostAudioThread::start()
{
    // Must not be called while an earlier thread is still joinable, because assigning to a
    // joinable std::thread terminates.
    thread = std::thread ([this] { run(); });
}

// Unlike stop, this waits for the whole length to play.
void HostAudioThread::finish()
{
    if (thread.joinable())
        thread.join();
}

void HostAudioThread::stop()
{
    // The flag is checked before each block, so the run ends after the block in progress.
    stopRequested = true;
    finish();
}

void HostAudioThread::waitSamples (int64_t samples) const
{
    // The target is capped at length, the most a run plays, and run stores length when it ends,
    // even after a stop.
    const int64_t target = std::min (position() + samples, length);
    while (position() < target)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
}

void HostAudioThread::run()
{
    const auto begin = std::chrono::steady_clock::now();
    // Because length is a whole number of blocks, the condition plays every block unless stopped.
    for (int64_t start = 0; start + blockSize <= length && ! stopRequested; start += blockSize)
    {
        // Real time: block k is due k blocks after the start; a late block is played at once.
        const auto due = begin + std::chrono::duration<double> ((double) start / sampleRate);
        // The cast is needed because due carries a double-seconds duration. A due time already
        // past returns at once.
        std::this_thread::sleep_until (std::chrono::time_point_cast<std::chrono::steady_clock::duration> (due));
        playBlock (start);
        // The position is published only after playBlock has written the block's outputs and its
        // Block record.
        played.store (start + blockSize);
    }
    played.store (length);
}

void HostAudioThread::playBlock (int64_t start)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
    {
        if (c < (int) inputs.size())
            buffer.copyFrom (c, 0, inputs[(size_t) c].data() + start, blockSize);
        else
            buffer.clear (c, 0, blockSize);
    }

    Block block;
    block.start = start;
    {
        // As JUCE's clients call the processor: under its callback lock, not while suspended.
        const juce::ScopedLock lock (processor.getCallbackLock());
        // A suspended processor yields silence and a Block with no engine fields filled in.
        if (processor.isSuspended())
        {
            buffer.clear();
        }
        else
        {
            // The engines are read as the processor reads them: announced to the hold-off first,
            // and only while no rebuild holds the audio off (it replaces them meanwhile).
            auto& convolver = processor.m_convolver;
            processor.m_audioHoldOff.enterCallback();
            if (! processor.m_audioHoldOff.isHeldOff() && convolver.hasEngines())
            {
                // Engine fields are read before processBlock, so they describe the state the call
                // starts from.
                const auto& engine = convolver.activeEngine();
                block.engineId = engine.id;
                block.firstEngineId = convolver.engine (0).id;
                block.crossfade = convolver.handshake().crossfadesNextCall();
                block.muteCountdown = convolver.handshake().mutedSamplesLeft();
                // The partition length is the latency L used by compareWithReference.
                block.latency = engine.partitionLength;
                block.wetGain = engine.wetGain();
            }
            const int64_t samplesBefore = convolver.handshake().samplesProcessed();
            juce::MidiBuffer midi;
            processor.processBlock (buffer, midi);
            processor.m_audioHoldOff.leaveCallback();
            // Whether the engine ran is judged by its sample counter moving during the call.
            block.engineRan = convolver.handshake().samplesProcessed() != samplesBefore;
        }
    }

    for (int c = 0; c < recorded; ++c)
        std::copy (buffer.getReadPointer (c), buffer.getReadPointer (c) + blockSize, outputs[(size_t) c].data() + start);
    recordedBlocks.push_back (block);
}

void HostAudioThread::registerMatrix (int engineId, int64_t fromPosition, const Matrix& taps)
{
    const std::lock_guard<std::mutex> lock (registrationLock);
    // Registrations for an engine are kept in call order. matrixAt takes the last one whose start
    // is at or before the position, so they must be registered in increasing order: with starts 0
    // and 48000, position 10000 finds the first and 50000 the second.
    registrations[engineId].push_back ({ fromPosition, taps });
}

const Matrix* HostAudioThread::matrixAt (int engineId, int64_t position) const
{
    const std::lock_guard<std::mutex> lock (registrationLock);
    const auto found = registrations.find (engineId);
    if (found == registrations.end())
        return nullptr;
    const Matrix* taps = nullptr;
    for (const auto& registration : found->second)
        if (registration.from <= position)
            taps = &registration.taps;
    return taps;
}

const HostAudioThread::Block* HostAudioThread::firstBlockOf (int engineId, int64_t position) const
{
    // Blocks are scanned in play order; blocks the engine did not run never match.
    for (const auto& block : recordedBlocks)
        if (block.start >= position && block.engineRan && block.engineId == engineId)
            return &block;
    return nullptr;
}

const HostAudioThread::Block* HostAudioThread::firstCrossfadeAfter (int64_t position) const
{
    for (const auto& block : recordedBlocks)
        if (block.start >= position && block.crossfade)
            return &block;
    return nullptr;
}

// Returns an empty string when every checked sample matches, otherwise a message for the first
// mismatch.
std::string HostAudioThread::compareWithReference (int numOutputs, int stride) const
{
    // The engine's own timeline: the samples of the blocks that reached it, in order. A rebuilt
    // pair starts with an empty input history, so its output depends only on what it heard since.
    std::vector<int64_t> engineStart (recordedBlocks.size(), -1);
    // epochStart holds the engine-timeline sample at which the current pair began.
    std::vector<int64_t> epochStart (recordedBlocks.size(), 0);
    std::vector<std::vector<float>> heard (inputs.size());
    int64_t engineSamples = 0, epoch = 0;
    int pair = -1;
    for (size_t b = 0; b < recordedBlocks.size(); ++b)
    {
        const auto& block = recordedBlocks[b];
        if (! block.engineRan)
            continue;
        // A change of first engine id marks a rebuilt pair. For example, with 512-sample blocks
        // and a switch at the third run block, the epoch becomes 1024.
        if (block.firstEngineId != pair)
        {
            pair = block.firstEngineId;
            epoch = engineSamples;
        }
        engineStart[b] = engineSamples;
        epochStart[b] = epoch;
        // heard holds only the input of run blocks, so engineStart[b] + s indexes it directly.
        for (size_t i = 0; i < inputs.size(); ++i)
            heard[i].insert (heard[i].end(), inputs[i].begin() + block.start, inputs[i].begin() + block.start + blockSize);
        engineSamples += blockSize;
    }

    const Matrix none;
    for (size_t b = 0; b < recordedBlocks.size(); ++b)
    {
        const auto& block = recordedBlocks[b];
        // Crossfade blocks mix two engines and are not checked.
        if (block.crossfade)
            continue;
        // A block the engine did not run, or one with no registered matrix, is expected silent
        // within 8 FLT_EPSILON.
        const Matrix* taps = block.engineRan ? matrixAt (block.engineId, block.start) : nullptr;
        const Matrix& matrix = taps != nullptr ? *taps : none;
        // While muting, the expected output is scaled by 1e-6 instead of the engine's wet gain.
        const double gain = block.muteCountdown > 0 ? 1e-6 : (double) block.wetGain;
        for (int o = 0; o < numOutputs; ++o)
        {
            const double tolerance = (size_t) o < matrix.size()
                                         ? outputTolerance (matrix, o, 2 * block.latency, 1.0, gain)
                                         : 8.0 * FLT_EPSILON;
            // Only every stride-th sample is checked, which bounds the cost of the direct
            // convolution.
            for (int s = 0; s < blockSize; s += stride)
            {
                // y_o(t) = 4 g sum_i sum_k x_i(t - L - k) h_oi(k), x_i = 0 before the epoch.
                double expected = 0.0;
                if (block.engineRan && (size_t) o < matrix.size())
                {
                    // For example, with engineStart 1024, s 0 and latency 512, t is 512. The k
                    // loop stops at the epoch, which also covers a negative t, so no input from
                    // before the pair's start counts.
                    const int64_t t = engineStart[b] + s - block.latency;
                    for (size_t i = 0; i < matrix[(size_t) o].size() && i < heard.size(); ++i)
                    {
                        const auto& h = matrix[(size_t) o][i];
                        for (size_t k = 0; k < h.size() && t - (int64_t) k >= epochStart[b]; ++k)
                            expected += (double) heard[i][(size_t) (t - (int64_t) k)] * (double) h[k];
                    }
                    expected *= 4.0 * gain;
                }
                const double actual = outputs[(size_t) o][(size_t) (block.start + s)];
                // Written as a negated <= so that a NaN output also fails.
                if (! (std::fabs (actual - expected) <= tolerance))
                {
                    std::ostringstream message;
                    message << "output " << o << " at host sample " << block.start + s << " (engine " << block.engineId
                            << (block.engineRan ? "" : ", not run") << ", mute countdown " << block.muteCountdown
                            << ", latency " << block.latency << "): " << actual << " instead of " << expected
                            << " (tolerance " << tolerance << ")";
                    message << "\nblocks around it (start, ran, engine, pair, crossfade, countdown, latency):";
                    // The context shows up to four blocks before the failing one and two after it.
                    for (size_t n = b >= 4 ? b - 4 : 0; n < b + 3 && n < recordedBlocks.size(); ++n)
                    {
                        const auto& r = recordedBlocks[n];
                        message << "\n  " << r.start << " " << r.engineRan << " " << r.engineId << " "
                                << r.firstEngineId << " " << r.crossfade << " " << r.muteCountdown << " " << r.latency;
                    }
                    return message.str();
                }
            }
        }
    }
    return {};
}

} // namespace KSTest

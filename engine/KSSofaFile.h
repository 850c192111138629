// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <memory>

struct MYSOFA_HRTF;

namespace KS
{

/** A SOFA file (AES69: HRIR and BRIR sets, multichannel room responses) read with libmysofa: its
    impulse responses Data.IR [M measurements x R receivers x N samples] at Data.SamplingRate,
    and each measurement's source direction.

    As a filter matrix, measurement i is input i and receiver o is output o: cell (o, i) holds
    receiver o of measurement i.

    A damaged file must not hold its reader for ever (libmysofa loops without end on some): the
    sizes of its datasets and attributes are checked against the file's size before the library
    sees it (KS::Hdf5DimensionCheck), and the library reads it on a thread of its own within
    ms_timeLimit. After that the read is reported failed and the thread is left to end by itself;
    it owns everything it touches.

    Threading: [any thread] that owns it, never the audio thread (it reads files, allocates,
    starts a thread). */
class SofaFile
{
public:
    SofaFile();
    ~SofaFile();
    SofaFile (const SofaFile&) = delete;
    SofaFile& operator= (const SofaFile&) = delete;

    /** A name ending in ".sofa" (any case). */
    static bool isSofaPath (const juce::String& path);

    /** Reads the whole file. False, with the reason in `errorText`, when the file is damaged
        (a size it cannot hold), libmysofa cannot read it within ms_timeLimit, it holds no impulse
        responses, stores them in another order than [M x R x N], or has no usable sample rate or
        a different one per measurement. */
    bool read (const juce::String& path);

    /** How long libmysofa may take over one file, in milliseconds; a set of hundreds of
        megabytes reads in a few seconds. Changed only by tests. */
    static std::atomic<int> ms_timeLimit;
    /** Cleared only by a test that shows what the time limit alone catches. */
    static std::atomic<bool> ms_checkDimensionsFirst;

    int measurements() const noexcept { return m; }
    int receivers() const noexcept { return r; }
    int64_t length() const noexcept { return n; }
    int sampleRate() const noexcept { return rate; }

    /** The N samples of receiver `receiver` of measurement `measurement`. */
    const float* impulseResponse (int measurement, int receiver) const noexcept;

    /** The direction of measurement `measurement`'s source as seen from the listener, in degrees:
        azimuth (counter-clockwise from the front, -180 to 180) and elevation. */
    void sourceDirection (int measurement, double& azimuth, double& elevation) const noexcept;

    /** True when Data.Delay holds a delay other than 0: the set keeps part of its responses'
        timing (often the interaural delay) apart from Data.IR. */
    bool hasDelays() const noexcept;

    /** "SOFA SimpleFreeFieldHRIR, 12 measurements x 2 receivers" */
    juce::String description() const;

    juce::String errorText;

private:
    struct Free
    {
        void operator() (MYSOFA_HRTF* hrtf) const noexcept;
    };
    std::unique_ptr<MYSOFA_HRTF, Free> hrtf;
    juce::String conventions;
    int m = 0, r = 0, rate = 0;
    int64_t n = 0;
};

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSSofaFile.h"

#include "KSHdf5DimensionCheck.h"

#include <mysofa.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace KS
{

void SofaFile::Free::operator() (MYSOFA_HRTF* h) const noexcept
{
    mysofa_free (h);
}

std::atomic<int> SofaFile::ms_timeLimit { 20000 };
std::atomic<bool> SofaFile::ms_checkDimensionsFirst { true };

SofaFile::SofaFile() = default;
SofaFile::~SofaFile() = default;

bool SofaFile::isSofaPath (const juce::String& path)
{
    return path.endsWithIgnoreCase (".sofa");
}

namespace
{
/** One read by libmysofa on a thread of its own, shared by that thread and the reader: whichever
    lets go last frees it, so a reader that gave up leaves nothing behind it must wait for. */
struct LibraryRead
{
    juce::MemoryBlock file;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;
    MYSOFA_HRTF* hrtf = nullptr;
    int error = MYSOFA_OK;
};

/** libmysofa's result for `file`, or null with `timedOut` set when it did not finish within
    `limit`. */
MYSOFA_HRTF* loadWithin (juce::MemoryBlock file, std::chrono::milliseconds limit, int& error, bool& timedOut)
{
    auto read = std::make_shared<LibraryRead>();
    read->file = std::move (file);
    std::thread ([read] {
        int status = MYSOFA_OK;
        auto* hrtf = mysofa_load_data (static_cast<const char*> (read->file.getData()), read->file.getSize(), &status);
        const std::lock_guard<std::mutex> lock (read->mutex);
        if (read->abandoned)
        {
            mysofa_free (hrtf);
            return;
        }
        read->hrtf = hrtf;
        read->error = status;
        read->done = true;
        read->finished.notify_all();
    }).detach();

    std::unique_lock<std::mutex> lock (read->mutex);
    timedOut = ! read->finished.wait_for (lock, limit, [&] { return read->done; });
    read->abandoned = timedOut;
    error = read->error;
    return read->hrtf;
}

juce::String hertz (double rate)
{
    return (std::abs (rate) < 1.0e15 && rate == std::floor (rate) ? juce::String ((juce::int64) rate) : juce::String (rate, 3)) + " Hz";
}
} // namespace

bool SofaFile::read (const juce::String& path)
{
    hrtf.reset();
    m = r = rate = 0;
    n = 0;
    const auto fail = [this] (const juce::String& text) {
        hrtf.reset();
        errorText = text;
        return false;
    };

    // libmysofa reads regular files only as a whole: anything else (a FIFO) would block it.
    const juce::File file (path);
    juce::MemoryBlock bytes;
    if (! file.existsAsFile())
        return fail ("no such file");
    if (! file.loadFileAsData (bytes))
        return fail ("cannot be read");

    // 1. Sizes the file cannot hold, which the library would loop over.
    if (ms_checkDimensionsFirst.load())
        if (const auto problem = Hdf5DimensionCheck::check (bytes.getData(), bytes.getSize()); problem.isNotEmpty())
            return fail ("damaged: " + problem);

    // 2. The library, within the time limit.
    int error = MYSOFA_OK;
    bool timedOut = false;
    const int limit = ms_timeLimit.load();
    try
    {
        hrtf.reset (loadWithin (std::move (bytes), std::chrono::milliseconds (limit), error, timedOut));
    }
    catch (const std::system_error&)
    {
        return fail ("no thread to read it on");
    }
    if (timedOut)
        return fail ("libmysofa did not finish reading it within " + juce::String (limit / 1000.0, 1)
                     + " s (a damaged file?); given up");
    if (hrtf == nullptr || error != MYSOFA_OK)
        return fail ("not a SOFA file libmysofa can read (error " + juce::String (error) + ")");

    // 3. What the matrix is made of: Data.IR as [M x R x N] at one rate.
    const auto& h = *hrtf;
    if (h.M == 0 || h.R == 0 || h.N == 0 || h.DataIR.values == nullptr
        || (uint64_t) h.DataIR.elements != (uint64_t) h.M * h.R * h.N)
        return fail ("no impulse responses (Data.IR)");
    // (A set without the list, from a writer other than netCDF, is taken in the standard order.)
    const char* order = mysofa_getAttribute (h.DataIR.attributes, const_cast<char*> ("DIMENSION_LIST"));
    if (order != nullptr && juce::String (order).removeCharacters (" ") != "M,R,N")
        return fail ("Data.IR is stored as (" + juce::String (order) + ") instead of (M,R,N)");
    if (h.DataSamplingRate.elements == 0 || h.DataSamplingRate.values == nullptr)
        return fail ("no usable sample rate (Data.SamplingRate)");
    const double samplingRate = h.DataSamplingRate.values[0];
    if (! std::isfinite (samplingRate) || samplingRate < 1.0 || samplingRate > 1.0e7)
        return fail ("no usable sample rate (Data.SamplingRate)");
    for (unsigned int k = 1; k < h.DataSamplingRate.elements; ++k)
        if (h.DataSamplingRate.values[k] != samplingRate)
            return fail ("Data.SamplingRate differs between measurements (" + hertz (samplingRate) + ", "
                         + hertz (h.DataSamplingRate.values[k]) + "): one matrix plays at one rate");
    if (h.SourcePosition.values == nullptr || h.SourcePosition.elements < 3 * h.M)
        return fail ("no source positions");

    // Directions in degrees, whatever coordinates the file keeps them in.
    mysofa_tospherical (hrtf.get());
    m = (int) h.M;
    r = (int) h.R;
    n = (int64_t) h.N;
    rate = (int) std::lround (samplingRate);
    const char* name = mysofa_getAttribute (h.attributes, const_cast<char*> ("SOFAConventions"));
    conventions = name != nullptr ? juce::String::fromUTF8 (name) : juce::String ("(no conventions)");
    return true;
}

const float* SofaFile::impulseResponse (int measurement, int receiver) const noexcept
{
    return hrtf->DataIR.values + ((int64_t) measurement * r + receiver) * n;
}

void SofaFile::sourceDirection (int measurement, double& azimuth, double& elevation) const noexcept
{
    const float* position = hrtf->SourcePosition.values + 3 * measurement;
    azimuth = std::remainder ((double) position[0], 360.0);
    elevation = position[1];
}

bool SofaFile::hasDelays() const noexcept
{
    const auto& delay = hrtf->DataDelay;
    for (unsigned int k = 0; delay.values != nullptr && k < delay.elements; ++k)
        if (delay.values[k] != 0.0f)
            return true;
    return false;
}

juce::String SofaFile::description() const
{
    return "SOFA " + conventions + ", " + juce::String (m) + " measurement" + (m == 1 ? "" : "s") + " x "
           + juce::String (r) + " receiver" + (r == 1 ? "" : "s");
}

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSBlockWriter.h"

#include <cmath>

namespace KS
{

int BlockWriter::formatFor (int64_t frames, int channels)
{
    // RIFF's size field counts the file minus 8 bytes in 32 bits. Besides the data, a float WAV
    // from libsndfile carries its RIFF/WAVE, fmt (extensible), fact and PEAK chunks: well under
    // 64 KiB even with 64 channels of PEAK entries.
    constexpr uint64_t riffLimit = 0xFFFFFFFFull;
    constexpr uint64_t headerRoom = 64 * 1024;
    const uint64_t dataBytes = (uint64_t) frames * (uint64_t) channels * sizeof (float);
    const int container = dataBytes + headerRoom > riffLimit ? SF_FORMAT_W64 : SF_FORMAT_WAV;
    return container | SF_FORMAT_FLOAT;
}

bool BlockWriter::open (const juce::String& path, int channels, int sampleRate, int64_t totalFrames)
{
    file.info = {};
    file.info.channels = channels;
    file.info.samplerate = sampleRate;
    file.info.format = formatFor (totalFrames, channels);
    file.open (path.toRawUTF8(), SFM_WRITE);
    if (file.handle == nullptr)
    {
        errorText = file.errorText;
        return false;
    }
    channelCount = channels;
    peaks.assign ((size_t) channels, 0.0f);
    return true;
}

bool BlockWriter::write (const juce::AudioBuffer<float>& block, int offset, int frames)
{
    if (frames <= 0)
        return true;
    interleaved.resize ((size_t) channelCount * (size_t) frames);
    for (int c = 0; c < channelCount; ++c)
    {
        const auto* in = block.getReadPointer (c, offset);
        auto& peak = peaks[(size_t) c];
        for (int t = 0; t < frames; ++t)
        {
            interleaved[(size_t) t * (size_t) channelCount + (size_t) c] = in[t];
            peak = std::max (peak, std::abs (in[t]));
        }
    }
    if (sf_writef_float (file.handle, interleaved.data(), (sf_count_t) frames) == (sf_count_t) frames)
        return true;
    errorText = sf_strerror (file.handle);
    return false;
}

bool BlockWriter::close()
{
    if (file.handle == nullptr)
        return true;
    // sf_close() writes the final chunk sizes (and the PEAK chunk); a full disk shows here.
    const int error = sf_close (file.handle);
    file.handle = nullptr;
    if (error == 0)
        return true;
    errorText = sf_error_number (error);
    return false;
}

} // namespace KS

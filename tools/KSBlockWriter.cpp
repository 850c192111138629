// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSBlockWriter.h"

#include "KSRecordedInputs.h"

#include <cmath>

namespace KS
{

bool BlockWriter::open (int descriptor, const OutputFormat& format, int channels, int sampleRate)
{
    // Any file still open is closed and its info reset, so one writer can be reopened.
    file.close();
    file.info = {};
    file.info.channels = channels;
    file.info.samplerate = sampleRate;
    file.info.format = format.code();
    // SF_FALSE tells libsndfile not to close the descriptor, which stays with its owner.
    file.handle = sf_open_fd (descriptor, SFM_WRITE, &file.info, SF_FALSE);
    if (file.handle == nullptr)
    {
        // With no handle, sf_strerror(nullptr) reports why the last open failed.
        errorText = sf_strerror (nullptr);
        return false;
    }
    return start (format, channels);
}

bool BlockWriter::open (const juce::String& path, int channels, int sampleRate)
{
    OutputFormat format;
    if (! format.choose (path, 0, errorText))
        return false;
    file.close();
    file.info = {};
    file.info.channels = channels;
    file.info.samplerate = sampleRate;
    file.info.format = format.code();
    file.open (path.toRawUTF8(), SFM_WRITE);
    if (file.handle == nullptr)
    {
        errorText = file.errorText;
        return false;
    }
    return start (format, channels);
}

// This is the shared tail of both opens. It resets the counters, peaks and non-finite marks for
// the new channel count.
bool BlockWriter::start (const OutputFormat& format, int channels)
{
    // This lets libsndfile write a plain WAV header when the data stay small enough.
    if (format.downgradesToWav())
        sf_command (file.handle, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    // For integer formats, floats beyond full scale are clipped instead of wrapping around.
    if (format.isInteger())
        sf_command (file.handle, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    outputFormat = format;
    channelCount = channels;
    written = 0;
    peaks.assign ((size_t) channels, 0.0f);
    nonFinite.assign ((size_t) channels, -1);
    return true;
}

bool BlockWriter::recordInputs (int inputs)
{
    return RecordedInputs::write (file.handle, inputs);
}

bool BlockWriter::write (const juce::AudioBuffer<float>& block, int offset, int frames)
{
    if (frames <= 0)
        return true;
    // The size after this block is checked before anything is written, in 64 bits. For example, 2
    // channels at 4 bytes per sample over 600,000,000 frames give 4,800,000,000 bytes, which is
    // then compared with the format's maximum.
    const auto bytes = (uint64_t) (written + frames) * (uint64_t) channelCount * (uint64_t) outputFormat.bytesPerSample();
    if (bytes > outputFormat.maxDataBytes())
    {
        errorText = outputFormat.description() + " files hold at most 4 GiB: name the output .wav, .w64, .rf64 or .caf";
        return false;
    }

    interleaved.resize ((size_t) channelCount * (size_t) frames);
    for (int c = 0; c < channelCount; ++c)
    {
        const auto* in = block.getReadPointer (c, offset);
        auto& peak = peaks[(size_t) c];
        for (int t = 0; t < frames; ++t)
        {
            interleaved[(size_t) t * (size_t) channelCount + (size_t) c] = in[t];
            // Non-finite samples are kept out of the peak; NaN would spoil std::max. Each channel
            // records only the first such sample, as an absolute frame.
            if (std::isfinite (in[t]))
                peak = std::max (peak, std::abs (in[t]));
            else if (nonFinite[(size_t) c] < 0)
                nonFinite[(size_t) c] = written + t;
        }
    }
    // A partial write counts as a failure, and `written` does not advance.
    if (sf_writef_float (file.handle, interleaved.data(), (sf_count_t) frames) != (sf_count_t) frames)
    {
        errorText = sf_strerror (file.handle);
        return false;
    }
    written += frames;
    return true;
}

bool BlockWriter::close()
{
    // Closing a writer that is not open, or is already closed, succeeds.
    if (file.handle == nullptr)
        return true;
    // sf_close() writes the final header (sizes, PEAK chunk); a full disk can show here.
    const int error = sf_close (file.handle);
    // The handle is cleared even on error, so a later close() returns true.
    file.handle = nullptr;
    if (error == 0)
        return true;
    errorText = sf_error_number (error);
    return false;
}

} // namespace KS

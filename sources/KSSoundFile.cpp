// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSSoundFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KS
{

SoundFile::SoundFile()
{
    std::memset (&info, 0, sizeof (info));
    std::memset (errorText, 0, sizeof (errorText));
}

SoundFile::~SoundFile()
{
    close();
}

void SoundFile::open (const char* path, int mode)
{
    close();

    // libsndfile requires format 0 when it is to detect the format itself.
    if (mode == SFM_READ)
        info.format = 0;

    errorText[0] = 0;
    bytesMissing = framesMissing = 0;
    handle = mode == SFM_READ && regularFilesOnly ? openRegularFileForReading (path) : sf_open (path, mode, &info);
    if (handle != nullptr && mode == SFM_READ && regularFilesOnly && ! countFramesOfUnknownLength())
    {
        sf_close (handle);
        handle = nullptr;
    }
    if (handle == nullptr)
    {
        // A refusal before libsndfile saw the file has written its own reason.
        if (errorText[0] == 0)
            std::snprintf (errorText, sizeof (errorText), "%s [%d]", sf_strerror (nullptr), sf_error (nullptr));
        closeDescriptor();
        return;
    }
    file = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (path));
    if (mode == SFM_READ)
        findBytesMissing();
}

float* SoundFile::read()
{
    if (handle != nullptr && reserveBuffer())
    {
        const auto got = sf_readf_float (handle, samples.data, (sf_count_t) length);
        // (A span longer than the file is the caller's wish, not the file's fault.)
        if (length <= info.frames)
            framesMissing = length - std::max<sf_count_t> (0, got);
    }
    return samples.data;
}

bool SoundFile::countFramesOfUnknownLength()
{
    if (info.frames >= 0 && info.frames != SF_COUNT_MAX)
        return true;
    // Read through in blocks of a few kilobytes, then back to the start.
    std::vector<float> block ((size_t) std::max (info.channels, 1) * 256);
    sf_count_t frames = 0;
    for (sf_count_t got; (got = sf_readf_float (handle, block.data(), 256)) > 0;)
        frames += got;
    if (sf_seek (handle, 0, SEEK_SET) != 0)
    {
        std::snprintf (errorText, sizeof (errorText), "%s",
                       "The file does not say how long it is and cannot be read again from its start");
        return false;
    }
    info.frames = frames;
    return true;
}

void SoundFile::findBytesMissing()
{
    // libsndfile trims a data length that runs past the end of the file to what is there, and
    // says so only in its log: "data : 80000 (should be 60000)" (WAV; "SSND" in AIFF, the RIFF
    // size in W64 and RF64). Each such line tells how much the header promised beyond the file.
    char log[4096] = {};
    sf_command (handle, SFC_GET_LOG_INFO, log, sizeof (log));
    for (const char* at = std::strstr (log, " (should be "); at != nullptr; at = std::strstr (at + 1, " (should be "))
    {
        const char* number = at;
        while (number > log && std::isdigit ((unsigned char) number[-1]))
            --number;
        if (number == at)
            continue;
        const long long promised = std::strtoll (number, nullptr, 10);
        const long long present = std::strtoll (at + std::strlen (" (should be "), nullptr, 10);
        bytesMissing = std::max<int64_t> (bytesMissing, (int64_t) (promised - present));
    }
}

juce::String SoundFile::shortfall() const
{
    if (framesMissing > 0)
        return "only " + juce::String ((juce::int64) (length - framesMissing)) + " of the "
               + juce::String ((juce::int64) length) + " frames its header announces could be read";
    if (bytesMissing > 0)
        return "its data ends " + juce::String ((juce::int64) bytesMissing) + " bytes before its header says";
    return {};
}

// What read() reads into: a zeroed buffer of channels x length floats, so that a short read leaves zeros.
bool SoundFile::reserveBuffer()
{
    if (length < 0 || info.channels <= 0 || (info.frames == 0 && length == 0))
        return false;

    samples.create (0);
    if (length == 0)
        length = info.frames;

    const auto channels = (uint64_t) info.channels;
    if ((uint64_t) length > std::numeric_limits<std::size_t>::max() / channels)
        throw std::bad_array_new_length();
    samples.create ((unsigned long) (channels * (uint64_t) length));
    return true;
}

SNDFILE* SoundFile::openRegularFileForReading (const char* path)
{
    // A FIFO, a device or a socket would block in open() or read() until someone writes to it, on
    // whatever thread asked (the host's message thread, holding the load flag). Opened without
    // blocking and checked on the descriptor itself, so the path cannot be swapped in between.
    descriptor = ::open (path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
    {
        std::snprintf (errorText, sizeof (errorText), "%s [%d]", std::strerror (errno), errno);
        return nullptr;
    }
    struct stat status;
    if (::fstat (descriptor, &status) != 0 || ! S_ISREG (status.st_mode))
    {
        closeDescriptor();
        std::snprintf (errorText, sizeof (errorText), "Not a regular file [%d]", SF_ERR_UNRECOGNISED_FORMAT);
        return nullptr;
    }
    ::fcntl (descriptor, F_SETFL, ::fcntl (descriptor, F_GETFL) & ~O_NONBLOCK);
    return sf_open_fd (descriptor, SFM_READ, &info, SF_FALSE);
}

void SoundFile::closeDescriptor()
{
    if (descriptor >= 0)
        ::close (descriptor);
    descriptor = -1;
}

void SoundFile::close()
{
    if (handle != nullptr)
    {
        sf_close (handle);
        handle = nullptr;
        length = 0;
    }
    closeDescriptor();
}

namespace
{
const char* majorTypeName (int format)
{
    // Index 0 is WAV (0x010000): the container code in bits 16..27, minus one. Taken modulo 2^32,
    // so a code without a container (index 0xffff) or with an endianness flag (bits 28, 29) lands
    // far beyond the table.
    const uint32_t index = ((uint32_t) format - 0x10000u) >> 16;
    switch (index)
    {
        case 0: return "Microsoft WAV ";
        case 1: return "Apple/SGI AIFF ";
        case 2: return "Sun/NeXT AU ";
        case 3: return "RAW PCM data ";
        case 4: return "Ensoniq PARIS ";
        case 5: return "Amiga IFF / SVX8 / SV16 ";
        case 6: return "Sphere NIST format ";
        case 7: return "VOC files ";
        case 9: return "Berkeley/IRCAM/CARL ";
        case 10: return "Sonic Foundry's 64 bit RIFF/WAV ";
        case 11: return "Matlab (tm) V4.2 / GNU Octave 2.0 ";
        case 12: return "Matlab (tm) V5.0 / GNU Octave 2.1 ";
        case 13: return "Portable Voice Format ";
        case 14: return "Fasttracker 2 Extended Instrument ";
        case 15: return "HMM Tool Kit format ";
        case 16: return "Midi Sample Dump Standard ";
        case 17: return "Audio Visual Research ";
        case 18: return "MS WAVE with WAVEFORMATEX ";
        case 21: return "Sound Designer 2 ";
        case 22: return "FLAC lossless file format ";
        case 23: return "Core Audio File format ";
        case 24: return "Psion WVE format ";
        case 31: return "Xiph OGG container ";
        case 32: return "Akai MPC 2000 sampler ";
        case 33: return "RF64 WAV file ";
        default: return "Unknown";
    }
}

const char* subtypeName (int format)
{
    switch (format & 0xffff)
    {
        case 1: return " 8 bit";
        case 2: return " 16 bit";
        case 3: return " 24 bit";
        case 4: return " 32 bit";
        case 5: return " 8 bit unsigned";
        case 6: return " 32 bit float";
        case 7: return " 64 bit float";
        default: return " ??";
    }
}
} // namespace

juce::String formatDescription (int format)
{
    return juce::String (majorTypeName (format)) + subtypeName (format);
}

} // namespace KS

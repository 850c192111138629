// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSHdf5DimensionCheck.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <set>
#include <string>

namespace KS
{

namespace
{
// Object header message types, as HDF5 numbers them in the file.
constexpr int kDataspace = 0x01;
constexpr int kLink = 0x06;
constexpr int kAttribute = 0x0C;
constexpr int kContinuation = 0x10;
constexpr uint8_t kSharedMessage = 0x02; // message flag: the data is a reference to a shared message
constexpr int kMaxDimensions = 32;       // HDF5's own limit
// A damaged file may link its headers in circles; this many messages is far more than any SOFA
// set has.
constexpr int kMaxMessages = 1 << 20;

/** a x b, or the largest count when that does not fit. */
uint64_t product (uint64_t a, uint64_t b)
{
    return b != 0 && a > ~0ull / b ? ~0ull : a * b;
}

juce::String count (uint64_t n)
{
    return n == ~0ull ? juce::String ("more than 18446744073709551614") : juce::String (std::to_string (n));
}

struct Walk
{
    Walk (const uint8_t* data, size_t count) : bytes (data), size (count) {}

    const uint8_t* bytes;
    size_t size;
    int offsetSize = 8, lengthSize = 8;
    uint64_t base = 0;
    std::deque<std::pair<uint64_t, int>> pending; // (header address, 0 unknown version / 1 / 2)
    std::set<uint64_t> seen;
    int messages = 0;
    juce::String problem;

    bool has (uint64_t at, uint64_t count) const { return at <= size && count <= size - at; }

    uint64_t value (uint64_t at, int width) const
    {
        uint64_t v = 0;
        for (int k = width - 1; k >= 0; --k)
            v = (v << 8) | bytes[at + (uint64_t) k];
        return v;
    }

    bool signatureAt (uint64_t at, const char* signature) const
    {
        return has (at, 4) && std::memcmp (bytes + at, signature, 4) == 0;
    }

    /** An address as the file gives it (relative to the superblock), as an offset into `bytes`;
        size for the undefined address. */
    uint64_t address (uint64_t at) const
    {
        const uint64_t a = value (at, offsetSize);
        const bool undefined = offsetSize == 8 ? a == ~0ull : a == (1ull << (8 * offsetSize)) - 1;
        return undefined || a > size - base ? size : a + base;
    }

    void visit (uint64_t header, int version)
    {
        if (header < size && seen.insert (header).second)
            pending.emplace_back (header, version);
    }

    bool readSuperblock()
    {
        // At 0, 512, 1024, 2048, ...; addresses count from where it is.
        static const uint8_t signature[8] = { 0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n' };
        for (uint64_t at = 0; has (at, 8); at = at == 0 ? 512 : at * 2)
        {
            if (std::memcmp (bytes + at, signature, 8) != 0)
                continue;
            base = at;
            if (! has (at, 16))
                return false;
            const int version = bytes[at + 8];
            if (version <= 1)
            {
                offsetSize = bytes[at + 13];
                lengthSize = bytes[at + 14];
                if (! validWidths())
                    return false;
                // ... 4 addresses, then the root group's symbol table entry: name offset, header.
                const uint64_t entry = at + 24 + (version == 1 ? 4 : 0) + 4 * (uint64_t) offsetSize;
                if (has (entry, 2 * (uint64_t) offsetSize))
                    visit (address (entry + (uint64_t) offsetSize), 0);
            }
            else
            {
                offsetSize = bytes[at + 9];
                lengthSize = bytes[at + 10];
                if (! validWidths())
                    return false;
                const uint64_t root = at + 12 + 3 * (uint64_t) offsetSize;
                if (has (root, (uint64_t) offsetSize))
                    visit (address (root), 0);
            }
            return true;
        }
        return false;
    }

    bool validWidths() const
    {
        const auto valid = [] (int w) { return w == 2 || w == 4 || w == 8; };
        return valid (offsetSize) && valid (lengthSize);
    }

    void findByScanning()
    {
        // Both signatures start with a letter rare in sample data, which memchr finds fast.
        for (const char* signature : { "OHDR", "SNOD" })
            for (const uint8_t* at = bytes; problem.isEmpty();)
            {
                at = static_cast<const uint8_t*> (std::memchr (at, signature[0], size - (size_t) (at - bytes)));
                if (at == nullptr)
                    break;
                const auto offset = (uint64_t) (at - bytes);
                if (signatureAt (offset, signature))
                {
                    if (signature[0] == 'O')
                        visit (offset, 2);
                    else
                        symbolNode (offset);
                }
                ++at;
            }
    }

    void symbolNode (uint64_t at)
    {
        // "SNOD", version, reserved, symbol count (2), then entries: name offset, header
        // address, cache type (4), reserved (4), scratch pad (16).
        if (! has (at, 8))
            return;
        const auto count = value (at + 6, 2);
        const uint64_t entrySize = 2 * (uint64_t) offsetSize + 24;
        for (uint64_t k = 0; k < count && has (at + 8 + (k + 1) * entrySize, 0); ++k)
            visit (address (at + 8 + k * entrySize + (uint64_t) offsetSize), 0);
    }

    void run()
    {
        while (! pending.empty() && problem.isEmpty() && messages < kMaxMessages)
        {
            const auto [header, version] = pending.front();
            pending.pop_front();
            if (signatureAt (header, "OHDR"))
                headerVersion2 (header);
            else if (version != 2 && has (header, 16) && bytes[header] == 1)
                headerVersion1 (header);
        }
    }

    void headerVersion1 (uint64_t header)
    {
        // version, reserved, message count (2), reference count (4), header size (4), padding.
        const uint64_t length = value (header + 8, 4);
        messagesIn (header + 16, length, 1);
    }

    void headerVersion2 (uint64_t header)
    {
        // "OHDR", version, flags, [times], [attribute phase change], size of chunk 0.
        if (! has (header, 7))
            return;
        const uint8_t flags = bytes[header + 5];
        uint64_t at = header + 6 + ((flags & 0x20) ? 16 : 0) + ((flags & 0x10) ? 4 : 0);
        const int width = 1 << (flags & 3);
        if (! has (at, (uint64_t) width))
            return;
        const uint64_t length = value (at, width);
        messagesIn (at + (uint64_t) width, length, (flags & 0x04) ? 3 : 2);
    }

    /** The messages of one block: `format` 1 (version-1 header), 2 (version 2), 3 (version 2
        with creation orders). */
    void messagesIn (uint64_t at, uint64_t length, int format)
    {
        if (! has (at, length))
            length = size - std::min<uint64_t> (at, size);
        const uint64_t end = at + length;
        const uint64_t prefix = format == 1 ? 8 : format == 2 ? 4
                                                              : 6;
        while (at + prefix <= end && problem.isEmpty() && ++messages < kMaxMessages)
        {
            const int type = format == 1 ? (int) value (at, 2) : bytes[at];
            const uint64_t messageSize = format == 1 ? value (at + 2, 2) : value (at + 1, 2);
            const uint8_t flags = format == 1 ? bytes[at + 4] : bytes[at + 3];
            const uint64_t data = at + prefix;
            if (messageSize > end - data)
                return;
            if ((flags & kSharedMessage) == 0)
                message (type, data, messageSize, format);
            at = data + messageSize;
        }
    }

    void message (int type, uint64_t data, uint64_t length, int format)
    {
        switch (type)
        {
            case kDataspace:
            {
                const uint64_t elements = dataspaceElements (data, length);
                if ((double) elements > Hdf5DimensionCheck::maxDeflateRatio * (double) size)
                    problem = "a dataset's dataspace at byte " + juce::String ((juce::int64) data) + " claims "
                              + count (elements) + " elements, more than a file of "
                              + juce::String ((juce::int64) size) + " bytes can hold";
                break;
            }
            case kAttribute:
                attribute (data, length);
                break;
            case kContinuation:
            {
                if (! has (data, (uint64_t) (offsetSize + lengthSize)))
                    break;
                const uint64_t block = address (data);
                const uint64_t blockLength = value (data + (uint64_t) offsetSize, lengthSize);
                if (block >= size || ! seen.insert (block).second)
                    break;
                if (format == 1)
                    messagesIn (block, blockLength, 1);
                else if (signatureAt (block, "OCHK") && blockLength >= 8)
                    messagesIn (block + 4, blockLength - 8, format); // signature ... checksum
                break;
            }
            case kLink:
                link (data, length);
                break;
            default:
                break;
        }
    }

    /** The number of elements of the dataspace message at `data`; 0 when it does not parse. */
    uint64_t dataspaceElements (uint64_t data, uint64_t length) const
    {
        if (length < 4 || ! has (data, 4))
            return 0;
        const int version = bytes[data];
        const int dimensions = bytes[data + 1];
        if ((version != 1 && version != 2) || dimensions > kMaxDimensions)
            return 0;
        if (version == 2 && bytes[data + 3] != 1) // scalar or null: no sizes
            return dimensions == 0 ? 1 : 0;
        const uint64_t first = data + (version == 1 ? 8 : 4);
        if (first + (uint64_t) dimensions * (uint64_t) lengthSize > data + length)
            return 0;
        uint64_t elements = 1;
        for (int d = 0; d < dimensions; ++d)
            elements = product (elements, value (first + (uint64_t) d * (uint64_t) lengthSize, lengthSize));
        return elements;
    }

    void attribute (uint64_t data, uint64_t length)
    {
        // version, flags/reserved, name size (2), datatype size (2), dataspace size (2),
        // [encoding (1), version 3]; name, datatype, dataspace (each padded to 8 in version 1),
        // then the values.
        if (length < 8)
            return;
        const int version = bytes[data];
        if (version < 1 || version > 3)
            return;
        const auto padded = [version] (uint64_t n) { return version == 1 ? (n + 7) & ~uint64_t (7) : n; };
        const uint64_t nameSize = value (data + 2, 2), typeSize = value (data + 4, 2), spaceSize = value (data + 6, 2);
        const uint64_t type = data + (version == 3 ? 9 : 8) + padded (nameSize);
        const uint64_t space = type + padded (typeSize);
        const uint64_t values = space + padded (spaceSize);
        if (values > data + length || typeSize < 8)
            return;
        const uint64_t elementSize = std::max<uint64_t> (1, value (type + 4, 4));
        const uint64_t elements = dataspaceElements (space, spaceSize);
        const uint64_t room = data + length - values;
        if (product (elements, elementSize) > room)
            problem = "an attribute's dataspace at byte " + juce::String ((juce::int64) space) + " claims "
                      + count (elements) + " elements of " + count (elementSize)
                      + " bytes in the " + juce::String ((juce::int64) room) + " bytes that hold its values";
    }

    void link (uint64_t data, uint64_t length)
    {
        // version, flags, [type], [creation order (8)], [character set], name length, name,
        // then for a hard link (type 0) the object header's address.
        if (length < 3)
            return;
        const uint8_t flags = bytes[data + 1];
        uint64_t at = data + 2;
        int linkType = 0;
        if (flags & 0x08)
            linkType = bytes[at++];
        if (flags & 0x04)
            at += 8;
        if (flags & 0x10)
            ++at;
        const int width = 1 << (flags & 3);
        if (linkType != 0 || at + (uint64_t) width > data + length)
            return;
        const uint64_t nameLength = value (at, width);
        at += (uint64_t) width + nameLength;
        if (at + (uint64_t) offsetSize <= data + length)
            visit (address (at), 0);
    }
};
} // namespace

juce::String Hdf5DimensionCheck::check (const void* data, size_t size)
{
    Walk walk (static_cast<const uint8_t*> (data), size);
    if (! walk.readSuperblock())
        return {}; // not HDF5 as far as this can tell: the library says what it is
    walk.findByScanning();
    walk.run();
    return walk.problem;
}

} // namespace KS

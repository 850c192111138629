// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>

namespace KS
{

/** The block of bytes a host stores as the plug-in's state: XML text wrapped in a small binary
    header, the layout of the framework's copyXmlToBinary.

        offset   size   content
        0        4      magic "VC2!" (the little-endian 32-bit value 556942166)
        4        4      n, the length of the text in bytes (unsigned 32-bit, little-endian)
        8        n      the XML text in UTF-8, on one line, without an XML declaration
        8 + n    1      a zero byte

    so a block is exactly n + 9 bytes long. The framework's own writer (JUCE 7) puts an XML
    declaration in front of the text, and its reader decodes whatever bytes it is given (reading up
    to three bytes past the block when the text ends inside a UTF-8 sequence), so both are written
    here.

    A block is read as a host may hand it over: truncated, cut short, padded, or hostile. It is
    accepted only when it has at least 9 bytes, the magic, and a length field greater than 0 read
    as a signed 32-bit value. The text is the smaller of n and size - 8 bytes, up to its first zero
    byte. Text that is not valid UTF-8, that nests elements deeper than maximumDepth (the parser
    recurses once per level) or that carries a document type or entity declarations (which the
    parser would expand) is refused like text that does not parse.

    Threading: [any thread]; no shared state. */
class StateBlock
{
public:
    /** Replaces the contents of `block` by `element` wrapped as above. */
    static void write (const juce::XmlElement& element, juce::MemoryBlock& block);

    /** The root element of a block, or null when the block is refused or its text does not
        parse. Never reads outside [data, data + size). */
    static std::unique_ptr<juce::XmlElement> read (const void* data, int size);

    /** "VC2!" read as a little-endian 32-bit number. */
    static constexpr uint32_t magic = 556942166u;

    /** The plug-in's tree is two levels deep; anything far deeper is not one of its states. */
    static constexpr int maximumDepth = 64;

private:
    static bool isPlainXml (const char* text, size_t length);
};

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSStateBlock.h"

#include <algorithm>

namespace KS
{

namespace
{
constexpr int headerBytes = 8;

uint32_t readLittleEndian32 (const uint8_t* bytes) noexcept
{
    return (uint32_t) bytes[0] | ((uint32_t) bytes[1] << 8) | ((uint32_t) bytes[2] << 16)
           | ((uint32_t) bytes[3] << 24);
}
} // namespace

void StateBlock::write (const juce::XmlElement& element, juce::MemoryBlock& block)
{
    {
        // Replaces the block's contents; the stream trims the block to what was written.
        juce::MemoryOutputStream out (block, false);
        out.writeInt ((int) magic);
        out.writeInt (0);
        element.writeTo (out, juce::XmlElement::TextFormat().singleLine().withoutHeader());
        out.writeByte (0);
    }
    const auto textLength = (uint32_t) (block.getSize() - headerBytes - 1);
    auto* bytes = static_cast<uint8_t*> (block.getData());
    for (int b = 0; b < 4; ++b)
        bytes[4 + b] = (uint8_t) (textLength >> (8 * b));
}

std::unique_ptr<juce::XmlElement> StateBlock::read (const void* data, int size)
{
    // 1. The header: at least 9 bytes, the magic, a length field > 0 as a signed number.
    if (data == nullptr || size < headerBytes + 1)
        return nullptr;
    const auto* bytes = static_cast<const uint8_t*> (data);
    if (readLittleEndian32 (bytes) != magic)
        return nullptr;
    const auto lengthField = (int32_t) readLittleEndian32 (bytes + 4);
    if (lengthField <= 0)
        return nullptr;

    // 2. The text: what the length field names, cut to the data present and to its first zero.
    const auto* text = reinterpret_cast<const char*> (bytes + headerBytes);
    const auto available = (size_t) std::min (lengthField, size - headerBytes);
    const auto length = (size_t) (std::find (text, text + available, '\0') - text);
    if (length == 0)
        return nullptr;

    // 3. Only plain, valid text reaches the parser.
    if (! juce::CharPointer_UTF8::isValidString (text, (int) length) || ! isPlainXml (text, length))
        return nullptr;
    return juce::parseXML (juce::String::fromUTF8 (text, (int) length));
}

bool StateBlock::isPlainXml (const char* text, size_t length)
{
    // Counts element nesting the way the parser will see it: '<' opens a tag (quoted attribute
    // values may hold '>' and '/'), "</" closes one, "/>" opens and closes. "<!" (document types,
    // entities, comments, CDATA) is refused, and "<?" is allowed only as the leading declaration
    // that older writers put in front of the text.
    int depth = 0;
    bool seenElement = false;
    for (size_t i = 0; i < length; ++i)
    {
        if (text[i] != '<')
            continue;
        const char next = i + 1 < length ? text[i + 1] : '\0';
        if (next == '!')
            return false;
        if (next == '?')
        {
            if (seenElement)
                return false;
            static constexpr char closing[] = "?>";
            const char* end = std::search (text + i, text + length, closing, closing + 2);
            if (end == text + length)
                return false;
            i = (size_t) (end - text) + 1;
            continue;
        }
        seenElement = true;
        if (next == '/')
        {
            --depth;
            continue;
        }
        if (++depth > maximumDepth)
            return false;

        char quote = '\0';
        for (++i; i < length; ++i)
        {
            const char c = text[i];
            if (quote != '\0')
            {
                if (c == quote)
                    quote = '\0';
            }
            else if (c == '"' || c == '\'')
            {
                quote = c;
            }
            else if (c == '>')
            {
                if (text[i - 1] == '/')
                    --depth;
                break;
            }
        }
    }
    return true;
}

} // namespace KS

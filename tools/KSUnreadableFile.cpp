// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSUnreadableFile.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace KS
{

juce::String UnreadableFile::describe (const juce::String& what, const juce::String& path, const juce::String& readerText)
{
    const auto why = path == "-" ? juce::String() : whyItCannotBeOpened (path);
    if (why.isNotEmpty())
        return "cannot open the " + what + " '" + path + "': " + why;
    return "cannot read the " + what + " '" + path + "': " + withoutErrorNumber (readerText);
}

juce::String UnreadableFile::whyItCannotBeOpened (const juce::String& path)
{
    // Empty when the file system lets the file be read: then the trouble is what it holds.
    struct stat status
    {
    };
    if (::stat (path.toRawUTF8(), &status) != 0)
        return errno == ENOENT || errno == ENOTDIR ? juce::String ("no such file")
                                                   : juce::String (std::strerror (errno)).toLowerCase();
    if (S_ISDIR (status.st_mode))
        return "it is a folder, not a file";
    if (::access (path.toRawUTF8(), R_OK) != 0)
        return "no permission to read it";
    return {};
}

juce::String UnreadableFile::withoutErrorNumber (const juce::String& text)
{
    // "Format not recognised. [1]": the number means nothing to the user.
    return text.endsWithChar (']') && text.contains (" [") ? text.upToLastOccurrenceOf (" [", false, false) : text;
}

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <sys/stat.h>

namespace KS
{

/** What makes a file the same file, whatever the name it is reached by (a symbolic link, a hard
    link, "..", another spelling): its device and inode numbers.

    Threading: [any thread]; plain data. */
struct FileIdentity
{
    dev_t device = 0;
    ino_t inode = 0;

    /** The file `path` leads to (through links; a relative name from the working directory); "-" is
        standard input. Nothing when it does not exist or cannot be looked at. */
    static std::optional<FileIdentity> of (const juce::String& path)
    {
        struct stat status
        {
        };
        // The name as given: the system resolves "..", links and the working directory.
        const int result = path == "-" ? fstat (0, &status) : stat (path.toRawUTF8(), &status);
        if (result != 0)
            return std::nullopt;
        return FileIdentity { status.st_dev, status.st_ino };
    }

    bool operator== (const FileIdentity& other) const { return device == other.device && inode == other.inode; }
};

} // namespace KS

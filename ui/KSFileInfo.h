// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sndfile.h>

#include <string>

namespace KS
{

/** One usable matrix file of the editor's directory: the name shown in the matrix list (the file
    name without its extension), its full path, and the stream description read when it was
    scanned. */
struct FileInfo
{
    std::string name;
    std::string path;
    SF_INFO info;
};

} // namespace KS

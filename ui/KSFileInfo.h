// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sndfile.h>

#include <string>

namespace KS
{

/** One usable matrix file of the editor's directory: the name shown in the matrix list (the file
    name without its extension, and its rate when that is not the host's), its full path, and the
    stream description read when it was scanned. A SOFA set is described as the Multi file it
    stands for (channels = receivers, frames = measurements x taps) with its own format text; so
    is a conf (channels = outputs, frames = inputs x taps), which also says its inputs. */
struct FileInfo
{
    std::string name;
    std::string path;
    SF_INFO info;
    std::string formatText; // e.g. "SOFA GeneralFIR, 3 measurements x 4 receivers"; empty: from info.format
    int matrixInputs = 0;   // a conf's inputs; 0: the file does not say (its cells follow "INS")
};

} // namespace KS

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

namespace KS
{

/** Looks at the sizes an HDF5 file (a SOFA set is a netCDF-4 file, which is HDF5) gives its
    datasets and attributes before libmysofa reads it. libmysofa takes every dataspace's sizes as
    they stand: one changed byte that makes a dimension 1e16 sends it round a loop over that many
    elements for ever. A file cannot hold such data, so its size bounds every dataspace:
    - an attribute keeps its data inside its own message: at most as many elements as the
      message has bytes left for them (elements x element size);
    - a dataset keeps it in the file, perhaps deflated, and deflate packs at most 1032 bytes
      into one: at most 1032 elements per byte of the file.

    The object headers are found as the library finds them: from the superblock's root group,
    through the groups' links (link messages, and symbol-table nodes "SNOD" of older files), and
    every version-2 header by its signature "OHDR" (those of groups with many links sit in
    fractal heaps, which this does not walk), each with its continuation blocks. What cannot be
    parsed is left to the library, which reports it; only sizes that parse and do not fit are
    refused.

    Threading: [any thread]; reads only the bytes it is given. */
class Hdf5DimensionCheck
{
public:
    /** Empty when every dataspace found fits the file of `size` bytes at `data`; otherwise the
        reason, e.g. "an attribute at byte 10204 claims 10977524091715587 elements in 23 bytes". */
    static juce::String check (const void* data, size_t size);

    /** Deflate's greatest ratio: 1032 bytes out for one in. */
    static constexpr double maxDeflateRatio = 1032.0;
};

} // namespace KS

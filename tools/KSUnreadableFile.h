// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

namespace KS
{

/** The sentence a tool gives for a file it cannot read, in its own words rather than a
    library's: "cannot open the input file 'x.wav': no such file" when the file system refuses it
    (missing, a folder, no permission), "cannot read the matrix file 'm.wav': <the reader's
    reason, without its error number>" when what the file holds is the trouble. "-" (standard
    input) is never looked up in the file system.

    Threading: [any thread]; no state. */
class UnreadableFile
{
public:
    /** `what`: "input file", "matrix file", ...; `readerText`: the reader's error text. */
    static juce::String describe (const juce::String& what, const juce::String& path, const juce::String& readerText);

private:
    static juce::String whyItCannotBeOpened (const juce::String& path);
    static juce::String withoutErrorNumber (const juce::String& text);
};

} // namespace KS

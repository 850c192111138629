// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSRecordedInputs.h"

#include "KSSoundFile.h"

#include <cstring>

namespace KS
{

namespace
{
// The marker the count follows with no space: comment (4) gives "kestrune inputs=4".
constexpr const char* key = "kestrune inputs=";
} // namespace

juce::String RecordedInputs::comment (int inputs)
{
    return key + juce::String (inputs);
}

bool RecordedInputs::write (SNDFILE* file, int inputs)
{
    return file != nullptr && sf_set_string (file, SF_STR_COMMENT, comment (inputs).toRawUTF8()) == 0;
}

int RecordedInputs::read (SNDFILE* file)
{
    const char* text = file != nullptr ? sf_get_string (file, SF_STR_COMMENT) : nullptr;
    if (text == nullptr)
        return 0;
    // A user may have added words of their own around it.
    const auto comment = juce::String::fromUTF8 (text);
    // Only the first marker counts; any text before it is skipped.
    const int at = comment.indexOf (key);
    if (at < 0)
        return 0;
    // Takes only the run of digits right after the marker: "inputs=12 more" gives "12", while
    // "inputs= 4" gives an empty run and so 0.
    const auto digits = comment.substring (at + (int) std::strlen (key)).initialSectionContainingOnly ("0123456789");
    // Three or more digits are turned down before conversion, so the value stays at most 99.
    const int inputs = digits.length() <= 2 ? digits.getIntValue() : 0;
    // A count such as 0 or 65 records nothing.
    return inputs >= 1 && inputs <= maxInputs ? inputs : 0;
}

int RecordedInputs::ofFile (const juce::String& path)
{
    if (path.isEmpty())
        return 0;
    SoundFile file;
    // A failed open leaves handle null, which read() turns into 0.
    file.open (path.toRawUTF8(), SFM_READ);
    return read (file.handle);
}

} // namespace KS

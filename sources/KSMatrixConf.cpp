// SPDX-License-Identifier: GPL-3.0-or-later
#include "KSMatrixConf.h"

#include "KSSoundFile.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sys/stat.h>

namespace KS
{

namespace
{
// Succeeds only when the whole text is one decimal integer that fits in int64_t: "12" passes,
// while "12a", " 12", "+3", "" and values out of range fail, because std::from_chars takes no sign
// "+" and no blanks and must stop at the end.
bool toInteger (const juce::String& text, int64_t& value)
{
    const auto utf8 = text.toStdString();
    const auto* end = utf8.data() + utf8.size();
    const auto [stop, error] = std::from_chars (utf8.data(), end, value);
    return error == std::errc() && stop == end && ! utf8.empty();
}

// Same whole-text rule for a gain; std::from_chars may read "inf" or "nan", which std::isfinite
// then refuses, so a gain is always a finite number.
bool toNumber (const juce::String& text, double& value)
{
    const auto utf8 = text.toStdString();
    const auto* end = utf8.data() + utf8.size();
    const auto [stop, error] = std::from_chars (utf8.data(), end, value);
    return error == std::errc() && stop == end && ! utf8.empty() && std::isfinite (value);
}

/** What follows the first `count` words of `line`, trimmed: a file name may hold blanks. */
juce::String afterWords (const juce::String& line, int count)
{
    // Each round skips the blanks before a word and then the word, so `count` words are passed
    // over whatever blanks lie between them; the rest keeps its inner blanks.
    auto p = line.getCharPointer();
    for (int k = 0; k < count; ++k)
    {
        while (! p.isEmpty() && p.isWhitespace())
            ++p;
        while (! p.isEmpty() && ! p.isWhitespace())
            ++p;
    }
    return juce::String (p).trim();
}

/** The words of `line` with tabs read as blanks. */
juce::StringArray wordsOf (const juce::String& line)
{
    // Tabs become blanks first because the split breaks only at " "; the empty quote set means
    // quotes do not group words.
    return juce::StringArray::fromTokens (line.replaceCharacter ('\t', ' '), " ", "");
}

// Takes indices counted from 0 and prints them from 1: cellName (0, 2) gives "input 1, output 3".
juce::String cellName (int input, int output)
{
    return "input " + juce::String (input + 1) + ", output " + juce::String (output + 1);
}
} // namespace

bool MatrixConf::isConfPath (const juce::String& path)
{
    // Case-insensitive, so "Room.CONF" counts as a conf.
    return path.endsWithIgnoreCase (".conf");
}

bool MatrixConf::read (const juce::String& path, bool withSamples)
{
    // The public read never uses Reading::names; that depth is only for filesNamedBy.
    return readAs (path, withSamples ? Reading::samples : Reading::headers);
}

juce::StringArray MatrixConf::filesNamedBy (const juce::String& path)
{
    // A fresh object, so the caller's conf is untouched; no sound file is opened at this depth.
    MatrixConf conf;
    conf.readAs (path, Reading::names);
    // Files named before a failing line are still returned, as a failed parse clears only the
    // cells.
    return conf.files;
}

const std::vector<float>& MatrixConf::cell (int output, int input) const
{
    // Row-major with output and input counted from 0 and not checked here: with 2 inputs, cell (1,
    // 0) is element 2.
    return cells[(size_t) (output * numInputs + input)];
}

void MatrixConf::clear()
{
    cells.clear();
    cellLengths.clear();
    copies.clear();
    inputNames.clear();
    outputNames.clear();
    inputPorts.clear();
    outputPorts.clear();
    notes.clear();
    files.clear();
    // errorText, confName and the folders are not reset here; readAs sets them itself.
    numInputs = numOutputs = rate = numResponses = 0;
    longest = 0;
    rateSetBy.clear();
}

bool MatrixConf::readAs (const juce::String& path, Reading depth)
{
    clear();
    reading = depth;
    errorText.clear();
    // A relative conf path is taken from the working directory; only the file names inside the
    // conf are taken from the conf's folder.
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (path);
    confName = file.getFileName();
    // confFolder stays fixed for /cd to start from; folder is where /impulse/read looks and moves
    // with each /cd.
    confFolder = folder = file.getParentDirectory();
    lineNumber = 0;

    // A regular file (links followed) of a conf's size: never a FIFO that would block the reader.
    struct stat status;
    // stat follows links, so a link to a regular file is accepted.
    if (::stat (file.getFullPathName().toRawUTF8(), &status) != 0)
        return fail (0, "no such file");
    if (! S_ISREG (status.st_mode))
        return fail (0, "not a regular file");
    // Checked before loadFileAsString so that an oversized file is never read into memory.
    if ((int64_t) status.st_size > maxBytes)
        return fail (0, "larger than " + juce::String (maxBytes) + " bytes, which no conf is");

    if (! parse (file.loadFileAsString()))
    {
        // Only the samples are dropped; counts, names and the files list stay as far as parsing
        // got.
        cells.clear();
        return false;
    }
    return true;
}

bool MatrixConf::fail (int line, const juce::String& text)
{
    errorText = confName + (line > 0 ? ":" + juce::String (line) : juce::String()) + ": " + text;
    return false;
}

bool MatrixConf::parse (const juce::String& text)
{
    const auto lines = juce::StringArray::fromLines (text);
    // lineNumber counts from 1 and is the line that fail reports for any command error.
    for (lineNumber = 1; lineNumber <= lines.size(); ++lineNumber)
    {
        const auto line = lines[lineNumber - 1].trim();
        if (line.isEmpty() || line.startsWithChar ('#'))
            continue;
        if (! command (line))
            return false;
    }
    // The checks below concern the whole file, so their messages carry no line number.
    lineNumber = 0;
    if (numOutputs == 0)
        return fail (0, "no /convolver/new: the conf does not say the matrix's size");
    if (numResponses == 0)
        return fail (0, "no responses (/impulse/read, /impulse/dirac or /impulse/copy)");
    if (! resolveCopies())
        return false;
    // cells is not empty here, since numOutputs > 0 means newMatrix made at least 1 x 1 cells;
    // copies have already lengthened their targets.
    longest = *std::max_element (cellLengths.begin(), cellLengths.end());
    return true;
}

bool MatrixConf::command (const juce::String& line)
{
    const auto words = wordsOf (line);
    const auto verb = words[0];
    juce::StringArray args (words);
    args.remove (0);

    // The path comes from the raw line, so a folder name may contain blanks.
    if (verb == "/cd")
        return changeFolder (afterWords (line, 1));
    if (verb == "/convolver/new")
        return newMatrix (args);

    const bool known = verb == "/impulse/read" || verb == "/impulse/dirac" || verb == "/impulse/copy"
                       || verb == "/input/name" || verb == "/output/name";
    if (! known)
        return fail (lineNumber, "unknown command " + verb);
    // Every command but /cd needs the matrix's size, so a name or response before /convolver/new
    // is an error.
    if (numOutputs == 0)
        return fail (lineNumber, verb + " before /convolver/new: the matrix's size comes first");

    if (verb == "/impulse/read")
    {
        // Keeps the seven number fields; the file name is taken from the raw line after eight
        // words, so "my file.wav" stays one name.
        args.removeRange (7, args.size());
        return readResponse (args, afterWords (line, 8));
    }
    if (verb == "/impulse/dirac")
        return diracResponse (args);
    if (verb == "/impulse/copy")
        return copyResponse (args);
    return name (args, verb == "/input/name");
}

bool MatrixConf::changeFolder (const juce::String& path)
{
    if (path.isEmpty())
        return fail (lineNumber, "/cd takes PATH");
    // Always relative to the conf's own folder, not the current /cd: "/cd a" then "/cd b" gives
    // confFolder/b.
    const auto named = confFolder.getChildFile (path.unquoted());
    if (! named.isDirectory())
        return fail (lineNumber, "no folder " + path);
    folder = named;
    return true;
}

bool MatrixConf::newMatrix (const juce::StringArray& args)
{
    if (numOutputs > 0)
        return fail (lineNumber, "a second /convolver/new: a conf holds one matrix");
    if (args.size() < 4 || args.size() > 5)
        return fail (lineNumber, "/convolver/new takes INS OUTS PARTITION MAXLEN [DENSITY]");
    int64_t ins = 0, outs = 0, partition = 0, longestHint = 0;
    double density = 0.0;
    if (! toInteger (args[0], ins) || ! toInteger (args[1], outs) || ! toInteger (args[2], partition)
        || ! toInteger (args[3], longestHint) || (args.size() == 5 && ! toNumber (args[4], density)))
        return fail (lineNumber, "/convolver/new takes INS OUTS PARTITION MAXLEN [DENSITY] as numbers");
    for (const auto& [count, what] : { std::pair (ins, "inputs"), std::pair (outs, "outputs") })
        if (count < 1 || count > maxChannels)
            return fail (lineNumber, juce::String (count) + " " + what + " asked for; a matrix has 1 to "
                                         + juce::String (maxChannels));

    numInputs = (int) ins;
    numOutputs = (int) outs;
    // Every cell starts empty with length 0; a cell no response reaches stays silent.
    cells.assign ((size_t) (numInputs * numOutputs), {});
    cellLengths.assign (cells.size(), 0);
    // Pads each list to exactly the channel count, since clear() emptied them; /input/name and
    // /output/name then set entries by index.
    for (auto* list : { &inputNames, &inputPorts })
        while (list->size() < numInputs)
            list->add ({});
    for (auto* list : { &outputNames, &outputPorts })
        while (list->size() < numOutputs)
            list->add ({});
    notes.add (confName + ":" + juce::String (lineNumber) + ": partition " + args[2] + ", maximum length "
               + args[3] + (args.size() == 5 ? ", density " + args[4] : juce::String())
               + ": hints for another engine, not used");
    return true;
}

bool MatrixConf::cellOf (const juce::String& in, const juce::String& out, int& index)
{
    int64_t i = 0, o = 0;
    if (! toInteger (in, i) || ! toInteger (out, o))
        return fail (lineNumber, "'" + in + " " + out + "' is not an input and an output number");
    if (i < 1 || i > numInputs)
        return fail (lineNumber, "input " + in + " asked for; the matrix has inputs 1 to " + juce::String (numInputs));
    if (o < 1 || o > numOutputs)
        return fail (lineNumber,
                     "output " + out + " asked for; the matrix has outputs 1 to " + juce::String (numOutputs));
    // From 1-based numbers to the row-major index: with 4 inputs, input 2 and output 3 give (3 -
    // 1) * 4 + (2 - 1) = 9.
    index = (int) ((o - 1) * numInputs + (i - 1));
    return true;
}

bool MatrixConf::countResponse (int64_t length)
{
    // The count rises before the test, so the 4097th response fails; copies count too, with length
    // 0.
    if (++numResponses > maxResponses)
        return fail (lineNumber, "more than " + juce::String (maxResponses) + " responses");
    // `length` is where the response ends in the cell, delay included; at most 2^22 = 4194304
    // taps.
    if (length > maxLength)
        return fail (lineNumber, "the response would be " + juce::String ((juce::int64) length)
                                     + " taps long, more than the " + juce::String ((juce::int64) maxLength)
                                     + " a filter may have");
    return true;
}

void MatrixConf::extendCell (int index, int64_t length)
{
    // The length is recorded at every depth, so a headers-only read knows each cell's length
    // without allocating taps.
    auto& cellLength = cellLengths[(size_t) index];
    cellLength = std::max (cellLength, length);
    auto& target = cells[(size_t) index];
    if (reading == Reading::samples && (int64_t) target.size() < length)
        target.resize ((size_t) length, 0.0f);
}

void MatrixConf::addTaps (int index, int64_t at, const float* taps, int64_t count, int stride, float gain)
{
    // Lengthens the cell first, so every index written below lies inside it.
    extendCell (index, at + count);
    if (reading != Reading::samples)
        return;
    auto& target = cells[(size_t) index];
    for (int64_t k = 0; k < count; ++k)
        target[(size_t) (at + k)] += gain * taps[k * stride];
}

bool MatrixConf::readResponse (const juce::StringArray& args, const juce::String& fileName)
{
    if (args.size() < 7 || fileName.isEmpty())
        return fail (lineNumber, "/impulse/read takes IN OUT GAIN DELAY OFFSET LENGTH CHANNEL FILE");
    int index = 0;
    if (! cellOf (args[0], args[1], index))
        return false;
    double gain = 0.0;
    int64_t delay = 0, offset = 0, length = 0, channel = 0;
    if (! toNumber (args[2], gain) || ! toInteger (args[3], delay) || ! toInteger (args[4], offset)
        || ! toInteger (args[5], length) || ! toInteger (args[6], channel) || delay < 0 || offset < 0 || length < 0)
        return fail (lineNumber, "/impulse/read takes IN OUT GAIN DELAY OFFSET LENGTH CHANNEL FILE: a gain and "
                                 "counts of 0 or more");
    if (channel < 1)
        return fail (lineNumber, "channel " + args[6] + " asked for; channels count from 1");

    // Resolved against the current /cd folder and recorded before opening, so a watcher also
    // follows a named file that does not exist yet.
    const auto path = folder.getChildFile (fileName.unquoted()).getFullPathName();
    files.addIfNotAlreadyThere (path);
    if (reading == Reading::names)
        return true;

    SoundFile sound;
    sound.open (path.toRawUTF8(), SFM_READ);
    if (sound.handle == nullptr)
        return fail (lineNumber, juce::File (path).existsAsFile()
                                     ? "cannot read " + fileName + ": " + juce::String (sound.errorText)
                                     : "no file " + fileName);
    const int channels = sound.info.channels;
    const auto frames = (int64_t) sound.info.frames;
    if (channel > channels)
        return fail (lineNumber, fileName + " has " + juce::String (channels) + (channels == 1 ? " channel" : " channels")
                                     + ", channel " + args[6] + " asked for");
    // The first file opened sets the rate; every later file must match it.
    if (rate == 0)
    {
        rate = sound.info.samplerate;
        rateSetBy = fileName + " (line " + juce::String (lineNumber) + ")";
    }
    else if (sound.info.samplerate != rate)
        return fail (lineNumber, fileName + " is at " + juce::String (sound.info.samplerate) + " Hz, " + rateSetBy
                                     + " at " + juce::String (rate) + " Hz: one matrix plays at one rate");
    // An offset inside the file leaves at least one frame available.
    if (offset >= frames)
        return fail (lineNumber, fileName + " has " + juce::String ((juce::int64) frames) + " frames, offset "
                                     + args[4] + " asked for");

    const int64_t available = frames - offset;
    // E.g. 48000 frames, offset 1000: LENGTH 0 uses 47000, LENGTH 50000 uses 47000 and adds a
    // note, LENGTH 100 uses 100.
    const int64_t used = length == 0 ? available : std::min (length, available);
    if (used < length)
        notes.add (confName + ":" + juce::String (lineNumber) + ": " + fileName + " holds "
                   + juce::String ((juce::int64) available) + " frames from offset " + args[4]
                   + ", fewer than the " + args[5] + " asked for; the response takes those");
    if (! countResponse (delay + used))
        return false;

    // In headers mode the response ends here: its length is known and no sample is read.
    extendCell (index, delay + used);
    if (reading != Reading::samples)
        return true;
    if (sf_seek (sound.handle, (sf_count_t) offset, SEEK_SET) < 0)
        return fail (lineNumber, "cannot read " + fileName + " from frame " + args[4]);
    // In blocks: a long file of many channels is never held whole for one of them. A read that
    // ends early leaves zeros, as it does in a matrix file.
    constexpr int64_t blockFrames = 16384;
    // One block holds interleaved frames of all channels, sized for the smaller of 16384 frames
    // and the response, so a short response does not allocate a full block.
    std::vector<float> block ((size_t) (channels * std::min (blockFrames, used)));
    for (int64_t done = 0; done < used;)
    {
        const auto got = (int64_t) sf_readf_float (sound.handle, block.data(), (sf_count_t) std::min (blockFrames, used - done));
        if (got <= 0)
            break;
        // Starting at channel - 1 with a stride of `channels` picks one column out of the
        // interleaved frames.
        addTaps (index, delay + done, block.data() + (channel - 1), got, channels, (float) gain);
        done += got;
    }
    return true;
}

bool MatrixConf::diracResponse (const juce::StringArray& args)
{
    if (args.size() != 4)
        return fail (lineNumber, "/impulse/dirac takes IN OUT GAIN DELAY");
    int index = 0;
    if (! cellOf (args[0], args[1], index))
        return false;
    double gain = 0.0;
    int64_t delay = 0;
    if (! toNumber (args[2], gain) || ! toInteger (args[3], delay) || delay < 0)
        return fail (lineNumber, "/impulse/dirac takes IN OUT GAIN DELAY: a gain and a delay of 0 or more");
    // A unit impulse at DELAY makes the cell at least delay + 1 taps: delay 10 gives 11 taps, tap
    // 10 receiving the gain.
    if (! countResponse (delay + 1))
        return false;
    const float one = 1.0f;
    addTaps (index, delay, &one, 1, 1, (float) gain);
    return true;
}

bool MatrixConf::copyResponse (const juce::StringArray& args)
{
    if (args.size() != 4)
        return fail (lineNumber, "/impulse/copy takes IN OUT FROM_IN FROM_OUT");
    int to = 0, from = 0;
    // A copy is counted with length 0, since its length is known only after resolution and cannot
    // exceed its source's.
    if (! cellOf (args[0], args[1], to) || ! cellOf (args[2], args[3], from) || ! countResponse (0))
        return false;
    // Only recorded: a copy takes the source's final response, even when the source's lines come
    // later in the file.
    copies.push_back ({ lineNumber, to, from });
    return true;
}

bool MatrixConf::name (const juce::StringArray& args, bool input)
{
    const auto command = juce::String (input ? "/input/name" : "/output/name");
    if (args.size() < 2 || args.size() > 3)
        return fail (lineNumber, command + " takes N NAME [PORT]");
    int64_t n = 0;
    const int count = input ? numInputs : numOutputs;
    if (! toInteger (args[0], n) || n < 1 || n > count)
        return fail (lineNumber, juce::String (input ? "input " : "output ") + args[0] + " asked for; the matrix has "
                                     + (input ? "inputs" : "outputs") + " 1 to " + juce::String (count));
    (input ? inputNames : outputNames).set ((int) n - 1, args[1]);
    (input ? inputPorts : outputPorts).set ((int) n - 1, args[2]);
    return true;
}

bool MatrixConf::resolveCopies()
{
    // Each cell is finished (its own responses plus everything copied into it) before it is
    // copied: 0 not yet, 1 being finished, 2 finished. Meeting a cell that is being finished
    // means a copy leads back to itself.
    std::vector<int> state (cells.size(), 0);
    // Every cell is visited, but resolve returns at once for cells already finished through an
    // earlier copy.
    for (int index = 0; index < (int) cells.size(); ++index)
        if (! resolve (index, state))
            return false;
    return true;
}

bool MatrixConf::resolve (int index, std::vector<int>& state)
{
    if (state[(size_t) index] == 2)
        return true;
    // Marked as being finished before its sources are visited, so a chain back to this cell meets
    // state 1.
    state[(size_t) index] = 1;
    for (const auto& copy : copies)
    {
        if (copy.to != index)
            continue;
        // Splits the row-major index: with 4 inputs, index 9 is input 9 % 4 = 1 and output 9 / 4 =
        // 2, counted from 0.
        const int fromInput = copy.from % numInputs, fromOutput = copy.from / numInputs;
        // Covers a cell copied from itself ("1 1 1 1") as well as longer loops.
        if (state[(size_t) copy.from] == 1)
            return fail (copy.line, "the copy of " + cellName (fromInput, fromOutput) + " leads back to itself");
        if (! resolve (copy.from, state))
            return false;
        // Checked after resolution, so a source filled only by copies still counts as having a
        // response.
        if (cellLengths[(size_t) copy.from] == 0)
            return fail (copy.line, cellName (fromInput, fromOutput) + " has no response to copy");
        const auto& source = cells[(size_t) copy.from];
        // Adds at gain 1 from tap 0, as several responses on one cell add; without samples only
        // the length is passed on and the source pointer is never read.
        addTaps (index, 0, source.data(), reading == Reading::samples ? (int64_t) source.size() : cellLengths[(size_t) copy.from], 1, 1.0f);
    }
    state[(size_t) index] = 2;
    return true;
}

} // namespace KS

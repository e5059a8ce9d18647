/*
 * Reads a label file line by line into a Labels value, giving up on the whole file at the first
 * bad line. The first word of a line picks its branch: pad, lamp, or otherwise a bare bit number
 * with a name. Bits are checked before they index an array, and a name already stored reveals a
 * duplicate. Whether a pad's arrows have names is settled only after the last line, so pad and
 * input lines may come in either order. load_labels runs the same parser on a path and puts that
 * path in front of the error message.
 */
#include "labels.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "facts.h"

namespace testmenu {

namespace {
// Bits that pass here go on to index the 32 entries of Labels::inputs, so pad_bits must stay
// within 0 to 31.
bool reported(int bit)
{
    return std::any_of(pad_bits.begin(), pad_bits.end(), [&](PadBit b) { return b.bit == bit; });
}

// Signs fail too, so "-1" is not a number here. The cast is needed because isdigit is undefined
// for negative char values, which bytes above 127 can be.
bool all_digits(const std::string &word)
{
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// The words of a line and where each begins.
struct Words {
    std::vector<std::string> words;
    std::vector<std::size_t> starts;
};

Words split(const std::string &line)
{
    Words out;
    std::size_t at = 0;
    while ((at = line.find_first_not_of(" \t", at)) != std::string::npos) {
        // After the last word find_first_of gives npos, the largest size_t, which min turns into
        // the line's length.
        const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
        out.words.push_back(line.substr(at, end - at));
        out.starts.push_back(at);
        at = end;
    }
    return out;
}

// The rest of the line from word `from` on, without blanks at its end.
std::string rest(const std::string &line, const Words &words, std::size_t from)
{
    if (from >= words.words.size())
        return {};
    const std::size_t start = words.starts[from];
    // Cut from the line itself, so blanks inside a name survive. For "lamp p3io 4 Side left  " and
    // word 3, start is 12 and the last non-blank is at 20, which leaves the 9 characters "Side
    // left".
    return line.substr(start, line.find_last_not_of(" \t") + 1 - start);
}
} // namespace

bool Labels::empty() const
{
    const auto blank = [](const std::string &name) { return name.empty(); };
    // The source is not looked at: a file holding only remarks still counts as empty.
    return std::all_of(inputs.begin(), inputs.end(), blank) && pads.empty() &&
           std::all_of(p3io_lamps.begin(), p3io_lamps.end(), blank) &&
           std::all_of(extio_lamps.begin(), extio_lamps.end(), blank);
}

Labels parse_labels(std::istream &in)
{
    Labels labels;
    std::vector<int> pad_lines; // where each pad was given, for the check at the end
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // getline may leave the carriage return of a CRLF file, which would otherwise end up in
        // the name.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            continue;
        // Throws, so the code after each failed check below never runs.
        const auto fail = [&](const std::string &why) {
            throw LabelError("line " + std::to_string(number) + ": " + why);
        };
        const Words words = split(line);
        const std::string &head = words.words[0];

        if (head == "pad") {
            if (words.words.size() != 6 || !std::all_of(words.words.begin() + 1, words.words.end(), all_digits))
                fail("expected pad PLAYER UP DOWN LEFT RIGHT, as numbers");
            PadLayout pad;
            pad.player = std::stoi(words.words[1]);
            if (pad.player < 1 || pad.player > 9)
                fail("player " + words.words[1] + " is not 1 to 9");
            for (const PadLayout &other : labels.pads)
                if (other.player == pad.player)
                    fail("player " + std::to_string(pad.player) + " has two pads");
            int *arrows[] = {&pad.up, &pad.down, &pad.left, &pad.right};
            for (int i = 0; i < 4; ++i) {
                const std::string &word = words.words[static_cast<std::size_t>(i) + 2];
                // A word of three or more digits becomes -1 without reaching stoi, which throws
                // its own exception on overflow. So "07" reads as 7 while "007" is refused.
                const int bit = word.size() <= 2 ? std::stoi(word) : -1;
                if (!reported(bit))
                    fail("the board never reports pad bit " + word);
                // labels.pads holds only finished pads; the arrows of this one are compared in the
                // loop after, up to those already set.
                for (const PadLayout &other : labels.pads)
                    for (int used : {other.up, other.down, other.left, other.right})
                        if (used == bit)
                            fail("pad bit " + word + " is on two pads");
                for (int j = 0; j < i; ++j)
                    if (*arrows[j] == bit)
                        fail("pad bit " + word + " is two arrows");
                *arrows[i] = bit;
            }
            labels.pads.push_back(pad);
            // Kept in step with labels.pads, so index i gives the line to blame for pad i once the
            // whole file is read.
            pad_lines.push_back(number);
            continue;
        }

        if (head == "lamp") {
            // The count is tested first, as the later conditions read words 1 and 2.
            if (words.words.size() < 3 || (words.words[1] != "p3io" && words.words[1] != "extio") ||
                !all_digits(words.words[2]))
                fail("expected lamp p3io BIT NAME or lamp extio BIT NAME");
            const bool p3io = words.words[1] == "p3io";
            const std::string &word = words.words[2];
            const int bit = word.size() <= 2 ? std::stoi(word) : -1;
            const bool sent = p3io ? bit >= 0 && bit < 8
                                   : std::find(extio_bits.begin(), extio_bits.end(), bit) != extio_bits.end();
            if (!sent)
                fail(std::string("the library sends no ") + (p3io ? "P3IO" : "EXTIO") + " lamp bit " + word);
            std::string &name = p3io ? labels.p3io_lamps[static_cast<std::size_t>(bit)]
                                     : labels.extio_lamps[static_cast<std::size_t>(bit)];
            if (words.words.size() < 4)
                fail("lamp bit " + word + " has no name");
            // An empty string means unnamed, and a stored name has at least one character, so this
            // finds every repeat.
            if (!name.empty())
                fail("lamp bit " + word + " is named twice");
            name = rest(line, words, 3);
            continue;
        }

        std::size_t end = first;
        while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end])))
            ++end;
        // No digits at all means an unknown first word; more than two cannot be a bit.
        if (end == first || end - first > 2)
            fail("expected a bit number and a name, a pad line or a lamp line");
        const int bit = std::stoi(line.substr(first, end - first));
        if (!reported(bit))
            fail("the board never reports pad bit " + std::to_string(bit));
        const auto name_start = line.find_first_not_of(" \t", end);
        // Digits must be followed by a blank: "12Start" stops at the S and is reported as bit 12
        // without a name.
        if (end == line.size() || (line[end] != ' ' && line[end] != '\t') || name_start == std::string::npos)
            fail("bit " + std::to_string(bit) + " has no name");
        if (!labels.inputs[static_cast<std::size_t>(bit)].empty())
            fail("bit " + std::to_string(bit) + " is named twice");
        labels.inputs[static_cast<std::size_t>(bit)] =
            line.substr(name_start, line.find_last_not_of(" \t") + 1 - name_start);
    }
    // A pad's arrows are inputs of the cabinet: each needs its name.
    for (std::size_t i = 0; i < labels.pads.size(); ++i) {
        const PadLayout &pad = labels.pads[i];
        for (int bit : {pad.up, pad.down, pad.left, pad.right})
            if (labels.inputs[static_cast<std::size_t>(bit)].empty())
                throw LabelError("line " + std::to_string(pad_lines[i]) + ": pad bit " + std::to_string(bit) +
                                 " has no name");
    }
    return labels;
}

Labels load_labels(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        throw LabelError("cannot read " + path);
    try {
        Labels labels = parse_labels(in);
        labels.source = path;
        return labels;
    } catch (const LabelError &error) {
        throw LabelError(path + ": " + error.what());
    }
}

} // namespace testmenu

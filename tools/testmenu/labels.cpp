#include "labels.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "facts.h"

namespace testmenu {

Labels parse_labels(std::istream &in)
{
    Labels labels;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            continue;
        const auto fail = [&](const std::string &why) {
            throw LabelError("line " + std::to_string(number) + ": " + why);
        };
        std::size_t end = first;
        while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end])))
            ++end;
        if (end == first || end - first > 2)
            fail("expected a bit number, then a name");
        const int bit = std::stoi(line.substr(first, end - first));
        const bool reported = std::any_of(pad_bits.begin(), pad_bits.end(), [&](PadBit b) { return b.bit == bit; });
        if (!reported)
            fail("the board never reports pad bit " + std::to_string(bit));
        const auto name_start = line.find_first_not_of(" \t", end);
        if (end == line.size() || (line[end] != ' ' && line[end] != '\t') || name_start == std::string::npos)
            fail("bit " + std::to_string(bit) + " has no name");
        if (!labels[bit].empty())
            fail("bit " + std::to_string(bit) + " is named twice");
        labels[bit] = line.substr(name_start, line.find_last_not_of(" \t") + 1 - name_start);
    }
    return labels;
}

Labels load_labels(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        throw LabelError("cannot read " + path);
    try {
        return parse_labels(in);
    } catch (const LabelError &error) {
        throw LabelError(path + ": " + error.what());
    }
}

} // namespace testmenu

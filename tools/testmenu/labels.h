// Names for pad bits, read from a label file: one "BIT NAME" a line, blank
// lines and lines starting with '#' ignored.
#pragma once

#include <array>
#include <istream>
#include <stdexcept>
#include <string>

namespace testmenu {

using Labels = std::array<std::string, 32>; // empty: no name for that bit

struct LabelError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws LabelError naming the line for a bit the board never reports, a
// bit named twice, or a line without a name.
Labels parse_labels(std::istream &in);
Labels load_labels(const std::string &path);

} // namespace testmenu

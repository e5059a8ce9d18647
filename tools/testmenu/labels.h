// Names for the cabinet's inputs and lamps, read from a label file. Lines:
//
//   BIT NAME                    an input: the pad bit and its name
//   pad PLAYER UP DOWN LEFT RIGHT   the pad bits of one player's four arrows
//   lamp p3io BIT NAME          a cabinet lamp: its bit of the P3IO lamp word
//   lamp extio BIT NAME         an EXTIO lamp: its bit of the EXTIO lamp word
//
// Blank lines and lines starting with '#' are ignored. A file of the first
// kind of line alone (the older form) still reads as it did.
#pragma once

#include <array>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace testmenu {

// One player's pad: the pad bits of its arrows.
struct PadLayout {
    int player = 0;
    int up = -1, down = -1, left = -1, right = -1;
};

struct Labels {
    std::array<std::string, 32> inputs; // empty: no name for that bit
    std::vector<PadLayout> pads;        // in the order of the file
    std::array<std::string, 8> p3io_lamps;
    std::array<std::string, 32> extio_lamps;
    std::string source; // the file read, empty for none

    const std::string &operator[](int bit) const { return inputs[static_cast<std::size_t>(bit)]; }
    bool empty() const;
};

struct LabelError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws LabelError naming the line for a bit the board never reports or the
// library never sends, a bit named twice, a line without a name, or a pad
// whose arrows are not named inputs.
Labels parse_labels(std::istream &in);
Labels load_labels(const std::string &path);

} // namespace testmenu

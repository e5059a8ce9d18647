// Finds a board model's ids or a lamp table written by hand in a source text,
// where the simulator, the tools and the tests must read them from the
// library's tables (base/board_model.h, lamps/lamp_tables.h) instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace facts {

// An integer literal of a C-like text: its value, its line, and whether
// only separators (white space, commas, braces) stand between it and the
// literal before it, as between the values of one brace list.
struct Literal {
    std::uint64_t value;
    std::size_t line;
    bool follows;
};
std::vector<Literal> literals(std::string_view text);

// A fact to look for.
struct Id {
    std::uint16_t value;
    std::string what; // "the product id of Detected Dragon IO Board"
};
struct LampTable {
    std::string name;
    std::vector<std::uint64_t> by_bit; // the values of the word's bits 0 to 7
};

// The tables lamps/lamp_tables.h defines, as "LampTable NAME = {on, {b0, ..., b7}};".
std::vector<LampTable> lamp_tables(std::string_view header);

struct Finding {
    std::size_t line;
    std::string what;
};

// Where the text writes one of the ids (a literal of its value, or four hex
// digits standing alone, as a log line's "no match for" writes them) or the bit values
// of one of the tables, in that order in one list. Ids of value 0 are no
// evidence of anything and are not looked for. Lines from one that holds
// "BEGIN NAMES" to one that holds "END NAMES" are left out: a block that a
// program prints from the library's tables, and that a test holds to what
// the program prints, is no copy by hand (the Wireshark dissector's).
std::vector<Finding> scan(std::string_view text, const std::vector<Id> &ids, const std::vector<LampTable> &tables);

// The lines that write a settings file's text ("io=... extio=... hd=..."),
// known by its EXTIO line's key: the text of a simulated cabinet's file has
// one place (sim/settings_file.cpp).
std::vector<std::size_t> settings_text_lines(std::string_view text);

} // namespace facts

#include "fact_scan.h"

#include <algorithm>
#include <cctype>

namespace facts {

namespace {
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool separator(char c) { return std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == '{' || c == '}'; }

int digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The value of digits in a base, digit separators (') skipped.
std::uint64_t value_of(std::string_view digits, int base)
{
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c != '\'')
            value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit_value(c));
    }
    return value;
}

// A word of the text: a run of letters, digits and underscores.
struct Word {
    std::string_view text;
    std::size_t line;
    std::size_t begin, end;
};

std::vector<Word> words(std::string_view text)
{
    std::vector<Word> all;
    std::size_t line = 1;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\n') {
            ++line;
            ++i;
            continue;
        }
        if (!word_char(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        // A digit separator belongs to a number's word.
        while (end < text.size() &&
               (word_char(text[end]) || (text[end] == '\'' && end + 1 < text.size() &&
                                         std::isxdigit(static_cast<unsigned char>(text[end + 1])) &&
                                         std::isdigit(static_cast<unsigned char>(text[i])))))
            ++end;
        all.push_back({text.substr(i, end - i), line, i, end});
        i = end;
    }
    return all;
}

// The value of a word that is an integer literal: 0x1F, 31, 0b11111, with
// any of the suffixes u, l, z. A word after a '.' is part of a floating
// number, not a literal of its own.
bool integer_literal(std::string_view word, std::uint64_t &value)
{
    if (word.empty() || !std::isdigit(static_cast<unsigned char>(word[0])))
        return false;
    while (!word.empty() && std::string_view("uUlLzZ").find(word.back()) != std::string_view::npos)
        word.remove_suffix(1);
    int base = 10;
    std::string_view digits = word;
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        base = 16;
        digits = word.substr(2);
    } else if (word.size() > 2 && word[0] == '0' && (word[1] == 'b' || word[1] == 'B')) {
        base = 2;
        digits = word.substr(2);
    }
    if (digits.empty())
        return false;
    for (char c : digits) {
        const int d = digit_value(c);
        if (c != '\'' && (d < 0 || d >= base))
            return false;
    }
    value = value_of(digits, base);
    return true;
}
} // namespace

std::vector<Literal> literals(std::string_view text)
{
    std::vector<Literal> found;
    std::size_t previous_end = 0;
    for (const Word &word : words(text)) {
        std::uint64_t value = 0;
        if (word.begin > 0 && text[word.begin - 1] == '.')
            continue;
        if (word.end < text.size() && text[word.end] == '.')
            continue;
        if (!integer_literal(word.text, value))
            continue;
        bool follows = !found.empty();
        for (std::size_t i = previous_end; follows && i < word.begin; ++i)
            follows = separator(text[i]);
        found.push_back({value, word.line, follows});
        previous_end = word.end;
    }
    return found;
}

std::vector<LampTable> lamp_tables(std::string_view header)
{
    std::vector<LampTable> tables;
    const std::vector<Word> all = words(header);
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
        if (all[i].text != "LampTable")
            continue;
        // "LampTable NAME =", not the struct's own definition.
        const std::size_t after = header.find_first_not_of(" \t", all[i + 1].end);
        if (after == std::string_view::npos || header[after] != '=')
            continue;
        const std::size_t end = header.find(';', after);
        if (end == std::string_view::npos)
            continue;
        LampTable table{std::string(all[i + 1].text), {}};
        for (const Literal &literal : literals(header.substr(after, end - after)))
            table.by_bit.push_back(literal.value);
        // The byte always on comes first; the bits' values are the rest.
        if (!table.by_bit.empty())
            table.by_bit.erase(table.by_bit.begin());
        tables.push_back(std::move(table));
    }
    return tables;
}

namespace {
// The text with its generated blocks blanked, each line kept in its place.
std::string without_generated_blocks(std::string_view text)
{
    std::string kept(text);
    std::size_t from = 0;
    while ((from = kept.find("BEGIN NAMES", from)) != std::string::npos) {
        const std::size_t begin = kept.rfind('\n', from) == std::string::npos ? 0 : kept.rfind('\n', from);
        std::size_t end = kept.find("END NAMES", from);
        end = end == std::string::npos ? kept.size() : kept.find('\n', end);
        if (end == std::string::npos)
            end = kept.size();
        for (std::size_t i = begin; i < end; ++i)
            if (kept[i] != '\n')
                kept[i] = ' ';
        from = end;
    }
    return kept;
}
} // namespace

std::vector<Finding> scan(std::string_view original, const std::vector<Id> &ids, const std::vector<LampTable> &tables)
{
    const std::string kept = without_generated_blocks(original);
    const std::string_view text = kept;
    std::vector<Finding> findings;
    const auto add = [&](std::size_t line, const std::string &what) {
        for (const Finding &finding : findings)
            if (finding.line == line && finding.what == what)
                return;
        findings.push_back({line, what});
    };

    for (const Word &word : words(text)) {
        std::uint64_t value = 0;
        const bool literal = integer_literal(word.text, value);
        // Four hex digits standing alone: an id as a log line or a comment
        // writes it.
        std::uint64_t hex = 0;
        const bool hex_word = word.text.size() == 4 && std::all_of(word.text.begin(), word.text.end(), [](char c) {
                                  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                              });
        const bool in_number =
            (word.begin > 0 && text[word.begin - 1] == '.') || (word.end < text.size() && text[word.end] == '.');
        if (hex_word && !in_number)
            hex = value_of(word.text, 16);
        for (const Id &id : ids) {
            if (id.value != 0 && ((literal && value == id.value) || (hex_word && !in_number && hex == id.value)))
                add(word.line, id.what);
        }
    }

    const std::vector<Literal> all = literals(text);
    for (std::size_t begin = 0; begin < all.size();) {
        std::size_t end = begin + 1;
        while (end < all.size() && all[end].follows)
            ++end;
        // all[begin, end) is one run of values; is a table's row in it?
        for (const LampTable &table : tables) {
            const std::size_t n = table.by_bit.size();
            for (std::size_t at = begin; n > 0 && at + n <= end; ++at) {
                bool same = true;
                for (std::size_t k = 0; same && k < n; ++k)
                    same = all[at + k].value == table.by_bit[k];
                if (same)
                    add(all[at].line, "the lamp table " + table.name);
            }
        }
        begin = end;
    }
    return findings;
}

std::vector<std::size_t> settings_text_lines(std::string_view text)
{
    std::vector<std::size_t> lines;
    std::size_t line = 1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n')
            ++line;
        else if (text.compare(i, 6, "extio=") == 0 && (lines.empty() || lines.back() != line)) {
            // The key begins a line of the file: after a line feed, written
            // as the escape \n in a string, or at the start of a word.
            const bool after_escape = i >= 2 && text[i - 1] == 'n' && text[i - 2] == '\\';
            if (i == 0 || after_escape || !word_char(text[i - 1]))
                lines.push_back(line);
        }
    }
    return lines;
}

} // namespace facts

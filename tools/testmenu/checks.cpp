#include "checks.h"

#include <cstdio>
#include <fstream>

#include "facts.h"
#include "lamps/lamp_tables.h"

namespace testmenu {

std::vector<Input> cabinet_inputs(const Labels &labels, bool hd)
{
    // One label on any pad bit is enough to leave out the bits without one; with no labels at all,
    // the bits stay in and get names such as "bit 16".
    bool named = false;
    for (const PadBit &pad : pad_bits)
        named = named || !labels[pad.bit].empty();
    std::vector<Input> inputs;
    for (const PadBit &pad : pad_bits) {
        if (pad.hd_only && !hd)
            continue;
        if (named && labels[pad.bit].empty())
            continue;
        inputs.push_back(Input{pad.bit, input_name(labels, pad.bit)});
    }
    return inputs;
}

std::string input_name(const Labels &labels, int bit)
{
    return labels[bit].empty() ? "bit " + std::to_string(bit) : labels[bit];
}

// A panel already down is marked pressed but adds nothing to presses, and its hold is counted from
// the start of the check, since the real moment it went down isn't known.
PadCheck::PadCheck(std::vector<Input> inputs, std::uint32_t word, Clock::time_point at) : started_(at)
{
    for (Input &input : inputs) {
        Entry entry;
        entry.input = std::move(input);
        if (word & (1u << entry.input.bit)) {
            entry.down = true;
            entry.pressed = true;
            entry.down_since = at;
        }
        entries_.push_back(std::move(entry));
    }
}

std::vector<std::size_t> PadCheck::changed(std::uint32_t word, Clock::time_point at)
{
    // Must run before the new word is taken in, while the entries still hold the old state. A
    // panel down at 0 s whose release is seen at 3.2 s is flagged stuck here; after the loop it
    // would be up and the long hold would go unflagged.
    std::vector<std::size_t> flagged = advance(at);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        Entry &entry = entries_[i];
        const bool down = word & (1u << entry.input.bit);
        if (down == entry.down)
            continue;
        entry.down = down;
        if (down) {
            entry.pressed = true;
            ++entry.presses;
            entry.down_since = at;
            // The order of the conditions matters: a bounce is counted only when the gap is short,
            // and it is still counted after the flag is set. Bounces add up over the whole check.
            // With gaps of 10, 200, 8 and 12 ms the count goes 1, 1, 2, 3, and the last one flags
            // the panel, once.
            if (entry.up_since && at - *entry.up_since < chatter_gap && ++entry.bounces >= chatter_bounces &&
                !entry.chatter_at) {
                entry.chatter_at = at;
                flagged.push_back(i);
            }
        } else {
            entry.released = entry.pressed;
            entry.up_since = at;
            const auto held = at - entry.down_since;
            if (held > entry.longest_hold)
                entry.longest_hold = held;
        }
    }
    return flagged;
}

std::vector<std::size_t> PadCheck::advance(Clock::time_point now)
{
    std::vector<std::size_t> flagged;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        Entry &entry = entries_[i];
        if (entry.down && !entry.stuck_at && now - entry.down_since >= stuck_after) {
            // Dated to the moment the limit was passed, not to this poll: down at 10.0 s and
            // polled at 13.4 s gives 13.0 s. Once set it stays, so a panel is reported stuck once
            // per check.
            entry.stuck_at = entry.down_since + stuck_after;
            flagged.push_back(i);
        }
    }
    return flagged;
}

std::string PadCheck::flag_problem(std::size_t index) const
{
    const Entry &entry = entries_[index];
    // An entry can carry both flags; the later one is the one just raised, so the text must be
    // asked for right after the index was returned.
    if (entry.chatter_at && (!entry.stuck_at || *entry.chatter_at > *entry.stuck_at))
        return entry.input.name + " chatters: down again within " + std::to_string(chatter_gap.count()) +
               " ms of coming up, " + std::to_string(chatter_bounces) + " times";
    return entry.input.name + " stuck: down for " + std::to_string(stuck_after.count()) + " s";
}

bool PadCheck::complete() const
{
    for (const Entry &entry : entries_)
        if (!entry.done())
            return false;
    return true;
}

std::vector<PadCheck::Entry> PadCheck::entries(Clock::time_point now) const
{
    // Works on a copy, so asking for the entries doesn't alter the check. The stored longest_hold
    // is updated on release only, so a hold still going on has to be added here.
    std::vector<Entry> out = entries_;
    for (Entry &entry : out) {
        if (!entry.down)
            continue;
        const auto held = now - entry.down_since;
        if (held > entry.longest_hold)
            entry.longest_hold = held;
        if (held >= stuck_after && !entry.stuck_at)
            entry.stuck_at = entry.down_since + stuck_after;
    }
    return out;
}

namespace {
std::string seconds_text(Clock::duration duration)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(duration).count());
    return text;
}

std::string joined(const std::vector<std::string> &items)
{
    std::string text;
    for (const std::string &item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}
} // namespace

std::string flag_text(const PadCheck::Entry &entry)
{
    std::vector<std::string> flags;
    if (entry.stuck_at)
        flags.push_back("stuck (held " + seconds_text(entry.longest_hold) + (entry.down ? ", still down)" : ")"));
    if (entry.chatter_at)
        flags.push_back("chatter (" + std::to_string(entry.bounces) + " bounces)");
    return joined(flags);
}

PadSummary summarize(const std::vector<PadCheck::Entry> &entries)
{
    PadSummary summary;
    summary.inputs = entries.size();
    for (const PadCheck::Entry &entry : entries) {
        // A panel that is down and has not come up yet is not done, so it is listed as missing.
        if (entry.done())
            ++summary.seen;
        else {
            summary.missing.push_back(entry.input.name);
            if (summary.next.empty())
                summary.next = entry.input.name;
        }
        if (entry.flagged())
            summary.flagged.push_back(entry.input.name + " " + flag_text(entry));
    }
    return summary;
}

std::string PadSummary::line() const
{
    std::string text = seen == inputs ? "all " + std::to_string(inputs) + " inputs seen"
                                      : std::to_string(seen) + " of " + std::to_string(inputs) +
                                            " inputs seen; missing: " + joined(missing);
    if (!flagged.empty())
        text += "; flagged: " + joined(flagged);
    return text;
}

const char *name_of(LampTable table)
{
    switch (table) {
    case LampTable::None:
        return "no board";
    case LampTable::Deciding:
        return "deciding SD or HD";
    case LampTable::SD:
        return "SD table";
    case LampTable::HD:
        return "HD table";
    case LampTable::HDOverride:
        return "HD table with the EXTIO override";
    case LampTable::P2io:
        return "P2IO table";
    case LampTable::P2ioHD:
        return "P2IO HD table";
    }
    return "?";
}

namespace {
// The library's table behind each writer; null where nothing is sent.
const ::LampTable *bytes_of(LampTable table)
{
    switch (table) {
    case LampTable::SD:
        return &sd_lamps;
    case LampTable::HD:
        return &hd_lamps;
    case LampTable::HDOverride:
        return &hd_override_lamps;
    case LampTable::P2io:
        return &p2io_lamps;
    case LampTable::P2ioHD:
        return &p2io_hd_lamps;
    case LampTable::None:
    case LampTable::Deciding:
        break;
    }
    return nullptr;
}

std::string outputs_of(std::uint8_t byte, char separator)
{
    std::string text;
    for (int output = 0; output < 8; ++output) {
        if (byte & (1u << output)) {
            if (!text.empty())
                text.push_back(separator);
            text += std::to_string(output);
        }
    }
    return text;
}
} // namespace

std::optional<std::uint8_t> board_outputs(LampTable table, std::uint32_t word)
{
    const ::LampTable *bytes = bytes_of(table);
    if (bytes == nullptr || (table == LampTable::P2io && (word & 0x0C)))
        return std::nullopt;
    return lamp_byte(*bytes, word);
}

bool lights_nothing(LampTable table, int bit)
{
    const ::LampTable *bytes = bytes_of(table);
    return bytes != nullptr && bit >= 0 && bit < 8 && bytes->by_bit[bit] == 0;
}

std::string table_mapping(LampTable table)
{
    const ::LampTable *bytes = bytes_of(table);
    if (bytes == nullptr)
        return {};
    std::string text;
    for (int bit = 0; bit < 8; ++bit) {
        if (bytes->by_bit[bit] == 0)
            continue;
        if (!text.empty())
            text.push_back(' ');
        text += std::to_string(bit);
        text += ':';
        text += outputs_of(bytes->by_bit[bit], ',');
    }
    if (bytes->always_on != 0) {
        text += ", outputs ";
        text += outputs_of(bytes->always_on, ' ');
        text += " always";
    }
    return text;
}

std::string extio_note(LampTable table)
{
    switch (table) {
    case LampTable::HD:
        return "the library keeps EXTIO bit 14 on, since the detection";
    case LampTable::HDOverride:
    case LampTable::P2ioHD:
        return "the library sets EXTIO bit 14 from P3IO bits 2 and 3";
    case LampTable::Deciding:
        return "EXTIO bit 14 decides SD, P3IO bit 2 or 3 HD; until then nothing is sent";
    case LampTable::P2io:
        return "a P3IO word with bit 2 or 3 switches it to the P2IO HD table";
    case LampTable::None:
        return "lamp words go nowhere";
    case LampTable::SD:
        break;
    }
    return {};
}

std::string model_name(BoardType type)
{
    const BoardProfile *profile = profile_of(type);
    if (profile == nullptr)
        return {};
    // "Detected Dragon IO Board": the model is the word the table names it by.
    std::string name = profile->detected_message;
    const std::string lead = "Detected ";
    if (name.rfind(lead, 0) == 0)
        name.erase(0, lead.size());
    return name.substr(0, name.find(' '));
}

BoardType board_type_of(long value)
{
    return value >= 0 && static_cast<std::size_t>(value) < board_model_count ? static_cast<BoardType>(value)
                                                                             : BoardType::NoBoard;
}

void LampModel::detected(BoardType board, char hd_variant, Clock::time_point at)
{
    board_ = board;
    hd_variant_ = hd_variant;
    override_ = true;
    switched_at_.reset();
    const BoardProfile *profile = profile_of(board);
    if (profile == nullptr) {
        table_ = LampTable::None;
        return;
    }
    switch (profile->first_lamp_writer) {
    case FirstLampWriter::detect_cabinet:
        table_ = LampTable::Deciding;
        break;
    case FirstLampWriter::p2io:
        table_ = LampTable::P2io;
        // The last word sent before a reconnection comes again with the
        // refresh: one of an HD cabinet switches the table by itself.
        if (last_p3io_ & 0x0C) {
            detected_ = hd_ = true;
            table_ = LampTable::P2ioHD;
            switched_at_ = at;
            switched_by_ = last_p3io_;
        }
        break;
    }
}

void LampModel::decided_sd()
{
    detected_ = true;
    hd_ = false;
    // The flags change in any case, but a table already on HD or P2IO stays as it is.
    if (table_ == LampTable::Deciding || table_ == LampTable::None)
        table_ = LampTable::SD;
}

void LampModel::decided_hd()
{
    detected_ = true;
    hd_ = true;
    // Variant '0' is the plain HD table. Any other character, '\0' for an empty value included,
    // selects the override table.
    if (table_ == LampTable::Deciding || table_ == LampTable::SD)
        table_ = hd_variant_ == '0' ? LampTable::HD : LampTable::HDOverride;
}

// Leaves the word alone until an HD cabinet is decided. From then on bit 14 is forced: with
// override_ false 0x4001 becomes 0x0001, with it true 0x0001 becomes 0x4001.
std::uint32_t LampModel::apply_override(std::uint32_t word) const
{
    if (!detected_ || !hd_)
        return word;
    return override_ ? word | (1u << 14) : word & ~(1u << 14);
}

void LampModel::take_override(std::uint32_t word, P3io &outcome)
{
    // Must be set before apply_override(), which reads it. If the last EXTIO word was 0x4000, a
    // P3IO word 0x01 clears bit 14 and a frame with 0x0000 follows; a second 0x01 changes nothing
    // and sends no frame.
    override_ = (word & 0x0C) != 0;
    const std::uint32_t resent = apply_override(last_extio_);
    if (resent != last_extio_) {
        last_extio_ = resent;
        outcome.override_frame = true;
    }
    outcome.extio_after = last_extio_;
}

LampModel::P3io LampModel::set_p3io(std::uint32_t word, Clock::time_point at)
{
    P3io outcome;
    // Taken before the switch below, so the caller sees the table the word met and not the one it
    // led to.
    outcome.table = table_;
    outcome.extio_after = last_extio_;
    switch (table_) {
    case LampTable::None:
        break;
    case LampTable::Deciding:
        // An SD decision made before the last detection comes back first.
        if (detected_ && !hd_) {
            table_ = LampTable::SD;
            outcome.switches = true;
        }
        // Tested even when the table has just gone back to SD, so a word with bit 2 or 3 still
        // moves it on to HD. A word met while deciding has no outputs and is not kept in
        // last_p3io_.
        if (word & 0x0C) {
            detected_ = hd_ = true;
            table_ = hd_variant_ == '0' ? LampTable::HD : LampTable::HDOverride;
            outcome.switches = true;
            // The refresh soon hands the new writer the last word sent.
            if (table_ == LampTable::HDOverride)
                take_override(last_p3io_, outcome);
        }
        break;
    case LampTable::P2io:
        // The word that switches the table is not lit and not kept. With last_p3io_ 0 and
        // last_extio_ 0x4000, the word 0x04 switches to P2ioHD, but bit 14 follows the older word
        // 0, so extio_after is 0.
        if (word & 0x0C) {
            detected_ = hd_ = true;
            table_ = LampTable::P2ioHD;
            outcome.switches = true;
            switched_at_ = at;
            switched_by_ = word;
            // The refresh soon hands the new writer the last word sent.
            take_override(last_p3io_, outcome);
            break;
        }
        outcome.outputs = board_outputs(table_, word);
        last_p3io_ = word;
        break;
    case LampTable::HDOverride:
    case LampTable::P2ioHD:
        take_override(word, outcome);
        // Bit 14 is settled first; the lamps are then handled as for the plain tables.
        [[fallthrough]];
    case LampTable::SD:
    case LampTable::HD:
        outcome.outputs = board_outputs(table_, word);
        last_p3io_ = word;
        break;
    }
    return outcome;
}

LampModel::Extio LampModel::set_extio(std::uint32_t word)
{
    Extio outcome;
    outcome.table = table_;
    if (detected_) {
        outcome.bit14_library = hd_;
        word = apply_override(word);
    } else if (const BoardProfile *profile = profile_of(board_);
               (profile == nullptr || profile->extio_bit_14_marks_sd) && (word & (1u << 14))) {
        detected_ = true;
        hd_ = false;
        table_ = LampTable::SD;
        outcome.switches = true;
    }
    outcome.word = word;
    outcome.sent = word != last_extio_;
    last_extio_ = word;
    return outcome;
}

namespace {
// The value of a line of the settings file in the current folder: nullopt
// without the file, an empty value where the line has no '='.
std::optional<std::optional<std::string>> settings_value(int wanted)
{
    std::ifstream in("zorvane.ini");
    if (!in)
        return std::nullopt;
    std::string line;
    for (int number = 1; number <= wanted && std::getline(in, line); ++number) {
        if (number < wanted)
            continue;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            return std::optional<std::string>();
        return std::optional<std::string>(line.substr(equals + 1));
    }
    return std::optional<std::string>();
}
} // namespace

char read_hd_variant(char previous)
{
    const auto value = settings_value(4);
    if (!value)
        return '0';
    if (!*value)
        return previous;
    return (*value)->empty() ? '\0' : (**value)[0];
}

std::string read_extio_port()
{
    const auto value = settings_value(3);
    return value && *value ? **value : std::string();
}

} // namespace testmenu

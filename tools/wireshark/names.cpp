// Prints the facts block of kivio.lua (between its "-- BEGIN NAMES" and
// "-- END NAMES" lines) from the library's own tables and the shipped label
// file, so that the dissector names lamps and inputs as the library and the
// test menu do. Usage: kivio-wireshark-names LABELS [DISSECTOR]; with
// DISSECTOR, rewrites that file's block in place instead of printing.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/board_model.h"
#include "format/capture_format.h"
#include "board/input_poll.h"
#include "labels.h"
#include "lamps/extio.h"
#include "lamps/lamp_tables.h"

namespace {

const char *model_name(BoardType type)
{
    switch (type) {
    case BoardType::Dragon:
        return "Dragon";
    case BoardType::Chimera:
        return "Chimera";
    case BoardType::P2IO:
        return "P2IO";
    case BoardType::NoBoard:
        break;
    }
    return "?";
}

std::string hex(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// A Lua string literal.
std::string quoted(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Items joined into lines of at most 100 columns, each line indented.
void wrap(std::ostream &out, const std::vector<std::string> &items, const std::string &indent)
{
    std::string line;
    for (const std::string &item : items) {
        const std::string piece = item + ",";
        if (!line.empty() && indent.size() + line.size() + 1 + piece.size() > 100) {
            out << indent << line << "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + piece;
    }
    if (!line.empty())
        out << indent << line << "\n";
}

void lamp_table(std::ostream &out, const char *key, const LampTable &table)
{
    out << "        " << key << " = { always_on = " << hex(table.always_on, 2) << ", by_bit = { [0] = ";
    for (int bit = 0; bit < 8; ++bit)
        out << (bit ? ", " : "") << hex(table.by_bit[bit], 2);
    out << " } },\n";
}

// One kind of record: its name in the format's enumeration and its number.
struct Kind {
    const char *name;
    unsigned value;
};

void kinds(std::ostream &out, const char *key, std::initializer_list<Kind> list)
{
    std::vector<std::string> items;
    for (const Kind &kind : list) {
        std::ostringstream item;
        // Lua's keywords stand as keys only in brackets.
        if (std::string(kind.name) == "end")
            item << "[\"end\"] = " << kind.value;
        else
            item << kind.name << " = " << kind.value;
        items.push_back(item.str());
    }
    out << "        " << key << " = {\n";
    wrap(out, items, "            ");
    out << "        },\n";
}

// The capture's interfaces and the numbers of its records' kinds, as
// format/capture_format.h defines them for the writer and the replay.
void capture_layout(std::ostream &out)
{
    namespace cf = capture_format;
    out << "    -- the capture's interfaces and record kinds (format/capture_format.h)\n    capture = {\n";
    std::vector<std::string> interfaces;
    for (std::size_t i = 0; i < cf::interface_count; ++i) {
        std::ostringstream item;
        item << "[" << i << "] = { link = " << cf::interfaces[i].link_type
             << ", name = " << quoted(cf::interfaces[i].name) << " }";
        interfaces.push_back(item.str());
    }
    out << "        interfaces = {\n";
    wrap(out, interfaces, "            ");
    out << "        },\n";
    namespace lu = cf::libusb;
    kinds(out, "libusb",
          {{"init", lu::init},
           {"find_busses", lu::find_busses},
           {"find_devices", lu::find_devices},
           {"bus_scan", lu::bus_scan},
           {"open", lu::open},
           {"set_configuration", lu::set_configuration},
           {"claim_interface", lu::claim_interface},
           {"set_altinterface", lu::set_altinterface},
           {"reset", lu::reset},
           {"close", lu::close},
           {"bulk_write", lu::bulk_write},
           {"bulk_read", lu::bulk_read},
           {"interrupt_read", lu::interrupt_read}});
    namespace se = cf::serial;
    kinds(out, "serial",
          {{"change_port", se::change_port},
           {"set_baud", se::set_baud},
           {"set_timeouts", se::set_timeouts},
           {"open", se::open},
           {"close", se::close},
           {"write", se::write},
           {"read", se::read},
           {"failure", se::failure}});
    namespace ex = cf::exports;
    kinds(out, "exports",
          {{"set_loggers", ex::set_loggers},
           {"init", ex::init},
           {"read_pad", ex::read_pad},
           {"set_lights_p3io", ex::set_lights_p3io},
           {"set_lights_extio", ex::set_lights_extio},
           {"fini", ex::fini}});
    namespace pa = cf::pause;
    kinds(out, "pause_records", {{"pause", pa::kind}, {"lock", pa::lock_kind}});
    kinds(
        out, "pause",
        {{"poll", pa::poll}, {"exchange", pa::exchange}, {"startup", pa::startup}, {"pass_through", pa::pass_through}});
    kinds(out, "locks",
          {{"lamp_lock", pa::lamp_lock},
           {"pad_lock", pa::pad_lock},
           {"extio_lock", pa::extio_lock},
           {"exchange_lock", pa::exchange_lock},
           {"override_lock", pa::override_lock}});
    out << "        lock_taken_by_try = " << pa::taken_by_try << ",\n";
    namespace ca = cf::capture;
    kinds(out, "records", {{"start", ca::start}, {"end", ca::end}, {"settings", ca::settings}});
    out << "    },\n";
}

void names_block(std::ostream &out, const testmenu::Labels &labels)
{
    out << "local names = {\n    models = {\n";
    for (const BoardProfile &row : board_ids) {
        out << "        { name = " << quoted(model_name(row.type)) << ", vendor = " << hex(row.vendor_id, 4)
            << ", product = " << hex(row.product_id, 4) << ", sequence_modulus = " << int{row.sequence_modulus}
            << ", startup = " << (row.runs_startup_sequence ? "true" : "false") << " },\n";
    }
    out << "    },\n    lamp_tables = {\n";
    lamp_table(out, "sd", sd_lamps);
    lamp_table(out, "hd", hd_lamps);
    lamp_table(out, "hd_override", hd_override_lamps);
    lamp_table(out, "p2io", p2io_lamps);
    lamp_table(out, "p2io_hd", p2io_hd_lamps);
    out << "    },\n";

    // The pad bit of each input bit, as the poll decodes a frame with only
    // that input active; an input that counts only on HD cabinets is
    // active with hd and not without.
    out << "    -- pad bit of each input bit of frame bytes 1 to 3; hd: reported on HD cabinets only\n    inputs = {\n";
    std::vector<std::string> inputs;
    for (int byte = 1; byte <= 3; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            std::uint8_t frame[12] = {0x80, 0xFF, 0xFF, 0xFF};
            frame[byte] = static_cast<std::uint8_t>(~(1u << bit));
            const std::uint32_t hd_word = decode_pad_word(frame, true);
            if (hd_word == 0)
                continue;
            int pad_bit = 0;
            while (!((hd_word >> pad_bit) & 1u))
                ++pad_bit;
            const bool hd_only = decode_pad_word(frame, false) == 0;
            std::ostringstream item;
            item << "{ byte = " << byte << ", bit = " << bit << ", pad_bit = " << pad_bit
                 << (hd_only ? ", hd = true }" : " }");
            inputs.push_back(item.str());
        }
    }
    wrap(out, inputs, "        ");
    out << "    },\n";

    out << "    -- word bit of each bit of the EXTIO frame's bytes 0 to 2\n    extio_frame = {\n";
    std::vector<std::string> extio;
    const ExtioFrame none = build_extio_frame(0);
    for (int byte = 0; byte < 3; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            for (int word_bit = 0; word_bit < 32; ++word_bit) {
                const ExtioFrame one = build_extio_frame(1u << word_bit);
                if ((one.bytes[byte] ^ none.bytes[byte]) == (1u << bit)) {
                    std::ostringstream item;
                    item << "{ byte = " << byte << ", bit = " << bit << ", word_bit = " << word_bit << " }";
                    extio.push_back(item.str());
                }
            }
        }
    }
    wrap(out, extio, "        ");
    out << "    },\n";

    auto named = [&out](const char *key, const auto &list) {
        std::vector<std::string> items;
        for (std::size_t bit = 0; bit < list.size(); ++bit) {
            if (!list[bit].empty()) {
                std::ostringstream item;
                item << "[" << bit << "] = " << quoted(list[bit]);
                items.push_back(item.str());
            }
        }
        out << "    " << key << " = {\n";
        wrap(out, items, "        ");
        out << "    },\n";
    };
    named("input_names", labels.inputs);
    named("p3io_lamp_names", labels.p3io_lamps);
    named("extio_lamp_names", labels.extio_lamps);
    capture_layout(out);
    out << "}\n";
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: kivio-wireshark-names LABELS [DISSECTOR]\n");
        return 2;
    }
    testmenu::Labels labels;
    try {
        labels = testmenu::load_labels(argv[1]);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "kivio-wireshark-names: %s\n", error.what());
        return 1;
    }
    std::ostringstream block;
    names_block(block, labels);
    if (argc == 2) {
        std::cout << block.str();
        return 0;
    }

    std::ifstream in(argv[2]);
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string text = whole.str();
    const std::string begin = "-- BEGIN NAMES\n", end = "-- END NAMES\n";
    const auto from = text.find(begin);
    const auto to = text.find(end);
    if (!in || from == std::string::npos || to == std::string::npos || to < from) {
        std::fprintf(stderr, "kivio-wireshark-names: %s has no names block\n", argv[2]);
        return 1;
    }
    const std::string updated = text.substr(0, from + begin.size()) + block.str() + text.substr(to);
    if (updated != text)
        std::ofstream(argv[2], std::ios::binary) << updated;
    return 0;
}

// The check that no model's ids or lamp table is written outside the
// library's tables: what it takes for a copy, what it lets be, and that it
// reads every lamp table of lamps/lamp_tables.h as the compiler does.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/board_model.h"
#include "fact_scan.h"
#include "lamps/lamp_tables.h"
#include "print_case.h"

namespace {

// The texts are made from the tables' own values: the first model's ids,
// both non-zero, and the last model's, whose vendor id is 0.
const BoardProfile &first = board_ids[0];
const BoardProfile &last = board_ids[board_model_count - 1];

std::string hex(unsigned value, const char *format = "0x%04X")
{
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string list(const ::LampTable &table, const char *format, const char *between = ", ")
{
    std::string text;
    for (int bit = 0; bit < 8; ++bit)
        text += (bit > 0 ? between : "") + hex(table.by_bit[bit], format);
    return text;
}

std::vector<facts::Id> ids()
{
    std::vector<facts::Id> all;
    for (const BoardProfile &row : board_ids) {
        all.push_back({row.vendor_id, std::string("vendor ") + row.detected_message});
        all.push_back({row.product_id, std::string("product ") + row.detected_message});
    }
    return all;
}

std::vector<facts::LampTable> tables()
{
    const auto of = [](const char *name, const ::LampTable &table) {
        return facts::LampTable{name, std::vector<std::uint64_t>(std::begin(table.by_bit), std::end(table.by_bit))};
    };
    return {of("sd_lamps", sd_lamps), of("hd_lamps", hd_lamps), of("hd_override_lamps", hd_override_lamps),
            of("p2io_lamps", p2io_lamps), of("p2io_hd_lamps", p2io_hd_lamps)};
}

struct ScanCase {
    std::string name;
    std::string text;
    std::vector<std::string> found; // "line what", in order
};

class FactScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(FactScan, FindsTheCopiesAndNothingElse)
{
    const ScanCase &c = GetParam();
    std::vector<std::string> found;
    for (const facts::Finding &finding : facts::scan(c.text, ids(), tables()))
        found.push_back(std::to_string(finding.line) + " " + finding.what);
    EXPECT_EQ(found, c.found) << c.text;
}

std::string product_of(const BoardProfile &row) { return std::string("product ") + row.detected_message; }
std::string vendor_of(const BoardProfile &row) { return std::string("vendor ") + row.detected_message; }

INSTANTIATE_TEST_SUITE_P(
    Texts, FactScan,
    ::testing::Values(
        ScanCase{"HexLiteral",
                 "return {" + hex(first.vendor_id) + ", " + hex(first.product_id) + "};",
                 {"1 " + vendor_of(first), "1 " + product_of(first)}},
        ScanCase{"LowerCaseWithSuffix",
                 "x\nconst auto id = " + hex(last.product_id, "0x%04xu") + ";",
                 {"2 " + product_of(last)}},
        ScanCase{"Decimal", "if (product == " + std::to_string(last.product_id) + ")", {"1 " + product_of(last)}},
        ScanCase{"HexDigitsOfALogLine",
                 "no_match_line(\"" + hex(last.vendor_id, "%04x") + ", " + hex(last.product_id, "%04x") + "\");",
                 {"1 " + product_of(last)}},
        ScanCase{"InAComment", "// the board (" + hex(first.product_id, "%04X") + ")", {"1 " + product_of(first)}},
        // Words and numbers that merely contain the digits.
        ScanCase{"PartOfAWord",
                 "int id_" + hex(last.product_id, "%04x") + " = x" + hex(last.product_id, "%04x") + "; double d = 1." +
                     hex(last.product_id, "%04x") + ";",
                 {}},
        ScanCase{"TableInHex",
                 "constexpr Bytes t = {0x00, {" + list(sd_lamps, "0x%02X") + "}};",
                 {"1 the lamp table sd_lamps"}},
        ScanCase{"TableInDecimalOverLines",
                 "{\n" + list(hd_override_lamps, "%u", ",\n") + "\n}",
                 {"2 the lamp table hd_override_lamps"}},
        // The same values in two statements are no table.
        ScanCase{"ValuesApart", list(sd_lamps, "0x%02X", "; x = "), {}},
        // A block a program prints from the tables is left out, and only it.
        ScanCase{"GeneratedBlock",
                 "-- BEGIN NAMES\nvendor = " + hex(first.vendor_id) +
                     "\n-- END NAMES\nproduct = " + hex(first.product_id),
                 {"4 " + product_of(first)}}),
    [](const auto &info) { return info.param.name; });

TEST(FactScan, FindsTheLinesThatWriteASettingsText)
{
    EXPECT_EQ(facts::settings_text_lines("a\nreturn \"io=VCOM4\\nx=3\\nextio=\" + port + \"\\nhd=0\";\nb"),
              std::vector<std::size_t>{2});
    // A key of another name, or the word in prose, is none.
    EXPECT_TRUE(facts::settings_text_lines("max_extio=3; // the extio port").empty());
}

TEST(FactScan, ReadsEveryLampTableOfTheHeaderAsTheCompilerDoes)
{
    std::ifstream file(KIVIO_SOURCE_DIR "/src/lamps/lamp_tables.h", std::ios::binary);
    const std::string header((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(header.empty());
    const std::vector<facts::LampTable> read = facts::lamp_tables(header);
    const std::vector<facts::LampTable> compiled = tables();
    ASSERT_EQ(read.size(), compiled.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].name, compiled[i].name);
        EXPECT_EQ(read[i].by_bit, compiled[i].by_bit) << read[i].name;
    }
}

} // namespace

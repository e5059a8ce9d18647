// Reading "zorvane.ini" into the settings record, and the per-model defaults.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/board_model.h"
#include "base/settings.h"
#include "print_case.h"
#include "settings_dir.h"

namespace {

// The record's four fields: setting_1, setting_2, extio_port, hd_variant.
using Values = std::array<std::string, 4>;

Values current() { return {settings.setting_1, settings.setting_2, settings.extio_port, settings.hd_variant}; }

// What an earlier detection left in the record.
constexpr const char *earlier_file = "a=earlier one\nb=earlier two\nc=earlier three\nd=earlier four\n";
const Values earlier = {"earlier one", "earlier two", "earlier three", "earlier four"};

struct FileCase {
    const char *name;
    std::string contents;
    Values expected;
};

class SettingsFile : public ::testing::TestWithParam<FileCase> {
protected:
    SettingsDirectory directory;
};

TEST_P(SettingsFile, ReplacesTheFieldsOfTheLinesItHas)
{
    board_type.store(BoardType::Dragon);
    directory.write(earlier_file);
    load_settings();
    ASSERT_EQ(current(), earlier);

    directory.write(GetParam().contents);
    load_settings();
    EXPECT_EQ(current(), GetParam().expected);
}

// 2000 characters whose second 1023-character piece begins with a key.
const std::string long_line = "a=" + std::string(1021, 'x') + "b=" + std::string(975, 'w');
const std::string piece_value(1023, 'y');

INSTANTIATE_TEST_SUITE_P(
    SettingsLines, SettingsFile,
    ::testing::Values(
        FileCase{"FourLines", "io=VCOM4\nx=3\nextio=COM3\nhd=1\n", {"VCOM4", "3", "COM3", "1"}},
        FileCase{"NoFinalLineFeed", "io=VCOM4\nx=3\nextio=COM3\nhd=1", {"VCOM4", "3", "COM3", "1"}},
        FileCase{"EqualsInsideTheValue", "a=1\nb=2\nextio=COM3=x\nhd==0\n", {"1", "2", "COM3=x", "=0"}},
        FileCase{"BlanksBelongToTheValue", "a=1\nb=2\nextio = COM3\nhd=1 \n", {"1", "2", " COM3", "1 "}},
        FileCase{"LineStartingWithEquals", "=VCOM4\n=\n=COM3\n==\n", {"VCOM4", "", "COM3", "="}},
        FileCase{"CarriageReturnLineFeed", "a=1\r\nb=2\r\nextio=COM3\r\nhd=0\r\n", {"1", "2", "COM3", "0"}},
        // A lone carriage return is no line ending.
        FileCase{"CarriageReturnAloneStays", "a=1\rb=2\nb=x\n", {"1\rb=2", "x", "earlier three", "earlier four"}},
        FileCase{"ShorterValuesLeaveNoTrace", "a=\nb=2\nc=C\nd=0\n", {"", "2", "C", "0"}},
        FileCase{"TwoLinesKeepTheRest", "io=VCOM2\nx=5\n", {"VCOM2", "5", "earlier three", "earlier four"}},
        FileCase{"EmptyFileKeepsEverything", "", earlier},
        FileCase{"FifthAndLaterLinesIgnored", "a=1\nb=2\nc=3\nd=4\ne=5\nf=6\n", {"1", "2", "3", "4"}},
        // A line without "=" names no value, but it still takes its place.
        FileCase{"LineWithoutEqualsKeepsItsField",
                 "a=1\nno value here\n\nd=4\n",
                 {"1", "earlier two", "earlier three", "4"}},
        // 2000 characters are read as pieces of 1023 and 977: two lines.
        FileCase{"LongLineCountsAsTwo",
                 long_line + "\nc=COM3\nd=0\n",
                 {std::string(1021, 'x'), std::string(975, 'w'), "COM3", "0"}},
        // A line of exactly 1023 characters leaves its line feed as a line of its own.
        FileCase{"FullPieceLeavesItsLineFeed",
                 "a=" + piece_value.substr(2) + "\nb=2\nc=3\n",
                 {piece_value.substr(2), "earlier two", "2", "3"}},
        // A carriage return and line feed fold into one line feed before the piece is cut.
        FileCase{"FullPieceWithCarriageReturn",
                 "a=" + piece_value.substr(3) + "\r\nb=2\n",
                 {piece_value.substr(3), "2", "earlier three", "earlier four"}}),
    [](const ::testing::TestParamInfo<FileCase> &info) { return std::string(info.param.name); });

struct DefaultsCase {
    const char *name;
    BoardType type;
    Values expected;
};

class SettingsDefaults : public ::testing::TestWithParam<DefaultsCase> {
protected:
    SettingsDirectory directory;
};

TEST_P(SettingsDefaults, ReplaceEveryFieldWhenTheFileIsMissing)
{
    board_type.store(GetParam().type);
    directory.write(std::string("a=") + std::string(1000, 'z') + "\nb=" + std::string(1000, 'z') +
                    "\nc=" + std::string(1000, 'z') + "\nd=" + std::string(1000, 'z') + "\n");
    load_settings();
    directory.remove();
    load_settings();
    EXPECT_EQ(current(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(SettingsModels, SettingsDefaults,
                         ::testing::Values(DefaultsCase{"Dragon", BoardType::Dragon, {"VCOM4", "3", "COM1", "0"}},
                                           DefaultsCase{"Chimera", BoardType::Chimera, {"COM4", "3", "COM1", "0"}},
                                           DefaultsCase{"P2IO", BoardType::P2IO, {"VCOM2", "3", "VCOM1", "0"}}),
                         [](const ::testing::TestParamInfo<DefaultsCase> &info) {
                             return std::string(info.param.name);
                         });

TEST(SettingsAtLoad, OneLineFileLeavesTheOthersEmpty)
{
    SettingsDirectory directory;
    board_type.store(BoardType::P2IO);
    directory.write("io=VCOM2\n");
    load_settings();
    EXPECT_EQ(current(), (Values{"VCOM2", "", "", ""}));
}

} // namespace

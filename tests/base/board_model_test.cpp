// The board model table as the cabinets have it. Everything else in the
// simulator, the tools and the tests reads its rows, so this is where a
// changed id, message or order is caught.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/board_model.h"
#include "print_case.h"

namespace {

struct RowCase {
    const char *name;
    BoardType type;
    std::uint16_t vendor;
    std::uint16_t product;
    const char *message;
    FirstLampWriter first_writer;
    bool startup;
    std::uint8_t modulus;
    bool pass_through;
};

class BoardModelRow : public ::testing::TestWithParam<RowCase> {};

TEST_P(BoardModelRow, HoldsTheModelsFacts)
{
    const RowCase &c = GetParam();
    const BoardProfile *row = profile_of(c.type);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row, &board_ids[static_cast<std::size_t>(c.type)]) << "detection tries the rows in this order";
    EXPECT_EQ(row->type, c.type);
    EXPECT_EQ(row->vendor_id, c.vendor);
    EXPECT_EQ(row->product_id, c.product);
    EXPECT_EQ(std::string(row->detected_message), c.message);
    EXPECT_EQ(row->first_lamp_writer, c.first_writer);
    EXPECT_EQ(row->runs_startup_sequence, c.startup);
    EXPECT_EQ(row->sequence_modulus, c.modulus);
    EXPECT_EQ(row->has_extio_pass_through, c.pass_through);
}

INSTANTIATE_TEST_SUITE_P(
    Models, BoardModelRow,
    ::testing::Values(RowCase{"Dragon", BoardType::Dragon, 0x1CCF, 0x8008, "Detected Dragon IO Board",
                              FirstLampWriter::detect_cabinet, true, 16, false},
                      RowCase{"Chimera", BoardType::Chimera, 0x0000, 0x5731, "Detected Chimera IO Board",
                              FirstLampWriter::detect_cabinet, true, 16, false},
                      RowCase{"P2IO", BoardType::P2IO, 0x0000, 0x7305, "Detected P2IO Board", FirstLampWriter::p2io,
                              false, 15, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(BoardModelTable, HasThreeModelsAndNoRowForNoBoard)
{
    EXPECT_EQ(board_model_count, 3u);
    EXPECT_EQ(profile_of(BoardType::NoBoard), nullptr);
    EXPECT_EQ(profile_of(static_cast<BoardType>(board_model_count)), nullptr);
}

} // namespace

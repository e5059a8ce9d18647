/*
 * Holds the table of board models and finds a model's row by using its enum value as the index,
 * which the compile-time check on the row order makes valid.
 */
#include "base/board_model.h"

std::atomic<BoardType> board_type{BoardType::NoBoard};

// A new model is one more BoardType, one more row here and the count above.
extern constexpr BoardProfile board_ids[board_model_count] = {
    {BoardType::Dragon,
     0x1CCF,
     0x8008,
     "Detected Dragon IO Board",
     FirstLampWriter::detect_cabinet,
     true,
     16,
     true,
     false,
     {"VCOM4", "3", "COM1", "0"}},
    {BoardType::Chimera,
     0x0000,
     0x5731,
     "Detected Chimera IO Board",
     FirstLampWriter::detect_cabinet,
     true,
     16,
     true,
     false,
     {"COM4", "3", "COM1", "0"}},
    {BoardType::P2IO,
     0x0000,
     0x7305,
     "Detected P2IO Board",
     FirstLampWriter::p2io,
     false,
     15,
     false,
     true,
     {"VCOM2", "3", "VCOM1", "0"}},
};

namespace {
constexpr bool rows_follow_the_types()
{
    for (std::size_t i = 0; i < board_model_count; ++i) {
        // Swapping the Chimera and P2IO rows, for instance, puts type 2 at index 1 and stops the
        // build.
        if (static_cast<std::size_t>(board_ids[i].type) != i)
            return false;
    }
    return true;
}
static_assert(rows_follow_the_types(), "profile_of finds a row by its type");

// Detection passes each message to the log as its format.
constexpr bool messages_hold_no_conversion()
{
    for (const BoardProfile &row : board_ids) {
        for (const char *c = row.detected_message; *c != '\0'; ++c) {
            // A percent sign would make the log read an argument that nobody passes.
            if (*c == '%')
                return false;
        }
    }
    return true;
}
static_assert(messages_hold_no_conversion(), "a detected message is a format without arguments");
} // namespace

const BoardProfile *profile_of(BoardType type)
{
    // NoBoard is -1 and becomes the largest size_t, so the one upper bound below turns it away
    // together with values past the last row.
    const auto index = static_cast<std::size_t>(static_cast<std::int32_t>(type));
    return index < board_model_count ? &board_ids[index] : nullptr;
}

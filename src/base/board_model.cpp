#include "base/board_model.h"

std::atomic<BoardType> board_type{BoardType::NoBoard};

// The table is checked once, here.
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

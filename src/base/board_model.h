// The board models, the one place where what differs between them is kept,
// and the handlers through which the exports reach model- and cabinet-
// specific code.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

enum class BoardType : std::int32_t { NoBoard = -1, Dragon = 0, Chimera = 1, P2IO = 2 };

// The model the last detection found; NoBoard at load and while none is.
extern std::atomic<BoardType> board_type;

using LampWriter = void (*)(std::uint32_t p3io_word);
using ExtioSender = void (*)(const std::uint8_t *frame);

// Swapped whole, read without a lock by the exports.
extern std::atomic<LampWriter> lamp_writer;
extern std::atomic<ExtioSender> extio_sender;

// The handler that stands in both pointers while nothing better is installed.
void empty_lamp_writer(std::uint32_t p3io_word);
void empty_extio_sender(const std::uint8_t *frame);

// The settings a model starts with when "zorvane.ini" cannot be opened.
struct SettingsDefaults {
    const char *setting_1;
    const char *setting_2;
    const char *extio_port;
    const char *hd_variant;
};

// Everything that differs between the models, one row each.
struct BoardProfile {
    BoardType type;
    std::uint16_t vendor_id;
    std::uint16_t product_id;
    const char *detected_message;
    LampWriter first_lamp_writer; // installed at detection
    bool runs_startup_sequence;
    std::uint8_t sequence_modulus; // sequence numbers run 0 .. modulus - 1
    SettingsDefaults settings_defaults;
};

inline constexpr std::size_t board_model_count = 3;

// One row per model, in the order detection tries them; row i is BoardType i.
extern const BoardProfile board_ids[board_model_count];

// The row of a model, or null for NoBoard.
const BoardProfile *profile_of(BoardType type);

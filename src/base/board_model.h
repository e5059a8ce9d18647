// The board models: one row each of everything that differs between them.
// The rows are facts only; the layers above turn them into behaviour.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

enum class BoardType : std::int32_t { NoBoard = -1, Dragon = 0, Chimera = 1, P2IO = 2 };

// The model the last detection found; NoBoard at load and while none is.
extern std::atomic<BoardType> board_type;

// The lamp writer detection installs for a model; the lamps turn it into a
// function (lamp_writer_for).
enum class FirstLampWriter : std::uint8_t {
    detect_cabinet, // watches the lamp words until SD or HD lamps are known
    p2io,           // writes SD-style until it sees an HD word
};

// The settings a model starts with when "zorvane.ini" cannot be opened.
struct SettingsDefaults {
    const char *setting_1;
    const char *setting_2;
    const char *extio_port;
    const char *hd_variant;
};

struct BoardProfile {
    BoardType type;
    std::uint16_t vendor_id;
    std::uint16_t product_id;
    const char *detected_message; // logged as it stands: it holds no conversion
    FirstLampWriter first_lamp_writer;
    bool runs_startup_sequence;
    std::uint8_t sequence_modulus; // sequence numbers run 0 .. modulus - 1
    // An EXTIO word with bit 14 lit marks an SD cabinet before any lamp word
    // has decided it.
    bool extio_bit_14_marks_sd;
    // A "V" EXTIO port reaches the lamp board through the board's RS-232
    // pass-through; without one such a port leads nowhere.
    bool has_extio_pass_through;
    SettingsDefaults settings_defaults;
};

inline constexpr std::size_t board_model_count = 3;

// One row per model, in the order detection tries them; row i is BoardType i.
// The rows are constexpr in this header, so that the simulated boards, the
// tools and the tests read the models from here without linking the driver.
// A new model is one more BoardType, one more row here and the count above.
inline constexpr BoardProfile board_ids[board_model_count] = {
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

// The row of a model, or null for NoBoard.
constexpr const BoardProfile *profile_of(BoardType type)
{
    const auto index = static_cast<std::size_t>(static_cast<std::int32_t>(type));
    return index < board_model_count ? &board_ids[index] : nullptr;
}

// The cabinet lamps a simulated board drives: decoding of lamp command 0x24
// as each model receives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/board_model.h"

namespace sim {

// The form of lamp command 0x24 follows the lamp writer the library's table
// names for the model:
// detect_cabinet (Dragon, Chimera): AA 07 seq 24 FF 00 00 00 L, L active-high.
// p2io: AA 04 seq 24 first second, second active-low.
struct LampCommand {
    std::uint8_t first; // P2IO's first payload byte; 0 on the other models
    std::uint8_t lit;   // the board's lamp outputs that are on, one a bit
};

// The lamp command in an unescaped packet, if it is one for this model.
std::optional<LampCommand> decode_lamp_command(BoardType model, const std::vector<std::uint8_t> &packet);

// What the board's lamp outputs show: the last lamp command it took.
class CabinetLamps {
public:
    void take(BoardType model, const std::vector<std::uint8_t> &packet);
    std::optional<LampCommand> last() const { return last_; }
    std::size_t commands() const { return commands_; }

private:
    std::optional<LampCommand> last_;
    std::size_t commands_ = 0;
};

} // namespace sim

/*
 * Picks the lamp command out of a packet by its exact length and header bytes; any other packet
 * leaves the last command and the count unchanged.
 */
#include "lamps.h"

#include "board.h"

namespace sim {

std::optional<LampCommand> decode_lamp_command(Model model, const std::vector<std::uint8_t> &packet)
{
    if (packet.size() < 4 || packet[0] != 0xAA || packet[3] != 0x24)
        return std::nullopt;
    if (model == Model::P2IO) {
        if (packet[1] != 0x04 || packet.size() != 6)
            return std::nullopt;
        // Inverted so that a set bit means lit, as on the other models: 0xFE becomes 0x01.
        return LampCommand{packet[4], static_cast<std::uint8_t>(~packet[5])};
    }
    if (packet[1] != 0x07 || packet.size() != 9)
        return std::nullopt;
    return LampCommand{0x00, packet[8]};
}

void CabinetLamps::take(Model model, const std::vector<std::uint8_t> &packet)
{
    if (const auto command = decode_lamp_command(model, packet)) {
        last_ = command;
        ++commands_;
    }
}

} // namespace sim

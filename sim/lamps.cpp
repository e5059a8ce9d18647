#include "lamps.h"

#include "board.h"

namespace sim {

std::optional<LampCommand> decode_lamp_command(BoardType model, const std::vector<std::uint8_t> &packet)
{
    if (packet.size() < 4 || packet[0] != 0xAA || packet[3] != 0x24)
        return std::nullopt;
    // No default: a lamp writer added to the table is decoded here before
    // the simulator builds.
    switch (row_of(model).first_lamp_writer) {
    case FirstLampWriter::p2io:
        if (packet[1] != 0x04 || packet.size() != 6)
            return std::nullopt;
        return LampCommand{packet[4], static_cast<std::uint8_t>(~packet[5])};
    case FirstLampWriter::detect_cabinet:
        if (packet[1] != 0x07 || packet.size() != 9)
            return std::nullopt;
        return LampCommand{0x00, packet[8]};
    }
    return std::nullopt;
}

void CabinetLamps::take(BoardType model, const std::vector<std::uint8_t> &packet)
{
    if (const auto command = decode_lamp_command(model, packet)) {
        last_ = command;
        ++commands_;
    }
}

} // namespace sim

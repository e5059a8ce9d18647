// The start-up rows for the tests of the sequence, on its own and at a
// detection.
#pragma once

#include <cstdint>
#include <vector>

#include "board.h"

// The rows as the board must see them, written out apart from the table:
// length byte, sequence byte, and the bytes behind it.
inline std::vector<sim::Bytes> expected_rows()
{
    auto row = [](std::uint8_t length, std::uint8_t sequence, sim::Bytes rest) {
        sim::Bytes packet(std::size_t{length} + 2, 0x00);
        packet[0] = 0xAA;
        packet[1] = length;
        packet[2] = sequence;
        for (std::size_t i = 0; i < rest.size(); ++i)
            packet[3 + i] = rest[i];
        return packet;
    };
    std::vector<sim::Bytes> rows = {
        row(0x02, 0x00, {0x01}), row(0x02, 0x00, {0x2F}), row(0x03, 0x01, {0x27, 0x01}),
        row(0x02, 0x02, {0x31}), row(0x02, 0x03, {0x01}), row(0x03, 0x04, {0x27, 0x00}),
    };
    for (std::uint8_t sequence = 0x05; sequence <= 0x09; ++sequence)
        rows.push_back(row(0x2B, sequence, {0x25, 0x10}));
    for (std::uint8_t sequence = 0x0A; sequence <= 0x0E; ++sequence)
        rows.push_back(row(0x2B, sequence, {0x25}));
    for (const sim::Bytes &tail : std::vector<sim::Bytes>{
             {0x0F, 0x05, 0x00}, {0x00, 0x2B, 0x01}, {0x01, 0x29, 0x05}, {0x02, 0x05, 0x30}, {0x03, 0x27, 0x00}})
        rows.push_back(row(0x03, tail[0], {tail[1], tail[2]}));
    return rows;
}

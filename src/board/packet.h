// The board packet and the command exchange.
//
// A packet is: sync 0xAA, length (the bytes behind it before escaping:
// sequence, command and payload), sequence, command, payload. Behind the sync
// byte, 0xAA and 0xFF travel as 0xFF followed by their complement.
#pragma once

#include <cstdint>

inline constexpr std::uint8_t packet_sync = 0xAA;

// Stamps, escapes and writes one packet (length + 2 bytes of it) and collects
// the board's response into response_buffer. False only when no board is open.
bool send_command(std::uint8_t *packet, bool keep_sequence, bool verbose);

// Reads one response, or the rest of one, into destination. The caller has
// entered exchange_lock once; this leaves it before it returns.
std::int32_t read_response(std::uint8_t *destination, std::int32_t expected, bool continuation);

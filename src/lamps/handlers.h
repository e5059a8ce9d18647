// The swappable handlers through which the exports reach model- and
// cabinet-specific lamp code.
#pragma once

#include <atomic>
#include <cstdint>

using LampWriter = void (*)(std::uint32_t p3io_word);
using ExtioSender = void (*)(const std::uint8_t *frame);

// Swapped whole, read without a lock by the exports.
extern std::atomic<LampWriter> lamp_writer;
extern std::atomic<ExtioSender> extio_sender;

// The handler that stands in both pointers while nothing better is installed.
void empty_lamp_writer(std::uint32_t p3io_word);
void empty_extio_sender(const std::uint8_t *frame);

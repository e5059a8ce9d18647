/*
 * Both pointers start at do-nothing functions, so early calls are harmless.
 */
#include "lamps/handlers.h"

std::atomic<LampWriter> lamp_writer{empty_lamp_writer};
std::atomic<ExtioSender> extio_sender{empty_extio_sender};

void empty_lamp_writer(std::uint32_t) {}
void empty_extio_sender(const std::uint8_t *) {}

// The functions that can stand in lamp_writer once a board is found.
#pragma once

#include <cstdint>

#include "base/board_model.h"
#include "lamps/handlers.h"

// The writer detection installs for a model.
LampWriter lamp_writer_for(FirstLampWriter kind);

// Dragon and Chimera: watches the words until SD or HD lamps are known.
void detect_lamps(std::uint32_t p3io_word);
void write_lamps_sd(std::uint32_t p3io_word);
void write_lamps_hd(std::uint32_t p3io_word);
// Also decides EXTIO bit 14 from the HD signature bits.
void write_lamps_hd_override(std::uint32_t p3io_word);

// P2IO: writes SD-style until it sees an HD word, then hands over.
void write_lamps_p2io(std::uint32_t p3io_word);
void write_lamps_p2io_hd(std::uint32_t p3io_word);

// The body of kiv_io_set_lights_extio: bit 14 as the cabinet has it (forced
// by the HD override writers, or the mark of an SD cabinet), then the frame
// when the word changed. The override writers call it too.
void set_lights_extio(std::uint32_t word);

// The poll's lamp refresh: hands last_p3io_word to the current writer, but
// only when that waits for nothing. Every lock the writer may enter is tried,
// none waited for. lamp_lock and exchange_lock it needs: a refused one means
// a lamp command or an exchange is under way, and the refresh is skipped
// (false) for the caller to try again. The two override writers' EXTIO step
// also wants extio_lock and override_lock; when either is refused an EXTIO
// frame is under way, which carries the EXTIO word, and the refresh sends the
// lamp command alone. Holding the locks, the writer's own entries nest and
// cannot block.
bool refresh_lamps();

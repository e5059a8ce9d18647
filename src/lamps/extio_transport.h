// The two EXTIO transports, the serial port behind one of them, and the
// set-up by which detection chooses between them.
//
// The P2IO board's RS-232 pass-through, as board packets (framing and
// escaping as in board/packet.h; "lead" is tunnel_lead_byte, "setup"
// tunnel_setup_byte):
//
//   command  length  payload
//   0x23     0x02    -
//   0x2F     0x02    -
//   0x28     0x02    -
//   0x2A     0x03    05
//   0x38     0x05    lead 00 setup
//   0x3A     0x08    lead 04 frame0 frame1 frame2 frame3   (04: frame bytes behind it)
//   0x3B     0x04    lead 40
//
// The library never reads what the board answers to them.
#pragma once

#include <atomic>
#include <cstdint>

#include "COM/serial.h"
#include "base/locks.h"

// The serial link to the EXTIO board: built at load with no port name, so
// closed; set up at detection and closed only when the library unloads. Its
// settings and its transfers are kept apart under extio_lock.
extern serial::Serial extio_serial GUARDED_BY(extio_lock);

// Payload bytes of the pass-through commands; detection puts them back to 0
// and 3 before it looks for a board.
extern std::atomic<std::uint8_t> tunnel_lead_byte;
extern std::atomic<std::uint8_t> tunnel_setup_byte;

// Installs the EXTIO transport that settings.extio_port and board_type call
// for; run by detect_board once a board is open and the settings are read.
// Contains every failure of the serial port: the transport then stays the
// empty handler and one warning is logged.
void setup_extio_transport();
void setup_extio_tunnel();

// extio_sender handlers; the caller holds extio_lock.
void send_extio_tunnel(const std::uint8_t *frame) REQUIRES(extio_lock);
// A failure drops the frame and closes the port, so that the next frame opens
// it afresh; it is logged once until a frame goes through again.
void send_extio_serial(const std::uint8_t *frame) REQUIRES(extio_lock);

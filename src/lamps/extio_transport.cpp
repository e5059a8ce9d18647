#include "lamps/extio_transport.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <type_traits>

#include "board/packet.h"
#include "board/usb_link.h"
#include "base/board_model.h"
#include "base/outside.h"
#include "base/locks.h"
#include "base/log.h"
#include "base/settings.h"
#include "lamps/handlers.h"
#include "platform/win32.h"

serial::Serial extio_serial{"", serial::PortTimeouts{}};

std::atomic<std::uint8_t> tunnel_lead_byte{0x00};
std::atomic<std::uint8_t> tunnel_setup_byte{0x03};

namespace {
constexpr std::uint32_t extio_baud_rate = 38400;
// No gap limit; a reply byte or a frame waits at most 100 ms.
constexpr serial::PortTimeouts extio_port_timeouts{0xFFFFFFFFu, 100, 0, 100, 0};
// The pass-through's pause between handing a frame over and asking back.
constexpr DWORD tunnel_pause_ms = 36;

constexpr std::size_t frame_size = 4;
constexpr std::size_t largest_payload = 2 + frame_size;

// The line the transport runs its port at, as a capture records it: the rate
// and time limits it sets; the serial class opens every port at 8 data bits,
// no parity, one stop bit, with DTR and RTS on.
constexpr capture_format::serial::Line extio_line{extio_baud_rate,
                                                  8,
                                                  0,
                                                  1,
                                                  3,
                                                  {extio_port_timeouts.intervalMs, extio_port_timeouts.readBaseMs,
                                                   extio_port_timeouts.readPerByteMs, extio_port_timeouts.writeBaseMs,
                                                   extio_port_timeouts.writePerByteMs}};

// The port the serial transport was last set up on, named in its warnings.
// Under extio_lock, as is the flag: set by a failed frame, cleared by one
// that goes through, so a dead port is logged once and not at lamp rate.
char serial_port_name[setting_size] GUARDED_BY(extio_lock);
bool serial_failing GUARDED_BY(extio_lock) = false;

void send_pass_through(std::uint8_t command, std::initializer_list<std::uint8_t> payload)
{
    std::uint8_t packet[4 + largest_payload] = {packet_sync, static_cast<std::uint8_t>(2 + payload.size()), 0x00,
                                                command};
    std::copy(payload.begin(), payload.end(), packet + 4);
    send_command(packet, false, true);
}

// The text of the failure being handled, for the log.
const char *failure_text() noexcept
{
    try {
        throw;
    } catch (const std::exception &failure) {
        return failure.what();
    } catch (...) {
        return "unknown failure";
    }
}

// The EXTIO port as the operations of base/outside.h take it.
SerialPort extio_port() REQUIRES(extio_lock) { return {extio_serial, serial_port_name, extio_line}; }

// A port that failed is closed, so that one that comes back (an adapter
// plugged in again) is opened afresh by the next frame or detection.
void close_after_failure() noexcept REQUIRES(extio_lock)
{
    try {
        outside().serial_close(extio_port());
    } catch (...) {
        // The handle would not close; the next transfer on it fails alike.
    }
}

void setup_serial_transport() REQUIRES(extio_lock)
{
    std::memcpy(serial_port_name, settings.extio_port, setting_size);
    try {
        const OutsideOps &ops = outside();
        const SerialPort port = extio_port();
        ops.serial_change_port(port);
        ops.serial_set_baud(port, extio_baud_rate);
        ops.serial_set_timeouts(port, extio_port_timeouts);
        // changePort has opened it again if an earlier detection had.
        if (!ops.serial_is_open(port))
            ops.serial_open(port);
        extio_sender.store(send_extio_serial);
    } catch (...) {
        log_to(log_warning, log_tag, "EXTIO port %s not set up: %s", serial_port_name, failure_text());
        close_after_failure();
    }
}
} // namespace

void setup_extio_tunnel()
{
    send_pass_through(0x23, {});
    send_pass_through(0x2F, {});
    send_pass_through(0x28, {});
    send_pass_through(0x2A, {0x05});
    send_pass_through(0x23, {});
    send_pass_through(0x38, {tunnel_lead_byte.load(), 0x00, tunnel_setup_byte.load()});
}

void setup_extio_transport()
{
    // No frame is in flight while its transport changes: the serial port's
    // settings must not change under a transfer, nor the pass-through's
    // set-up interleave with a frame. Runs under pad_lock at a reconnection.
    SectionGuard extio_guard(extio_lock);
    const char first = settings.extio_port[0];
    if (first != 'V' && first != 'v') {
        setup_serial_transport();
        return;
    }
    // A V port on a Dragon or Chimera board: no transport, frames go nowhere.
    const BoardProfile *profile = profile_of(board_type.load());
    if (profile == nullptr || !profile->has_extio_pass_through)
        return;
    outside().usb_set_configuration(usb_handle.load(), 1);
    setup_extio_tunnel();
    extio_sender.store(send_extio_tunnel);
    outside().pause(capture_format::pause::pass_through, tunnel_pause_ms);
    send_pass_through(0x3B, {tunnel_lead_byte.load(), 0x40});
}

void send_extio_tunnel(const std::uint8_t *frame)
{
    const std::uint8_t lead = tunnel_lead_byte.load();
    send_pass_through(0x3A, {lead, static_cast<std::uint8_t>(frame_size), frame[0], frame[1], frame[2], frame[3]});
    outside().pause(capture_format::pause::pass_through, tunnel_pause_ms);
    send_pass_through(0x3B, {lead, 0x40});
}

void send_extio_serial(const std::uint8_t *frame)
{
    try {
        // Opened once per frame while closed; a port that stays shut drops it.
        const OutsideOps &ops = outside();
        const SerialPort port = extio_port();
        if (!ops.serial_is_open(port)) {
            ops.serial_open(port);
            if (!ops.serial_is_open(port))
                return;
        }
        // A short write is a time-out, not a failure: no reply is due then.
        if (ops.serial_write(port, frame, frame_size) == frame_size) {
            std::uint8_t reply[1] = {0};
            ops.serial_read(port, reply, 1);
            serial_failing = false;
        }
    } catch (...) {
        if (!serial_failing) {
            serial_failing = true;
            log_to(log_warning, log_tag, "EXTIO frame dropped on port %s: %s", serial_port_name, failure_text());
        }
        close_after_failure();
    }
}

#include "lamps/lamp_writers.h"

#include <cstddef>
#include <iterator>

#include "board/packet.h"
#include "board/usb_link.h"
#include "base/board_model.h"
#include "base/locks.h"
#include "base/log.h"
#include "base/settings.h"
#include "lamps/extio.h"
#include "lamps/lamp_state.h"
#include "lamps/lamp_tables.h"

namespace {
constexpr std::uint8_t lamp_command = 0x24;

void warn_disconnected(const char *tag)
{
    log_to(log_warning, tag, "Python23IO io driver is in disconnected state! Not doing anything in write lights!");
}

// Lit on its own only by SD cabinets; overridden on HD ones.
constexpr std::uint32_t extio_sd_bit = 1u << 14;

// Bits 2 and 3 of a P3IO word only ever come from an HD cabinet.
constexpr std::uint32_t hd_signature = 0x0C;

bool has_hd_signature(std::uint32_t p3io_word) { return (p3io_word & hd_signature) != 0; }

// The HD writers that own EXTIO bit 14: the new override goes out with the
// last EXTIO word, which set_lights_extio sends only if that changed it.
void apply_extio_override(std::uint32_t p3io_word)
{
    {
        SectionGuard override_guard(override_lock);
        extio_override.store(has_hd_signature(p3io_word));
    }
    set_lights_extio(last_extio_word.load());
}

// Dragon and Chimera command 0x24: a fixed 0xFF, three zeros, the lamp byte.
void write_dragon_chimera_lamps(const LampTable &table, std::uint32_t p3io_word)
{
    SectionGuard lamp_guard(lamp_lock);
    last_p3io_word.store(p3io_word);
    const std::uint8_t lamps = lamp_byte(table, p3io_word);
    if (usb_handle.load() == nullptr) {
        warn_disconnected(p3io_lights_log_tag);
        return;
    }
    std::uint8_t packet[] = {packet_sync, 0x07, 0x00, lamp_command, 0xFF, 0x00, 0x00, 0x00, lamps};
    send_command(packet, false, false);
}

struct P2ioLampRecord {
    std::uint8_t first;  // sent unchanged
    std::uint8_t second; // lamp bits, active-high; sent inverted
};

// P2IO command 0x24: the record's first byte, then its second inverted.
// False when no board is open, else what send_command reports. The caller
// holds lamp_lock.
bool send_p2io_lamps(P2ioLampRecord record) REQUIRES(lamp_lock)
{
    if (usb_handle.load() == nullptr) {
        warn_disconnected(p2io_lights_log_tag);
        return false;
    }
    std::uint8_t packet[] = {packet_sync,  0x04,         0x00,
                             lamp_command, record.first, static_cast<std::uint8_t>(~record.second)};
    return send_command(packet, false, false);
}

void write_p2io_lamps(const LampTable &table, std::uint32_t p3io_word)
{
    SectionGuard lamp_guard(lamp_lock);
    last_p3io_word.store(p3io_word);
    send_p2io_lamps({0x00, lamp_byte(table, p3io_word)});
}

LampWriter hd_writer_for_variant() { return hd_variant_first() == '0' ? write_lamps_hd : write_lamps_hd_override; }
} // namespace

void detect_lamps(std::uint32_t p3io_word)
{
    log_to(log_info, log_tag, "detecting lights...");
    // An SD decision from before the board was lost holds again.
    if (lamps_detected.load() && !hd_cabinet.load()) {
        lamp_writer.store(write_lamps_sd);
        log_to(log_info, log_tag, "detected sd lights");
    }
    if (has_hd_signature(p3io_word)) {
        hd_cabinet.store(true);
        lamps_detected.store(true);
        lamp_writer.store(hd_writer_for_variant());
        log_to(log_info, log_tag, "detected hd lights");
    }
}

LampWriter lamp_writer_for(FirstLampWriter kind)
{
    switch (kind) {
    case FirstLampWriter::detect_cabinet:
        return detect_lamps;
    case FirstLampWriter::p2io:
        return write_lamps_p2io;
    }
    return empty_lamp_writer;
}

void set_lights_extio(std::uint32_t word)
{
    if (lamps_detected.load()) {
        if (hd_cabinet.load()) {
            bool force_on;
            {
                SectionGuard override_guard(override_lock);
                force_on = extio_override.load();
            }
            word = force_on ? (word | extio_sd_bit) : (word & ~extio_sd_bit);
        }
    } else if ((word & extio_sd_bit) != 0) {
        const BoardProfile *profile = profile_of(board_type.load());
        if (profile == nullptr || profile->extio_bit_14_marks_sd) {
            lamp_writer.store(write_lamps_sd);
            lamps_detected.store(true);
            hd_cabinet.store(false);
            log_to(log_info, log_tag, "detected sd lights");
        }
    }
    send_extio_word(word);
}

void write_lamps_sd(std::uint32_t p3io_word) { write_dragon_chimera_lamps(sd_lamps, p3io_word); }

void write_lamps_hd(std::uint32_t p3io_word) { write_dragon_chimera_lamps(hd_lamps, p3io_word); }

void write_lamps_hd_override(std::uint32_t p3io_word)
{
    apply_extio_override(p3io_word);
    write_dragon_chimera_lamps(hd_override_lamps, p3io_word);
}

void write_lamps_p2io(std::uint32_t p3io_word)
{
    if (has_hd_signature(p3io_word)) {
        lamps_detected.store(true);
        hd_cabinet.store(true);
        lamp_writer.store(write_lamps_p2io_hd);
        return;
    }
    write_p2io_lamps(p2io_lamps, p3io_word);
}

void write_lamps_p2io_hd(std::uint32_t p3io_word)
{
    apply_extio_override(p3io_word);
    write_p2io_lamps(p2io_hd_lamps, p3io_word);
}

// Escape: which locks are tried is chosen at run time and they are taken in a
// loop over an array, and the writer, called through a pointer, enters some of
// them again; the analysis follows neither a lock set built in a loop nor
// re-entry.
bool refresh_lamps() NO_THREAD_SAFETY_ANALYSIS
{
    // In the documented order; trying never blocks, so no order can deadlock.
    // Only the override writers enter extio_lock and override_lock: the others
    // need not wait for an EXTIO frame, which on P2IO holds extio_lock through
    // the pass-through's 36 ms, and would put the refresh off for good under a
    // host that keeps changing its EXTIO word.
    const LampWriter writer = lamp_writer.load();
    const bool overrides = writer == write_lamps_hd_override || writer == write_lamps_p2io_hd;
    CRITICAL_SECTION *const all[] = {&lamp_lock, &extio_lock, &exchange_lock, &override_lock};
    CRITICAL_SECTION *const plain[] = {&lamp_lock, &exchange_lock};
    CRITICAL_SECTION *const *const needed = overrides ? all : plain;
    const std::size_t count = overrides ? std::size(all) : std::size(plain);
    std::size_t held = 0;
    while (held < count && TryEnterCriticalSection(needed[held]))
        ++held;
    const bool all_held = held == count;
    if (all_held)
        writer(last_p3io_word.load());
    while (held > 0)
        LeaveCriticalSection(needed[--held]);
    return all_held;
}

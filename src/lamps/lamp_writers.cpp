#include "lamps/lamp_writers.h"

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
    set_lights_extio(last_extio_word_unlocked());
}

// Dragon and Chimera command 0x24: a fixed 0xFF, three zeros, the lamp byte.
// The caller holds lamp_lock, so that one lamp command goes out at a time and
// none between the start-up packets.
void send_dragon_chimera_lamps(std::uint8_t lamps) REQUIRES(lamp_lock)
{
    if (usb_handle.load() == nullptr) {
        warn_disconnected(p3io_lights_log_tag);
        return;
    }
    std::uint8_t packet[] = {packet_sync, 0x07, 0x00, lamp_command, 0xFF, 0x00, 0x00, 0x00, lamps};
    send_command(packet, false, false);
}

void write_dragon_chimera_lamps(const LampTable &table, std::uint32_t p3io_word)
{
    SectionGuard lamp_guard(lamp_lock);
    last_p3io_word.store(p3io_word);
    send_dragon_chimera_lamps(lamp_byte(table, p3io_word));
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

// The two override writers without their EXTIO step: the lamp command alone.
void send_hd_override_lamps(std::uint32_t p3io_word) { write_dragon_chimera_lamps(hd_override_lamps, p3io_word); }
void send_p2io_hd_lamps(std::uint32_t p3io_word) { write_p2io_lamps(p2io_hd_lamps, p3io_word); }

// A lock the refresh only tries, if asked: held from a try that succeeded to
// the end of the scope.
class TriedSection {
public:
    TriedSection(CRITICAL_SECTION &section, bool try_it) NO_THREAD_SAFETY_ANALYSIS
        : section_(section),
          held_(try_it && try_enter_section(section))
    {
    }
    ~TriedSection() NO_THREAD_SAFETY_ANALYSIS
    {
        if (held_)
            leave_section(section_);
    }
    TriedSection(const TriedSection &) = delete;
    TriedSection &operator=(const TriedSection &) = delete;

    bool held() const { return held_; }

private:
    CRITICAL_SECTION &section_;
    bool held_;
};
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
    send_hd_override_lamps(p3io_word);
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
    send_p2io_hd_lamps(p3io_word);
}

// Escape: which locks are held is known only at run time, and the writer,
// called through a pointer, enters them again; the analysis follows neither.
bool refresh_lamps() NO_THREAD_SAFETY_ANALYSIS
{
    const LampWriter writer = lamp_writer.load();
    const LampWriter lamps_alone = writer == write_lamps_hd_override ? send_hd_override_lamps
                                   : writer == write_lamps_p2io_hd   ? send_p2io_hd_lamps
                                                                     : writer;
    const bool overrides = lamps_alone != writer;
    // In the documented order; trying never blocks, so no order can deadlock.
    // Only the override writers want the EXTIO locks: an EXTIO frame through
    // the P2IO pass-through holds extio_lock 38 ms, and a host that keeps
    // changing its EXTIO word holds it nearly all the time.
    const TriedSection lamps(lamp_lock, true);
    const TriedSection extio(extio_lock, lamps.held() && overrides);
    const TriedSection exchange(exchange_lock, lamps.held());
    const TriedSection override_guard(override_lock, exchange.held() && extio.held());
    if (!exchange.held())
        return false;
    // With the EXTIO step busy, the frame under way carries the EXTIO word:
    // the lamp command goes out on schedule all the same.
    const std::uint32_t word = last_p3io_word.load();
    if (override_guard.held())
        writer(word);
    else
        lamps_alone(word);
    return true;
}

#include "base/capture_pcapng.h"

#include <cstring>

namespace capture::pcapng {

namespace cf = capture_format;

void Out::u16(std::uint16_t v)
{
    cf::put16(at_, v);
    at_ += 2;
}

void Out::u32(std::uint32_t v)
{
    cf::put32(at_, v);
    at_ += 4;
}

void Out::u64(std::uint64_t v)
{
    cf::put64(at_, v);
    at_ += 8;
}

void Out::bytes(const void *data, std::size_t n)
{
    if (n > 0)
        std::memcpy(at_, data, n);
    at_ += n;
}

void Out::pad()
{
    while ((size() & 3) != 0)
        u8(0);
}

namespace {
// An option: code, length, value, zero padding to 4 bytes.
void option(Out &out, std::uint16_t code, const void *value, std::size_t size)
{
    out.u16(code);
    out.u16(static_cast<std::uint16_t>(size));
    out.bytes(value, size);
    out.pad();
}

void text_option(Out &out, std::uint16_t code, const char *text) { option(out, code, text, std::strlen(text)); }

void end_of_options(Out &out) { out.u32(cf::option::end); }

void u64_option(Out &out, std::uint16_t code, std::uint64_t value)
{
    std::uint8_t bytes[8];
    cf::put64(bytes, value);
    option(out, code, bytes, sizeof bytes);
}

// Times as a packet block has them: the high half first.
void time_option(Out &out, std::uint16_t code, std::uint64_t time) { u64_option(out, code, time << 32 | time >> 32); }

// A block's type and a place for its length, which finish_block fills in and
// repeats at the end.
std::uint8_t *begin_block(Out &out, std::uint32_t type)
{
    std::uint8_t *start = out.at();
    out.u32(type);
    out.u32(0);
    return start;
}

void finish_block(Out &out, std::uint8_t *start)
{
    out.pad();
    const auto total = static_cast<std::uint32_t>(out.at() - start + 4);
    out.u32(total);
    cf::put32(start + 4, total);
}
} // namespace

void section_header(Out &out, const char *os)
{
    std::uint8_t *block = begin_block(out, cf::block::section);
    out.u32(cf::block::byte_order_magic);
    out.u16(1);
    out.u16(0);
    out.u64(0xFFFFFFFFFFFFFFFFull); // section length: not given
    text_option(out, cf::option::shb_os, os);
    text_option(out, cf::option::shb_userappl, "kivio");
    end_of_options(out);
    finish_block(out, block);
}

void interface_descriptions(Out &out)
{
    for (const cf::InterfaceDescription &description : cf::interfaces) {
        std::uint8_t *block = begin_block(out, cf::block::interface_description);
        out.u16(description.link_type);
        out.u16(0);
        out.u32(cf::block::snap_length);
        text_option(out, cf::option::if_name, description.name);
        text_option(out, cf::option::if_description, description.description);
        option(out, cf::option::if_tsresol, &cf::option::microseconds, 1);
        end_of_options(out);
        finish_block(out, block);
    }
}

void packet_block(Out &out, std::uint16_t on_interface, std::uint64_t time, const std::uint8_t *record,
                  std::size_t length)
{
    std::uint8_t *block = begin_block(out, cf::block::enhanced_packet);
    out.u32(on_interface);
    out.u32(static_cast<std::uint32_t>(time >> 32));
    out.u32(static_cast<std::uint32_t>(time));
    out.u32(static_cast<std::uint32_t>(length));
    out.u32(static_cast<std::uint32_t>(length));
    out.bytes(record, length);
    finish_block(out, block);
}

void statistics_block(Out &out, std::uint16_t on_interface, std::uint64_t start, std::uint64_t end,
                      const InterfaceCounts &counts)
{
    std::uint8_t *block = begin_block(out, cf::block::statistics);
    out.u32(on_interface);
    out.u32(static_cast<std::uint32_t>(end >> 32));
    out.u32(static_cast<std::uint32_t>(end));
    time_option(out, cf::option::isb_starttime, start);
    time_option(out, cf::option::isb_endtime, end);
    u64_option(out, cf::option::isb_ifrecv, counts.received);
    u64_option(out, cf::option::isb_ifdrop, counts.dropped);
    end_of_options(out);
    finish_block(out, block);
}

std::size_t whole_blocks(const std::uint8_t *blocks, std::size_t count)
{
    std::size_t end = 0;
    while (end + 8 <= count) {
        const std::size_t total = cf::get32(blocks + end + 4);
        if (total < 12 || end + total > count)
            break;
        end += total;
    }
    return end;
}

} // namespace capture::pcapng

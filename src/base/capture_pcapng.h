// The pcapng blocks of a capture file, built into a buffer: the section
// header, the interface descriptions, one enhanced packet block per record,
// the statistics at the end. Layout: format/capture_format.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/capture_format.h"

namespace capture::pcapng {

// Appends little-endian fields to a buffer the caller sized.
class Out {
public:
    explicit Out(std::uint8_t *at) : start_(at), at_(at) {}
    void u8(std::uint8_t v) { *at_++ = v; }
    void u16(std::uint16_t v);
    void u32(std::uint32_t v);
    void u64(std::uint64_t v);
    void bytes(const void *data, std::size_t n);
    void pad(); // zero bytes up to a multiple of 4
    std::size_t size() const { return static_cast<std::size_t>(at_ - start_); }
    std::uint8_t *at() const { return at_; }

private:
    std::uint8_t *start_;
    std::uint8_t *at_;
};

// The largest block a record makes.
inline constexpr std::size_t largest_packet_block =
    capture_format::block::packet_overhead + capture_format::record_capacity;

void section_header(Out &out, const char *os);
void interface_descriptions(Out &out);
void packet_block(Out &out, std::uint16_t on_interface, std::uint64_t time, const std::uint8_t *record,
                  std::size_t length);

// What the statistics block of one interface says.
struct InterfaceCounts {
    std::uint64_t received; // written + dropped
    std::uint64_t dropped;
};
void statistics_block(Out &out, std::uint16_t on_interface, std::uint64_t start, std::uint64_t end,
                      const InterfaceCounts &counts);

// The end of the last whole block among the first count bytes of blocks.
std::size_t whole_blocks(const std::uint8_t *blocks, std::size_t count);

} // namespace capture::pcapng

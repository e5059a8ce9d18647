// kivio-long-capture: a capture of hours made out of one of minutes, for the
// replay's memory and time figures (docs/capture.md). It finds a poll of the
// host's that runs back to back with the next one on the same thread, and
// repeats its records (entry, lock, transfer, return) as many times as asked,
// each copy later by one poll period; the records after it move on by as
// much. The library's own capture writes one section, its interfaces in a
// fixed order, little-endian.
//
//   kivio-long-capture IN OUT POLLS
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "format/capture_format.h"

namespace {
namespace cf = capture_format;
using Bytes = std::vector<std::uint8_t>;

std::uint32_t u32(const Bytes &b, std::size_t at) { return cf::get32(b.data() + at); }

struct Block {
    std::size_t at = 0, length = 0;
    bool packet = false;
    std::uint32_t interface = 0;
    std::uint64_t stamp = 0;
    // A host call's record: which export, entry or return, on which thread.
    bool call = false;
    // A poll's own: a transfer's halves, an interrupt read, a lock or pause;
    // not a log line or a search of the bus.
    bool polling = false;
    std::uint8_t kind = 0, detail = 0;
    std::uint32_t thread = 0;
};

constexpr std::size_t packet_data = 28; // an enhanced packet block's data

int fail(const char *what)
{
    std::fprintf(stderr, "kivio-long-capture: %s\n", what);
    return 1;
}
} // namespace

int main(int argc, char **argv)
{
    if (argc != 4)
        return fail("usage: kivio-long-capture IN OUT POLLS");
    std::ifstream in(argv[1], std::ios::binary);
    const Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const unsigned long long polls = std::strtoull(argv[3], nullptr, 10);

    std::vector<Block> blocks;
    for (std::size_t at = 0; at + 12 <= bytes.size();) {
        Block block;
        block.at = at;
        block.length = u32(bytes, at + 4);
        if (block.length < 12 || at + block.length > bytes.size())
            return fail("not a capture of the library's own");
        if (u32(bytes, at) == 6 && block.length >= packet_data + 12) {
            block.packet = true;
            block.interface = u32(bytes, at + 8);
            block.stamp = std::uint64_t{u32(bytes, at + 12)} << 32 | u32(bytes, at + 16);
            const std::size_t data = at + packet_data;
            if (block.interface == cf::exports_interface && u32(bytes, at + 20) >= cf::exports::size) {
                block.call = true;
                block.kind = bytes[data + cf::header::kind];
                block.detail = bytes[data + cf::header::detail];
            }
            const std::uint32_t length = u32(bytes, at + 20);
            block.polling = block.interface == cf::usb_interface || block.interface == cf::pause_interface ||
                            (block.interface == cf::libusb_interface && length > cf::header::kind &&
                             bytes[data + cf::header::kind] == cf::libusb::interrupt_read);
            // The usb interface's records are USBPcap's, without the thread.
            if (block.interface != cf::usb_interface && u32(bytes, at + 20) >= cf::header::size)
                block.thread = u32(bytes, data + cf::header::thread);
        }
        blocks.push_back(block);
        at += block.length;
    }

    // A poll that reads a frame and nothing else, whose records are its
    // thread's alone, followed by its thread's next poll.
    const auto is = [](const Block &b, std::uint8_t kind, std::uint8_t detail) {
        return b.call && b.kind == kind && b.detail == detail;
    };
    std::size_t first = 0, last = 0, next = 0;
    for (std::size_t i = 0; i < blocks.size() && next == 0; ++i) {
        if (!is(blocks[i], cf::exports::read_pad, cf::exports::entry))
            continue;
        std::size_t j = i + 1;
        while (j < blocks.size() && blocks[j].packet && !blocks[j].call && blocks[j].polling &&
               (blocks[j].interface == cf::usb_interface || blocks[j].thread == blocks[i].thread))
            ++j;
        if (j + 1 >= blocks.size() || !is(blocks[j], cf::exports::read_pad, cf::exports::exit) ||
            !is(blocks[j + 1], cf::exports::read_pad, cf::exports::entry) || blocks[j + 1].thread != blocks[i].thread)
            continue;
        first = i;
        last = j;
        next = j + 1;
    }
    if (next == 0)
        return fail("no poll followed by the next on its thread");
    const std::uint64_t period = blocks[next].stamp - blocks[first].stamp;

    std::ofstream out(argv[2], std::ios::binary);
    const auto write = [&out, &bytes](const Block &block, std::uint64_t later) {
        Bytes copy(bytes.begin() + static_cast<std::ptrdiff_t>(block.at),
                   bytes.begin() + static_cast<std::ptrdiff_t>(block.at + block.length));
        if (block.packet) {
            const std::uint64_t stamp = block.stamp + later;
            cf::put32(copy.data() + 12, static_cast<std::uint32_t>(stamp >> 32));
            cf::put32(copy.data() + 16, static_cast<std::uint32_t>(stamp));
        }
        out.write(reinterpret_cast<const char *>(copy.data()), static_cast<std::streamsize>(copy.size()));
    };
    for (std::size_t i = 0; i <= last; ++i)
        write(blocks[i], 0);
    for (unsigned long long copy = 1; copy <= polls; ++copy)
        for (std::size_t i = first; i <= last; ++i)
            write(blocks[i], copy * period);
    for (std::size_t i = last + 1; i < blocks.size(); ++i)
        write(blocks[i], polls * period);
    std::printf("repeated the poll of records %zu to %zu %llu times, %llu us apart\n", first + 1, last + 1, polls,
                static_cast<unsigned long long>(period));
    return out ? 0 : fail("cannot write the capture");
}

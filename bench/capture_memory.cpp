// The memory of reading a long capture: written here (a section, an
// interface, packets of 64 to 575 bytes), then read whole with read_capture
// or one packet at a time with a CaptureReader. Run each under
// `/usr/bin/time -v` for its peak resident size (docs/capture.md).
//
//   kivio-capture-memory write FILE MB
//   kivio-capture-memory whole FILE
//   kivio-capture-memory reader FILE
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "capture_file.h"

namespace {

void put32(std::vector<std::uint8_t> &b, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_block(std::ofstream &out, std::uint32_t type, const std::vector<std::uint8_t> &body)
{
    std::vector<std::uint8_t> b;
    const auto length = static_cast<std::uint32_t>(12 + ((body.size() + 3) & ~std::size_t{3}));
    put32(b, type);
    put32(b, length);
    b.insert(b.end(), body.begin(), body.end());
    b.resize(length - 4, 0);
    put32(b, length);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

int write(const std::string &path, std::uint64_t megabytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    std::vector<std::uint8_t> body;
    put32(body, 0x1A2B3C4D);
    put32(body, 1);
    body.insert(body.end(), 8, 0xFF);
    put_block(out, 0x0A0D0D0A, body);
    body.clear();
    put32(body, 249); // USBPcap, snapshot length 0
    put32(body, 0);
    put_block(out, 1, body);
    const std::uint64_t total = megabytes * 1024 * 1024;
    std::uint64_t written = 0, packets = 0;
    while (written < total) {
        ++packets;
        const std::uint32_t length = 64 + static_cast<std::uint32_t>(packets * 37 % 512);
        body.clear();
        put32(body, 0);
        put32(body, static_cast<std::uint32_t>(packets >> 32));
        put32(body, static_cast<std::uint32_t>(packets));
        put32(body, length);
        put32(body, length);
        for (std::uint32_t i = 0; i < length; ++i)
            body.push_back(static_cast<std::uint8_t>(packets + i));
        put_block(out, 6, body);
        written += 12 + ((body.size() + 3) & ~std::size_t{3});
    }
    std::printf("%llu packets, %llu bytes\n", static_cast<unsigned long long>(packets),
                static_cast<unsigned long long>(written));
    return out ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (argc == 4 && mode == "write")
        return write(argv[2], std::stoull(argv[3]));
    if (argc != 3 || (mode != "whole" && mode != "reader")) {
        std::fprintf(stderr, "usage: kivio-capture-memory write FILE MB | whole FILE | reader FILE\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t packets = 0, bytes = 0;
    try {
        if (mode == "whole") {
            const sim::CaptureFile file = sim::read_capture(argv[2]);
            for (const sim::CapturePacket &packet : file.packets)
                bytes += packet.data.size();
            packets = file.packets.size();
        } else {
            sim::CaptureReader reader(sim::file_source(argv[2]));
            while (const std::optional<sim::CapturePacket> packet = reader.next())
                bytes += packet->data.size();
            packets = reader.packets();
        }
    } catch (const sim::CaptureError &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%s: %llu packets, %llu bytes of data, %.2f s\n", mode.c_str(),
                static_cast<unsigned long long>(packets), static_cast<unsigned long long>(bytes), took.count());
    return 0;
}

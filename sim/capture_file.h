// Packets out of a capture file: classic pcap (microsecond or nanosecond
// time stamps, either byte order) and pcapng (any number of sections and
// interfaces). Portable: the replay reads captures on Linux and Windows alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

class CaptureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CaptureInterface {
    std::uint16_t link_type = 0;
    std::string name; // pcapng if_name, empty in classic pcap
};

// Where a capture stops being one: the byte its damaged block or record
// begins at, and what is wrong with it.
struct CaptureDamage {
    std::size_t at = 0;
    std::string reason;
    // "capture damaged at byte N (reason); the M records before it replayed
    // as recorded".
    std::string describe(std::size_t records) const;
};

struct CapturePacket {
    std::size_t number = 0;    // 1 for the first packet, as Wireshark numbers frames
    std::size_t interface = 0; // index into CaptureFile::interfaces
    std::int64_t time_us = 0;  // microseconds since the epoch of the capture's clock
    std::vector<std::uint8_t> data;
    std::uint32_t original_length = 0; // before any cut to the snapshot length
    std::size_t offset = 0;            // of its block or record in the file
};

// What a pcapng interface statistics block says of its interface.
struct CaptureStatistics {
    std::size_t interface = 0;  // index into CaptureFile::interfaces
    std::int64_t start_us = 0;  // isb_starttime, 0 when not given
    std::int64_t end_us = 0;    // isb_endtime, 0 when not given
    std::uint64_t received = 0; // isb_ifrecv
    std::uint64_t dropped = 0;  // isb_ifdrop
};

struct CaptureFile {
    enum class Form { Pcap, Pcapng };
    Form form = Form::Pcap;
    // Every interface of every section; a packet names its own.
    std::vector<CaptureInterface> interfaces;
    std::vector<CapturePacket> packets;
    std::vector<CaptureStatistics> statistics; // pcapng's, in the order of the file
    // The file ended inside a record: the packets before it are all there.
    bool cut_short = false;
    // A block or record after the first packet that is no capture's (the
    // file ending inside one included): the packets before it are all there.
    std::optional<CaptureDamage> damage;
    std::size_t size = 0; // the bytes read as whole blocks or records
};

// Where a capture's bytes come from: a file, a pipe, memory.
class CaptureSource {
public:
    virtual ~CaptureSource() = default;
    // Up to count bytes into `into`; 0 at the end.
    virtual std::size_t read(std::uint8_t *into, std::size_t count) = 0;
};

// Packets out of a capture as they come, one at a time, in the memory of one block.
class CaptureReader {
public:
    // Reads the first four bytes: throws CaptureError as parse_capture does when they are no capture's
    // (and for damage before the first packet, when next() first reaches it).
    explicit CaptureReader(std::unique_ptr<CaptureSource> source);
    ~CaptureReader();
    CaptureReader(const CaptureReader &) = delete;
    CaptureReader &operator=(const CaptureReader &) = delete;
    // The next packet; nullopt at the end of the capture, or at damage after the first packet
    // (damage() then says where; cut_short() when the file ends inside a record).
    std::optional<CapturePacket> next();
    CaptureFile::Form form() const;
    const std::vector<CaptureInterface> &interfaces() const;  // declared so far, in the file's order
    const std::vector<CaptureStatistics> &statistics() const; // read so far
    bool cut_short() const;
    const std::optional<CaptureDamage> &damage() const;
    std::size_t size() const;    // bytes read as whole blocks or records so far
    std::size_t packets() const; // packets handed out so far

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A file's bytes, read as they are asked for; throws CaptureError("cannot open PATH").
std::unique_ptr<CaptureSource> file_source(const std::string &path);

// A whole capture, every packet of a CaptureReader collected. Throws
// CaptureError when the bytes are neither form (known from their first four
// bytes, before any more is read), or a block before the first packet is
// damaged. Damage after it ends the packets there (damage; cut_short when the
// file ends inside a record).
CaptureFile parse_capture(CaptureSource &source);
CaptureFile parse_capture(const std::vector<std::uint8_t> &bytes);
CaptureFile read_capture(const std::string &path);
// What a reader has yet to hand out, collected: the whole capture from a reader
// not read yet.
CaptureFile parse_capture(CaptureReader &reader);

std::vector<std::uint8_t> read_file_bytes(const std::string &path);

} // namespace sim

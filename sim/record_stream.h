// A capture's records one at a time, in the order of the file, decoded as
// they are read: what a replay needs to run through a capture of any length
// in the memory of the records it has not yet replayed. read_recording()
// is this stream drained into a Recording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "capture_file.h"
#include "recording.h"

namespace sim {

class CaptureReader;

// A host call's return: the call it ends is the one whose entry record is
// `entry`, on the same thread.
struct HostReturn {
    std::size_t record = 0; // the return's own record
    std::int64_t time_us = 0;
    std::uint32_t thread = 0;
    HostCall::Kind kind = HostCall::Kind::ReadPad;
    std::uint32_t result = 0; // init's bool, read_pad's word
    std::size_t entry = 0;    // the record of the call's entry (HostCall::record)
    bool operator==(const HostReturn &) const = default;
};

// One record as the replay takes it. A HostCall comes at its entry, without
// its result and return (0): its HostReturn comes later, if the capture
// holds it.
using RecordItem = std::variant<UsbOp, SerialOp, HostCall, HostReturn, RecordedLine, RecordedPause, RecordedLock,
                                RecordedSettings>;

// The record that places an item in the order of the file: a libusb call's
// own record in kivio's captures (its bytes come before it), a transfer's
// submission order in a capture of the bus.
std::size_t record_of(const RecordItem &item);

class RecordStream {
public:
    virtual ~RecordStream() = default;
    // The next record; nullopt at the end of the capture, or where it is
    // damaged (summary().damage: a block the reader cannot read, or a record
    // after the first cut short inside its own fields). Throws what the
    // reader throws (a source that fails, a stop).
    virtual std::optional<RecordItem> next() = 0;
    // What is known of the capture so far. The source is known from the
    // start; the board's ids and descriptors once a record has shown them;
    // damage, cut_short, records, unpaired and dropped are whole once next()
    // has returned nullopt.
    virtual const RecordSummary &summary() const = 0;
};

// The records of a capture read one packet at a time. Throws CaptureError
// when the capture holds no interface the replay reads, or its first record
// cannot be decoded.
std::unique_ptr<RecordStream> stream_records(std::unique_ptr<CaptureReader> packets);
// The records of a capture already read whole.
std::unique_ptr<RecordStream> stream_records(std::shared_ptr<const CaptureFile> file);
// The records of a Recording (one a test has edited, say), in the order of
// their records.
std::unique_ptr<RecordStream> stream_records(Recording recording);

// Everything the stream has left, gathered into a Recording.
Recording collect(RecordStream &stream);

} // namespace sim

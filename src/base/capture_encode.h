// The capture's record encoders: each builds one record of
// format/capture_format.h in a place of the ring, on the calling thread.
// Used by the capture's own parts; the layers reach them through capture.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/capture_ring.h"
#include "format/capture_format.h"

namespace capture::encode {

// Numbers transfers and remembers the board's bus and address, for the
// USBPcap headers; set afresh at each start.
void reset();
std::uint64_t next_irp();
void board_opened(std::uint32_t bus, std::uint32_t address);

// A USBPcap completion's status, from libusb's result.
std::uint32_t usbpcap_status(int result);
void usbpcap(std::uint64_t irp, std::uint32_t status, bool completion, int endpoint, std::uint8_t transfer_type,
             const void *data, std::size_t size);

// One libusb call. A bus scan's entries follow its fixed part: begin one,
// add the devices, finish it.
void usb_call(std::uint8_t call, const void *handle, int result, std::uint32_t arg0 = 0, std::uint32_t arg1 = 0,
              std::uint32_t arg2 = 0, std::uint64_t irp = 0);
class BusScan {
public:
    BusScan(std::uint32_t vendor_id, std::uint32_t product_id, bool found, std::uint32_t seen);
    void device(std::uint16_t vendor, std::uint16_t product, std::uint16_t bus, std::uint8_t address, bool taken);
    void finish();

private:
    bool taken_place_;
    ring::Place place_{};
    std::size_t entries_ = 0;
};

// The start and end records, built into record (record_capacity bytes).
std::size_t start_record(std::uint8_t *record, std::int64_t steady_origin, std::int64_t system_origin,
                         const char *platform, const char *path, std::uint32_t file);
std::size_t end_record(std::uint8_t *record, std::uint64_t written, const std::uint64_t *dropped_on,
                       std::uint64_t turned_away);

} // namespace capture::encode

namespace capture {
// A write fault, once, on the thread that finds it.
void report_fault();
} // namespace capture

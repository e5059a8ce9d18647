// The DCB recipe on any reported port state and any line settings: it must
// refuse exactly the settings it cannot apply, put the asked line settings in
// and leave the fields it has no business with as the port reported them.
//
// Input: a DCB as reported (its bytes), then baud rate (4 bytes), parity,
// data bits, stop bits and flow mode (1 byte each).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "COM/impl/win/serial_impl.h"

namespace {
void check(bool condition)
{
    if (!condition)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < sizeof(DCB) + 8)
        return 0;
    DCB reported;
    std::memcpy(&reported, data, sizeof reported);
    data += sizeof reported;
    std::uint32_t baud;
    std::memcpy(&baud, data, sizeof baud);
    const serial::LineSettings settings{baud, static_cast<serial::ParityMode>(data[4]), data[5],
                                        static_cast<serial::StopBitMode>(data[6]),
                                        static_cast<serial::FlowMode>(data[7])};
    const bool valid = data[4] <= 4 && data[5] >= 5 && data[5] <= 8 && data[6] >= 1 && data[6] <= 3;

    DCB dcb;
    try {
        dcb = serial::lineState(reported, settings);
    } catch (const std::invalid_argument &) {
        check(!valid);
        return 0;
    }
    check(valid);
    check(dcb.BaudRate == baud);
    check(dcb.ByteSize == data[5]);
    check(dcb.Parity == data[4]);
    check(dcb.StopBits <= 2);
    check(dcb.DCBlength == reported.DCBlength);
    check(dcb.fTXContinueOnXoff == reported.fTXContinueOnXoff);
    check(dcb.fOutxDsrFlow == reported.fOutxDsrFlow);
    return 0;
}

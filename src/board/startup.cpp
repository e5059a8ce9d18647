#include "board/startup.h"

#include "board/packet.h"
#include "host/host.h"

namespace {
constexpr DWORD pause_after_packet_ms = 100;

// No packet behind its sync byte needs escaping, and each fits its row.
constexpr bool rows_are_plain()
{
    for (const StartupRow &row : startup_packets) {
        if (row[0] != packet_sync || std::size_t{row[1]} + 2 > startup_row_size)
            return false;
        for (std::size_t i = 1; i < std::size_t{row[1]} + 2; ++i) {
            if (row[i] == packet_sync || row[i] == escape_marker)
                return false;
        }
    }
    return true;
}
static_assert(rows_are_plain());
} // namespace

void run_startup_sequence()
{
    for (std::size_t r = 0; r < startup_packets.size(); ++r) {
        log_to(log_info, "zorvane", "Sending watchdog and initialize packets %d/%d", static_cast<int>(r + 1),
               static_cast<int>(startup_packets.size()));
        // send_command wants a writable packet; with the sequence kept it
        // changes nothing, but the table stays constant all the same.
        StartupRow packet = startup_packets[r];
        send_command(packet.data(), true, false);
        Sleep(pause_after_packet_ms);
    }

    // Whatever the board still has to say is read and dropped; only the count
    // is kept. Giving up here is the expected outcome.
    std::uint8_t receive[receive_area_size] = {};
    log_to(log_info, "zorvane flush bulk", "Python23IO Flushing Read buffer. Expect it to give up");
    // Left by read_response.
    EnterCriticalSection(&exchange_lock);
    response_length.store(read_response(receive, sizeof receive, fresh_response_expected, false));
}

#include "board/startup.h"
#include "board/usb_link.h"
#include "host/host.h"
#include "host/settings.h"
#include "lamps/lamp_state.h"
#include "lamps/lamp_writers.h"

std::atomic<BoardType> board_type{BoardType::NoBoard};
std::atomic<LampWriter> lamp_writer{empty_lamp_writer};
std::atomic<ExtioSender> extio_sender{empty_extio_sender};

void empty_lamp_writer(std::uint32_t) {}
void empty_extio_sender(const std::uint8_t *) {}

namespace {
constexpr const char *tag = "zorvane";

LampWriter first_lamp_writer(BoardType type)
{
    switch (type) {
    case BoardType::Dragon:
    case BoardType::Chimera:
        return detect_lamps;
    case BoardType::P2IO:
        return write_lamps_p2io;
    default:
        return empty_lamp_writer;
    }
}
} // namespace

bool detect_board()
{
    extio_override.store(true);
    usb_init();
    usb_find_busses();
    usb_find_devices();

    board_type.store(BoardType::NoBoard);
    lamp_writer.store(empty_lamp_writer);
    extio_sender.store(empty_extio_sender);

    const BoardId *found = nullptr;
    for (const BoardId &id : board_ids) {
        if (open_board(id.vendor_id, id.product_id)) {
            found = &id;
            break;
        }
    }
    if (found != nullptr) {
        lamp_writer.store(first_lamp_writer(found->type));
        board_type.store(found->type);
    }

    log_to(log_info, tag, "Board type is %d", static_cast<int>(board_type.load()));
    if (found == nullptr) {
        log_to(log_error, tag, "No supported boards found!");
        return false;
    }
    log_to(log_info, tag, found->detected_message);
    load_settings();

    // Sent last, once the settings are read and the EXTIO transport is ready;
    // lamp_lock keeps every lamp command out until the board is in service.
    if (found->type == BoardType::Dragon || found->type == BoardType::Chimera) {
        LockGuard lamps(lamp_lock);
        run_startup_sequence();
    }
    return true;
}

#include "host/detect.h"

#include "board/startup.h"
#include "board/usb_link.h"
#include "base/board_model.h"
#include "base/outside.h"
#include "base/locks.h"
#include "base/log.h"
#include "base/settings.h"
#include "lamps/extio_transport.h"
#include "lamps/handlers.h"
#include "lamps/lamp_state.h"
#include "lamps/lamp_writers.h"

bool detect_board()
{
    reset_extio_override();
    const OutsideOps &usb = outside();
    usb.usb_init();
    usb.usb_find_busses();
    usb.usb_find_devices();

    tunnel_lead_byte.store(0x00);
    tunnel_setup_byte.store(0x03);
    board_type.store(BoardType::NoBoard);
    lamp_writer.store(empty_lamp_writer);
    extio_sender.store(empty_extio_sender);

    // The model is published before open_board publishes the handle: a lamp
    // thread may send the moment the handle is there, and its packet must be
    // numbered for this model (P2IO counts to 14 only).
    const BoardProfile *found = nullptr;
    for (const BoardProfile &profile : board_ids) {
        board_type.store(profile.type);
        if (open_board(profile.vendor_id, profile.product_id)) {
            found = &profile;
            break;
        }
    }
    if (found != nullptr)
        lamp_writer.store(lamp_writer_for(found->first_lamp_writer));
    else
        board_type.store(BoardType::NoBoard);

    log_to(log_info, log_tag, "Board type is %d", static_cast<int>(board_type.load()));
    if (found == nullptr) {
        log_to(log_error, log_tag, "No supported boards found!");
        return false;
    }
    log_to(log_info, log_tag, log_format::Constant{found->detected_message});
    load_settings();
    setup_extio_transport();

    // Sent last, once the settings are read and the EXTIO transport is ready;
    // lamp_lock keeps every lamp command out until the board is in service.
    if (found->runs_startup_sequence) {
        SectionGuard lamps(lamp_lock);
        run_startup_sequence();
    }
    return true;
}

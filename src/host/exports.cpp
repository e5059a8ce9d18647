#include "board/input_poll.h"
#include "board/usb_link.h"
#include "base/board_model.h"
#include "base/capture.h"
#include "base/outside.h"
#include "host/call_gate.h"
#include "host/detect.h"
#include "base/locks.h"
#include "base/log.h"
#include "kivio.h"
#include "lamps/handlers.h"
#include "lamps/lamp_state.h"
#include "lamps/lamp_writers.h"
#include "platform/input_library.h"

namespace {
// The host's input library as kiv_io_init found it; null where there is none.
std::atomic<const InputLibrary *> input_library{nullptr};

// Counts answered polls; the lamp word is re-sent whenever it passes 0.
std::atomic<std::int32_t> lamp_refresh_counter{0};
constexpr std::int32_t lamp_refresh_period = 16;

template <typename Pointer>
std::uint64_t address(Pointer pointer)
{
    return reinterpret_cast<std::uintptr_t>(pointer);
}
} // namespace

extern "C" {

KIVIO_API void kiv_io_set_loggers(kiv_io_log_sink verbose, kiv_io_log_sink info, kiv_io_log_sink warning,
                                  kiv_io_log_sink error) noexcept
{
    capture::ExportCall call(capture_format::exports::set_loggers, address(verbose), address(info), address(warning),
                             address(error));
    log_verbose.store(verbose);
    log_info.store(info);
    log_warning.store(warning);
    log_error.store(error);
}

KIVIO_API bool kiv_io_init(void *a, void *b, void *c) noexcept
{
    // A second init starts afresh. Polls made meanwhile find the gate closed;
    // lamp words wait for the init and go out behind the start-up.
    export_gate.close_and_drain(CallGate::Work::init);
    capture::start_from_environment();
    capture::ExportCall call(capture_format::exports::init, address(a), address(b), address(c));
    const InputLibrary *input = bind_input_library();
    input_library.store(input);
    if (input != nullptr) {
        input->init(a, b, c);
        input->config_load("kiv");
    } else {
        log_to(log_info, log_tag, "Input library %s not found: input_init, mapper_config_load and input_fini skipped",
               input_library_file);
    }
    lamps_detected.store(false);
    hd_cabinet.store(false);
    create_locks();
    // On Windows libusb0.dll is loaded here rather than imported, so that a
    // cabinet without libusb-win32 gets this line instead of a DLL that
    // fails to load.
    bool found = false;
    if (const unsigned long error = bind_usb_library(); error != 0)
        log_to(log_error, log_tag, "Libusb: %s could not be loaded (error %lu); no board can be reached",
               usb_library_file, error);
    else
        found = detect_board();
    // Open whatever was found: the polls look for a board until one answers.
    export_gate.reopen(true);
    return call.returns(found);
}

KIVIO_API uint32_t kiv_io_read_pad(void) noexcept
{
    // Admitted first, so that the call's record is made inside the gate.
    // A call turned away is counted, not recorded.
    const CallGate::Call admitted(export_gate, CallGate::AtInit::back_out);
    if (!admitted.admitted()) {
        capture::turned_away();
        return 0;
    }
    capture::ExportCall call(capture_format::exports::read_pad);
    outside().pause(capture_format::pause::poll, 1);
    std::uint32_t word;
    {
        SectionGuard pad(pad_lock);
        word = poll_inputs(hd_cabinet.load());
        if (usb_handle.load() == nullptr) {
            detect_board();
            return call.returns(0u);
        }
    }
    // A refresh that finds a lamp command or an exchange under way is put off
    // to the next answered poll: the counter stays at 0 until it goes out.
    const std::int32_t count = lamp_refresh_counter.load();
    if (count == 0 && !refresh_lamps())
        return call.returns(word);
    lamp_refresh_counter.store((count + 1) % lamp_refresh_period);
    return call.returns(word);
}

KIVIO_API void kiv_io_set_lights_p3io(uint32_t lights) noexcept
{
    const CallGate::Call admitted(export_gate, CallGate::AtInit::wait);
    if (!admitted.admitted())
        return capture::turned_away();
    capture::ExportCall call(capture_format::exports::set_lights_p3io, lights);
    lamp_writer.load()(lights);
}

KIVIO_API void kiv_io_set_lights_extio(uint32_t lights) noexcept
{
    const CallGate::Call admitted(export_gate, CallGate::AtInit::wait);
    if (!admitted.admitted())
        return capture::turned_away();
    capture::ExportCall call(capture_format::exports::set_lights_extio, lights);
    set_lights_extio(lights);
}

KIVIO_API void kiv_io_fini(void) noexcept
{
    // No call is inside once the gate is drained: nothing uses the handle or
    // holds a lock. A fini before any init, or a second one, does nothing.
    if (!export_gate.close_and_drain(CallGate::Work::fini)) {
        export_gate.reopen(false);
        return;
    }
    {
        capture::ExportCall call(capture_format::exports::fini);
        close_board();
        delete_locks();
        if (const InputLibrary *input = input_library.load())
            input->fini();
    }
    capture::stop();
    export_gate.reopen(false);
}
}

#include "kivio.h"

extern "C" {
KIVIO_API void kiv_io_set_loggers(kiv_io_log_sink, kiv_io_log_sink, kiv_io_log_sink, kiv_io_log_sink) {}
KIVIO_API bool kiv_io_init(void *, void *, void *) { return false; }
KIVIO_API uint32_t kiv_io_read_pad(void) { return 0; }
KIVIO_API void kiv_io_set_lights_p3io(uint32_t) {}
KIVIO_API void kiv_io_set_lights_extio(uint32_t) {}
KIVIO_API void kiv_io_fini(void) {}
}

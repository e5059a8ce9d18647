/* A host's use of kivio.h, compiled as C and as C++ under every standard
 * the header promises (header_test.sh). It names each declaration, so that
 * one a standard cannot read fails the compile. */
#include "kivio.h"

#include <string.h>

#if KIVIO_VERSION_MAJOR != EXPECTED_MAJOR || KIVIO_VERSION_MINOR != EXPECTED_MINOR || \
    KIVIO_VERSION_PATCH != EXPECTED_PATCH
#  error "kivio.h's version macros are not the project's version"
#endif

static void KIVIO_CALL sink(const char *module, const char *format, ...)
{
    (void)module;
    (void)format;
}

int main(void)
{
    void(KIVIO_CALL * set_loggers)(kiv_io_log_sink, kiv_io_log_sink, kiv_io_log_sink, kiv_io_log_sink) =
        kiv_io_set_loggers;
    kiv_io_bool(KIVIO_CALL * init)(void *, void *, void *) = kiv_io_init;
    uint32_t(KIVIO_CALL * read_pad)(void) = kiv_io_read_pad;
    void(KIVIO_CALL * set_p3io)(uint32_t) = kiv_io_set_lights_p3io;
    void(KIVIO_CALL * set_extio)(uint32_t) = kiv_io_set_lights_extio;
    void(KIVIO_CALL * fini)(void) = kiv_io_fini;
    kiv_io_log_sink log = sink;
    /* Only the declarations are under test: nothing is called, and the
     * program is never linked. */
    (void)set_loggers;
    (void)init;
    (void)read_pad;
    (void)set_p3io;
    (void)set_extio;
    (void)fini;
    (void)log;
    return strcmp(KIVIO_VERSION, EXPECTED_VERSION) != 0;
}

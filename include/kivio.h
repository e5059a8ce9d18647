/* kivio: I/O back end of a dance-game cabinet.
 *
 * The host calls kiv_io_set_loggers first, kiv_io_init next, then
 * kiv_io_read_pad and the two lamp setters any number of times from any of
 * its threads, and kiv_io_fini last. Nothing else is exported.
 *
 * Out of that order: before kiv_io_init, while it runs and after kiv_io_fini,
 * kiv_io_read_pad returns 0 and the lamp setters do nothing, at once. A
 * kiv_io_init or kiv_io_fini waits for the calls already inside the library;
 * a second kiv_io_init starts afresh, a second kiv_io_fini does nothing. */
#ifndef KIVIO_H
#define KIVIO_H

#include <stdint.h>
#ifndef __cplusplus
#  include <stdbool.h> /* C hosts: bool is C99's _Bool */
#endif

#ifdef _WIN32
#  ifdef KIVIO_BUILDING
#    define KIVIO_API __declspec(dllexport)
#  else
#    define KIVIO_API __declspec(dllimport)
#  endif
#else
#  define KIVIO_API __attribute__((visibility("default")))
#endif

/* Every function, and every log sink the host hands in, uses the C calling
 * convention, spelled out so that a host built with another default (MSVC's
 * /Gz or /Gr on 32-bit Windows) still calls them right. bool is the one-byte
 * bool of C99 and C++ (MSVC and mingw alike): 1 for true, 0 for false. */
#ifdef _WIN32
#  define KIVIO_CALL __cdecl
#else
#  define KIVIO_CALL
#endif

#ifdef __cplusplus
#  define KIVIO_NOEXCEPT noexcept
extern "C" {
#else
#  define KIVIO_NOEXCEPT
#endif

/* A log sink: called as sink(module tag, printf-style format, arguments...).
 * The host formats the message; the library ignores what the sink returns. */
typedef void(KIVIO_CALL *kiv_io_log_sink)(const char *module, const char *format, ...);

KIVIO_API void KIVIO_CALL kiv_io_set_loggers(kiv_io_log_sink log_verbose, kiv_io_log_sink log_info,
                                             kiv_io_log_sink log_warning, kiv_io_log_sink log_error) KIVIO_NOEXCEPT;

/* The three values are passed on to the host's input library unchanged.
 * Returns true when a supported board was found and set up. */
KIVIO_API bool KIVIO_CALL kiv_io_init(void *a, void *b, void *c) KIVIO_NOEXCEPT;

/* Returns the pad word: one bit per input, set while it is active;
 * 0 in every call that finds no board open. */
KIVIO_API uint32_t KIVIO_CALL kiv_io_read_pad(void) KIVIO_NOEXCEPT;

KIVIO_API void KIVIO_CALL kiv_io_set_lights_p3io(uint32_t lights) KIVIO_NOEXCEPT;
KIVIO_API void KIVIO_CALL kiv_io_set_lights_extio(uint32_t lights) KIVIO_NOEXCEPT;

KIVIO_API void KIVIO_CALL kiv_io_fini(void) KIVIO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif

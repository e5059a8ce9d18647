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

/* The header compiles as C89/C90 and later (with <stdint.h>, which every
 * compiler we know ships) and as C++98 and later. KIVIO_VERSION_MAJOR,
 * KIVIO_VERSION_MINOR, KIVIO_VERSION_PATCH and KIVIO_VERSION (the three as
 * text, "MAJOR.MINOR.PATCH") name the release. */
#include "kivio_version.h"

#include <stdint.h>

/* kiv_io_bool is the one-byte bool of C99 and C++ (MSVC and mingw alike): 1
 * for true, 0 for false. C89 has no bool: there it is an unsigned char, the
 * same byte in the same register. */
#if defined(__cplusplus)
typedef bool kiv_io_bool;
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L
#  include <stdbool.h>
typedef bool kiv_io_bool;
#else
typedef unsigned char kiv_io_bool;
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
 * /Gz or /Gr on 32-bit Windows) still calls them right. */
#ifdef _WIN32
#  define KIVIO_CALL __cdecl
#else
#  define KIVIO_CALL
#endif

/* No exception leaves a call: C++11 and later say so with noexcept, C++98
 * with an empty throw(). MSVC gives its standard in _MSVC_LANG. */
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSVC_LANG) && _MSVC_LANG >= 201103L))
#  define KIVIO_NOEXCEPT noexcept
#elif defined(__cplusplus)
#  define KIVIO_NOEXCEPT throw()
#else
#  define KIVIO_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A log sink: called as sink(module tag, printf-style format, arguments...).
 * The host formats the message; the library ignores what the sink returns. */
typedef void(KIVIO_CALL *kiv_io_log_sink)(const char *module, const char *format, ...);

KIVIO_API void KIVIO_CALL kiv_io_set_loggers(kiv_io_log_sink log_verbose, kiv_io_log_sink log_info,
                                             kiv_io_log_sink log_warning, kiv_io_log_sink log_error) KIVIO_NOEXCEPT;

/* The three values are passed on to the host's input library unchanged.
 * Returns true when a supported board was found and set up. */
KIVIO_API kiv_io_bool KIVIO_CALL kiv_io_init(void *a, void *b, void *c) KIVIO_NOEXCEPT;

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

// The host's four log sinks, which every message of the library goes through.
#pragma once

#include <atomic>
#include <cstddef>
#include <type_traits>

#include "base/capture.h"

// sink(module tag, printf-style format, arguments...); the host formats and
// the library ignores what it returns. The same type as kiv_io_log_sink.
using LogSink = void (*)(const char *module, const char *format, ...);

// Set by kiv_io_set_loggers. log_verbose is kept but never called.
extern std::atomic<LogSink> log_verbose;
extern std::atomic<LogSink> log_info;
extern std::atomic<LogSink> log_warning;
extern std::atomic<LogSink> log_error;

// The module tags hosts and tools read the log by.
inline constexpr const char *log_tag = "zorvane";
inline constexpr const char *exchange_log_tag = "zorvane:: bulk read";
inline constexpr const char *flush_log_tag = "zorvane flush bulk";
inline constexpr const char *p3io_lights_log_tag = "zorvane write lights p3io";
inline constexpr const char *p2io_lights_log_tag = "zorvane write lights p2io";

namespace log_format {
// What a printf conversion takes, after the default argument promotions.
enum class Takes { integer, long_integer, size, text, none };

template <typename T>
constexpr Takes takes_of()
{
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, std::size_t> && !std::is_same_v<std::size_t, unsigned>)
        return Takes::size;
    else if constexpr (std::is_same_v<U, long> || std::is_same_v<U, unsigned long>)
        return Takes::long_integer;
    else if constexpr (std::is_integral_v<U> && sizeof(U) <= sizeof(int))
        return Takes::integer;
    else if constexpr (std::is_same_v<U, const char *> || std::is_same_v<U, char *>)
        return Takes::text;
    else
        return Takes::none;
}

// True when every conversion of format takes the next argument's kind, in
// order, and there are as many arguments as conversions. Knows the
// conversions the library uses: flags, a width, h/l/z and d i u x X c s %.
constexpr bool matches(const char *format, const Takes *args, std::size_t count)
{
    std::size_t next = 0;
    for (const char *c = format; *c != '\0'; ++c) {
        if (*c != '%')
            continue;
        ++c;
        if (*c == '%')
            continue;
        while (*c == '-' || *c == '+' || *c == ' ' || *c == '#' || *c == '0')
            ++c;
        while (*c >= '0' && *c <= '9')
            ++c;
        Takes wanted = Takes::integer;
        if (*c == 'h') {
            ++c;
        } else if (*c == 'l') {
            wanted = Takes::long_integer;
            ++c;
        } else if (*c == 'z') {
            wanted = Takes::size;
            ++c;
        }
        switch (*c) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'c':
            break;
        case 's':
            if (wanted != Takes::integer)
                return false;
            wanted = Takes::text;
            break;
        default:
            return false;
        }
        if (next >= count)
            return false;
        const Takes given = args[next++];
        // size_t is unsigned long on LP64 and unsigned int on 32-bit systems,
        // where it cannot be told apart from them.
        const bool size_as_long =
            given == Takes::size && wanted == Takes::long_integer && sizeof(std::size_t) == sizeof(long);
        const bool int_as_size =
            given == Takes::integer && wanted == Takes::size && sizeof(std::size_t) == sizeof(unsigned);
        if (given != wanted && !size_as_long && !int_as_size)
            return false;
    }
    return next == count;
}

// A text from a constant table, passed as the format: the table checks that
// it holds no conversion.
struct Constant {
    const char *text;
};

// A format checked at compile time against the arguments it is logged with.
template <typename... Args>
struct Checked {
    template <std::size_t N>
    consteval Checked(const char (&literal)[N]) : text(literal)
    {
        constexpr Takes kinds[sizeof...(Args) + 1] = {takes_of<Args>()..., Takes::none};
        if (!matches(literal, kinds, sizeof...(Args)))
            throw "the format does not match its arguments";
    }
    constexpr Checked(Constant constant) : text(constant.text) {}

    const char *text;
};
} // namespace log_format

// The host formats: every call passes the exact format and its arguments.
// A format that does not fit its arguments does not compile.
template <typename... Args>
void log_to(const std::atomic<LogSink> &sink, const char *tag,
            std::type_identity_t<log_format::Checked<Args...>> format, Args... args)
{
    // A host that never set its sinks, or set a null one, drops the message.
    const LogSink call = sink.load(std::memory_order_relaxed);
    if (capture::on()) [[unlikely]]
        capture::detail::log_line(&sink, call != nullptr, tag, format.text, args...);
    if (call != nullptr)
        call(tag, format.text, args...);
}

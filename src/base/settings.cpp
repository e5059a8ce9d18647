#include "base/settings.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/board_model.h"
#include "base/capture.h"

#ifndef _WIN32
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

Settings settings{};

namespace {
constexpr const char *settings_file = "zorvane.ini";
constexpr std::size_t piece_capacity = setting_size - 1;

// Replaces a field whole. The first character goes last and atomically, so a
// lamp thread reading it meanwhile sees either the old or the new one.
void store_field(char (&field)[setting_size], const char *value, std::size_t length)
{
    if (length > piece_capacity)
        length = piece_capacity;
    if (length > 1)
        std::memcpy(field + 1, value + 1, length - 1);
    field[length > 0 ? length : 1] = '\0';
    std::atomic_ref<char>(field[0]).store(length > 0 ? value[0] : '\0', std::memory_order_release);
}

void store_default(char (&field)[setting_size], const char *value) { store_field(field, value, std::strlen(value)); }

// One line, or one 1023-character piece of a longer one, as text mode reads
// it: a carriage return in front of a line feed is folded into it, so files
// written on either system read the same. Returns the length, 0 at the end.
std::size_t read_piece(std::FILE *file, char (&piece)[setting_size])
{
    std::size_t length = 0;
    while (length < piece_capacity) {
        int c = std::getc(file);
        if (c == EOF)
            break;
        if (c == '\r') {
            const int next = std::getc(file);
            if (next == '\n')
                c = '\n';
            else if (next != EOF)
                std::ungetc(next, file);
        }
        piece[length++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    piece[length] = '\0';
    return length;
}

// Only a regular file counts as the settings file. A directory would open
// and read as empty, and a FIFO would block detection (under pad_lock) until
// someone writes to it, so the file is opened without blocking and looked at
// before anything is read.
std::FILE *open_settings_file()
{
#ifdef _WIN32
    return std::fopen(settings_file, "r");
#else
    const int fd = ::open(settings_file, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return nullptr;
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    std::FILE *file = ::fdopen(fd, "r");
    if (file == nullptr)
        ::close(fd);
    return file;
#endif
}

char (&field_of_line(int line))[setting_size]
{
    switch (line) {
    case 1:
        return settings.setting_1;
    case 2:
        return settings.setting_2;
    case 3:
        return settings.extio_port;
    default:
        return settings.hd_variant;
    }
}
} // namespace

char hd_variant_first() { return std::atomic_ref<char>(settings.hd_variant[0]).load(std::memory_order_acquire); }

namespace {
// A capture keeps what was read: a replay reads the same.
void record_settings(bool from_file)
{
    if (capture::on()) [[unlikely]] {
        const char *const values[4] = {settings.setting_1, settings.setting_2, settings.extio_port,
                                       settings.hd_variant};
        capture::detail::settings(from_file, values);
    }
}
} // namespace

void load_settings()
{
    std::FILE *file = open_settings_file();
    if (file == nullptr) {
        if (const BoardProfile *profile = profile_of(board_type.load())) {
            const SettingsDefaults &defaults = profile->settings_defaults;
            store_default(settings.setting_1, defaults.setting_1);
            store_default(settings.setting_2, defaults.setting_2);
            store_default(settings.extio_port, defaults.extio_port);
            store_default(settings.hd_variant, defaults.hd_variant);
        }
        record_settings(false);
        return;
    }

    char piece[setting_size];
    for (int line = 1;; ++line) {
        std::size_t length = read_piece(file, piece);
        if (length == 0)
            break;
        if (line > 4)
            continue;
        const char *equals = static_cast<const char *>(std::memchr(piece, '=', length));
        // A line without "=" names no value: its field keeps what it had.
        if (equals == nullptr)
            continue;
        if (piece[length - 1] == '\n')
            --length;
        const char *value = equals + 1;
        store_field(field_of_line(line), value, static_cast<std::size_t>(piece + length - value));
    }
    std::fclose(file);
    record_settings(true);
}

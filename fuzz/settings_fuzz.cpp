// Reads any file contents as "zorvane.ini" and checks that every setting
// comes out a terminated string of at most 1023 characters without its line
// ending, whatever the bytes.
//
// Input: the board model (1 byte), then the file's contents.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/board_model.h"
#include "base/settings.h"

namespace {
void check(bool condition)
{
    if (!condition)
        std::abort();
}

void check_field(const char (&field)[setting_size])
{
    const void *end = std::memchr(field, '\0', setting_size);
    check(end != nullptr);
    check(std::strchr(field, '\n') == nullptr);
}

// The settings file is read from the current directory: one of our own for
// the reading, and libFuzzer's own again for its corpus afterwards.
char own_directory[] = "/tmp/kivio-settings-fuzz-XXXXXX";
char fuzzer_directory[4096];
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready =
        mkdtemp(own_directory) != nullptr && getcwd(fuzzer_directory, sizeof fuzzer_directory) != nullptr;
    check(ready);
    if (size < 1)
        return 0;
    static constexpr BoardType models[] = {BoardType::NoBoard, BoardType::Dragon, BoardType::Chimera, BoardType::P2IO};
    board_type.store(models[data[0] % 4]);
    check(chdir(own_directory) == 0);

    std::FILE *file = std::fopen("zorvane.ini", "wb");
    check(file != nullptr);
    check(std::fwrite(data + 1, 1, size - 1, file) == size - 1);
    std::fclose(file);

    load_settings();
    check_field(settings.setting_1);
    check_field(settings.setting_2);
    check_field(settings.extio_port);
    check_field(settings.hd_variant);
    check(chdir(fuzzer_directory) == 0);
    return 0;
}

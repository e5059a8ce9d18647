// Reads any file contents as "zorvane.ini" and compares the settings that
// come out with a model of the rules written out on their own below, from
// fields that held other values before.
//
// The file lives in a folder of the memory file system (/dev/shm), made once
// per run of the fuzzer and removed at its exit; each input rewrites it in
// place.
//
// Input: a control byte (bits 0 and 1: the board model; bit 2: no file, so
// that the model's defaults apply), then the file's contents.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/board_model.h"
#include "base/settings.h"

namespace {
char folder[] = "/dev/shm/kivio-settings-fuzz-XXXXXX";
std::string file_path;
int file = -1;
int folder_fd = -1;
int fuzzer_folder_fd = -1;

void remove_folder()
{
    if (file >= 0)
        ::close(file);
    file = -1;
    ::unlink(file_path.c_str());
    ::rmdir(folder);
}

void check(bool condition)
{
    if (!condition) {
        remove_folder();
        std::abort();
    }
}

// --- The rules ------------------------------------------------------------------

using Field = std::string;
using Fields = std::array<Field, 4>; // setting_1, setting_2, extio_port, hd_variant

// The file as text: a carriage return in front of a line feed goes with it.
// Lines of more than 1023 characters are read in pieces of 1023, each a line
// of its own. Lines 1 to 4 each give their field the value behind the line's
// first "=", without the line ending; a line without "=" leaves its field as
// it was, and so does a line the file lacks. Later lines change nothing.
Fields read_file(const std::string &contents, Fields fields)
{
    std::string text;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        if (contents[i] == '\r' && i + 1 < contents.size() && contents[i + 1] == '\n')
            continue;
        text.push_back(contents[i]);
    }
    std::size_t at = 0;
    for (int line = 1; at < text.size(); ++line) {
        std::size_t end = at;
        while (end < text.size() && end - at < setting_size - 1 && text[end] != '\n')
            ++end;
        const bool ended = end < text.size() && text[end] == '\n' && end - at < setting_size - 1;
        const std::string piece = text.substr(at, end - at);
        at = end + (ended ? 1 : 0);
        const std::size_t equals = piece.find('=');
        if (line <= 4 && equals != std::string::npos)
            fields[line - 1] = piece.substr(equals + 1);
    }
    return fields;
}

// Without a file: the defaults of the board model found; without a board,
// no change.
Fields defaults(BoardType type, Fields fields)
{
    switch (type) {
    case BoardType::Dragon:
        return {"VCOM4", "3", "COM1", "0"};
    case BoardType::Chimera:
        return {"COM4", "3", "COM1", "0"};
    case BoardType::P2IO:
        return {"VCOM2", "3", "VCOM1", "0"};
    default:
        return fields;
    }
}

char (&field_of(int index))[setting_size]
{
    switch (index) {
    case 0:
        return settings.setting_1;
    case 1:
        return settings.setting_2;
    case 2:
        return settings.extio_port;
    default:
        return settings.hd_variant;
    }
}

// Values longer than any the file could give shorter ones, with a NUL of
// their own inside: a new value must replace all of an old one.
const Fields before = {Field(1023, '1'), Field("two\0two", 7), Field(600, '3'), Field("4")};
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzer_folder_fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(fuzzer_folder_fd >= 0 && ::mkdtemp(folder) != nullptr);
    file_path = std::string(folder) + "/zorvane.ini";
    folder_fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(folder_fd >= 0);
    std::atexit(remove_folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    static constexpr BoardType models[] = {BoardType::NoBoard, BoardType::Dragon, BoardType::Chimera, BoardType::P2IO};
    const BoardType type = models[data[0] % 4];
    const bool no_file = (data[0] & 4) != 0;
    const std::string contents(reinterpret_cast<const char *>(data + 1), size - 1);
    board_type.store(type);
    for (int i = 0; i < 4; ++i) {
        std::memset(field_of(i), 'x', setting_size);
        std::memcpy(field_of(i), before[i].data(), before[i].size());
        field_of(i)[before[i].size()] = '\0';
    }

    if (no_file) {
        if (file >= 0) {
            ::close(file);
            file = -1;
            check(::unlink(file_path.c_str()) == 0);
        }
    } else {
        if (file < 0)
            file = ::open(file_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        check(file >= 0 && ::ftruncate(file, 0) == 0);
        check(::pwrite(file, contents.data(), contents.size(), 0) == static_cast<ssize_t>(contents.size()));
    }
    // Read from our folder; libFuzzer's own is current again for its corpus.
    check(::fchdir(folder_fd) == 0);
    load_settings();
    check(::fchdir(fuzzer_folder_fd) == 0);

    const Fields expected = no_file ? defaults(type, before) : read_file(contents, before);
    for (int i = 0; i < 4; ++i) {
        // The value, then its terminating NUL.
        check(std::memcmp(field_of(i), expected[i].data(), expected[i].size()) == 0);
        check(field_of(i)[expected[i].size()] == '\0');
    }
    return 0;
}

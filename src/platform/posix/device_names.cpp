/*
 * Turns a Win32 port name into a Linux device path. After an optional device prefix, a leading
 * slash marks a path to copy; otherwise only COM1 to COM256 pass.
 */
#include "device_names.h"

namespace kivio_posix {

namespace {

constexpr unsigned max_com_number = 256;

// One byte back from a character that was widened from it (with or
// without sign extension); false for anything else.
bool narrow(WCHAR c, char &byte)
{
    const auto value = static_cast<unsigned>(c);
    // 0xE9 may come as 0x00E9 or sign-extended as 0xFFE9, and both give 0xE9; 0x0100 is refused.
    if (value > 0xFF && value < 0xFF80) {
        return false;
    }
    byte = static_cast<char>(value & 0xFF);
    return true;
}

bool ascii_upper_equals(WCHAR c, char upper)
{
    return c == static_cast<WCHAR>(upper) || c == static_cast<WCHAR>(upper - 'A' + 'a');
}

} // namespace

bool device_path(LPCWSTR name, std::string &path)
{
    if (name == nullptr) {
        return false;
    }
    const WCHAR prefix[] = {'\\', '\\', '.', '\\'};
    bool prefixed = true;
    // Stops at the first mismatch, so a short name is not read past its terminator.
    for (int i = 0; i < 4 && prefixed; ++i) {
        prefixed = name[i] == prefix[i];
    }
    const WCHAR *rest = prefixed ? name + 4 : name;

    if (rest[0] == '/') {
        path.clear();
        for (const WCHAR *c = rest; *c != 0; ++c) {
            char byte;
            if (!narrow(*c, byte)) {
                return false;
            }
            path.push_back(byte);
        }
        return true;
    }

    if (!ascii_upper_equals(rest[0], 'C') || !ascii_upper_equals(rest[1], 'O') || !ascii_upper_equals(rest[2], 'M')) {
        return false;
    }
    const WCHAR *digits = rest + 3;
    // Refuses a bare COM, COM0 and leading zeros such as COM01.
    if (*digits < '1' || *digits > '9') {
        return false;
    }
    unsigned number = 0;
    for (const WCHAR *c = digits; *c != 0; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
        number = number * 10 + static_cast<unsigned>(*c - '0');
        // Checked after each digit, so a long number cannot overflow.
        if (number > max_com_number) {
            return false;
        }
    }
    // COM numbers start at 1, ttyS at 0: COM3 gives /dev/ttyS2.
    path = "/dev/ttyS" + std::to_string(number - 1);
    return true;
}

} // namespace kivio_posix

// The capture's files: opened under the name asked for, or beside it when a
// regular file is there already, and written in whole blocks only.
//
// A capture holds the host's log lines and drives whatever it is written
// into, so it never follows a link and writes only into a regular file it
// made itself (mode 0600), or into a FIFO or character device that belongs
// to the process's own user (a pipe into tshark -i -). Anything else is
// refused, with the reason in words.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace capture::file {

struct Opened {
    int file = -1;
    int number = 0;    // 0: the name as wanted; n: "NAME-n.EXT"
    bool made = false; // a regular file made here, not a FIFO or a device
    int error = 0;     // file < 0: the reason as errno, or 0 and refusal
    const char *refusal = nullptr;
};

// Opens wanted, or the first free name beside it numbered from first on
// ("NAME-1.EXT" ... , a thousand names in all); the name tried last goes
// into name. Only a regular file already there makes it try the next name.
Opened open(const char *wanted, int first, char *name, std::size_t capacity);
// Makes a new regular file for the next of a ring, the first free number
// from first on, never opening anything already there.
Opened make_next(const char *wanted, int first, char *name, std::size_t capacity);
// The name of a file of the ring.
bool name_of(const char *wanted, int number, char *name, std::size_t capacity);
void close(int file);
// Removes a file of the ring that this process made.
void remove(const char *name);

// Writes count bytes of whole blocks. On a failure the file is cut back to
// the end of its last whole block and the reason is left in error. A pipe
// that takes nothing now is waited for, but for a second at most once
// stopping is set.
bool write_blocks(int file, const std::uint8_t *blocks, std::size_t count, std::uint64_t &file_size, int &error,
                  const std::atomic<bool> &stopping);

} // namespace capture::file

// The capture's file: opened under the name asked for, or beside it when a
// regular file is there already, and written in whole blocks only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace capture::file {

// Opens wanted for writing if it is new or no regular file (a pipe, a
// device), else the first free name beside it ("NAME-1.EXT" ... "-999").
// The name opened goes into name. Returns the descriptor, or -1 with the
// reason in error.
int open(const char *wanted, char *name, std::size_t capacity, int &error);
void close(int file);

// Writes count bytes of whole blocks. On a failure the file is cut back to
// the end of its last whole block and the reason is left in error. A pipe
// that takes nothing now is waited for, but for a second at most once
// stopping is set.
bool write_blocks(int file, const std::uint8_t *blocks, std::size_t count, std::uint64_t &file_size, int &error,
                  const std::atomic<bool> &stopping);

} // namespace capture::file

// The settings file "zorvane.ini": four positional lines, read at every
// detection, or per-model defaults when it cannot be opened.
#pragma once

#include <cstddef>

inline constexpr std::size_t setting_size = 1024; // 1023 characters and the NUL

struct Settings {
    char setting_1[setting_size];
    char setting_2[setting_size];
    char extio_port[setting_size];
    char hd_variant[setting_size];
};

// Written only by load_settings, inside detect_board.
extern Settings settings;

// Reads "zorvane.ini" from the current directory into settings, or puts the
// defaults for board_type there when the file cannot be opened.
void load_settings();

// The first character of hd_variant. detect_lamps reads it on lamp threads
// while a reconnection may be rewriting the record.
char hd_variant_first();

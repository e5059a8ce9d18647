// The terminal screen: every pad bit as a cell, the lamp words and what the
// boards took, the detection and the log, redrawn at a steady rate. It fits
// 80x24; ncurses sends only what changed, so nothing flickers.
#include <curses.h>

#include <cinttypes>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "host.h"
#include "views.h"

namespace testmenu {

namespace {
constexpr int redraw_ms = 50;
constexpr int cell_width = 11;
constexpr int cells_per_row = 7;

// Keys of the EXTIO bits, in the order of extio_bits.
constexpr char extio_keys[] = "asdfghjkl";
static_assert(sizeof extio_keys - 1 == extio_bits.size());

// A fatal signal leaves the terminal as the program found it, then ends the
// program as the signal would have.
void on_fatal_signal(int signal)
{
    endwin();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Writes text at (y, x), cut at the right edge; rows below the screen are skipped.
void put(int y, int x, const std::string &text, attr_t attributes = A_NORMAL)
{
    if (y >= LINES || x >= COLS)
        return;
    attron(attributes);
    mvaddnstr(y, x, text.c_str(), COLS - x);
    attroff(attributes);
}

std::string format(const char *pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *pattern, ...)
{
    char text[256];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

// "[4]" for a set bit, " 4 " for a clear one; the brackets carry the state
// where the terminal shows no attributes.
int put_bit(int y, int x, const std::string &name, bool set)
{
    put(y, x, set ? "[" + name + "]" : " " + name + " ", set ? A_REVERSE | A_BOLD : A_NORMAL);
    return x + static_cast<int>(name.size()) + 2;
}

std::string since(const Facts::Snapshot &shot, Clock::time_point at)
{
    const double ago = std::chrono::duration<double>(shot.taken - at).count();
    const double from_start = std::chrono::duration<double>(at - shot.start).count();
    return format("%.1f s (%.1f s ago)", from_start, ago);
}

void draw(const Facts::Snapshot &shot, const Labels &labels, const ViewSetup &setup, bool cycling)
{
    erase();
    int y = 0;
    put(y, 0, "kivio test menu", A_BOLD);
    put(y, 17, setup.title);
    ++y;

    const std::string model = shot.model.empty() ? "none" : shot.model;
    put(y, 0, "board  " + model);
    if (shot.connected)
        put(y, 16, "connected");
    else
        put(y, 16, shot.detections == 0 ? "searching" : "DISCONNECTED", A_BOLD);
    put(y, 30, format("detections %u  lost %u  reconnections %u", shot.detections, shot.losses, shot.reconnections));
    ++y;

    put(y++, 0,
        format("poll   %.0f Hz  p50 %.2f ms  p99 %.2f ms  polls %ld", shot.rate_hz, shot.p50_ms, shot.p99_ms,
               shot.polls));
    put(y++, 0,
        format("pad    0x%08" PRIx32 "  last change ", shot.pad) +
            (shot.last_change ? since(shot, *shot.last_change) : std::string("none")));

    for (std::size_t i = 0; i < pad_bits.size(); ++i) {
        const int bit = pad_bits[i].bit;
        const int row = y + static_cast<int>(i) / cells_per_row;
        const int x = 1 + (static_cast<int>(i) % cells_per_row) * cell_width;
        std::string name = labels[bit].empty() ? (pad_bits[i].hd_only ? "hd" : "") : labels[bit];
        name.resize(6, ' ');
        const bool lit = shot.pad & (1u << bit);
        const std::string text = format("%2d %s", bit, name.substr(0, 6).c_str());
        put(row, x - 1, lit ? "[" + text + "]" : " " + text + " ", lit ? A_REVERSE | A_BOLD : A_NORMAL);
    }
    y += static_cast<int>(pad_bits.size() + cells_per_row - 1) / cells_per_row;

    put(y++, 0,
        std::string("lamps  ") + name_of(shot.lamps) + " (as the library logged it)   cycling " +
            (cycling ? "on" : "off"));

    const std::uint32_t p3io = shot.p3io.value_or(0);
    put(y, 0, shot.p3io ? format("P3IO   0x%08" PRIx32, p3io) : "P3IO   not set   ");
    for (int bit = 0, x = 19; bit < 8; ++bit)
        x = put_bit(y, x, format("%d:%d", bit + 1, bit), p3io & (1u << bit));
    ++y;

    if (!setup.simulated) {
        put(y++, 0, "board  not simulated: watch the cabinet");
    } else if (!shot.board) {
        put(y++, 0, "board  no lamp command yet");
    } else {
        put(y, 0, "board  lit");
        int x = 19;
        for (int bit = 0; bit < 8; ++bit)
            x = put_bit(y, x, std::to_string(bit), shot.board->lit & (1u << bit));
        put(y++, x + 1, format("cmds %zu", shot.board->commands));
    }

    const std::uint32_t extio = shot.extio.value_or(0);
    put(y, 0, shot.extio ? format("EXTIO  0x%08" PRIx32, extio) : "EXTIO  not set   ");
    for (std::size_t i = 0, x = 19; i < extio_bits.size(); ++i)
        x = static_cast<std::size_t>(put_bit(y, static_cast<int>(x), format("%c:%d", extio_keys[i], extio_bits[i]),
                                             extio & (1u << extio_bits[i])));
    ++y;

    if (!shot.extio_board) {
        put(y++, 0, setup.simulated ? "EXTIO board: no frame taken" : "EXTIO board: not simulated");
    } else {
        const auto &frame = shot.extio_board->last_frame;
        const std::string text = format("EXTIO board %zu frames, last %02x %02x %02x %02x", shot.extio_board->frames,
                                        frame[0], frame[1], frame[2], frame[3]);
        put(y, 0, text);
        int x = static_cast<int>(text.size()) + 1;
        for (int bit : extio_bits)
            x = put_bit(y, x, std::to_string(bit), shot.extio_board->lamps & (1u << bit));
        ++y;
    }

    put(y++, 0, "-- log (a repeated line once, with its count) ", A_BOLD);
    const int help_row = LINES - 1;
    const int rows = help_row - y;
    const int first =
        rows > 0 && static_cast<int>(shot.log.size()) > rows ? static_cast<int>(shot.log.size()) - rows : 0;
    for (int i = first; i < static_cast<int>(shot.log.size()) && y < help_row; ++i, ++y) {
        const LogEntry &entry = shot.log[static_cast<std::size_t>(i)];
        const std::string count = entry.count > 1 ? format("%5ux ", entry.count) : std::string(6, ' ');
        put(y, 0, count + entry.sink + " " + entry.tag + ": " + entry.text,
            entry.sink == "error" || entry.sink == "warning" ? A_BOLD : A_NORMAL);
    }
    put(help_row, 0,
        setup.simulated ? "1-8 P3IO bit  a-l EXTIO bit  c cycle lamps  u unplug/replug  q quit"
                        : "1-8 P3IO bit  a-l EXTIO bit  c cycle lamps  q quit",
        A_REVERSE);
    refresh();
}

// Returns false when the key asks to quit.
bool handle(int key, Host &host, bool simulated)
{
    if (key == 'q' || key == 'Q')
        return false;
    if (key >= '1' && key <= '8')
        host.toggle_p3io(key - '1');
    else if (const char *at = key > 0 && key < 128 ? std::strchr(extio_keys, key) : nullptr; at != nullptr)
        host.toggle_extio(extio_bits[static_cast<std::size_t>(at - extio_keys)]);
    else if (key == 'c')
        host.toggle_cycle();
    else if (key == 'u' && simulated)
        host.toggle_plug();
    return true;
}
} // namespace

bool run_screen(Facts &facts, Host &host, const Labels &labels, const ViewSetup &setup, const std::atomic<bool> &stop)
{
    // Before initscr, so that ncurses keeps ours and the terminal comes back
    // even when the program dies.
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        std::signal(signal, on_fatal_signal);
    if (initscr() == nullptr)
        return false;
    cbreak(); // Ctrl-C still raises SIGINT, which ends the loop below
    noecho();
    keypad(stdscr, TRUE);
    curs_set(0);
    timeout(redraw_ms);
    while (!stop.load() && !host.finished()) {
        draw(facts.snapshot(), labels, setup, host.cycling());
        const int key = getch();
        if (key != ERR && !handle(key, host, setup.simulated))
            break;
    }
    endwin();
    return true;
}

} // namespace testmenu

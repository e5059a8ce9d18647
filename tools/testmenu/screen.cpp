// The terminal screen: the board and the poll, each player's pad as it is
// laid out, and below it the live lamps, the pad check or the lamp check;
// the latest problem stays on its line until dismissed. It needs 80x24 and
// says so when the window is smaller; ncurses sends only what changed, so
// nothing flickers.
#include <curses.h>
#include <langinfo.h>

#include <algorithm>
#include <cinttypes>
#include <clocale>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "controls.h"
#include "host.h"
#include "views.h"

namespace testmenu {

namespace {
// Draws the screen anew from one snapshot and turns keys into calls on the host and the facts.
// run_screen loops: it draws, then waits in getch for at most redraw_ms, which also sets the pace
// of the redraws. draw gives the rows out from the top: the head, the pads, a part that depends on
// the mode, the log where room is left, the status line and the keys. The mode lives in Keys, is
// changed by its handle method and is read again by the next draw.
constexpr int redraw_ms = 50;
constexpr int need_cols = 80;
constexpr int need_lines = 24;
constexpr int cell_width = 13; // "[x P1 Up   3]"
// Rows 0 to 3 belong to the head. The pads and the other inputs share rows 4 to 9.
constexpr int pads_top = 4;
constexpr int pads_rows = 6;

// Keys of the EXTIO bits, in the order of extio_bits.
constexpr char extio_keys[] = "asdfghjkl";
// sizeof counts the closing zero of the string, hence the minus one. A bit added without a key
// would make the lookups by index run past the keys.
static_assert(sizeof extio_keys - 1 == extio_bits.size());

// A line cut at the window's edge ends in this mark.
const char *cut_mark = ">";

// A fatal signal leaves the terminal as the program found it, then ends the
// program as the signal would have.
void on_fatal_signal(int signal)
{
    endwin();
    // The default action must be back before raise, or the signal would come to this handler
    // again.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Columns the text takes: its characters, not its bytes.
int width_of(const std::string &text)
{
    int width = 0;
    for (unsigned char c : text)
        width += (c & 0xC0) != 0x80;
    return width;
}

// The bytes of the first `columns` characters.
std::size_t bytes_of(const std::string &text, int columns)
{
    std::size_t at = 0;
    for (int column = 0; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && column++ == columns)
            break;
    }
    return at;
}

// Writes text at (y, x); a text that does not fit ends in the cut mark at the
// right edge. Rows below the window are skipped.
void put(int y, int x, const std::string &text, attr_t attributes = A_NORMAL)
{
    if (y >= LINES || x >= COLS || y < 0)
        return;
    const int room = COLS - x;
    attron(attributes);
    if (width_of(text) > room) {
        const std::string kept = text.substr(0, bytes_of(text, room - 1));
        mvaddstr(y, x, kept.c_str());
        attron(A_BOLD);
        addstr(cut_mark);
        attroff(A_BOLD);
    } else {
        mvaddstr(y, x, text.c_str());
    }
    attroff(attributes);
}

// "[4]" for a set bit, " 4 " for a clear one; the brackets carry the state
// where the terminal shows no attributes.
int put_bit(int y, int x, const std::string &name, bool set)
{
    put(y, x, set ? "[" + name + "]" : " " + name + " ", set ? A_REVERSE | A_BOLD : A_NORMAL);
    // Returns the column after the bit, so that calls can be chained: "4" at column 19 takes three
    // columns and gives 22.
    return x + static_cast<int>(name.size()) + 2;
}

std::string since(const Facts::Snapshot &shot, Clock::time_point at)
{
    // Measured up to the time of the snapshot, not the present, so it agrees with the other
    // figures on the screen. A change 12 s after the start in a snapshot taken at 15 s reads "12.0
    // s (3.0 s ago)".
    const double ago = std::chrono::duration<double>(shot.taken - at).count();
    const double from_start = std::chrono::duration<double>(at - shot.start).count();
    return format("%.1f s (%.1f s ago)", from_start, ago);
}

// One input's cell: its bit and name, or in the pad check its tick (x),
// its flag (!) and its presses, after the key that presses it on the
// simulated cabinet.
void put_cell(int y, int x, const Input &input, bool down, const PadCheck::Entry *entry, char key)
{
    std::string name = input.name.substr(0, 6);
    name.resize(6, ' ');
    std::string text;
    if (entry != nullptr) {
        const char mark = entry->flagged() ? '!' : entry->done() ? 'x' : ' ';
        if (key != 0)
            text = format("%c%c %s%2u", key, mark, name.c_str(), std::min(entry->presses, 99u));
        else
            text = format("%c %s %2u", mark, name.c_str(), std::min(entry->presses, 99u));
    } else {
        text = format("%2d %s  ", input.bit, name.c_str());
    }
    put(y, x, down ? "[" + text + "]" : " " + text + " ", down ? A_REVERSE | A_BOLD : A_NORMAL);
}

// Each player's pad as its arrows lie (up above, down below, left and
// right beside), then the other inputs in rows.
void draw_pads(const Facts::Snapshot &shot, const Labels &labels, const std::vector<Input> &inputs,
               const std::vector<PadCheck::Entry> *check, const Controls &controls)
{
    const auto entry_of = [&](int bit) -> const PadCheck::Entry * {
        if (check == nullptr)
            return nullptr;
        for (const auto &entry : *check)
            if (entry.input.bit == bit)
                return &entry;
        return nullptr;
    };
    const auto input_of = [&](int bit) -> const Input * {
        for (const Input &input : inputs)
            if (input.bit == bit)
                return &input;
        return nullptr;
    };
    std::vector<int> on_pads;
    int row = pads_top;
    int drawn = 0;
    for (const PadLayout &pad : labels.pads) {
        if (drawn == 2)
            break; // two pads fit side by side; the rest go with the other inputs
        const int arrows[4] = {pad.up, pad.down, pad.left, pad.right};
        if (!std::all_of(std::begin(arrows), std::end(arrows), [&](int bit) { return input_of(bit) != nullptr; }))
            continue;
        const int x = drawn * 40;
        put(row, x + 1, format("P%d", pad.player), A_BOLD);
        const int places[4][2] = {{0, cell_width}, {2, cell_width}, {1, 0}, {1, 2 * cell_width}};
        for (int i = 0; i < 4; ++i) {
            const int bit = arrows[i];
            put_cell(row + places[i][0], x + places[i][1], *input_of(bit), shot.pad & (1u << bit),
                     check ? entry_of(bit) : nullptr, controls.panel_key(bit));
            on_pads.push_back(bit);
        }
        ++drawn;
    }
    if (drawn > 0)
        row += 3;
    const int per_row = std::max(1, COLS / cell_width);
    int column = 0;
    for (const Input &input : inputs) {
        if (std::find(on_pads.begin(), on_pads.end(), input.bit) != on_pads.end())
            continue;
        if (row >= pads_top + pads_rows)
            break;
        put_cell(row, column * cell_width, input, shot.pad & (1u << input.bit), check ? entry_of(input.bit) : nullptr,
                 controls.panel_key(input.bit));
        if (++column == per_row) {
            column = 0;
            ++row;
        }
    }
}

void draw_head(const Facts::Snapshot &shot, const ViewSetup &setup, Mode mode)
{
    put(0, 0, "kivio test menu " KIVIO_VERSION, A_BOLD);
    put(0, 23, setup.title);
    if (mode != Mode::Live)
        put(0, COLS - 10, mode == Mode::Pads ? "PAD CHECK" : "LAMP CHECK", A_BOLD | A_REVERSE);

    const bool trouble = !shot.init_end || !shot.connected;
    const std::string board = "board  " + board_text(shot);
    put(1, 0, board, trouble ? A_BOLD : A_NORMAL);
    // The counts at the right, where the board's line leaves room.
    const std::string counts = format("found %u  lost %u", shot.found, shot.losses);
    const int counts_at = std::max(static_cast<int>(board.size()) + 2, COLS - 16);
    if (shot.init_end && counts_at + static_cast<int>(counts.size()) <= COLS)
        put(1, counts_at, counts);

    std::string poll;
    if (!shot.init_end)
        poll = "poll   none before kiv_io_init returns";
    else if (shot.periods == 0)
        poll = "poll   no board has answered";
    else if (!shot.connected)
        // The rate of the polls before the loss: the searches have none.
        poll =
            format("poll   lost, had %.0f Hz  p50 %.2f ms  p99 %.2f ms", shot.window_rate_hz, shot.p50_ms, shot.p99_ms);
    else
        poll = format("poll   %.0f Hz  p50 %.2f ms  p99 %.2f ms", shot.rate_hz, shot.p50_ms, shot.p99_ms);
    poll.resize(std::max<std::size_t>(poll.size() + 2, 44), ' ');
    poll += format("polls %ld, %ld searches", shot.polls, shot.searches);
    if (shot.init_end) {
        // kiv_io_init's time at the right edge, where there is room.
        const std::string init =
            format("init %.2f s", std::chrono::duration<double>(*shot.init_end - *shot.init_start).count());
        if (poll.size() + 2 + init.size() <= static_cast<std::size_t>(COLS))
            poll += std::string(static_cast<std::size_t>(COLS) - poll.size() - init.size(), ' ') + init;
    }
    put(2, 0, poll);

    put(3, 0,
        format("pad    0x%08" PRIx32 "  last change ", shot.pad) +
            (shot.last_change ? since(shot, *shot.last_change) : std::string("none")));
}

// Text over up to `rows` rows from (y, x), broken at blanks.
void put_wrapped(int y, int x, const std::string &text, int rows, attr_t attributes = A_NORMAL)
{
    const std::size_t width = static_cast<std::size_t>(COLS - x);
    std::size_t at = 0;
    for (int row = 0; row < rows && at < text.size(); ++row) {
        if (row + 1 == rows) {
            // The last row takes the rest, with the cut mark if it is cut.
            put(y + row, x, text.substr(at), attributes);
            break;
        }
        std::size_t end = text.size();
        if (end - at > width) {
            end = text.rfind(' ', at + width);
            if (end == std::string::npos || end <= at)
                end = at + width;
        }
        put(y + row, x, text.substr(at, end - at), attributes);
        at = text.find_first_not_of(' ', end);
        if (at == std::string::npos)
            break;
    }
}

// The lamp table in force: its name, what it lights, what it does to EXTIO
// bit 14 and the frames it sent on its own.
void draw_table(int y, const Facts::Snapshot &shot)
{
    put(y, 0, "lamps  " + table_text(shot), A_BOLD);
    put(y + 1, 7, table_mapping_text(shot));
    std::string note = table_note(shot);
    // The count of frames is added for these two tables alone, and not before the first frame.
    if (shot.override_frames > 0 && (shot.table == LampTable::HDOverride || shot.table == LampTable::P2ioHD))
        note += format(": %zu %s so far", shot.override_frames, shot.override_frames == 1 ? "frame" : "frames");
    put(y + 2, 7, note);
}

// Draws four rows, the P3IO word and its board, then the EXTIO word and its board, and returns the
// row after them. Each branch must use up one row, or the parts below would shift.
int draw_lamp_words(int y, const Facts::Snapshot &shot, const ViewSetup &setup)
{
    // A word that was never set draws all its bits clear; the text beside them tells it from a
    // word set to zero.
    const std::uint32_t p3io = shot.p3io.value_or(0);
    put(y, 0, shot.p3io ? format("P3IO   0x%08" PRIx32, p3io) : "P3IO   not set   ");
    // Each label is the key and the bit it switches: key 1 switches bit 0, shown as "1:0". The
    // bits start at column 19, clear of the 17 columns of the text.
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

    // An empty extio_board has two causes, no frame so far or no simulation at all, and
    // setup.simulated tells which.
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
    return y;
}

void draw_log(int y, int bottom, const Facts::Snapshot &shot)
{
    put(y++, 0, "-- log (a repeated line once, with its count; progress on one line)", A_BOLD);
    const int rows = bottom - y;
    // Shows the end of the log: with 30 entries and 5 rows it starts at entry 25. When there is no
    // row left the start is 0, but the loop does not run.
    const int first =
        rows > 0 && static_cast<int>(shot.log.size()) > rows ? static_cast<int>(shot.log.size()) - rows : 0;
    for (int i = first; i < static_cast<int>(shot.log.size()) && y < bottom; ++i, ++y) {
        const LogEntry &entry = shot.log[static_cast<std::size_t>(i)];
        const std::string count = entry.count > 1 ? format("%5ux ", entry.count) : std::string(6, ' ');
        put(y, 0, count + entry.sink + " " + entry.tag + ": " + entry.text,
            entry.sink == "error" || entry.sink == "warning" ? A_BOLD : A_NORMAL);
    }
}

// The pad check: the count, what is missing and flagged, the legend; rows used.
int draw_pad_check(int y, const Facts::Snapshot &shot, const ViewSetup &setup, const Controls &controls)
{
    const int top = y;
    if (!shot.pad_check) {
        put(y, 0, "pad check  not started: p starts it");
        return 1;
    }
    const auto entries = shot.pad_check->entries(facts_now(shot));
    const PadSummary summary = summarize(entries);
    std::string head = format("pad check  %zu of %zu inputs seen", summary.seen, summary.inputs);
    if (!shot.pad_check_running)
        head += summary.seen == summary.inputs ? "; done" : "; ended";
    else if (!summary.next.empty())
        head += "; press and release each, any order; next: " + summary.next;
    put(y++, 0, head, A_BOLD);
    std::string missing;
    for (const std::string &name : summary.missing)
        missing += (missing.empty() ? "" : ", ") + name;
    put_wrapped(y, 0, "missing  " + (missing.empty() ? std::string("none") : missing), 2);
    y += width_of("missing  " + missing) > COLS ? 2 : 1;
    std::string flagged;
    for (const std::string &flag : summary.flagged)
        flagged += (flagged.empty() ? "" : ", ") + flag;
    put(y++, 0, "flagged  " + (flagged.empty() ? std::string("none") : flagged), flagged.empty() ? A_NORMAL : A_BOLD);
    std::string legend =
        format("x seen  ! stuck (down %lld s) or chatter (down again within %lld ms, %u times)",
               static_cast<long long>(PadCheck::stuck_after.count()),
               static_cast<long long>(PadCheck::chatter_gap.count()), PadCheck::chatter_bounces);
    put(y++, 0, legend);
    if (!setup.inputs.empty() && controls.panel_key(setup.inputs.front().bit) != 0)
        put(y++, 0, "keys: the key at a cell's left presses that panel; held, it holds it down");
    return y - top;
}

// What the person is asked at a lamp, and what the simulated board took.
int draw_lamp_check(int y, const Facts::Snapshot &shot, const WalkState &walk, const ViewSetup &setup)
{
    // A taller window gives the long lines a second row; at 24 rows they are cut.
    const int spare_rows = LINES >= need_lines + 2 ? 2 : 1;
    std::string head;
    if (walk.running) {
        head = format("lamp check  %zu of %zu: ", walk.index + 1, walk.lamps.size()) +
               lamp_title(walk.lamps[walk.index]);
        if (walk.timer && walk.next_at)
            head += format("   next in %.1f s%s",
                           std::max(0.0, std::chrono::duration<double>(*walk.next_at - shot.taken).count()),
                           walk.loop ? ", looping" : "");
        else
            head += "   stepped by key";
    } else {
        head = walk.finished ? "lamp check  done, all lamps off" : "lamp check  stopped";
    }
    put(y++, 0, head, A_BOLD);
    if (walk.running) {
        const std::string &nothing = walk.nothing[walk.index];
        if (!nothing.empty()) {
            put_wrapped(y, 7, nothing + "; not counted, space steps on", 1 + spare_rows);
        } else {
            const LampAnswer answer = walk.answers[walk.index];
            put(y, 7,
                answer == LampAnswer::NotChecked
                    ? std::string("is it lit as named, and only it?  y yes  n not lit  w another lamp lit")
                    : std::string("you said: ") + name_of(answer) + "; y n w to answer again",
                A_BOLD);
            if (walk.roads[walk.index] && walk.roads[walk.index]->board_watched)
                put_wrapped(y + 1, 7, road_verdict(*walk.roads[walk.index]), spare_rows,
                            road_agrees(*walk.roads[walk.index]) == false ? A_BOLD : A_NORMAL);
            else if (walk.roads[walk.index])
                put_wrapped(y + 1, 7, road_verdict(*walk.roads[walk.index]), spare_rows);
            else
                put(y + 1, 7, "setting the lamp word");
        }
    }
    y += 1 + spare_rows;
    y = draw_lamp_words(y, shot, setup);
    put_wrapped(y, 0, "so far " + walk_text(walk, setup.simulated), spare_rows);
    return y + spare_rows;
}

const char *keys_of(Mode mode, bool simulated)
{
    switch (mode) {
    case Mode::Pads:
        return "p end the pad check  r start it again  x dismiss  q quit";
    case Mode::Lamps:
        return "y/n/w answer  space next  b back  t timer  o loop  c end the lamp check  q quit";
    case Mode::Live:
        break;
    }
    return simulated ? "p pads  c lamps  1-8 P3IO  asdfghjkl EXTIO  u unplug  x dismiss  q quit"
                     : "p pads  c lamps  1-8 P3IO  asdfghjkl EXTIO  x dismiss  q quit";
}

void draw_status(int y, const Facts::Snapshot &shot, const std::string &notice)
{
    if (!notice.empty()) {
        put(y, 0, "? " + notice, A_BOLD | A_REVERSE);
        return;
    }
    if (!shot.status) {
        put(y, 0, "no warning or error to show");
        return;
    }
    const Problem &problem = *shot.status;
    std::string text = "! " + wall_time(problem.last_wall).substr(11, 8) + " " + problem.source + ": " + problem.text;
    if (problem.count > 1)
        text += format(" (%ux)", problem.count);
    const int room = COLS - 4;
    if (width_of(text) > room)
        text = text.substr(0, bytes_of(text, room - 1)) + cut_mark;
    text.resize(text.size() + static_cast<std::size_t>(std::max(0, room - width_of(text))), ' ');
    put(y, 0, text + " [x]", A_BOLD | A_REVERSE);
}

void draw_too_small(bool utf8)
{
    erase();
    const std::string need = std::string("window too small: need 80") + (utf8 ? "\xC3\x97" : "x") + "24";
    const std::string now = format("now %dx%d; q quits", COLS, LINES);
    // 28 is the width of the message in columns. Its size() would give 29 with the UTF-8 sign,
    // which has two bytes but fills one column. In a window of one line the row becomes -1, which
    // put skips.
    put(LINES / 2 - 1, std::max(0, (COLS - 28) / 2), need, A_BOLD);
    put(LINES / 2, std::max(0, (COLS - static_cast<int>(now.size())) / 2), now);
    refresh();
}

// The link's health: its troubles counted, and the latest losses with when,
// how long and what brought the board back, where the window has room.
int draw_link(int y, int bottom, const Facts::Snapshot &shot)
{
    if (bottom - y < 4)
        return y;
    const LinkCounts &link = shot.link;
    const bool troubled =
        !shot.timeline.empty() || link.short_reads + link.give_ups + link.short_writes + link.extio_failures > 0;
    // Short of rows (80x24), one line, cut at the edge: the log keeps its rows.
    if (bottom - y < 8) {
        put(y++, 0, timeline_text(shot) + "; " + link_text(shot), troubled ? A_BOLD : A_NORMAL);
        return y;
    }
    put(y++, 0, timeline_text(shot), shot.timeline.empty() ? A_NORMAL : A_BOLD);
    put(y++, 0, link_text(shot), troubled ? A_BOLD : A_NORMAL);
    const std::size_t shown = std::min<std::size_t>(shot.timeline.size(), bottom - y >= 8 ? 3 : 1);
    for (std::size_t i = shot.timeline.size() - shown; i < shot.timeline.size(); ++i)
        put(y++, 0, loss_text(shot, i));
    return y;
}

void draw(const Facts::Snapshot &shot, const WalkState &walk, const Labels &labels, const ViewSetup &setup,
          const Controls &controls, bool finished)
{
    const Mode mode = controls.mode();
    erase();
    draw_head(shot, setup, mode);
    std::optional<std::vector<PadCheck::Entry>> check;
    if (mode == Mode::Pads && shot.pad_check)
        check = shot.pad_check->entries(facts_now(shot));
    draw_pads(shot, labels, setup.inputs, check ? &*check : nullptr, controls);

    int y = pads_top + pads_rows;
    const int status_row = LINES - 2;
    switch (mode) {
    case Mode::Live:
        draw_table(y, shot);
        y = draw_lamp_words(y + 3, shot, setup);
        break;
    case Mode::Pads:
        y += draw_pad_check(y, shot, setup, controls);
        break;
    case Mode::Lamps:
        draw_table(y, shot);
        y = draw_lamp_check(y + 3, shot, walk, setup);
        break;
    }
    y = draw_link(y, status_row, shot);
    if (y + 1 < status_row)
        draw_log(y, status_row, shot);
    draw_status(status_row, shot, controls.notice());
    if (finished)
        put(LINES - 1, 0, "the run is over: " + polls_text(shot).substr(0, polls_text(shot).find(':')) +
                              "; any key quits",
            A_REVERSE);
    else
        put(LINES - 1, 0, keys_of(mode, setup.simulated), A_REVERSE);
    refresh();
}
} // namespace

namespace {
SCREEN *screen_open = nullptr;
bool screen_utf8 = false;
} // namespace

bool open_screen()
{
    // Before newterm, so that ncurses keeps ours and the terminal comes back
    // even when the program dies.
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        std::signal(signal, on_fatal_signal);
    // The character set alone: numbers keep their C form.
    std::setlocale(LC_CTYPE, "");
    screen_utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    if (screen_utf8)
        cut_mark = "\xE2\x80\xA6";
    // newterm, unlike initscr, hands a terminal it cannot use back as null
    // instead of ending the process.
    screen_open = newterm(nullptr, stdout, stdin);
    if (screen_open == nullptr) {
        for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
            std::signal(signal, SIG_DFL);
        return false;
    }
    set_term(screen_open);
    cbreak(); // Ctrl-C still raises SIGINT, which ends the loop below
    noecho();
    keypad(stdscr, TRUE);
    curs_set(0);
    timeout(redraw_ms);
    return true;
}

void run_screen(Facts &facts, Host &host, const Labels &labels, const ViewSetup &setup, const std::atomic<bool> &stop)
{
    const bool utf8 = screen_utf8;
    Controls controls(facts, host, setup, setup.pad_check ? Mode::Pads : setup.lamp_check ? Mode::Lamps : Mode::Live);
    CheckEnds ends(facts, host, labels, setup);
    while (!stop.load()) {
        // Once the run is over its last figures stay until a key is pressed.
        const bool finished = host.finished();
        const Facts::Snapshot shot = facts.snapshot();
        const WalkState walk = host.walk();
        ends.look(shot, walk);
        if (LINES < need_lines || COLS < need_cols)
            draw_too_small(utf8);
        else
            draw(shot, walk, labels, setup, controls, finished);
        const int key = getch();
        if (!controls.pump())
            break;
        if (key == ERR || key == KEY_RESIZE)
            continue;
        if (finished)
            break;
        controls.key(key == KEY_ENTER ? key_enter : key);
        if (!controls.pump())
            break;
    }
    endwin();
    delscreen(screen_open);
    screen_open = nullptr;
}

} // namespace testmenu

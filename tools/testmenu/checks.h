// The operator's two checks, apart from any view: the pad check (every input
// pressed and released, stuck and chattering panels flagged) and the lamp
// table in force, which tells what each lamp word does on the board.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/board_model.h"
#include "labels.h"

namespace testmenu {

using Clock = std::chrono::steady_clock;

struct Input {
    int bit;
    std::string name;
};

// The inputs the pad check asks for, in the order of the pad bits: those the
// labels name, or every bit the board reports when they name none. Bits 0 to
// 3 only on an HD cabinet, which alone reports them.
std::vector<Input> cabinet_inputs(const Labels &labels, bool hd);

// The name of an input: its label, or "bit 16" where it has none.
std::string input_name(const Labels &labels, int bit);

class PadCheck {
public:
    // A panel down this long is stuck: in a wiring check the operator steps
    // on and off; a foot resting on a panel for seconds, or a panel that
    // never comes up, is what an operator must look at.
    static constexpr std::chrono::seconds stuck_after{3};
    // A panel down again this soon after it came up bounced: the fastest
    // repeated steps on one panel (some 13 a second) leave it up 35 ms or
    // more each time, while contact bounce and a loose wire toggle it within
    // a few ms. One bounce may be a hard landing; this many is chatter.
    static constexpr std::chrono::milliseconds chatter_gap{25};
    static constexpr unsigned chatter_bounces = 3;

    struct Entry {
        Input input;
        unsigned presses = 0;
        bool pressed = false;  // seen down
        bool released = false; // seen up after it was down: ticked
        bool down = false;
        Clock::time_point down_since{};
        std::optional<Clock::time_point> up_since; // the last release
        Clock::duration longest_hold{};
        unsigned bounces = 0;
        std::optional<Clock::time_point> stuck_at, chatter_at; // when flagged
        bool done() const { return pressed && released; }
        bool flagged() const { return stuck_at || chatter_at; }
    };

    PadCheck() = default;
    // Starts with the pad word as it stands: a panel down at the start counts
    // as pressed from then on.
    PadCheck(std::vector<Input> inputs, std::uint32_t word, Clock::time_point at);

    // Every change of the pad word, with the time of its poll; and the
    // passing of time, which flags a panel held too long. Both return the
    // entries flagged by it.
    std::vector<std::size_t> changed(std::uint32_t word, Clock::time_point at);
    std::vector<std::size_t> advance(Clock::time_point now);
    // The problem an entry's flag is: "P1 Up stuck: down for 3.0 s".
    std::string flag_problem(std::size_t index) const;

    // The entries as they stand at `now`: a panel still down past
    // stuck_after is flagged stuck from the moment it passed it.
    std::vector<Entry> entries(Clock::time_point now) const;
    Clock::time_point started() const { return started_; }
    // Every input seen pressed and released.
    bool complete() const;
    bool active() const { return !entries_.empty(); }

private:
    std::vector<Entry> entries_;
    Clock::time_point started_{};
};

// What a pad check found: a text for each view and the report.
struct PadSummary {
    std::size_t inputs = 0, seen = 0;
    std::vector<std::string> missing;
    std::vector<std::string> flagged; // "P1 Up stuck (held 3.4 s)"
    std::string next;                 // the first input not seen, empty when all are
    // Every input seen, none flagged.
    bool passed() const { return seen == inputs && flagged.empty(); }
    // "all 17 inputs seen", "16 of 17 inputs seen; missing: P2 St", then
    // "; flagged: ..." when any is.
    std::string line() const;
};
PadSummary summarize(const std::vector<PadCheck::Entry> &entries);
// "stuck (held 3.4 s)", "chatter (5 bounces)", joined; empty when not flagged.
std::string flag_text(const PadCheck::Entry &entry);

// The lamp writers the library may have in force, as seen from the host;
// what each lights is the library's own table (lamps/lamp_tables.h).
enum class LampTable {
    None,       // no board: lamp words go nowhere
    Deciding,   // Dragon, Chimera: SD or HD not known yet; nothing is sent
    SD,         // Dragon, Chimera, SD cabinet
    HD,         // Dragon, Chimera, HD cabinet, the settings' HD variant 0
    HDOverride, // Dragon, Chimera, HD cabinet, any other variant: EXTIO bit 14 follows P3IO bits 2 and 3
    P2io,       // P2IO board until a word with bit 2 or 3
    P2ioHD,     // P2IO board after one: EXTIO bit 14 follows P3IO bits 2 and 3
};
const char *name_of(LampTable table);
// The board outputs a P3IO word lights under a table; nullopt where the
// table sends nothing.
std::optional<std::uint8_t> board_outputs(LampTable table, std::uint32_t word);
// The P3IO bits a table lights something for, with what: "0:0,2 1:1,3 4:4",
// and ", outputs 2 3 always" on the P2IO tables.
std::string table_mapping(LampTable table);
// What the table does with EXTIO bit 14, or empty where the host's word is sent as it is.
std::string extio_note(LampTable table);
// A P3IO bit the table lights nothing for (an SD cabinet's bits 2 and 3,
// the HD table's bits 4 to 7); false while the table is not known.
bool lights_nothing(LampTable table, int bit);

// The model of a board type as the library's board table names it
// ("Dragon", "Chimera", "P2IO"); empty for NoBoard.
std::string model_name(BoardType type);
// The board type the library reports at each detection, from its value.
BoardType board_type_of(long value);

// The library's lamp state as the host can follow it: from the detection
// and decision lines it logs and from the words the host sends. The P2IO
// board changes its table without a line, on the first word with bit 2 or
// 3; the override writers re-send the EXTIO frame themselves.
class LampModel {
public:
    // A detection found this board (NoBoard: none); hd_variant is the
    // first character of the settings' fourth value as the library read it.
    // The library's lamp refresh soon after (within 16 answered polls) is
    // taken as done: the host waits for it before its next word.
    void detected(BoardType board, char hd_variant, Clock::time_point at);
    // The library's "detected sd lights" and "detected hd lights".
    void decided_sd();
    void decided_hd();

    // What the library does with a P3IO word, told before the host sends
    // it; the model moves on as the library will. Where the word changes
    // the table, the model takes the library's next lamp refresh (within 16
    // answered polls) as done: the host waits for it before its next word.
    struct P3io {
        LampTable table; // the table the word met
        std::optional<std::uint8_t> outputs; // what the board lights; nullopt: not sent
        bool switches = false;       // the word changed the table (P2IO, or the SD/HD decision)
        bool override_frame = false; // the library re-sends the EXTIO frame with a new bit 14
        std::uint32_t extio_after = 0; // the EXTIO lamps after that frame
    };
    P3io set_p3io(std::uint32_t word, Clock::time_point at);

    struct Extio {
        LampTable table = LampTable::None; // the table in force when it came
        bool switches = false;      // the word decided an SD cabinet
        std::uint32_t word = 0;    // the word after the library's bit-14 rule
        bool sent = false;          // it differs from the last one sent
        bool bit14_library = false; // bit 14 is the library's, not the host's
    };
    Extio set_extio(std::uint32_t word);

    LampTable table() const { return table_; }
    BoardType board() const { return board_; }
    bool hd_cabinet() const { return hd_; }
    // The P2IO table change, once it happened since the last detection.
    std::optional<Clock::time_point> switched_at() const { return switched_at_; }
    std::uint32_t switched_by() const { return switched_by_; }
    // The EXTIO word last sent (the library's own record of it).
    std::uint32_t extio_sent() const { return last_extio_; }

private:
    std::uint32_t apply_override(std::uint32_t word) const;
    // An override writer took a word: bit 14 follows its bits 2 and 3.
    void take_override(std::uint32_t word, P3io &outcome);

    BoardType board_ = BoardType::NoBoard;
    LampTable table_ = LampTable::None;
    char hd_variant_ = '0';
    bool detected_ = false, hd_ = false; // the library's lamps_detected and hd_cabinet
    bool override_ = true;
    std::uint32_t last_p3io_ = 0, last_extio_ = 0;
    std::optional<Clock::time_point> switched_at_;
    std::uint32_t switched_by_ = 0;
};

// The first character of the fourth value of the settings file in the
// current folder, as the library reads it; `previous` when the file has no
// such value, '0' (the default) when there is no file.
char read_hd_variant(char previous);
// The third value of that file, the EXTIO port; empty when there is none.
std::string read_extio_port();

} // namespace testmenu

// The keys of both views, the screen and the line mode: what each does in
// each mode. Keys are taken in the order they came, and one that cannot act
// yet waits for its moment (an answer for a lamp whose word is not out yet,
// a second panel while the first is still down), so that keys typed ahead,
// or piped in, act as they would one by one.
#pragma once

#include <deque>
#include <optional>
#include <string>

#include "facts.h"
#include "host.h"
#include "views.h"

namespace testmenu {

enum class Mode { Live, Pads, Lamps };

// Keys that are not characters.
inline constexpr int key_enter = '\n';

// The panel keys of the simulated cabinet, one an input in the order of the
// pad check: digits, then letters that no key of the pad check uses.
inline constexpr const char panel_keys[] = "1234567890abdefghijkl";

class Controls {
public:
    Controls(Facts &facts, Host &host, const ViewSetup &setup, Mode mode);

    void key(int key);
    // Acts on the keys that can act now; false once a key asked to quit.
    bool pump();
    Mode mode() const { return mode_; }
    // A question or a note for the person: the P3IO bit that would change
    // the table, a key that does nothing here. Empty when there is none.
    const std::string &notice() const { return notice_; }
    // The key that presses an input's panel, 0 where keys press none (not
    // the pad check, or a real cabinet).
    char panel_key(int bit) const;

private:
    enum class Outcome { Done, Wait, Quit };
    Outcome act(int key);
    Outcome lamp_check_key(int key);
    void lamp_key(int key);

    Facts &facts_;
    Host &host_;
    const ViewSetup &setup_;
    Mode mode_;
    std::deque<int> keys_;
    std::string notice_;
    std::optional<int> confirm_; // the lamp key pressed once, asking
    int last_panel_ = -1;
    Clock::time_point panel_up_{}; // the last panel pressed comes up
};

} // namespace testmenu

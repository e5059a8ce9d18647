// Single keys for the line mode, from whatever standard input is: a
// terminal or a Windows console (each key as it is pressed, not echoed, no
// Enter needed), or a pipe or file (its bytes, in order, as keys typed ahead).
#pragma once

#include <deque>
#include <memory>
#include <optional>

namespace testmenu {

class KeyInput {
public:
    KeyInput();
    ~KeyInput();
    KeyInput(const KeyInput &) = delete;
    KeyInput &operator=(const KeyInput &) = delete;

    // The next key if one came, without waiting.
    std::optional<int> key();
    // Waits up to `milliseconds` for a key (a console window's last key).
    std::optional<int> wait(int milliseconds);
    // The console window is this program's own: it closes with it (on
    // Windows, a program started from the Explorer).
    static bool own_window();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace testmenu

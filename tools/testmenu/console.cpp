#include "console.h"

#include <chrono>
#include <mutex>
#include <thread>

#ifdef _WIN32
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  include <windows.h>
#else
#  include <poll.h>
#  include <termios.h>
#  include <unistd.h>
#endif

namespace testmenu {

#ifdef _WIN32
struct KeyInput::State {
    HANDLE input = INVALID_HANDLE_VALUE;
    bool console = false;
    DWORD mode = 0;
    // A pipe or file is read on a thread of its own: a read there cannot be
    // asked to give up. It ends with the input, or with the process.
    std::mutex mutex;
    std::deque<int> keys;
    bool ended = false;
};

KeyInput::KeyInput() : state_(std::make_unique<State>())
{
    state_->input = GetStdHandle(STD_INPUT_HANDLE);
    if (state_->input == INVALID_HANDLE_VALUE || state_->input == nullptr)
        return;
    if (GetConsoleMode(state_->input, &state_->mode)) {
        state_->console = true;
        // Keys as they come, not lines, and not echoed.
        SetConsoleMode(state_->input, state_->mode & ~(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT));
        return;
    }
    State *state = state_.get();
    std::thread([state] {
        for (;;) {
            char byte = 0;
            DWORD read = 0;
            if (!ReadFile(state->input, &byte, 1, &read, nullptr) || read == 0)
                break;
            std::lock_guard lock(state->mutex);
            state->keys.push_back(static_cast<unsigned char>(byte));
        }
        std::lock_guard lock(state->mutex);
        state->ended = true;
    }).detach();
}

KeyInput::~KeyInput()
{
    if (state_->console) {
        SetConsoleMode(state_->input, state_->mode);
    } else if (state_->input != INVALID_HANDLE_VALUE && state_->input != nullptr) {
        // The reader thread may still use the state: it is left to the process.
        (void)state_.release();
    }
}

std::optional<int> KeyInput::key()
{
    if (state_->console) {
        DWORD waiting = 0;
        while (GetNumberOfConsoleInputEvents(state_->input, &waiting) && waiting > 0) {
            INPUT_RECORD record;
            DWORD read = 0;
            if (!ReadConsoleInputA(state_->input, &record, 1, &read) || read == 0)
                break;
            if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
                record.Event.KeyEvent.uChar.AsciiChar != 0)
                return static_cast<unsigned char>(record.Event.KeyEvent.uChar.AsciiChar);
        }
        return std::nullopt;
    }
    std::lock_guard lock(state_->mutex);
    if (state_->keys.empty())
        return std::nullopt;
    const int key = state_->keys.front();
    state_->keys.pop_front();
    return key;
}

bool KeyInput::own_window()
{
    // Only a console of its own that a person types into: not one made for
    // a program whose input comes from a pipe or a file.
    DWORD processes[2];
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) && GetConsoleProcessList(processes, 2) == 1;
}
#else
struct KeyInput::State {
    bool terminal = false;
    bool ended = false;
    termios saved{};
};

KeyInput::KeyInput() : state_(std::make_unique<State>())
{
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &state_->saved) == 0) {
        termios raw = state_->saved;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        state_->terminal = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
}

KeyInput::~KeyInput()
{
    if (state_->terminal)
        tcsetattr(STDIN_FILENO, TCSANOW, &state_->saved);
}

std::optional<int> KeyInput::key()
{
    if (state_->ended)
        return std::nullopt;
    pollfd ready{STDIN_FILENO, POLLIN, 0};
    if (poll(&ready, 1, 0) <= 0 || !(ready.revents & (POLLIN | POLLHUP)))
        return std::nullopt;
    unsigned char byte = 0;
    const ssize_t read_bytes = read(STDIN_FILENO, &byte, 1);
    if (read_bytes <= 0) {
        // The end of a pipe or file: no more keys.
        state_->ended = !state_->terminal;
        return std::nullopt;
    }
    return byte;
}

bool KeyInput::own_window() { return false; }
#endif

std::optional<int> KeyInput::wait(int milliseconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (const auto pressed = key())
            return pressed;
        if (std::chrono::steady_clock::now() >= until)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace testmenu

// Whether the terminal can draw the screen, looked up apart from the screen:
// term.h's capability names are macros that would clash with its code.
#include <curses.h>
#include <term.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "views.h"

namespace testmenu {

bool terminal_draws(std::string &why)
{
    const char *name = std::getenv("TERM");
    if (name == nullptr || *name == '\0') {
        why = "TERM is not set";
        return false;
    }
    int error = 0;
    // With a place for the error, an unknown terminal is an answer, not an exit.
    if (setupterm(nullptr, STDOUT_FILENO, &error) != OK) {
        why = std::string("the terminal TERM=") + name +
              (error == 0 ? " is a hardcopy or generic one" : " is unknown here");
        return false;
    }
    const auto has = [](const char *capability) {
        const char *value = tigetstr(capability);
        return value != nullptr && value != reinterpret_cast<const char *>(-1);
    };
    const bool draws = !tigetflag("hc") && has("cup") && has("clear");
    del_curterm(cur_term);
    cur_term = nullptr;
    if (!draws)
        why = std::string("the terminal TERM=") + name + " cannot place the cursor";
    return draws;
}

} // namespace testmenu

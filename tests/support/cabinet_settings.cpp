// Prints the settings file of the folder the USB tests run in unless they
// name another: the simulated cabinet's own text, with no EXTIO port, so that
// no test reaches the machine's own COM1.
#include <cstdio>

#include "settings_file.h"

int main()
{
    std::fputs(sim::settings_text("VNONE").c_str(), stdout);
    return 0;
}

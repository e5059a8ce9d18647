// The test menu's simulated cabinet is a part it loads later, so TSan would
// never read the part's suppressions: the menu carries them itself.
#include "tsan_suppressions.h"

extern "C" __attribute__((visibility("default"), used)) const char *__tsan_default_suppressions()
{
    return sim::tsan_suppressions;
}

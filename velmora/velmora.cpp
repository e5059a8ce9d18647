// Stand-in for the host's input library on machines without the host, for
// the tests and simulated runs only (never installed or shipped): it accepts
// every call and does nothing of consequence. It keeps the first calls it
// took, which velmora_recorded hands back to a test.
#include <cstring>
#include <mutex>

#include "velmora.h"

#ifdef _WIN32
#  define VELMORA_API /* exported through velmora.def */
#else
#  define VELMORA_API __attribute__((visibility("default")))
#endif

namespace {
struct Call {
    const char *name;
    void *a, *b, *c;
    char text[32];
};
constexpr int kept = 256;
std::mutex calls_mutex;
Call calls[kept];
int count = 0;

void record(const char *name, void *a, void *b, void *c, const char *text)
{
    std::lock_guard lock(calls_mutex);
    if (count == kept)
        return;
    Call &call = calls[count++];
    call = {name, a, b, c, {}};
    if (text != nullptr)
        std::strncpy(call.text, text, sizeof call.text - 1);
}
} // namespace

extern "C" {

VELMORA_API int input_init(void *a, void *b, void *c)
{
    record("input_init", a, b, c, nullptr);
    return 1;
}

VELMORA_API int mapper_config_load(const char *name)
{
    record("mapper_config_load", nullptr, nullptr, nullptr, name ? name : "(null)");
    return 1;
}

VELMORA_API void input_fini(void) { record("input_fini", nullptr, nullptr, nullptr, nullptr); }

// The index-th call taken (from 0): its name, its three values and its text
// (mapper_config_load's name, else empty). Returns how many were kept.
VELMORA_API int velmora_recorded(int index, const char **name, void **a, void **b, void **c, const char **text)
{
    std::lock_guard lock(calls_mutex);
    if (index >= 0 && index < count) {
        *name = calls[index].name;
        *a = calls[index].a;
        *b = calls[index].b;
        *c = calls[index].c;
        *text = calls[index].text;
    }
    return count;
}
}

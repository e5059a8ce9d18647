#include "fake_velmora.h"

// The stand-in's own call: the program links the stand-in, so the library
// finds that copy loaded and its calls land there.
extern "C" int velmora_recorded(int index, const char **name, void **a, void **b, void **c, const char **text);

std::vector<VelmoraCall> velmora_calls()
{
    std::vector<VelmoraCall> calls;
    const char *name = nullptr, *text = nullptr;
    void *a = nullptr, *b = nullptr, *c = nullptr;
    const int count = velmora_recorded(-1, &name, &a, &b, &c, &text);
    for (int i = 0; i < count; ++i) {
        velmora_recorded(i, &name, &a, &b, &c, &text);
        calls.push_back({name, a, b, c, text});
    }
    return calls;
}

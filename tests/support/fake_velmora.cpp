/*
 * Stands in for three C entry points, each of which appends its name and arguments to one
 * mutex-guarded list that velmora_calls() copies out. The two that return a value report 0, and a
 * null config name is kept as "(null)".
 */
#include "fake_velmora.h"
#include "velmora.h"

#include <mutex>

namespace {
std::mutex calls_mutex;
std::vector<VelmoraCall> calls;

void record(VelmoraCall call)
{
    std::lock_guard lock(calls_mutex);
    calls.push_back(std::move(call));
}
} // namespace

std::vector<VelmoraCall> velmora_calls()
{
    std::lock_guard lock(calls_mutex);
    return calls;
}

extern "C" int input_init(void *a, void *b, void *c)
{
    record({"input_init", a, b, c, {}});
    return 0;
}

extern "C" int mapper_config_load(const char *name)
{
    record({"mapper_config_load", nullptr, nullptr, nullptr, name ? name : "(null)"});
    return 0;
}

extern "C" void input_fini(void) { record({"input_fini", nullptr, nullptr, nullptr, {}}); }

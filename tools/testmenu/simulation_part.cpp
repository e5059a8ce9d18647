#include "simulation_part.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#ifndef _WIN32
#  include <dlfcn.h>
#endif

namespace testmenu {

#ifdef _WIN32

std::string simulation_part_path() { return {}; }
std::unique_ptr<Simulation> simulate(std::optional<sim::Model> model, bool hd) { return make_simulation(model, hd); }
std::unique_ptr<Simulation> replay(const std::string &capture, const std::string &calls, const std::atomic<bool> *stop)
{
    return make_replay(capture, calls, stop);
}

#else

std::string simulation_part_path()
{
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        const fs::path installed = self.parent_path() / KIVIO_INSTALLED_SIMULATION;
        if (fs::exists(installed, error))
            return installed.lexically_normal().string();
    }
    return KIVIO_BUILD_SIMULATION;
}

namespace {
std::unique_ptr<Simulation> from_part(const char *capture, const char *calls, const std::atomic<bool> *stop,
                                      std::optional<sim::Model> model, bool hd)
{
    // Preloaded, the part is in the program's global scope.
    using Entry = decltype(&kivio_testmenu_simulation);
    const auto entry = reinterpret_cast<Entry>(dlsym(RTLD_DEFAULT, "kivio_testmenu_simulation"));
    if (entry == nullptr)
        throw std::runtime_error("the simulation part " + simulation_part_path() + " is not loaded");
    char problem[512] = "";
    Simulation *made = entry(capture, calls, stop, model ? static_cast<int>(*model) : -1, hd, problem, sizeof problem);
    if (made == nullptr)
        throw std::runtime_error(problem);
    return std::unique_ptr<Simulation>(made);
}
} // namespace

std::unique_ptr<Simulation> simulate(std::optional<sim::Model> model, bool hd)
{
    return from_part(nullptr, nullptr, nullptr, model, hd);
}
std::unique_ptr<Simulation> replay(const std::string &capture, const std::string &calls, const std::atomic<bool> *stop)
{
    return from_part(capture.c_str(), calls.empty() ? nullptr : calls.c_str(), stop, std::nullopt, false);
}

#endif

} // namespace testmenu

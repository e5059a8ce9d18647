// The simulation part's entry (kivio-testmenu-sim.so): the program finds it
// by name, and no exception crosses into the program.
#include <cstdio>
#include <exception>

#include "simulation_part.h"

extern "C" __attribute__((visibility("default"))) testmenu::Simulation *
kivio_testmenu_simulation(const char *capture, const char *calls, const std::atomic<bool> *stop, int model, bool hd,
                          char *problem, std::size_t problem_size) noexcept
{
    try {
        std::unique_ptr<testmenu::Simulation> made =
            capture != nullptr ? testmenu::make_replay(capture, calls != nullptr ? calls : "", stop)
                               : testmenu::make_simulation(
                                     model < 0 ? std::nullopt : std::optional(static_cast<sim::Model>(model)), hd);
        return made.release();
    } catch (const std::exception &error) {
        std::snprintf(problem, problem_size, "%s", error.what());
    }
    return nullptr;
}

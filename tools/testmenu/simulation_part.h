// Where the program gets its simulated cabinet. On Linux the cabinet is a
// part of its own, kivio-testmenu-sim.so (the boards on umockdev's bus),
// preloaded only when the program starts again for --simulate or --replay;
// the program itself needs no umockdev. On Windows it is built in.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "simulation.h"

namespace testmenu {

// The part's file: the installed one beside the program's library folder,
// else the build tree's. Empty on Windows.
std::string simulation_part_path();

// Both throw std::exception when the cabinet cannot be set up (on Linux,
// also when the part is not loaded).
std::unique_ptr<Simulation> simulate(std::optional<sim::Model> model, bool hd);
std::unique_ptr<Simulation> replay(const std::string &capture, const std::string &calls,
                                   const std::atomic<bool> *stop);

} // namespace testmenu

// The part's one entry, found by name: a cabinet (from the capture when it
// is not null, with the calls file when that is not null, read until stop;
// else of model, -1 for none), or null with the reason in problem.
extern "C" testmenu::Simulation *kivio_testmenu_simulation(const char *capture, const char *calls,
                                                           const std::atomic<bool> *stop, int model, bool hd,
                                                           char *problem, std::size_t problem_size) noexcept;

// The names --simulate takes, and the simulated player's scripts: read by
// the program itself, before any simulated cabinet is made.
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "simulation.h"

namespace testmenu {

std::optional<std::optional<sim::Model>> simulated_model(const std::string &name)
{
    if (name == "none")
        return std::optional<sim::Model>();
    if (const auto model = sim::model_named(name))
        return model;
    return std::nullopt;
}

const char *name_of(sim::Model model) { return sim::name_of(model); }

namespace {
// A scripted tap lasts long enough that polls held up by a loaded machine
// (under Wine, now and then 100 ms and more between two) still see it.
constexpr auto tap_down = std::chrono::milliseconds(150);
constexpr auto tap_up = std::chrono::milliseconds(100);
// Faster than any foot: see the pad check's chatter threshold.
constexpr auto chatter_half = std::chrono::milliseconds(6);
constexpr unsigned chatter_times = 20;

std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::size_t begin = 0;
    for (;;) {
        const auto end = text.find(separator, begin);
        parts.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos)
            return parts;
        begin = end + 1;
    }
}

long number(const std::string &step, const std::string &text, long low, long high)
{
    char *end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < low || value > high)
        throw ScriptError("step '" + step + "': " + (text.empty() ? std::string("a number is missing")
                                                                    : "'" + text + "' is not a number from " +
                                                                          std::to_string(low) + " to " +
                                                                          std::to_string(high)));
    return value;
}

void tap(PlayerScript &script, int bit)
{
    script.steps.push_back({1u << bit, tap_down});
    script.steps.push_back({0, tap_up});
}
} // namespace

PlayerScript parse_player_script(const std::string &text, const std::vector<int> &inputs)
{
    PlayerScript script;
    for (const std::string &step : split(text, ',')) {
        const std::vector<std::string> words = split(step, ':');
        const std::string &what = words[0];
        const auto arguments = [&](std::size_t least, std::size_t most) {
            if (words.size() < least + 1 || words.size() > most + 1)
                throw ScriptError("step '" + step + "': " + what + " takes " +
                                  (least == most ? std::to_string(least) : std::to_string(least) + " or " +
                                                                               std::to_string(most)) +
                                  (most == 1 ? " value" : " values"));
        };
        const auto bit = [&](const std::string &word) {
            const int value = static_cast<int>(number(step, word, 0, 23));
            if (std::find(inputs.begin(), inputs.end(), value) == inputs.end())
                throw ScriptError("step '" + step + "': the cabinet has no input on pad bit " + word);
            return value;
        };
        if (what == "all" || what == "all-but") {
            arguments(what == "all" ? 0 : 1, what == "all" ? 0 : 1);
            const int left_out = what == "all" ? -1 : bit(words[1]);
            for (int input : inputs)
                if (input != left_out)
                    tap(script, input);
        } else if (what == "tap") {
            arguments(1, 1);
            tap(script, bit(words[1]));
        } else if (what == "hold") {
            arguments(2, 2);
            const int held = bit(words[1]);
            script.steps.push_back({1u << held, std::chrono::milliseconds(number(step, words[2], 1, 600000))});
            script.steps.push_back({0, tap_up});
        } else if (what == "chatter") {
            arguments(1, 2);
            const int chattering = bit(words[1]);
            const long times = words.size() > 2 ? number(step, words[2], 1, 10000) : chatter_times;
            for (long i = 0; i < times; ++i) {
                script.steps.push_back({1u << chattering, chatter_half});
                script.steps.push_back({0, chatter_half});
            }
            script.steps.push_back({0, tap_up});
        } else if (what == "wait") {
            arguments(1, 1);
            script.steps.push_back({0, std::chrono::milliseconds(number(step, words[1], 0, 600000))});
        } else if (what == "end") {
            arguments(0, 0);
            script.steps.push_back({0, std::chrono::milliseconds(0), true});
        } else {
            throw ScriptError("step '" + step + "': expected all, all-but, tap, hold, chatter, wait or end");
        }
    }
    return script;
}

} // namespace testmenu

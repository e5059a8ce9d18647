#include "host_calls.h"

#include <fstream>
#include <sstream>

namespace sim {

namespace {
std::uint32_t number(const std::string &text, std::size_t line)
{
    try {
        std::size_t used = 0;
        const unsigned long value = std::stoul(text, &used, 0);
        if (used == text.size() && value <= 0xFFFFFFFFul)
            return static_cast<std::uint32_t>(value);
    } catch (const std::exception &) {
    }
    throw HostCallsError("line " + std::to_string(line) + ": \"" + text + "\" is no 32-bit number");
}

struct CallName {
    const char *name;
    HostCall::Kind kind;
    bool argument; // a word handed over
    bool result;   // a result compared
};
constexpr CallName call_names[] = {
    {"kiv_io_init", HostCall::Kind::Init, false, true},
    {"kiv_io_read_pad", HostCall::Kind::ReadPad, false, true},
    {"kiv_io_set_lights_p3io", HostCall::Kind::SetLightsP3io, true, false},
    {"kiv_io_set_lights_extio", HostCall::Kind::SetLightsExtio, true, false},
    {"kiv_io_fini", HostCall::Kind::Fini, false, false},
};
} // namespace

HostCalls parse_host_calls(const std::string &text)
{
    HostCalls parsed;
    std::istringstream in(text);
    std::string line;
    for (std::size_t number_of_line = 1; std::getline(in, line); ++number_of_line) {
        if (const std::size_t hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        std::vector<std::string> word;
        for (std::string w; words >> w;)
            word.push_back(w);
        if (word.empty())
            continue;
        auto wrong = [&](const std::string &why) {
            return HostCallsError("line " + std::to_string(number_of_line) + ": " + why);
        };
        if (word[0] == "model") {
            if (word.size() != 2 || !model_named(word[1]))
                throw wrong("model takes one of the models' names");
            parsed.model = model_named(word[1]);
            continue;
        }
        if (word[0] == "hd") {
            if (word.size() != 2)
                throw wrong("hd takes the cabinet's hd= value");
            parsed.hd_variant = word[1];
            continue;
        }
        const CallName *call = nullptr;
        for (const CallName &c : call_names)
            if (word[0] == c.name)
                call = &c;
        if (call == nullptr)
            throw wrong("\"" + word[0] + "\" is no call of the host's, nor model or hd");
        const std::size_t wanted = call->argument || call->result ? 2 : 1;
        if (word.size() != wanted)
            throw wrong(std::string(call->name) + (wanted == 2 ? " takes one number" : " takes none"));
        HostCall host_call;
        host_call.kind = call->kind;
        host_call.record = number_of_line;
        host_call.return_record = number_of_line;
        if (call->argument)
            host_call.argument = number(word[1], number_of_line);
        if (call->result)
            host_call.result = number(word[1], number_of_line);
        parsed.calls.push_back(host_call);
    }
    if (parsed.calls.empty())
        throw HostCallsError("no host calls named");
    return parsed;
}

HostCalls read_host_calls(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw HostCallsError("cannot open " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return parse_host_calls(text.str());
}

} // namespace sim

#pragma once

#include <string>
#include <vector>

// What the library asked of the host's input library, in order.
struct VelmoraCall {
    std::string name;
    void *a = nullptr, *b = nullptr, *c = nullptr;
    std::string text;
};

std::vector<VelmoraCall> velmora_calls();

// The device list EnumDevices fills: count NUL-terminated strings in a row.
#pragma once

#include <string>
#include <vector>

inline std::vector<std::string> Split(const char* buf, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        out.emplace_back(buf);
        buf += out.back().size() + 1;
    }
    return out;
}

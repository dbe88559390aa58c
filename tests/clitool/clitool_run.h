// Runs tolva-tool as a child process against virtual tokens plugged into
// this process's umockdev testbed.
#pragma once

#include <string>
#include <vector>

#include "Testbed.h"

namespace clitool {

vt::Testbed& Bed();

struct Result {
    int code = -1;
    std::string out, err;
    std::string all() const { return out + err; }
};

// Runs tolva-tool with `args`, `input` on its standard input (a pipe, never a
// terminal) and extra NAME=VALUE environment entries. A tool that hangs is
// killed after two minutes.
Result Tool(const std::vector<std::string>& args, const std::string& input = "",
            const std::vector<std::string>& env = {});

bool Contains(const std::string& hay, const std::string& needle);

}  // namespace clitool

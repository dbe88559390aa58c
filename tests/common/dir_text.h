// The text of every file in a folder (a log folder of hourly files), one
// after the other; empty when the folder cannot be read.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tolva_test {

inline std::string DirText(const std::string& dir) {
    std::string all;
    std::error_code ec;
    for (auto& f : std::filesystem::directory_iterator(dir, ec)) {
        std::ifstream in(f.path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
}

}  // namespace tolva_test

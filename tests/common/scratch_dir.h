// A private scratch folder of this test process: under the build tree's
// test area when the test runs from CTest (TOLVA_TEST_TMP), else /tmp.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace tolva_test {

// root/<prefix><pid>, owner-only; made when missing.
inline std::string ProcessScratchDir(const std::string& prefix) {
    const char* base = getenv("TOLVA_TEST_TMP");
    const std::string root = base && *base ? base : "/tmp";
    mkdir(root.c_str(), 0700);
    const std::string dir = root + "/" + prefix + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    return dir;
}

}  // namespace tolva_test

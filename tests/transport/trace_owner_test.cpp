// The command trace refuses folders and files that another user prepared,
// second names of a file and planted FIFOs, and goes on without the file.
// This build's trace folder lies in the build tree (TOLVA_MSP_TRACE_DIR), so
// the shared one is never touched.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Util.h"

namespace {

std::string Folder() {
    std::string d = TOLVA_MSP_TRACE_DIR;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    return d;
}
std::string File() { return Folder() + "/MSP.txt"; }

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

uid_t OtherUid() {
    struct passwd* pw = getpwnam("nobody");
    return pw ? pw->pw_uid : 65534;
}

// One trace line; a line that hangs (on a FIFO) is let through by a reader
// and counts as a failure.
bool TraceLine(const std::string& text) {
    auto f = std::async(std::launch::async, [text] { CUtil::DebugPrint(1, "%s", text.c_str()); });
    if (f.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
    int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, File().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    char sink[512];
    for (int i = 0; i < 300 && f.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i)
        while (fd >= 0 && read(fd, sink, sizeof sink) > 0) {
        }
    if (fd >= 0) close(fd);
    if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) std::abort();
    return false;
}

TEST(TraceOwner, ForeignFoldersFilesLinksAndFifosGetNoLine) {
    std::string parent = Folder().substr(0, Folder().rfind('/'));
    std::error_code ec;
    std::filesystem::remove_all(parent, ec);
    ASSERT_TRUE(std::filesystem::create_directories(parent, ec)) << ec.message();
    chmod(parent.c_str(), 0755);
    const uid_t other = OtherUid();
    const std::string dir = Folder(), file = File();

    struct Case {
        const char* what;
        std::function<bool()> plant;  // prepares the folder (and file)
        bool traced;                  // the line lands in a file of ours
    } cases[] = {
        {"another user's open folder and file",
         [&] {
             bool ok = mkdir(dir.c_str(), 0777) == 0 && chmod(dir.c_str(), 0777) == 0;
             std::ofstream(file) << "theirs\n";
             return ok && chmod(file.c_str(), 0666) == 0 && chown(file.c_str(), other, other) == 0 &&
                    chown(dir.c_str(), other, other) == 0;
         },
         false},
        {"another user's closed folder",
         [&] { return mkdir(dir.c_str(), 0755) == 0 && chown(dir.c_str(), other, other) == 0; }, false},
        {"another user's file in our folder",
         [&] {
             bool ok = mkdir(dir.c_str(), 0755) == 0;
             std::ofstream(file) << "theirs\n";
             return ok && chmod(file.c_str(), 0666) == 0 && chown(file.c_str(), other, other) == 0;
         },
         false},
        {"a second name of another file",
         [&] {
             bool ok = mkdir(dir.c_str(), 0755) == 0;
             std::ofstream(dir + "/elsewhere.txt") << "theirs\n";
             return ok && link((dir + "/elsewhere.txt").c_str(), file.c_str()) == 0;
         },
         false},
        {"FIFO", [&] { return mkdir(dir.c_str(), 0755) == 0 && mkfifo(file.c_str(), 0666) == 0; }, false},
        {"our own folder", [&] { return mkdir(dir.c_str(), 0755) == 0; }, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.plant());
        struct stat before {};
        bool existed = lstat(file.c_str(), &before) == 0;
        std::string text = existed && S_ISREG(before.st_mode) ? ReadWhole(file) : "";
        std::string line = "trace-owner-case-" + std::to_string(n);

        EXPECT_TRUE(TraceLine(line)) << "the trace hung";

        struct stat after {};
        bool exists = lstat(file.c_str(), &after) == 0;
        if (c.traced) {
            EXPECT_TRUE(exists && S_ISREG(after.st_mode) && after.st_uid == geteuid());
            EXPECT_NE(std::string::npos, ReadWhole(file).find(line));
        } else if (existed) {
            EXPECT_EQ(before.st_ino, after.st_ino);
            if (S_ISREG(before.st_mode)) {
                EXPECT_EQ(text, ReadWhole(file)) << "written into";
            }
        } else {
            EXPECT_FALSE(exists) << "created in a foreign folder";
        }
        // Moved aside, not removed: a new folder never takes an old inode
        // number while the trace may still hold the old one.
        ASSERT_EQ(0, rename(dir.c_str(), (parent + "/old" + std::to_string(n++)).c_str()));
    }
    std::filesystem::remove_all(parent, ec);
}

}  // namespace

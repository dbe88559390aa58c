// tolva-vtoken run as a user starts it: not under umockdev (it re-executes
// itself through umockdev-wrapper), with a child program as its command.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int RunTool(const std::string& args) {
    std::string cmd = std::string(TOLVA_VTOKEN) + " run " + args;
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(VtokenRun, ChildSeesTheTokenAndItsStatusIsReturned) {
    EXPECT_EQ(RunTool("--token t:bot -- " + std::string(VTOKEN_PROBE)), 0);
    EXPECT_EQ(RunTool("--token t:bot -- sh -c 'exit 7'"), 7);
}

// The trace file records the exchange with the PIN starred, and is private.
TEST(VtokenRun, TraceFileMasksThePin) {
    std::string dir = std::string(getenv("TOLVA_TEST_TMP") ? getenv("TOLVA_TEST_TMP") : "/tmp");
    mkdir(dir.c_str(), 0700);
    std::string trace = dir + "/vtoken-trace-" + std::to_string(getpid()) + ".txt";
    unlink(trace.c_str());
    ASSERT_EQ(RunTool("--trace " + trace + " --token t:bot -- " + std::string(VTOKEN_PROBE) + " verify"), 0);
    std::ifstream in(trace);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("t > 0020000106************"), std::string::npos) << text;
    EXPECT_EQ(text.find("313233343536"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(trace.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    unlink(trace.c_str());
}

TEST(VtokenRun, BadArgumentsAreRefused) {
    EXPECT_EQ(RunTool("--token t:usb -- true"), 2);
    EXPECT_EQ(RunTool("--token t:bot"), 2);
    EXPECT_EQ(RunTool("--token t:bot --token t:hid -- true"), 2);
}

}  // namespace

// The control channel of tolva-vtoken: commands from another process reach
// the testbed and its cards; the socket is private.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "Control.h"
#include "ScriptCard.h"
#include "Testbed.h"

namespace {

// Each test gets a fresh testbed holding a bulk-only token named a and a HID token named b, plus a
// control server bound to it. Commands travel through RunControlClient over the server's socket,
// taking the same route as commands from another process.
class CtlTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tb.Ok()) << tb.Error();
        // The raw pointers are kept only to read the cards' counters and policy; once wrapped in
        // unique_ptr, the cards are owned by the testbed.
        a = new ScriptCard();
        b = new ScriptCard();
        ida = tb.AddBot("a", std::unique_ptr<vt::VirtualCard>(a));
        idb = tb.AddHid("b", std::unique_ptr<vt::VirtualCard>(b));
        std::string err;
        // With an empty path the server picks its own location; the socket test reads it back
        // through Path().
        ASSERT_TRUE(server.Start("", &err)) << err;
    }
    // Returns the client's exit status: 0 for a command carried out, 1 for a refused one and 2
    // when the socket cannot be reached.
    int Ctl(const std::string& line) { return vtool::RunControlClient(server.Path(), line); }

    // tb is declared before server, so it is built first and destroyed last; the server is
    // therefore never left holding a dead testbed.
    vt::Testbed tb;
    vtool::ControlServer server{tb};
    ScriptCard *a = nullptr, *b = nullptr;
    int ida = -1, idb = -1;
};

TEST_F(CtlTest, CommandsReachTheNamedToken) {
    EXPECT_EQ(Ctl("press a"), 0);
    EXPECT_EQ(Ctl("cancel b"), 0);
    EXPECT_EQ(a->presses, 1);
    EXPECT_EQ(b->cancels, 1);
    EXPECT_EQ(Ctl("policy b confirm 250"), 0);
    EXPECT_EQ(b->policy, vt::KeyPolicy::ConfirmAfter);
    EXPECT_EQ(b->policyDelayMs, 250);
    EXPECT_EQ(Ctl("policy a never"), 0);
    EXPECT_EQ(a->policy, vt::KeyPolicy::NeverAnswer);

    std::string oldNode = tb.NodePath(ida);
    EXPECT_EQ(Ctl("unplug a"), 0);
    EXPECT_FALSE(tb.IsPlugged(ida));
    // Unplugging a token that is already out is refused with status 1.
    EXPECT_EQ(Ctl("unplug a"), 1);  // already out
    EXPECT_EQ(Ctl("plug a"), 0);
    EXPECT_TRUE(tb.IsPlugged(ida));
    // A replug yields a new device node, so a path saved before the unplug no longer matches.
    EXPECT_NE(tb.NodePath(ida), oldNode);
}

TEST_F(CtlTest, AmbiguousOrBadCommandsAreRefused) {
    // With two tokens plugged, a command without a name is refused instead of picking one.
    EXPECT_EQ(Ctl("press"), 1);  // two tokens: the name is needed
    EXPECT_EQ(Ctl("policy a sometimes"), 1);
    EXPECT_EQ(Ctl("policy a confirm soon"), 1);
    EXPECT_EQ(Ctl("explode a"), 1);
    EXPECT_EQ(a->presses + b->presses, 0);
    // Status 2 separates an unreachable socket from a command the server refused.
    EXPECT_EQ(vtool::RunControlClient("/nonexistent/socket", "list"), 2);
}

TEST_F(CtlTest, SocketIsPrivateAndNeverReplacesAFile) {
    struct stat st, dir;
    ASSERT_EQ(lstat(server.Path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string parent = server.Path().substr(0, server.Path().rfind('/'));
    ASSERT_EQ(lstat(parent.c_str(), &dir), 0);
    EXPECT_EQ(dir.st_mode & 0777, 0700u);

    // A second server on the same path fails instead of taking it over.
    vtool::ControlServer other(tb);
    std::string err;
    // Starting on the path of a live socket fails; the press that follows shows the first server
    // still answers.
    EXPECT_FALSE(other.Start(server.Path(), &err));
    EXPECT_EQ(Ctl("press a"), 0);

    std::string path = server.Path();
    server.Stop();
    // Stop removes both the socket and its private folder.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_NE(access(parent.c_str(), F_OK), 0);
}

}  // namespace

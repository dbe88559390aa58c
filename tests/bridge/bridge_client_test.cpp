// The library's side of the pipes against a scripted manager: request and
// reply layouts, cancel, short replies, retry tips, a missing or dying
// manager (bounded), concurrent clients, and planted paths refused.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include "Log.h"
#include "SKFInit.h"
#include "bridge/BridgeConfig.h"
#include "bridge/CommFunc.h"
#include "bridge_peer.h"
#include "dir_text.h"

using namespace bridgetest;

namespace {

// Bound handed to the bridge as the fourth config field; the timing checks measure against it, so
// with 600 the no-manager calls must last between 550 and 2099 ms.
constexpr int kBoundMs = 600;

// Whole milliseconds on the steady clock since t0, truncated, so a wall-clock change cannot skew
// the timing checks.
int64_t MsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Each test gets a scratch directory named after it, holding the request pipe (s_), the reply pipe
// (c_), the pipe lock and the manager lock; the bridge and manager are pointed there before the
// test and the directory is deleted after.
class BridgeClient : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = ScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        s_ = dir_ + "/QX_TOLVA_SFIFO";
        c_ = dir_ + "/QX_TOLVA_CFIFO";
        lock_ = dir_ + "/QX_TOLVA_FIFO.lock";
        mgrLock_ = dir_ + "/qxtolvalockfile";
        // Only c_str pointers of the members are passed; the members are not reassigned during a
        // test, so those pointers stay valid for its whole run.
        BridgeSetConfig(BridgeConfig{s_.c_str(), c_.c_str(), lock_.c_str(), kBoundMs});
        // The forked children below take this lock file with lockf to stand in for a living
        // manager.
        SkfSetManagerConfig(SkfStartConfig{mgrLock_.c_str(), nullptr});
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string dir_, s_, c_, lock_, mgrLock_;
};

// 128 zero bytes with v little-endian in the first four, so 0x6985 gives 85 69 00 00 followed by
// zeros.
std::string StatusReply(uint32_t v) {
    std::string r(128, '\0');
    PutLe32(r, 0, v);
    return r;
}

// call gets the out buffer and returns the status; expectRequest is the whole request the manager
// must receive, compared byte for byte.
struct Case {
    const char* name;
    std::function<uint32_t(char* out)> call;
    std::string expectRequest;
    std::string reply;
    uint32_t expectRv;
    std::string expectOut;  // prefix expected in out (when rv is 0)
};

TEST_F(BridgeClient, RequestAndReplyLayouts) {
    // Tag then fields at fixed offsets: the 11-byte tag, the name length 5 at 11 and the name at
    // 15, matching the name array below.
    std::string signTipParam = Block(256, "SetTipParam");
    PutLe32(signTipParam, 11, 5);
    memcpy(&signTipParam[15], "con-1", 5);
    // The 6-byte tag, then timeout 60 at 6 and the two flag bytes at 10 and 11, as in
    // VerifyPINTipByFIFO(60, 1, 1).
    std::string pinTip = Block(256, "PINTip");
    PutLe32(pinTip, 6, 60);
    pinTip[10] = 1;
    pinTip[11] = 1;
    // The 7-byte tag, the first argument 2 at 7 and 45 at 8, as in SignTipByFIFO(2, 45, o); the
    // retry tip puts its count after its 14-byte tag.
    std::string signTip = Block(256, "SignTip");
    signTip[7] = 2;
    PutLe32(signTip, 8, 45);
    std::string retry = Block(256, "RetryTipByFIFO");
    PutLe32(retry, 14, 7);
    // Change reply: status 0, length 6, then 8 bytes at 8; the cases expect its first 16 bytes
    // copied into out unchanged.
    std::string change(128, '\0');
    PutLe32(change, 0, 0);
    PutLe32(change, 4, 6);
    memcpy(&change[8], "New2468x", 8);
    // Sign reply of length 3 at offset 4 with data at 8, so the expected prefix is 8 header bytes
    // plus 3, which is 11.
    std::string sign(2048, '\0');
    PutLe32(sign, 4, 3);
    memcpy(&sign[8], "\x01\x02\x03", 3);
    // A writable array because SignTipParamPaByFIFO takes char*; the lambda captures it by
    // reference.
    char name[] = "con-1";

    // "Cancel123" also yields 4, so a reply that starts with Cancel counts as cancel; initialize
    // returns 0 yet copies the status word into out, while set tip param and pin tip return the
    // status word itself.
    std::vector<Case> cases = {
        {"verify", [](char* o) { return PINOperateByFIFO(1, o, 0); }, Block(32, "VerifyPIN"),
         Block(128, "Pa55word"), 0, "Pa55word"},
        {"verify cancelled", [](char* o) { return PINOperateByFIFO(1, o, 0); }, Block(32, "VerifyPIN"),
         Block(128, "Cancel"), 4, ""},
        {"typed Cancel is cancel", [](char* o) { return PINOperateByFIFO(1, o, 0); }, Block(32, "VerifyPIN"),
         Block(128, "Cancel123"), 4, ""},
        {"change user", [](char* o) { return PINOperateByFIFO(2, o, 0); }, Block(32, "ChangePIN"), change, 0,
         change.substr(0, 16)},
        {"change admin", [](char* o) { return PINOperateByFIFO(2, o, 1); }, Block(32, "ChangePIN&ADMIN"), change, 0,
         change.substr(0, 16)},
        {"set tip param", [&](char*) { return SignTipParamPaByFIFO(name); }, signTipParam, StatusReply(0x0A000005),
         0x0A000005, ""},
        {"pin tip", [](char*) { return VerifyPINTipByFIFO(60, 1, 1); }, pinTip, StatusReply(0x6985), 0x6985, ""},
        {"sign tip", [](char* o) { return SignTipByFIFO(2, 45, o); }, signTip, sign, 0, sign.substr(0, 11)},
        {"initialize", [](char* o) { return InitializeDeviceByFIFO(o); }, Block(128, "InitializeDevice"),
         StatusReply(0x0A000023), 0, StatusReply(0x0A000023).substr(0, 4)},
        {"retry tip", [](char*) { return RetryTipByFIFO(7); }, retry, Block(128, "OK"), 0, ""},
        {"retry tip, other reply", [](char*) { return RetryTipByFIFO(0); }, Block(256, "RetryTipByFIFO"),
         Block(128, "??"), 0, ""},
        // Short replies: the missing bytes read as zeros.
        {"short status", [](char*) { return VerifyPINTipByFIFO(5, 0, 1); }, [] {
             // Timeout 5 at 6 and only byte 11 set, for VerifyPINTipByFIFO(5, 0, 1); the single
             // reply byte 0x05 must come back as status 5.
             std::string b = Block(256, "PINTip");
             PutLe32(b, 6, 5);
             b[11] = 1;
             return b;
         }(), std::string("\x05", 1), 5, ""},
        {"short sign reply", [](char* o) { return SignTipByFIFO(1, 60, o); }, [] {
             // The 2-byte reply must leave 02 69 followed by six zeros in out, over the 0x5A fill,
             // so the unread part is zeroed, not left as it was.
             std::string b = Block(256, "SignTip");
             b[7] = 1;
             PutLe32(b, 8, 60);
             return b;
         }(), std::string("\x02\x69", 2), 0, std::string("\x02\x69\0\0\0\0\0\0", 8)},
    };
    // A fresh manager per case answers its one request; reply is a local copy living as long as
    // the peer that captures it by reference.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reply = c.reply;
        ScriptedManager peer(s_, c_, [&](const std::string&) { return std::optional<std::string>(reply); });
        // Filled with 0x5A so bytes the call never wrote differ from the zeros the expected
        // prefixes hold.
        std::vector<char> out(2048, '\x5A');
        EXPECT_EQ(c.expectRv, c.call(out.data()));
        // Stopped before Requests() so the recorded list is complete.
        peer.Stop();
        auto reqs = peer.Requests();
        ASSERT_EQ(1u, reqs.size());
        EXPECT_EQ(c.expectRequest, reqs[0]);
        if (!c.expectOut.empty()) {
            EXPECT_EQ(c.expectOut, std::string(out.data(), c.expectOut.size()));
        }
    }
    // The pipes this side made are the owner's only.
    struct stat st;
    ASSERT_EQ(0, lstat(s_.c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(BridgeClient, PipesMadeByTheLibraryAreOwnerOnly) {
    // Nobody reads, so the call gives 2 after the bound but has created the request pipe, whose
    // mode and owner are checked next.
    ASSERT_EQ(2u, RetryTipByFIFO(3));  // nobody reads: the request pipe exists now
    struct stat st;
    ASSERT_EQ(0, lstat(s_.c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // No group or other permission bits at all.
    EXPECT_EQ(0u, st.st_mode & 077);
    EXPECT_EQ(geteuid(), st.st_uid);
}

// All six entry points must fail with 2 with no reader, each lasting about the bound.
TEST_F(BridgeClient, NoManagerEndsWithinTheBound) {
    std::vector<std::function<uint32_t()>> calls = {
        [] { char o[128]; return PINOperateByFIFO(1, o, 0); },
        [] { char n[] = "c"; return SignTipParamPaByFIFO(n); },
        [] { return VerifyPINTipByFIFO(10, 0, 1); },
        [] { char o[2048]; return SignTipByFIFO(2, 60, o); },
        [] { char o[128]; return InitializeDeviceByFIFO(o); },
        [] { return RetryTipByFIFO(1); },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(2u, calls[i]());
        int64_t ms = MsSince(t0);
        EXPECT_GE(ms, kBoundMs - 50);
        EXPECT_LT(ms, kBoundMs + 1500);
    }
}

TEST_F(BridgeClient, CloseWithoutReply) {
    // This manager reads each request and closes without replying, so each of the three calls
    // records one request.
    ScriptedManager peer(s_, c_, [](const std::string&) { return std::optional<std::string>(); });
    char out[128];
    EXPECT_EQ(2u, PINOperateByFIFO(1, out, 0));
    EXPECT_EQ(2u, VerifyPINTipByFIFO(10, 0, 1));
    // The retry tip reads again, but only up to the bound.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(2u, RetryTipByFIFO(2));
    // The retry tip re-reads, so its limit is 1000 ms above the others: under 3100 ms.
    EXPECT_LT(MsSince(t0), 1000 + kBoundMs + 1500);
    peer.Stop();
    EXPECT_EQ(3u, peer.Requests().size());
}

// After the manager closed without a tip reply, the re-reads until the bound
// are paced: a handful of "read c error" lines, not a hot loop flooding the log.
TEST_F(BridgeClient, RetryTipRereadsArePaced) {
    // The log goes into the scratch directory so only this test's lines are counted.
    std::string logDir = dir_ + "/log";
    LOG_SetDirectory(logDir.c_str());
    ScriptedManager peer(s_, c_, [](const std::string&) { return std::optional<std::string>(); });
    EXPECT_EQ(2u, RetryTipByFIFO(5));
    peer.Stop();
    const std::string log = tolva_test::DirText(logDir);
    size_t lines = 0;
    for (size_t p = log.find("read c error, read_size = 0"); p != std::string::npos;
         p = log.find("read c error, read_size = 0", p + 1))
        ++lines;
    EXPECT_GE(lines, 1u);
    // At most 600 / 20 + 5 = 35 lines, which allows about one re-read every 20 ms plus slack.
    EXPECT_LE(lines, static_cast<size_t>(kBoundMs / 20 + 5));
}

// A living manager that closes without a tip reply is not read again without end.
TEST_F(BridgeClient, RetryTipBoundedWhileTheManagerLives) {
    // The child takes the manager lock, reports through the pipe and sleeps; the parent waits for
    // that byte, so the lock is held before ManagerHoldsLock is checked.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int lk = open(mgrLock_.c_str(), O_WRONLY | O_CREAT, 0644);
        char ok = lk >= 0 && lockf(lk, F_LOCK, 0) == 0 ? '1' : '0';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        for (;;) pause();
    }
    char ok = 0;
    ASSERT_EQ(1, read(ready[0], &ok, 1));
    close(ready[0]);
    close(ready[1]);
    ASSERT_TRUE(ManagerHoldsLock());
    ScriptedManager peer(s_, c_, [](const std::string&) { return std::optional<std::string>(); });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(2u, RetryTipByFIFO(4));
    EXPECT_LT(MsSince(t0), 1000 + kBoundMs + 1500);
    peer.Stop();
    // Kill and reap the lock holder so no child outlives the test.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// A manager that took the request and holds its lock is waited for, however
// long its dialog stays open; killed, it is given up within the bound.
TEST_F(BridgeClient, ManagerKilledInTheMiddle) {
    // The pipes are made beforehand with owner-only mode, so the child can open the request pipe.
    mkfifo(s_.c_str(), 0600);
    mkfifo(c_.c_str(), 0600);
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ready[0]);
        // The child holds the manager lock, reads the request (up to 200 polls, 10 ms apart) and
        // then never replies or exits.
        int lk = open(mgrLock_.c_str(), O_WRONLY | O_CREAT, 0644);
        if (lk < 0 || lockf(lk, F_LOCK, 0) != 0) _exit(1);
        int fd = OpenWithin(s_, O_RDONLY, 5000);
        char ok = '1';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        char buf[256];
        for (int i = 0; i < 200; ++i) {
            if (read(fd, buf, sizeof buf) > 0) break;
            usleep(10000);
        }
        for (;;) pause();  // the dialog never closes
    }
    // Closing the unused write end makes the read below see end of file, not hang, if the child
    // exits before signalling.
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(1, read(ready[0], &ok, 1));
    close(ready[0]);
    // Killed after 3 × 600 = 1800 ms, so a finished call must take between 1750 and 3899 ms.
    std::thread killer([pid] {
        usleep(3 * kBoundMs * 1000);
        kill(pid, SIGKILL);
    });
    auto t0 = std::chrono::steady_clock::now();
    char out[128];
    uint32_t rv = PINOperateByFIFO(1, out, 0);
    int64_t ms = MsSince(t0);
    killer.join();
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(2u, rv);
    EXPECT_GE(ms, 3 * kBoundMs - 50);           // waited while the manager lived
    EXPECT_LT(ms, 3 * kBoundMs + kBoundMs + 1500);  // and not much after it died
}

// Two processes asking at once each get the reply to their own request.
TEST_F(BridgeClient, ConcurrentClientsGetTheirOwnReplies) {
    // Zero-filled past the 9 text bytes, so strcmp on out + 8 finds its terminator.
    std::string change(128, '\0');
    PutLe32(change, 4, 6);
    memcpy(&change[8], "ForChange", 9);
    // Replies are chosen by request prefix, so a client given the other's reply fails its strcmp.
    ScriptedManager peer(s_, c_, [&](const std::string& req) {
        if (req.compare(0, 9, "VerifyPIN") == 0) return std::optional<std::string>(Block(128, "ForVerify"));
        return std::optional<std::string>(change);
    }, 30);
    constexpr int kRounds = 6;
    pid_t kids[2];
    // Child 0 verifies and child 1 changes, six rounds each; the exit codes 10, 11 and 12 tell a
    // bad status from a wrong reply.
    for (int k = 0; k < 2; ++k) {
        kids[k] = fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0) {
            for (int i = 0; i < kRounds; ++i) {
                char out[128] = {0};
                uint32_t rv = PINOperateByFIFO(k == 0 ? 1 : 2, out, 0);
                if (rv != 0) _exit(10);
                if (k == 0 && strcmp(out, "ForVerify") != 0) _exit(11);
                if (k == 1 && strcmp(out + 8, "ForChange") != 0) _exit(12);
            }
            _exit(0);
        }
    }
    for (pid_t kid : kids) {
        int status = -1;
        // Bounded: each exchange is a few ms; the ctest limit backs this up.
        ASSERT_EQ(kid, waitpid(kid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
    }
    peer.Stop();
    // Both children's rounds together: 12 requests.
    EXPECT_EQ(2u * kRounds, peer.Requests().size());
}

TEST_F(BridgeClient, PlantedPathsAreRefused) {
    std::string other = dir_ + "/other";
    struct Plant {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    // Each plant is a path that is not an owner-only pipe owned by this user: a symlink, a regular
    // file, a pipe opened to all, a pipe chowned to uid 65534.
    std::vector<Plant> plants = {
        {"symlink to a pipe", [&](const std::string& p) {
             mkfifo(other.c_str(), 0600);
             ASSERT_EQ(0, symlink(other.c_str(), p.c_str()));
         }},
        {"regular file", [](const std::string& p) {
             int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0600);
             close(fd);
         }},
        {"pipe open to all", [](const std::string& p) {
             ASSERT_EQ(0, mkfifo(p.c_str(), 0600));
             chmod(p.c_str(), 0666);
         }},
        {"pipe of another user", [](const std::string& p) {
             ASSERT_EQ(0, mkfifo(p.c_str(), 0600));
             ASSERT_EQ(0, lchown(p.c_str(), 65534, 65534));
         }},
    };
    for (const Plant& pl : plants) {
        for (int which = 0; which < 2; ++which) {
            SCOPED_TRACE(std::string(pl.name) + (which ? " (reply pipe)" : " (request pipe)"));
            // Removed first so the previous round's plant cannot linger at either path.
            std::filesystem::remove(s_);
            std::filesystem::remove(c_);
            std::filesystem::remove(other);
            const std::string& target = which ? c_ : s_;
            pl.make(target);
            // A failed ASSERT inside make only leaves the lambda, so the test is ended here.
            if (::testing::Test::HasFatalFailure()) return;
            std::optional<ScriptedManager> peer;
            if (which) {
                // A manager reads the request; the reply pipe is the planted one.
                mkfifo(s_.c_str(), 0600);
                // The manager gets its own reply path so that only the planted c_ can be opened
                // for the reply.
                peer.emplace(s_, dir_ + "/unused", [](const std::string&) { return std::optional<std::string>(); });
            }
            char out[128];
            auto t0 = std::chrono::steady_clock::now();
            // Each plant must be refused with 1 within the bound plus 1500 ms.
            EXPECT_EQ(1u, PINOperateByFIFO(1, out, 0));
            EXPECT_LT(MsSince(t0), kBoundMs + 1500);
            if (peer) peer->Stop();
        }
    }
}

TEST_F(BridgeClient, OverlongContainerNameIsNotSent) {
    ScriptedManager peer(s_, c_, [](const std::string&) { return std::optional<std::string>(StatusReply(0)); });
    // 242 bytes are refused with 3; 241 fit because 15 + 241 fills the 256-byte request.
    std::string longName(242, 'n');
    EXPECT_EQ(3u, SignTipParamPaByFIFO(&longName[0]));
    std::string fits(241, 'n');
    EXPECT_EQ(0u, SignTipParamPaByFIFO(&fits[0]));
    peer.Stop();
    // One request only, so the refused name never reached the manager.
    ASSERT_EQ(1u, peer.Requests().size());
    EXPECT_EQ(241u, Le32(peer.Requests()[0], 11));
    EXPECT_EQ(fits, peer.Requests()[0].substr(15, 241));
}

}  // namespace

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Util.h"

namespace {

TEST(UtilTest, HexConversionsRoundTrip) {
    unsigned char bytes[4] = {0};
    char lower[] = "0aFf19c3";
    EXPECT_EQ(CUtil::HexToAsc(bytes, lower, 8), 4);
    EXPECT_EQ(bytes[0], 0x0A);
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_EQ(bytes[3], 0xC3);
    char text[9];
    memset(text, 'x', sizeof text);
    EXPECT_EQ(CUtil::AscToHex(text, bytes, 4), 8);
    EXPECT_STREQ(text, "0AFF19C3");
}

TEST(UtilTest, TrimSpaceWritesOnlyWhenTheBufferIsLargeEnough) {
    char in[] = " 00 84  00 ";
    char out[16] = {0};
    int len = 3;
    EXPECT_EQ(CUtil::TrimSpace(in, static_cast<int>(strlen(in)), out, &len), 6);
    EXPECT_EQ(len, 3);
    EXPECT_STREQ(out, "");
    len = sizeof out;
    EXPECT_EQ(CUtil::TrimSpace(in, static_cast<int>(strlen(in)), out, &len), 6);
    EXPECT_EQ(len, 6);
    EXPECT_EQ(std::string(out, 6), "008400");
    EXPECT_EQ(CUtil::TrimSpace(nullptr, 5, out, &len), 0);
    EXPECT_EQ(CUtil::TrimSpace(in, 0, out, &len), 0);
}

// PIN, PIN-block and key data are starred; the header and other commands
// stay readable.
TEST(UtilTest, MaskApduForTraceHidesSecretDataFields) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"0020000106313233343536", "0020000106************"},        // VERIFY
        {"04200001080102030405060708", "0420000108****************"},  // secure VERIFY
        {"805E01010C313233343536373839303132", "805E01010C************************"},
        {"842400010C1122334455667788AABBCCDD", "842400010C************************"},
        {"80D40100153833333301595F4378757577", "80D4010015************************"},
        {"0082000008A1A2A3A4A5A6A7A8", "0082000008****************"},
        {"E01200010A00112233445566778899", "E01200010A********************"},
        {"00DA000002ABCD", "00DA000002****"},
        // SM1 / SCB2 and SSF33: the key travels in the data field.
        {"E0A0000104" "A1A2A3A4", "E0A0000104********"},
        {"E0A0010005" "B1B2B3B4B5", "E0A0010005**********"},
        {"E088010003" "C1C2C3", "E088010003******"},
        {"00D6000004AABBCCDD", "00D6000004AABBCCDD"},                    // ordinary write stays
        {"00200001", "00200001"},                                        // no data field
        {"00A40000023F00", "00A40000023F00"},                            // SELECT stays
        {"0084000008", "0084000008"},
        {"01200001AABBCCDD", "01200001AABBCCDD"},                        // link ciphertext
    };
    for (const auto& c : cases) {
        char out[128];
        EXPECT_STREQ(CUtil::MaskApduForTrace(c.in, out, sizeof out), c.out) << c.in;
    }
    // Bounded output; binary input.
    char small[8];
    EXPECT_STREQ(CUtil::MaskApduForTrace("0020000106313233343536", small, sizeof small), "0020000");
    const unsigned char pin[] = {0x00, 0x20, 0x00, 0x01, 0x02, 0x31, 0x32};
    char out[32];
    EXPECT_STREQ(CUtil::MaskApduForTrace(pin, sizeof pin, out, sizeof out), "0020000102****");
}

// Which headers mark a secret data field: every class the token accepts for
// the instruction, and neighbours that must stay readable.
TEST(UtilTest, ApduCarriesSecretByHeader) {
    struct Case {
        unsigned char cla, ins;
        bool secret;
    } cases[] = {
        {0x00, 0x20, true},  {0x04, 0x20, true},  {0x80, 0x5E, true},  {0x84, 0x5E, true},
        {0x84, 0x24, true},  {0x00, 0x2C, true},  {0x80, 0xD4, true},  {0x84, 0xD4, true},
        {0x00, 0x82, true},  {0x00, 0xDA, true},  {0xE0, 0x12, true},  {0xE0, 0xA0, true},
        {0xE0, 0x88, true},
        {0x00, 0xD6, false}, {0x00, 0xA4, false}, {0x00, 0x88, false}, {0x80, 0xC2, false},
        {0xE0, 0x14, false}, {0xE0, 0xA1, false}, {0x01, 0x20, false}, {0xA0, 0x20, false},
    };
    for (const auto& c : cases) {
        const unsigned char hdr[5] = {c.cla, c.ins, 0x00, 0x00, 0x08};
        EXPECT_EQ(CUtil::ApduCarriesSecret(hdr, sizeof hdr), c.secret)
            << std::hex << int(c.cla) << " " << int(c.ins);
    }
    const unsigned char one[1] = {0x00};
    EXPECT_FALSE(CUtil::ApduCarriesSecret(one, 1));
    EXPECT_FALSE(CUtil::ApduCarriesSecret(nullptr, 5));
}

// The command layer's marker: stars any command's data field, holds for one
// take only, and belongs to the thread that set it.
TEST(UtilTest, NextApduSecretMarkerIsOneShotAndPerThread) {
    char out[64];
    EXPECT_STREQ(CUtil::MaskApduForTrace("00D6000004AABBCCDD", out, sizeof out, true), "00D6000004********");
    EXPECT_STREQ(CUtil::MaskApduForTrace("00D6000004AABBCCDD", out, sizeof out, false), "00D6000004AABBCCDD");
    EXPECT_STREQ(CUtil::MaskApduForTrace("00D60000", out, sizeof out, true), "00D60000") << "no data field";

    EXPECT_FALSE(CUtil::TakeNextApduSecret());
    CUtil::MarkNextApduSecret();
    EXPECT_TRUE(CUtil::TakeNextApduSecret());
    EXPECT_FALSE(CUtil::TakeNextApduSecret()) << "cleared by the take";

    CUtil::MarkNextApduSecret();
    bool seenElsewhere = true;
    std::thread([&] { seenElsewhere = CUtil::TakeNextApduSecret(); }).join();
    EXPECT_FALSE(seenElsewhere);
    EXPECT_TRUE(CUtil::TakeNextApduSecret());
}

// The last MiB of the shared trace file: other processes append to it too.
std::string ReadTraceTail() {
    std::ifstream in("/tmp/qxlogfile/MSP.txt", std::ios::binary);
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    std::streamoff from = size > (1 << 20) ? size - (1 << 20) : 0;
    in.seekg(from);
    std::string text(static_cast<size_t>(size - from), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    return text;
}

TEST(UtilTest, DebugPrintAppendsTimestampedBoundedLines) {
    std::string marker = "util-test-" + std::to_string(getpid());
    CUtil::DebugPrint(2, "%s short", marker.c_str());
    std::string huge(100000, 'Z');  // far beyond one line: cut, never overflows
    CUtil::DebugPrint(1, "%s %s", marker.c_str(), huge.c_str());

    struct stat st;
    ASSERT_EQ(lstat("/tmp/qxlogfile/MSP.txt", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    std::string text = ReadTraceTail();
    size_t at = text.find(marker + " short");
    ASSERT_NE(at, std::string::npos);
    size_t lineStart = text.rfind('\n', at);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    std::string line = text.substr(lineStart, text.find('\n', at) - lineStart);
    // "[YYYY-MM-DD hh:mm:ss Pid:[0x...]]:" then two tabs, then the text.
    ASSERT_GT(line.size(), 22u);
    EXPECT_EQ(line[0], '[');
    EXPECT_EQ(line[5], '-');
    EXPECT_NE(line.find(" Pid:[0x"), std::string::npos);
    EXPECT_NE(line.find("]]:\t\t" + marker), std::string::npos);

    size_t big = text.find(marker + " ZZZ");
    ASSERT_NE(big, std::string::npos);
    size_t end = text.find('\n', big);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LT(end - big, huge.size());
}

std::string ReadWhole(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The trace-file scenarios that delete and replace the file. They run in a
// child with a private /tmp (user and mount namespace), so the shared trace
// of other tests is never touched. Returns "" or what went wrong.
std::string TraceFileScenarios() {
    const char* kDir = "/tmp/qxlogfile";
    const char* kFile = "/tmp/qxlogfile/MSP.txt";
    auto has = [](const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; };
    std::string pid = std::to_string(getpid());

    // 1. Folder and file are created; the line is there at once.
    CUtil::DebugPrint(1, "scen-a-%s", pid.c_str());
    struct stat st;
    if (lstat(kFile, &st) != 0 || !S_ISREG(st.st_mode)) return "file not created";
    if ((st.st_mode & 0777) != 0600) return "file mode not 0600";
    if (!has(ReadWhole(kFile), "]:\tscen-a-" + pid + "\n")) return "first line missing";

    // 2. A deleted file is created again.
    unlink(kFile);
    CUtil::DebugPrint(1, "scen-b");
    std::string text = ReadWhole(kFile);
    if (!has(text, "scen-b") || has(text, "scen-a")) return "deleted file not re-created";

    // 3. A symlink planted in its place is not followed.
    rename(kFile, "/tmp/old.txt");
    { std::ofstream("/tmp/target.txt") << "target\n"; }
    if (symlink("/tmp/target.txt", kFile) != 0) return "cannot plant symlink";
    CUtil::DebugPrint(1, "scen-c");
    if (ReadWhole("/tmp/target.txt") != "target\n") return "symlink followed";
    if (has(ReadWhole("/tmp/old.txt"), "scen-c")) return "wrote to the file no longer at the path";

    // 4. A regular file put in its place receives the next lines.
    unlink(kFile);
    { std::ofstream(kFile) << "seed\n"; }
    CUtil::DebugPrint(2, "scen-d");
    text = ReadWhole(kFile);
    if (text.rfind("seed\n[", 0) != 0 || !has(text, "]:\t\tscen-d\n")) return "replacement file not used: " + text;

    // 5. The folder swapped for a symlink to a folder holding the same file
    //    is refused too.
    rename(kDir, "/tmp/qxmoved");
    if (symlink("/tmp/qxmoved", kDir) != 0) return "cannot plant folder symlink";
    CUtil::DebugPrint(1, "scen-e");
    if (has(ReadWhole("/tmp/qxmoved/MSP.txt"), "scen-e")) return "folder symlink followed";
    unlink(kDir);

    // 5b. The same for the folder created anew, swapped by a forked child
    //     that writes too: neither process follows the symlink.
    CUtil::DebugPrint(1, "scen-e2");
    CUtil::DebugPrint(1, "scen-e2 again");
    if (!has(ReadWhole(kFile), "scen-e2 again")) return "new folder not used";
    pid_t swapper = fork();
    if (swapper == 0) {
        CUtil::DebugPrint(1, "scen-e3 child before");
        bool ok = rename(kDir, "/tmp/qxmoved2") == 0 && symlink("/tmp/qxmoved2", kDir) == 0;
        CUtil::DebugPrint(1, "scen-e3 child after");
        _exit(ok ? 0 : 1);
    }
    int swapStatus = 0;
    waitpid(swapper, &swapStatus, 0);
    if (!WIFEXITED(swapStatus) || WEXITSTATUS(swapStatus) != 0) return "child cannot swap the folder";
    CUtil::DebugPrint(1, "scen-e4");
    text = ReadWhole("/tmp/qxmoved2/MSP.txt");
    if (!has(text, "scen-e3 child before")) return "child line missing";
    if (has(text, "scen-e3 child after") || has(text, "scen-e4")) return "folder symlink followed after fork";
    unlink(kDir);

    // 6. Lines of several threads stay whole.
    CUtil::DebugPrint(1, "scen-f-start");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) CUtil::DebugPrint(1, "scen-g t%d i%03d %s", t, i, std::string(300, 'x').c_str());
        });
    for (auto& th : threads) th.join();
    text = ReadWhole(kFile);
    int whole = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find("scen-g");
        if (at == std::string::npos) continue;
        if (line[0] != '[' || line.find("]]:\t") == std::string::npos || line.size() - at != 15 + 300)
            return "torn line: " + line;
        ++whole;
    }
    if (whole != 800) return "lines lost: " + std::to_string(whole);

    // 7. A fork while another thread writes: the child can still write.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) CUtil::DebugPrint(1, "scen-h busy");
    });
    for (int i = 0; i < 20; ++i) {
        pid_t c = fork();
        if (c == 0) {
            CUtil::DebugPrint(1, "scen-i child %d", i);
            _exit(0);
        }
        int status = 0;
        waitpid(c, &status, 0);
    }
    stop = true;
    writer.join();
    text = ReadWhole(kFile);
    for (int i = 0; i < 20; ++i)
        if (!has(text, "scen-i child " + std::to_string(i) + "\n")) return "child line missing";
    return "";
}

TEST(UtilTest, DebugPrintFollowsTheFileAtItsPath) {
    // Put a descriptor in place first, as a long-running process would have.
    CUtil::DebugPrint(1, "util-test-%d before the private /tmp", static_cast<int>(getpid()));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        std::string result;
        uid_t uid = getuid();
        gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            result = "SKIP: no user namespace";
        } else {
            auto put = [](const char* path, const std::string& text) {
                int fd = open(path, O_WRONLY);
                if (fd < 0) return;
                ssize_t w = write(fd, text.data(), text.size());
                (void)w;
                close(fd);
            };
            put("/proc/self/setgroups", "deny");
            put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
            put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
                result = "SKIP: cannot mount a private /tmp";
            else
                result = TraceFileScenarios();
        }
        ssize_t w = write(fds[1], result.data(), result.size());
        (void)w;
        _exit(0);
    }
    close(fds[1]);
    std::string result;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) result.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (result.rfind("SKIP:", 0) == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
    // The shared trace still receives lines afterwards.
    std::string marker = "util-test-after-" + std::to_string(getpid());
    CUtil::DebugPrint(1, "%s", marker.c_str());
    EXPECT_NE(ReadTraceTail().find(marker), std::string::npos);
}

}  // namespace

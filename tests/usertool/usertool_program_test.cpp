// The manager as a program: one instance at a time, a second one wakes the
// first and leaves; the installation check ends it once its files are gone;
// the installed files and the start script.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "UserToolData.h"

namespace {

// Returns everything before the last slash, so "/run/x/lock" gives "/run/x"; a path with no slash
// comes back whole, because rfind yields npos and substr(0, npos) keeps the full string.
std::string Dirname(const std::string& p) { return p.substr(0, p.rfind('/')); }

// Reads the whole file into one string; a file that cannot be opened gives an empty string, so the
// comparisons made on it fail instead of throwing.
std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// True only when the shell ran and the command exited with status 0; a command that fails and a
// shell that cannot start both give false.
bool Sh(const std::string& cmd) { return system(cmd.c_str()) == 0; }

// The whole hourly log directory as one text.
std::string Logs() {
    // The shell expands the log pattern; with no log file yet, cat's complaint goes to /dev/null
    // and the result is empty, so callers can poll before the program has written anything.
    std::string all;
    std::string cmd = "cat '" + std::string(g_szUserToolLogDir) + "'*.log 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return all;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) all.append(buf, n);
    pclose(f);
    return all;
}

// lockf's F_TEST reports a lock only when another process holds it, so a true here means the
// started program holds the lock. A missing lock file gives false. The descriptor is opened for
// writing because lockf needs a writable one.
bool LockHeld() {
    int fd = open(g_szUserToolLockFile, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = lockf(fd, F_TEST, 0) != 0;
    close(fd);
    return held;
}

// Each test gets a scratch working directory beside the lock file, named by this process's pid and
// holding the picture and the settings file; every program started by Start runs inside it.
class Program : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = Dirname(g_szUserToolLockFile) + "/prog_" + std::to_string(getpid());
        // Any leftover directory with the same name is removed first, and mkdir -p also creates
        // the log directory, so the copies below and the program's log writes have somewhere to
        // go.
        ASSERT_TRUE(Sh("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "/QXRes' '" + g_szUserToolLogDir + "'"));
        ASSERT_TRUE(Sh("cp '" USERTOOL_SOURCE_DIR "/QXRes/lumera.bmp' '" + dir_ + "/QXRes/' && cp '" USERTOOL_SOURCE_DIR
                       "/QXTOLVA.ini' '" + dir_ + "/'"));
        // Old logs are cleared so Logs() and the grep-style checks only see lines written by the
        // processes of this test.
        Sh("rm -f '" + std::string(g_szUserToolLogDir) + "'*.log");
    }
    // Children still listed in pids_ get SIGTERM and up to 3 s to exit before the scratch
    // directory is removed under them.
    void TearDown() override {
        for (pid_t p : pids_) {
            kill(p, SIGTERM);
            Wait(p, 3000);
        }
        Sh("rm -rf '" + dir_ + "'");
    }
    // Returns the child's pid, or -1 when fork fails; only successful starts are recorded, so
    // TearDown signals only real children.
    pid_t Start() {
        pid_t p = fork();
        // The child runs from the scratch directory so the program finds its settings file and
        // picture relative to its working directory. It uses the offscreen platform so no display
        // is needed. Any failure leaves through _exit(127), so the child never runs the parent's
        // test teardown.
        if (p == 0) {
            if (chdir(dir_.c_str()) != 0) _exit(127);
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            execl(USERTOOL_TEST_PROGRAM, USERTOOL_TEST_PROGRAM, static_cast<char*>(nullptr));
            _exit(127);
        }
        // pids_ is what TearDown uses to stop anything a test left running.
        if (p > 0) pids_.push_back(p);
        return p;
    }
    // Exit status, or -1 when the process still runs after ms.
    int Wait(pid_t p, int ms) {
        // Polls every 20 ms: ms = 0 checks exactly once, and ms = 3000 makes up to 151 checks. A
        // reaped child leaves pids_, so TearDown does not signal it again. Death by a signal is
        // reported as 128 plus the signal number, e.g. 143 for SIGTERM, as a shell would.
        for (int t = 0; t <= ms; t += 20) {
            int st = 0;
            pid_t r = waitpid(p, &st, WNOHANG);
            if (r == p) {
                pids_.erase(std::remove(pids_.begin(), pids_.end(), p), pids_.end());
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    // f is checked before the first sleep, so a condition that already holds returns at once; ms =
    // 10000 allows up to 501 checks, 20 ms apart.
    bool Until(const std::function<bool()>& f, int ms) {
        for (int t = 0; t <= ms; t += 20) {
            if (f()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::string dir_;
    std::vector<pid_t> pids_;
};

// The second instance must start only after the first holds the lock and has logged its start.
// Otherwise the second could become the first itself.
TEST_F(Program, SecondInstanceWakesTheFirstAndLeaves) {
    pid_t first = Start();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(Until([] { return LockHeld(); }, 10000)) << "the first instance never took the lock";
    ASSERT_TRUE(Until([] { return Logs().find("TOLVAUserTool start...") != std::string::npos; }, 5000));
    pid_t second = Start();
    // Exit status 0 within 10 s: the second instance finds the lock taken, signals the first and
    // leaves normally.
    EXPECT_EQ(0, Wait(second, 10000));
    EXPECT_TRUE(Until([] { return Logs().find("activated by another instance") != std::string::npos; }, 5000))
        << Logs();
    // Wait with 0 ms makes a single non-blocking check; -1 means the first process has not exited.
    EXPECT_EQ(-1, Wait(first, 0));  // the first keeps running
    EXPECT_TRUE(LockHeld());
    // Log lines carry the program's tag.
    EXPECT_NE(std::string::npos, Logs().find("TOLVAUserTool_")) << Logs();
}

// Each case damages the installation picture while the program runs, and expects the program to
// exit by itself with status 0, log "Uninstall..." and release the lock.
TEST_F(Program, InstallationCheckEndsTheProgram) {
    struct Case {
        const char* what;
        const char* damage;  // shell command run in the working directory
    } cases[] = {
        {"picture removed", "rm QXRes/lumera.bmp"},
        {"picture replaced by something that is no picture", "echo broken > QXRes/lumera.bmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The scratch directory is rebuilt with an intact picture and the logs are cleared before
        // every case, because the previous case damaged it; on the first case this repeats the
        // fixture's own SetUp.
        SetUp();
        pid_t p = Start();
        ASSERT_TRUE(Until([] { return LockHeld(); }, 10000));
        // With intact files the program must survive several checks; this is what shows that the
        // exit below is caused by the damage.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));  // a few ticks pass
        EXPECT_EQ(-1, Wait(p, 0));
        ASSERT_TRUE(Sh("cd '" + dir_ + "' && " + c.damage));
        EXPECT_EQ(0, Wait(p, 3000));
        EXPECT_NE(std::string::npos, Logs().find("Uninstall..."));
        EXPECT_FALSE(LockHeld());
    }
}

// Installs only the usertool component under a pid-named DESTDIR next to the lock file, so the
// files land in a scratch tree and not in the real prefix.
TEST(Install, ScratchPrefixHoldsTheProgramAndItsFiles) {
    const std::string destdir = Dirname(g_szUserToolLockFile) + "/destdir_" + std::to_string(getpid());
    ASSERT_TRUE(Sh("rm -rf '" + destdir + "' && DESTDIR='" + destdir + "' cmake --install '" USERTOOL_BUILD_DIR
                   "' --component usertool >/dev/null"));
    const std::string bin = destdir + TOLVA_INSTALL_DIR_TEXT + "/bin";
    // Both the program and its start script must exist in bin and be executable by their owner.
    for (const char* f : {"TOLVAUserTool", "TOLVAUserTool.sh"}) {
        struct stat st;
        ASSERT_EQ(0, stat((bin + "/" + f).c_str(), &st)) << f;
        EXPECT_TRUE(st.st_mode & S_IXUSR) << f;
    }
    // The installed settings file must match byte for byte, with both options off.
    EXPECT_EQ("[TOOLS]\nInitPinDlg = 0\nAutoOpenWeb = 0\n", Slurp(bin + "/QXTOLVA.ini"));
    for (const char* f : {"lumera.bmp", "Lumera.png", "usb_OP.ico", "sign_OP.ico", "crypt_OP.ico", "Ex-6.bmp"})
        EXPECT_EQ(0, access((bin + "/QXRes/" + f).c_str(), R_OK)) << f;
    std::string desktop = Slurp(destdir + TOLVA_INSTALL_DIR_TEXT + "/share/applications/TOLVAUserTool.desktop");
    EXPECT_NE(std::string::npos, desktop.find("Exec=" TOLVA_INSTALL_DIR_TEXT "/bin/TOLVAUserTool.sh")) << desktop;
    EXPECT_NE(std::string::npos, desktop.find("Icon=")) << desktop;

    // The start script runs the program from its own directory (where the
    // settings file is), whatever the caller's directory: try it on a stand-in.
    const std::string fake = destdir + "/fake";
    ASSERT_TRUE(Sh("mkdir -p '" + fake + "' && cp '" + bin + "/TOLVAUserTool.sh' '" + fake +
                   "/' && printf '#!/bin/sh\\npwd > \"$1\"\\n' > '" + fake + "/TOLVAUserTool' && chmod +x '" + fake +
                   "/TOLVAUserTool'"));
    // The script is called from / with the output path as argument; it must pass that argument on
    // to the program beside it.
    ASSERT_TRUE(Sh("cd / && '" + fake + "/TOLVAUserTool.sh' '" + fake + "/where'"));
    EXPECT_EQ(fake + "\n", Slurp(fake + "/where"));
    Sh("rm -rf '" + destdir + "'");
}

}  // namespace

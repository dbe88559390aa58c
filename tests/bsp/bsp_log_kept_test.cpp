// Log files kept open between lines: whatever happens to the path between
// two lines, the next line goes to the file the path names now (through the
// same safe open), never through a symlink, and never into a descriptor the
// client reused. Inside a scope the path is trusted for the scope only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Log.h"
#include "tolva_keptlog.h"
#include "scratch_dir.h"

namespace {

std::string Root() { return tolva_test::ProcessScratchDir("bsplogkept_"); }

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// One kept file in a fresh folder and a line writer for it.
struct Kept {
    tolva::KeptLogFile file;
    tolva::LogCheckMemo memo;
    std::string dir;
    std::string path() const { return dir + "/t.log"; }
    // The number of the descriptor kept open on the file; -1 when none.
    int Descriptor() const {
        struct stat b;
        if (lstat(path().c_str(), &b) != 0) return -1;
        for (int fd = 3; fd < 1024; ++fd) {
            struct stat a;
            if (fstat(fd, &a) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev) return fd;
        }
        return -1;
    }
    void Line(const std::string& s) {
        std::string text = s + "\n";
        file.Append(dir.c_str(), "t.log", 0700, memo, text.data(), text.size());
    }
};

TEST(BspLogKept, NextLineFollowsThePath) {
    const std::string root = Root();
    struct Case {
        const char* what;
        std::function<void(const std::string& dir, const std::string& path)> change;
        const char* oldFile;  // where the old descriptor's file went ("" gone)
        bool lineAtPath;      // the next line lands in a file at the path
    } cases[] = {
        {"file deleted", [](const std::string&, const std::string& p) { unlink(p.c_str()); }, "", true},
        {"file moved away", [](const std::string& d, const std::string& p) { rename(p.c_str(), (d + "/old").c_str()); },
         "/old", true},
        {"file replaced by our regular file",
         [](const std::string& d, const std::string& p) {
             rename(p.c_str(), (d + "/old").c_str());
             std::ofstream(p) << "seed\n";
             chmod(p.c_str(), 0600);
         },
         "/old", true},
        {"file replaced by a symlink",
         [](const std::string& d, const std::string& p) {
             rename(p.c_str(), (d + "/old").c_str());
             std::ofstream(d + "/victim") << "victim\n";
             symlink((d + "/victim").c_str(), p.c_str());
         },
         "/old", false},
        {"file given a second name",
         [](const std::string& d, const std::string& p) { link(p.c_str(), (d + "/second").c_str()); }, "", false},
        {"folder swapped for a symlink to it",
         [](const std::string& d, const std::string&) {
             rename(d.c_str(), (d + ".moved").c_str());
             symlink((d + ".moved").c_str(), d.c_str());
         },
         "", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Kept k;
        k.dir = root + "/case" + std::to_string(n++);
        k.Line("before");
        ASSERT_TRUE(Has(Slurp(k.path()), "before\n"));
        c.change(k.dir, k.path());
        k.Line("after");
        if (*c.oldFile) {
            EXPECT_FALSE(Has(Slurp(k.dir + c.oldFile), "after")) << "written to the file no longer at the path";
        }
        EXPECT_FALSE(Has(Slurp(k.dir + ".moved/t.log"), "after")) << "folder symlink followed";
        EXPECT_FALSE(Has(Slurp(k.dir + "/victim"), "after")) << "file symlink followed";
        struct stat st;
        const bool atPath = lstat(k.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && Has(Slurp(k.path()), "after\n");
        EXPECT_EQ(c.lineAtPath, atPath);
        if (atPath) {
            EXPECT_EQ(0u, st.st_mode & 077) << "new file is private";
        }
    }
}

// A client that closes our descriptor and opens its own file under the same
// number gets no log line in it.
TEST(BspLogKept, ReusedDescriptorIsNeverWritten) {
    Kept k;
    k.dir = Root() + "/reuse";
    k.Line("first");
    int ours = k.Descriptor();
    ASSERT_GE(ours, 0);
    close(ours);
    const std::string clientFile = k.dir + "/client.dat";
    int other = open(clientFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(other, 0);
    const int fd = dup2(other, ours);
    close(other);
    ASSERT_EQ(ours, fd);
    k.Line("second");
    EXPECT_EQ("", Slurp(clientFile));
    EXPECT_TRUE(Has(Slurp(k.path()), "second\n"));
    // The client's descriptor is left to the client.
    struct stat st;
    EXPECT_EQ(0, fstat(fd, &st));
    close(fd);
}

// Inside scopes the path is compared at most every kScopeTrustMs; outside
// them on every line; the descriptor on every call.
TEST(BspLogKept, ScopesTrustThePathForAMomentOnly) {
    Kept k;
    k.dir = Root() + "/scope";
    {
        tolva::LogScope scope;
        k.Line("s1");
        unlink(k.path().c_str());
        k.Line("s2");  // same call: still the file the call began with
    }
    k.Line("outside");
    EXPECT_TRUE(Has(Slurp(k.path()), "outside\n"));
    EXPECT_FALSE(Has(Slurp(k.path()), "s2"));

    // After the trust has run out, a new call follows the path again.
    usleep(static_cast<useconds_t>(tolva::KeptLogFile::kScopeTrustMs + 50) * 1000);
    {
        tolva::LogScope scope;
        unlink(k.path().c_str());
        k.Line("later call");
    }
    EXPECT_TRUE(Has(Slurp(k.path()), "later call\n"));

    // A descriptor reused between two calls is noticed at once.
    k.Line("checked");
    int ours = k.Descriptor();
    ASSERT_GE(ours, 0);
    const std::string clientFile = k.dir + "/client2.dat";
    int other = open(clientFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(ours, dup2(other, ours));
    close(other);
    {
        tolva::LogScope scope;
        k.Line("next call");
    }
    EXPECT_EQ("", Slurp(clientFile));
    EXPECT_TRUE(Has(Slurp(k.path()), "next call\n"));
    close(ours);
}

// The levelled log keeps its file open and still follows the hourly file.
TEST(BspLogKept, LevelledLogRecreatesAndRefusesLinksAfterOpening) {
    const std::string dir = Root() + "/levelled/";
    LOG_SetDirectory(dir.c_str());
    LOG(4, __FILE__, __LINE__).WriteLog("one\n");
    char name[512];
    LOG_CurrentFileName(name, sizeof name);
    ASSERT_TRUE(Has(Slurp(name), "one\n"));
    unlink(name);
    LOG(4, __FILE__, __LINE__).WriteLog("two\n");
    EXPECT_TRUE(Has(Slurp(name), "two\n"));
    EXPECT_FALSE(Has(Slurp(name), "one"));

    const std::string victim = dir + "victim";
    { std::ofstream(victim) << "keep"; }
    unlink(name);
    ASSERT_EQ(0, symlink(victim.c_str(), name));
    LOG(4, __FILE__, __LINE__).WriteLog("three\n");
    EXPECT_EQ("keep", Slurp(victim));
    unlink(name);
    LOG(1, __FILE__, __LINE__).WriteLog("four\n");
    EXPECT_TRUE(Has(Slurp(name), "] four\n"));
}

// A bounded file moves aside when full and the next line starts a new one;
// nothing is lost but what was already in the older copy, and a symlink
// planted at the older name is replaced, not followed.
TEST(BspLogKept, BoundedFileMovesAsideWhenFull) {
    Kept k;
    k.dir = Root() + "/bounded";
    const std::string victim = Root() + "/bounded-victim";
    { std::ofstream(victim) << "keep"; }
    mkdir(k.dir.c_str(), 0700);
    ASSERT_EQ(0, symlink(victim.c_str(), (k.path() + ".1").c_str()));
    std::string all;
    for (int i = 0; i < 30; ++i) {
        std::string text = "line " + std::to_string(i) + " " + std::string(40, 'x') + "\n";
        all += text;
        k.file.Append(k.dir.c_str(), "t.log", 0700, k.memo, text.data(), text.size(), 1000);
    }
    EXPECT_EQ("keep", Slurp(victim));
    struct stat st;
    ASSERT_EQ(0, lstat((k.path() + ".1").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0u, st.st_mode & 077);
    const std::string older = Slurp(k.path() + ".1"), now = Slurp(k.path());
    EXPECT_GT(older.size(), 1000u);
    EXPECT_LE(now.size(), 1000u);
    EXPECT_EQ(all.substr(all.size() - older.size() - now.size()), older + now) << "lines lost or reordered";
    EXPECT_TRUE(Has(now, "line 29 "));
}

}  // namespace

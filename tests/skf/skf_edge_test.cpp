// Hostile callers and hostile neighbours: names without a terminator, event
// names that do not fit, a foreign shared lock on a token's key file,
// planted FIFOs and foreign files where the raw-command log goes, secrets in
// that log, the client's standard output, and what an idle event wait asks
// of the tokens.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "Log.h"
#include "skf_fixture.h"

namespace {

using skft::Bed;
using skft::SkfTest;

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// A private scratch folder of this run (under the build tree when the test
// runs from CTest).
std::string Scratch(const char* tag) {
    const char* base = getenv("TOLVA_TEST_TMP");
    std::string root = base && *base ? base : "/tmp";
    mkdir(root.c_str(), 0755);
    std::string tmpl = root + "/" + tag + "-XXXXXX";
    if (!mkdtemp(&tmpl[0])) return "";
    chmod(tmpl.c_str(), 0755);
    return tmpl;
}

uid_t OtherUid() {
    struct passwd* pw = getpwnam("nobody");
    return pw ? pw->pw_uid : 65534;
}

// ---- device events ----

struct Event {
    ULONG rv = 0xFFFFFFFF;
    ULONG event = 77;
    ULONG len = 0;
    std::string name;
};

// One wait; a wait that finds nothing is cancelled after `bound`, so no call
// here blocks for long.
Event WaitBounded(ULONG bufLen, std::chrono::milliseconds bound = std::chrono::milliseconds(8000)) {
    auto f = std::async(std::launch::async, [bufLen] {
        Event e;
        char name[300];
        memset(name, 'x', sizeof name);
        e.len = bufLen;
        e.rv = SKF_WaitForDevEvent(name, &e.len, &e.event);
        if (e.rv == SAR_OK && e.event != 77) e.name.assign(name, strnlen(name, e.len));
        return e;
    });
    if (f.wait_for(bound) != std::future_status::ready) SKF_CancelWaitForDevEvent();
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "waiter did not return after a cancel";
        std::abort();  // the future's destructor would wait for ever
    }
    return f.get();
}

// Takes events until every name in `want` was reported as inserted.
bool TakeInsertions(std::set<std::string> want) {
    for (int i = 0; i < 12 && !want.empty(); ++i) {
        Event e = WaitBounded(260);
        if (e.rv != SAR_OK || e.event == 77) return false;
        if (e.event == 1) want.erase(e.name);
    }
    return want.empty();
}

// A name that does not fit the caller's buffer: the needed length comes
// back and the event is kept for the next call, for insertion and removal.
TEST_F(SkfTest, EventNameThatDoesNotFitIsKeptAndItsLengthReported) {
    int a = Plug();
    ASSERT_GE(a, 0);
    ASSERT_TRUE(TakeInsertions({Name(a)}));

    int b = Plug();
    ASSERT_GE(b, 0);
    const std::string nameB = Name(b);
    struct Step {
        const char* what;
        std::function<void()> change;
        ULONG event;
    } steps[] = {
        {"insertion", [] {}, 1},
        {"removal", [&] { Bed().Unplug(b); }, 2},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.change();
        for (ULONG small : {1u, 3u, static_cast<ULONG>(nameB.size())}) {
            Event e = WaitBounded(small);
            EXPECT_EQ(SAR_BUFFER_TOO_SMALL, e.rv) << small;
            EXPECT_EQ(nameB.size() + 1, e.len) << small;
            EXPECT_EQ(77u, e.event) << small;
        }
        Event e = WaitBounded(static_cast<ULONG>(nameB.size() + 1));
        EXPECT_EQ(SAR_OK, e.rv);
        EXPECT_EQ(s.event, e.event);
        EXPECT_EQ(nameB, e.name);
        EXPECT_EQ(nameB.size() + 1, e.len);
    }
}

// An idle wait costs the tokens nothing: with a bulk-only and a HID token
// present, neither a wait after the last event nor the first wait after a
// cancel (which reports the present tokens again) sends a command.
TEST_F(SkfTest, IdleWaitSendsNoCommandToTheTokens) {
    int bot = Plug();
    ASSERT_GE(bot, 0);
    int hid = Bed().AddHid("skfedgehid" + std::to_string(getpid()));
    ASSERT_GE(hid, 0) << Bed().Error();
    ids_.push_back(hid);
    const std::string hidName = Bed().DeviceString(hid) + "02";
    ASSERT_TRUE(TakeInsertions({Name(bot), hidName}));

    Bed().ClearTrace();
    Event idle = WaitBounded(260, std::chrono::milliseconds(1500));
    EXPECT_EQ(SAR_OK, idle.rv);
    EXPECT_EQ(77u, idle.event) << idle.name;
    EXPECT_EQ(0u, Bed().Trace().size()) << "an idle wait talked to the tokens";

    // The cancel forgot the tokens: they come back as insertions.
    Bed().ClearTrace();
    EXPECT_TRUE(TakeInsertions({Name(bot), hidName}));
    EXPECT_EQ(0u, Bed().Trace().size());

    // A token plugged meanwhile is still seen.
    int late = Plug();
    ASSERT_GE(late, 0);
    Event e = WaitBounded(260);
    EXPECT_EQ(1u, e.event);
    EXPECT_EQ(Name(late), e.name);
}

// ---- caller strings ----

// A name that runs into an unmapped page: every call reads no further than
// its bound and answers with an error.
class GuardedName {
public:
    GuardedName() {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* p = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        base_ = static_cast<char*>(p);
        size_ = 2 * page;
        memset(base_, 'A', page);
        mprotect(base_ + page, page, PROT_NONE);
    }
    ~GuardedName() {
        if (base_) munmap(base_, size_);
    }
    char* get() const { return base_; }

private:
    char* base_ = nullptr;
    size_t size_ = 0;
};

TEST_F(SkfTest, UnterminatedNamesEndInAnErrorNotACrash) {
    DEVHANDLE h = PlugAndConnect();
    ASSERT_NE(nullptr, h);
    GuardedName name;
    ASSERT_NE(nullptr, name.get());
    struct Case {
        const char* call;
        std::function<ULONG()> run;
        ULONG expect;
    } cases[] = {
        {"SKF_ConnectDev",
         [&] {
             DEVHANDLE d = nullptr;
             return SKF_ConnectDev(name.get(), &d);
         },
         SAR_INVALIDPARAMERR},
        {"SKF_GetDevState",
         [&] {
             ULONG state = 0;
             return SKF_GetDevState(name.get(), &state);
         },
         SAR_INVALIDPARAMERR},
        {"SKF_OpenApplication",
         [&] {
             HAPPLICATION app = nullptr;
             ULONG rv = SKF_OpenApplication(h, name.get(), &app);
             if (rv == SAR_OK) SKF_CloseApplication(app);
             return rv;
         },
         SAR_APPLICATION_NOT_EXISTS},
        {"SKF_DeleteApplication", [&] { return SKF_DeleteApplication(h, name.get()); }, SAR_FAIL},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expect, c.run()) << c.call;
}

// ---- a foreign shared lock on the key file ----

// Another user holds a shared flock on the token's key file (readable by
// everyone): a transaction gives up after its caller's wait time.
TEST_F(SkfTest, ForeignSharedLockEndsTheTransactionAfterItsWaitTime) {
    DEVHANDLE h = PlugAndConnect();
    ASSERT_NE(nullptr, h);
    HDEVICE dev = BspDevice(h);
    ASSERT_NE(nullptr, dev);
    std::string devPath(dev->szDevicePath, strnlen(dev->szDevicePath, sizeof dev->szDevicePath));
    std::string keyFile = "/tmp/ASP_82404A3EFDB45A61AE30BA098AE07D_" + devPath.substr(devPath.rfind('/') + 1);
    // The key file exists once a transaction ran.
    HTRANSACTION t = BSP_BeginTransaction(dev, 1000);
    ASSERT_NE(nullptr, t);
    BSP_EndTransaction(t);

    uid_t other = OtherUid();
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        if (setgid(other) != 0 || setuid(other) != 0) _exit(2);
        int fd = open(keyFile.c_str(), O_RDONLY | O_NOFOLLOW);
        if (fd < 0 || flock(fd, LOCK_SH) != 0) _exit(3);
        char ok = 1;
        if (write(ready[1], &ok, 1) != 1) _exit(4);
        for (;;) pause();
    }
    close(ready[1]);
    struct pollfd p = {ready[0], POLLIN, 0};
    char ok = 0;
    bool held = poll(&p, 1, 10000) == 1 && read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
    ASSERT_TRUE(held) << "the other user could not lock the key file";

    struct Case {
        uint32_t waitMs;
    } cases[] = {{0}, {300}, {1200}};
    for (const Case& c : cases) {
        auto begun = std::async(std::launch::async, [&] {
            auto t0 = std::chrono::steady_clock::now();
            HTRANSACTION tr = BSP_BeginTransaction(dev, c.waitMs);
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
            if (tr) BSP_EndTransaction(tr);
            return std::make_pair(tr, ms.count());
        });
        if (begun.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            kill(holder, SIGKILL);  // lets the begin through, so the future ends
            waitpid(holder, nullptr, 0);
            holder = -1;
            FAIL() << "the transaction waited on past " << c.waitMs << " ms";
        }
        auto r = begun.get();
        EXPECT_EQ(nullptr, r.first) << c.waitMs;
        EXPECT_GE(r.second, static_cast<long long>(c.waitMs)) << "gave up before its wait time";
    }
    // The lock calls of the exports end too, with the transaction code.
    EXPECT_NE(SAR_OK, SKF_LockDev(h, 200));

    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    t = BSP_BeginTransaction(dev, 1000);
    EXPECT_NE(nullptr, t) << "free again once the other user let go";
    BSP_EndTransaction(t);
}

// ---- the raw-command log in the working folder ----

class RawCommandLog : public SkfTest {
protected:
    void SetUp() override {
        SkfTest::SetUp();
        char cwd[4096];
        ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
        cwd_ = cwd;
        dir_ = Scratch("skf-rawlog");
        ASSERT_FALSE(dir_.empty());
        dev_ = PlugAndConnect();
        ASSERT_NE(nullptr, dev_);
    }
    void TearDown() override {
        if (!cwd_.empty() && chdir(cwd_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << cwd_;
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
        SkfTest::TearDown();
    }
    // Sends a command from `folder`; the call must come back (a FIFO would
    // hold it): a hung call is released by opening the FIFO for reading.
    ULONG TransmitIn(const std::string& folder, const std::string& hex) {
        if (chdir(folder.c_str()) != 0) return 0xFFFFFFFF;
        std::string bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        auto f = std::async(std::launch::async, [&] {
            BYTE out[600];
            ULONG outLen = sizeof out;
            return SKF_Transmit(dev_, reinterpret_cast<BYTE*>(&bytes[0]), static_cast<ULONG>(bytes.size()), out,
                                &outLen);
        });
        if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "SKF_Transmit hung on the log in " << folder;
            // A reader lets every later open of the FIFO through. The raw
            // system call: umockdev's open() holds a lock while the hung
            // open waits.
            int fd = static_cast<int>(
                syscall(SYS_openat, AT_FDCWD, (folder + "/SKF.txt").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            char sink[512];
            for (int i = 0; i < 300 && f.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i)
                while (fd >= 0 && read(fd, sink, sizeof sink) > 0) {
                }
            if (fd >= 0) close(fd);
            if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) std::abort();
        }
        return f.get();
    }
    std::string cwd_, dir_;
    DEVHANDLE dev_ = nullptr;
};

// The commands' data fields carry keys: the log shows their headers only.
TEST_F(RawCommandLog, KeysInRawCommandsAreMasked) {
    struct Case {
        const char* command;
        const char* header;
        const char* secret;
    } cases[] = {
        {"E01200010A00112233445566778899", "E01200010A", "00112233445566778899"},     // key import
        {"E0A0000110A1A2A3A4A5A6A7A8A9AAABACADAEAFB0", "E0A0000110", "A1A2A3A4A5A6A7A8"},  // SM1 key
        {"00DA00000AC1C2C3C4C5C6C7C8C9CA", "00DA00000A", "C1C2C3C4C5C6C7C8C9CA"},     // PUT DATA
        {"0020000108F1F2F3F4F5F6F7F8", "0020000108", "F1F2F3F4F5F6F7F8"},             // VERIFY
    };
    for (const Case& c : cases) TransmitIn(dir_, c.command);
    std::string log = ReadWhole(dir_ + "/SKF.txt");
    ASSERT_TRUE(Has(log, "KDev_Transmit start...")) << log;
    for (const Case& c : cases) {
        EXPECT_TRUE(Has(log, std::string("pbCommand=") + c.header)) << c.command << "\n" << log;
        EXPECT_FALSE(Has(log, c.secret)) << c.command << "\n" << log;
    }
}

// Where the log cannot be ours, the command runs without it.
TEST_F(RawCommandLog, PlantedOrForeignLogFilesAreLeftAlone) {
    uid_t other = OtherUid();
    struct Case {
        const char* what;
        std::function<bool(const std::string& folder)> plant;  // sets up the folder
        bool fileExpected;  // a regular file of ours in the end
    } cases[] = {
        {"FIFO", [](const std::string& d) { return mkfifo((d + "/SKF.txt").c_str(), 0666) == 0; }, false},
        {"another user's file",
         [other](const std::string& d) {
             std::string f = d + "/SKF.txt";
             std::ofstream(f) << "theirs\n";
             return chmod(f.c_str(), 0666) == 0 && chown(f.c_str(), other, other) == 0;
         },
         false},
        {"a second name of another file",
         [](const std::string& d) {
             std::ofstream(d + "/elsewhere.txt") << "theirs\n";
             return link((d + "/elsewhere.txt").c_str(), (d + "/SKF.txt").c_str()) == 0;
         },
         false},
        {"another user's open folder",
         [other](const std::string& d) { return chown(d.c_str(), other, other) == 0 && chmod(d.c_str(), 0777) == 0; },
         false},
        {"our own folder", [](const std::string&) { return true; }, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string folder = dir_ + "/case" + std::to_string(n++);
        ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
        ASSERT_TRUE(c.plant(folder));
        std::string file = folder + "/SKF.txt";
        struct stat before {};
        bool existed = lstat(file.c_str(), &before) == 0;
        std::string text = existed && S_ISREG(before.st_mode) ? ReadWhole(file) : "";

        ULONG rv = TransmitIn(folder, "0084000008");
        EXPECT_EQ(SAR_OK, rv) << std::hex << rv;

        struct stat after {};
        bool exists = lstat(file.c_str(), &after) == 0;
        if (c.fileExpected) {
            EXPECT_TRUE(exists && S_ISREG(after.st_mode) && after.st_uid == geteuid());
            EXPECT_TRUE(Has(ReadWhole(file), "KDev_Transmit start..."));
        } else if (existed) {
            EXPECT_EQ(before.st_ino, after.st_ino);
            if (S_ISREG(before.st_mode)) {
                EXPECT_EQ(text, ReadWhole(file)) << "written into";
            }
        } else {
            EXPECT_FALSE(exists) << "created in a foreign folder";
        }
    }
}

// ---- the client's standard output ----

// Captures what the library writes to file descriptor 1 while `flow` runs.
std::string CaptureStdout(const std::string& file, const std::function<void()>& flow) {
    fflush(stdout);
    int saved = dup(1);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (saved < 0 || fd < 0) return "capture failed";
    dup2(fd, 1);
    close(fd);
    flow();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return ReadWhole(file);
}

// A typical client flow, with its slips (null pointers, a bad handle):
// nothing reaches the client's standard output; the progress and error
// lines are in the library's log at debug level.
TEST_F(SkfTest, ClientStdoutStaysClean) {
    std::string dir = Scratch("skf-stdout");
    ASSERT_FALSE(dir.empty());
    LOG_SetDirectory((dir + "/log/").c_str());
    int id = Plug();
    ASSERT_GE(id, 0);
    std::string devName = Name(id);
    ULONG results[12] = {};
    std::string out = CaptureStdout(dir + "/stdout.txt", [&] {
        char list[1024];
        ULONG size = sizeof list;
        results[0] = SKF_EnumDev(TRUE, list, &size);
        DEVHANDLE h = nullptr;
        results[1] = SKF_ConnectDev(&devName[0], &h);
        DEVINFO info;
        results[2] = SKF_GetDevInfo(h, &info);
        results[3] = SKF_GetDevInfo(h, nullptr);
        results[4] = SKF_ConnectDev(nullptr, &h);
        HAPPLICATION app = nullptr;
        char appName[] = "QXKEY";
        results[5] = SKF_OpenApplication(h, appName, &app);
        results[6] = SKF_GetDevInfo(nullptr, &info);
        if (app) SKF_CloseApplication(app);
        // The host engines: a session key, one block.
        BYTE key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        HANDLE hKey = nullptr;
        results[8] = SKF_SetSymmKey(h, key, SGD_SMS4_ECB, &hKey);
        BLOCKCIPHERPARAM param;
        memset(&param, 0, sizeof param);
        param.PaddingType = 1;  // through the padding engine
        results[9] = SKF_EncryptInit(hKey, param);
        BYTE block[16] = {0}, cipher[32];
        ULONG cipherLen = sizeof cipher;
        results[10] = SKF_Encrypt(hKey, block, sizeof block, cipher, &cipherLen);
        if (hKey) SKF_CloseHandle(hKey);
        results[11] = SKF_DigestInit(h, SGD_SM3, nullptr, nullptr, 0, nullptr);
        results[7] = SKF_DisConnectDev(h);
    });
    char logName[512];
    LOG_CurrentFileName(logName, sizeof logName);
    LOG_SetDirectory("/tmp/qxlogfile/");
    std::string log = ReadWhole(logName);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    EXPECT_EQ("", out);
    ULONG expected[12] = {SAR_OK, SAR_OK, SAR_OK, SAR_INVALIDPARAMERR, SAR_INVALIDHANDLEERR, SAR_OK,
                          SAR_INVALIDHANDLEERR, SAR_OK, SAR_OK, SAR_OK, SAR_OK, SAR_INVALIDPARAMERR};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(expected[i], results[i]) << "step " << i;
    for (const char* line :
         {"KDev_Enum start...", "[pDevInfo]Null Pointer: ", "[szName]Null Pointer: ", "[hDev]Null Pointer: ",
          "KSymm_SetSymmKey start...", "::Init start...", "::Update\n"}) {
        size_t at = log.find(line);
        ASSERT_NE(std::string::npos, at) << line << "\n" << log;
        size_t start = log.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        EXPECT_EQ(0u, log.compare(start, 8, "[DEBUG] ")) << line;
    }
}

}  // namespace

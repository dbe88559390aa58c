// The per-token transaction lock between processes and threads, without a
// token: the lock only needs the device path of a handle.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BSPProvider.h"

namespace {

// Prefix of the key-file path; KeyFile appends the node name, and the tests look for the lock's
// key file at that path.
const char kKeyPrefix[] = "/tmp/ASP_82404A3EFDB45A61AE30BA098AE07D_";

// A handle naming a node unique to this test process.
struct TestDevice {
    // Zero-initialised handle; only szDevicePath is filled, with a node that need not exist, and
    // the pid keeps parallel runs of the tests apart.
    tagDEVICE dev{};
    std::string node;
    explicit TestDevice(const std::string& tag) {
        node = "bsplock_" + tag + "_" + std::to_string(getpid());
        snprintf(dev.szDevicePath, sizeof(dev.szDevicePath), "/dev/%s", node.c_str());
    }
    ~TestDevice() {
        // Segments outlive their users by design; tests remove theirs.
        key_t k = ftok(KeyFile().c_str(), 0);
        int id = k == -1 ? -1 : shmget(k, 0, 0);
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
        unlink(KeyFile().c_str());
    }
    std::string KeyFile() const { return kKeyPrefix + node; }
};

// Shared between the processes of a test: counts how many are inside.
struct Shared {
    // Kept in a MAP_SHARED anonymous mapping, so forked children and threads all update the same
    // counters.
    std::atomic<int> inside;
    std::atomic<int> maxInside;
    std::atomic<int> entries;
    std::atomic<int> ready;
};

Shared* MapShared() {
    void* p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // Placement new builds the counters zeroed inside the shared mapping.
    return new (p) Shared{};
}

// Tracks overlap: inside counts holders right now and maxInside keeps the highest value seen, so
// any two callers inside together leave maxInside above 1.
void Critical(Shared* s) {
    int now = ++s->inside;
    int prev = s->maxInside.load();
    // On failure compare_exchange_weak reloads prev, so the loop ends once maxInside is at least
    // now.
    while (now > prev && !s->maxInside.compare_exchange_weak(prev, now)) {}
    // The 200 µs pause widens the window in which an overlap would be caught.
    usleep(200);
    ++s->entries;
    --s->inside;
}

// Dies (failing the test by its exit status) instead of hanging forever.
void Guard(unsigned seconds) { alarm(seconds); }

// A null handle and a handle with an empty path both get no transaction; ending a null transaction
// returns 0.
TEST(BspLock, RejectsMissingHandleAndPath) {
    EXPECT_EQ(nullptr, BSP_BeginTransaction(nullptr, 300000));
    tagDEVICE empty{};
    EXPECT_EQ(nullptr, BSP_BeginTransaction(&empty, 300000));
    EXPECT_EQ(0u, BSP_EndTransaction(nullptr));
}

// A second begin from the holding thread returns the same handle instead of blocking, and the key
// file is a regular file not writable by group or others.
TEST(BspLock, NestedBeginsOfTheHolderPassAndKeyFileIsCreated) {
    TestDevice d("nest");
    HTRANSACTION t1 = BSP_BeginTransaction(&d.dev, 300000);
    ASSERT_NE(nullptr, t1);
    HTRANSACTION t2 = BSP_BeginTransaction(&d.dev, 300000);
    EXPECT_EQ(t1, t2);
    struct stat st;
    ASSERT_EQ(0, lstat(d.KeyFile().c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0u, st.st_mode & (S_IWGRP | S_IWOTH));
    EXPECT_EQ(0u, BSP_EndTransaction(t2));
    EXPECT_EQ(0u, BSP_EndTransaction(t1));
}

// A symlink already at the key-file path makes begin fail without creating the link's target.
TEST(BspLock, SymlinkedKeyFileIsNotFollowed) {
    TestDevice d("link");
    std::string target = d.KeyFile() + ".target";
    ASSERT_EQ(0, symlink(target.c_str(), d.KeyFile().c_str()));
    EXPECT_EQ(nullptr, BSP_BeginTransaction(&d.dev, 300000));
    struct stat st;
    EXPECT_NE(0, lstat(target.c_str(), &st)) << "the link target was created";
    unlink(target.c_str());
}

// 4 threads times 50 rounds gives 200 entries only if no begin failed, and maxInside 1 proves they
// never overlapped, even with a nested begin inside.
TEST(BspLock, ThreadsOfOneProcessAreKeptApart) {
    TestDevice d("threads");
    Shared* s = MapShared();
    ASSERT_NE(nullptr, s);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                HTRANSACTION h = BSP_BeginTransaction(&d.dev, 300000);
                if (!h) continue;
                HTRANSACTION nested = BSP_BeginTransaction(&d.dev, 300000);
                Critical(s);
                BSP_EndTransaction(nested);
                BSP_EndTransaction(h);
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(200, s->entries.load());
    EXPECT_EQ(1, s->maxInside.load());
}

TEST(BspLock, ProcessesAndTheirThreadsAreKeptApart) {
    TestDevice d("procs");
    Shared* s = MapShared();
    ASSERT_NE(nullptr, s);
    // The parent holds the lock over fork: children must not inherit it.
    HTRANSACTION held = BSP_BeginTransaction(&d.dev, 300000);
    ASSERT_NE(nullptr, held);
    std::vector<pid_t> kids;
    for (int k = 0; k < 3; ++k) {
        pid_t pid = fork();
        if (pid == 0) {
            Guard(60);
            std::vector<std::thread> ts;
            for (int t = 0; t < 2; ++t)
                ts.emplace_back([&] {
                    for (int i = 0; i < 30; ++i) {
                        HTRANSACTION h = BSP_BeginTransaction(&d.dev, 300000);
                        // _exit skips the atexit handlers and stdio buffers copied from the
                        // parent; status 3 marks a failed begin.
                        if (!h) _exit(3);
                        Critical(s);
                        BSP_EndTransaction(h);
                    }
                });
            for (auto& t : ts) t.join();
            _exit(0);
        }
        kids.push_back(pid);
    }
    // While the parent holds it nobody gets in.
    usleep(300000);
    EXPECT_EQ(0, s->entries.load());
    Critical(s);
    BSP_EndTransaction(held);
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    // The parent's one entry plus 3 children times 2 threads times 30 rounds: 181.
    EXPECT_EQ(1 + 3 * 2 * 30, s->entries.load());
    EXPECT_EQ(1, s->maxInside.load());
}

// The holder signals through the pipe once it has the lock, then waits in pause until killed.
TEST(BspLock, HolderKilledInsideTransactionReleasesIt) {
    TestDevice d("kill");
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t holder = fork();
    if (holder == 0) {
        if (!BSP_BeginTransaction(&d.dev, 300000)) _exit(3);
        char c = 'x';
        if (write(ready[1], &c, 1) != 1) _exit(4);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    close(ready[0]);
    close(ready[1]);

    pid_t waiter = fork();
    if (waiter == 0) {
        // Guard makes a waiter that never notices the dead holder die from SIGALRM, so its status
        // is not a clean exit 0.
        Guard(30);  // a waiter that never notices the dead holder fails here
        HTRANSACTION h = BSP_BeginTransaction(&d.dev, 300000);
        if (!h) _exit(3);
        BSP_EndTransaction(h);
        _exit(0);
    }
    // 200 ms lets the waiter start waiting before the holder is killed.
    usleep(200000);
    ASSERT_EQ(0, kill(holder, SIGKILL));
    int status = 0;
    ASSERT_EQ(holder, waitpid(holder, &status, 0));
    ASSERT_EQ(waiter, waitpid(waiter, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // And this process gets it too.
    HTRANSACTION h = BSP_BeginTransaction(&d.dev, 300000);
    EXPECT_NE(nullptr, h);
    BSP_EndTransaction(h);
}

TEST(BspLock, EndFromAnotherThreadDoesNotReleaseTheHolder) {
    TestDevice d("foreign");
    HTRANSACTION h = BSP_BeginTransaction(&d.dev, 300000);
    ASSERT_NE(nullptr, h);
    // An end from a thread that is not the holder is ignored, so the other thread stays blocked
    // until the holder's own end.
    std::thread([&] { BSP_EndTransaction(h); }).join();
    std::atomic<bool> got{false};
    std::thread other([&] {
        HTRANSACTION o = BSP_BeginTransaction(&d.dev, 300000);
        got = true;
        BSP_EndTransaction(o);
    });
    usleep(200000);
    EXPECT_FALSE(got.load());
    BSP_EndTransaction(h);
    other.join();
    EXPECT_TRUE(got.load());
}

}  // namespace

// Several processes, each with several threads, work on one virtual token
// through chained operations. The transaction must keep every chain whole
// (the card rejects a broken one) and the container table must never lose
// an entry.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BSPLower.h"
#include "BSPProvider.h"
#include "bsp_fixture.h"

namespace {

using bsptest::Bed;

const char kUserPin[] = "36052917";
constexpr int kProcs = 3;
constexpr int kThreads = 2;
constexpr int kRounds = 6;
constexpr unsigned short kPriFid = 0x0010;
constexpr unsigned short kPubFid = 0x00E0;

// One worker thread: create, find and delete its own containers and, when
// the token holds an RSA-2048 key, run the four-command private-key chain.
// Returns the number of failures.
int Work(HDEVICE dev, const std::string& tag, bool rsa) {
    int failures = 0;
    for (int r = 0; r < kRounds; ++r) {
        std::string name = tag + "_" + std::to_string(r);
        HCONTAINER c = nullptr;
        uint32_t rv = BSP_CreateContainer(dev, name.c_str(), &c);
        if (rv == 0x80000006) continue;  // the table is full just now: fine
        if (rv != 0) { ++failures; continue; }
        HCONTAINER f = nullptr;
        if (BSP_FindContainer(dev, name.c_str(), &f) != 0) ++failures;
        BSP_FreeContainer(f);
        if (rsa) {
            unsigned char in[256], out[512];
            memset(in, 0x5A, sizeof(in));
            in[0] = 0;
            ULONG outLen = sizeof(out);
            CBSPTransaction t(dev);
            unsigned char resp[256];
            ULONG respLen = sizeof(resp);
            ASP_SelectApp(static_cast<HTOKEN>(dev->hToken), static_cast<unsigned short>(BSP_APP_DF_ID), resp,
                          &respLen);
            ULONG sw = ASP_RSAPriKeyOperate(static_cast<HTOKEN>(dev->hToken), kPriFid, in, sizeof(in), out, &outLen);
            if (sw != 0x9000 || outLen != 256) {
                if (failures == 0) fprintf(stderr, "%s: RSA chain %lx\n", tag.c_str(), static_cast<unsigned long>(sw));
                ++failures;
            }
        }
        if (BSP_DeleteContainer(c) != 0) ++failures;
        BSP_FreeContainer(c);
    }
    return failures;
}

int RunProcess(const std::string& devStr, int proc, bool rsa) {
    HDEVICE dev = nullptr;
    if (BSP_OpenDevice(devStr.c_str(), &dev) != 0) return 100;
    std::atomic<int> failures{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] { failures += Work(dev, "p" + std::to_string(proc) + "t" + std::to_string(t), rsa); });
    for (auto& t : ts) t.join();
    // One container per process stays. Other processes' workers may still
    // hold every free slot for a moment: wait for one instead of failing.
    HCONTAINER keep = nullptr;
    uint32_t rv = 0;
    for (int tries = 0; tries < 1000; ++tries) {
        rv = BSP_CreateContainer(dev, ("keep" + std::to_string(proc)).c_str(), &keep);
        if (rv != 0x80000006) break;
        usleep(10000);
    }
    if (rv != 0) {
        fprintf(stderr, "keep%d: %lx\n", proc, static_cast<unsigned long>(rv));
        ++failures;
    }
    BSP_FreeContainer(keep);
    BSP_CloseDevice(dev);
    return failures.load() > 99 ? 99 : failures.load();
}

TEST(BspStress, ProcessesAndThreadsKeepChainsAndTableWhole) {
    ASSERT_TRUE(Bed().Ok()) << Bed().Error();
    // No owner at the keyboard: the token is one without a key.
    bsptest::Token tok = bsptest::Plug("current+nokey");
    ASSERT_GE(tok.id, 0);
    HDEVICE dev = nullptr;
    ASSERT_EQ(0u, BSP_OpenDevice(tok.deviceStr.c_str(), &dev));
    ASSERT_EQ(0u, BSP_VerifyPIN(dev, 1, 0, reinterpret_cast<const unsigned char*>(kUserPin), 8));

    // An RSA-2048 key for the chained private-key operation.
    bool rsa = false;
    {
        CBSPTransaction t(dev);
        unsigned char pub[512];
        ULONG pubLen = sizeof(pub);
        FILE_ATTR attr{};
        attr.enumFileType = FILE_CLASS_EF_PUBLICKEY_SIGN;
        attr.ulFileSize = 0x0300;
        attr.bCreateOrReadRight = 0xF0;
        attr.bDeleteOrWriteRight = 0xF1;
        ASP_CreateFile(static_cast<HTOKEN>(dev->hToken), kPubFid, attr);
        uint32_t sw = ASP_GenerateKeyPair(static_cast<HTOKEN>(dev->hToken), 2048, kPriFid, kPubFid, pub, &pubLen);
        rsa = sw == 0x9000;
        if (!rsa) ADD_FAILURE() << "no RSA-2048 key pair (" << std::hex << sw << "): chains not exercised";
    }

    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            alarm(240);  // a deadlock fails the child instead of hanging the test
            _exit(RunProcess(tok.deviceStr, p, rsa));
        }
        ASSERT_GT(pid, 0);
        kids.push_back(pid);
    }
    // Threads of this process join in.
    int failures = 0;
    std::vector<std::thread> ts;
    std::atomic<int> mine{0};
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] { mine += Work(dev, "parent" + std::to_string(t), rsa); });
    for (auto& t : ts) t.join();
    failures += mine.load();
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status)) << "child died: " << status;
        if (WIFEXITED(status)) failures += WEXITSTATUS(status);
    }
    EXPECT_EQ(0, failures);

    // Exactly the kept containers remain.
    std::vector<char> list(6 * 65, 0);
    uint32_t count = 6;
    ASSERT_EQ(0u, BSP_EnumContainers(dev, list.data(), &count));
    std::set<std::string> names;
    const char* p = list.data();
    for (uint32_t i = 0; i < count; ++i, p += strlen(p) + 1) names.insert(p);
    std::set<std::string> want;
    for (int i = 0; i < kProcs; ++i) want.insert("keep" + std::to_string(i));
    EXPECT_EQ(want, names);
    BSP_CloseDevice(dev);
    Bed().Unplug(tok.id);
}

}  // namespace

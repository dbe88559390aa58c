// Signing through the module on a token that waits for its key. With a
// running manager the module announces the container and hands the wait to
// the manager ("SetTipParam", "SignTip"), whose countdown polls the token in
// a transaction of its own, so the module must have let go of its own; the
// manager's answer decides the result. Without a manager and without a
// display the module waits for the key itself.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "bridge_peer.h"
#include "lock_holder.h"
#include "p11_fixture.h"

namespace p11t {
namespace {

constexpr CK_MECHANISM_TYPE kSm2Gen = 0x80000080UL;
constexpr CK_MECHANISM_TYPE kSm2Sm3 = 0x80000081UL;

// The base layer of the loaded module, as the manager's own build would use it.
struct Base {
    uint32_t (*open)(const char*, void**);
    void (*close)(void*);
    uint32_t (*find)(void*, const char*, void**);
    uint32_t (*freeCon)(void*);
    void* (*begin)(void*, uint32_t);
    uint32_t (*end)(void*);
    unsigned (*wait)(void*, unsigned char, unsigned char*, unsigned int*);
    bool ok() const { return open && close && find && freeCon && begin && end && wait; }
};

Base LoadBase() {
    Base b;
    b.open = reinterpret_cast<decltype(b.open)>(Mod().Symbol("BSP_OpenDevice"));
    b.close = reinterpret_cast<decltype(b.close)>(Mod().Symbol("BSP_CloseDevice"));
    b.find = reinterpret_cast<decltype(b.find)>(Mod().Symbol("BSP_FindContainer"));
    b.freeCon = reinterpret_cast<decltype(b.freeCon)>(Mod().Symbol("BSP_FreeContainer"));
    b.begin = reinterpret_cast<decltype(b.begin)>(Mod().Symbol("BSP_BeginTransaction"));
    b.end = reinterpret_cast<decltype(b.end)>(Mod().Symbol("BSP_EndTransaction"));
    b.wait = reinterpret_cast<decltype(b.wait)>(Mod().Symbol("FSP_WaitForKeyPress"));
    return b;
}

// A manager stand-in that serves "SetTipParam" by opening the announced
// container and "SignTip" as the manager's countdown does: each tick it
// polls the token inside a short transaction, until the token answers or
// the ticks run out (then the reply carries the token's last 6Cxx).
class SignTipManager {
public:
    SignTipManager(const Base& base, std::string device, int ticks)
        : base_(base), device_(std::move(device)), ticks_(ticks),
          peer_(std::string(P11_MANAGER_DIR) + "/QX_TOLVA_SFIFO", std::string(P11_MANAGER_DIR) + "/QX_TOLVA_CFIFO",
                [this](const std::string& r) { return Serve(r); }) {}
    ~SignTipManager() {
        peer_.Stop();
        Drop();
    }
    std::vector<std::string> Requests() { return peer_.Requests(); }
    // A poll that found the token held by someone else.
    bool TransactionRefused() const { return refused_.load(); }

private:
    std::optional<std::string> Serve(const std::string& req) {
        if (req.compare(0, 11, "SetTipParam") == 0) {
            const uint32_t n = bridgetest::Le32(req, 11);
            const std::string name = req.substr(15, std::min<uint32_t>(n, 241));
            Drop();
            uint32_t rv = base_.open(device_.c_str(), &dev_);
            if (rv == 0) rv = base_.find(dev_, name.c_str(), &con_);
            std::string reply = bridgetest::Block(128, "");
            bridgetest::PutLe32(reply, 0, rv ? 0x0A000005 : 0);
            return reply;
        }
        if (req.compare(0, 7, "SignTip") == 0) {
            const unsigned char usage = static_cast<unsigned char>(req[7]);
            std::string reply = bridgetest::Block(2048, "");
            uint32_t status = 0x6C00;
            unsigned char sig[4096];
            unsigned int len = 0;
            for (int t = 0; t < ticks_ && con_; ++t) {
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
                void* tx = base_.begin(dev_, 2000);
                if (!tx) {
                    refused_ = true;
                    status = 0x6F00;
                    break;
                }
                len = sizeof sig;
                status = base_.wait(con_, usage, sig, &len);
                base_.end(tx);
                if ((status & 0xFF00) != 0x6C00) break;
            }
            bridgetest::PutLe32(reply, 0, status);
            if (status == 0) {
                bridgetest::PutLe32(reply, 4, len);
                reply.replace(8, len, reinterpret_cast<const char*>(sig), len);
            }
            return reply;
        }
        return bridgetest::Block(128, "OK");
    }
    void Drop() {
        if (con_) base_.freeCon(con_);
        if (dev_) base_.close(dev_);
        con_ = dev_ = nullptr;
    }

    Base base_;
    std::string device_;
    int ticks_;
    void* dev_ = nullptr;
    void* con_ = nullptr;
    std::atomic<bool> refused_{false};
    bridgetest::ScriptedManager peer_;
};

class PressTest : public P11Test {
protected:
    void SetUp() override {
        // No window may open in this process: the module waits without one.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("QT_QPA_PLATFORM");
        P11Test::SetUp();
        id_ = Plug("current+nolink");
        ASSERT_GE(id_, 0);
        s_ = Open(SlotOf(id_));
        ASSERT_NE(0u, s_);
        // RSA in the exchange set (CKA_ID ending in 2), SM2 in the signature
        // set: the manager must be told which key waits.
        ASSERT_EQ(CKR_OK, GenPair(s_, CKM_RSA_PKCS_KEY_PAIR_GEN, "2", "rsa", 1024, &rsaPub_, &rsaPri_));
        ASSERT_EQ(CKR_OK, GenPair(s_, kSm2Gen, "1", "sm2", 0, &sm2Pub_, &sm2Pri_));
        mod_ = Attr(F(), s_, rsaPub_, CKA_MODULUS);
        point_ = Attr(F(), s_, sm2Pub_, CKA_EC_POINT);
    }
    // Signs with one family; `verified` when OpenSSL accepts the signature.
    CK_RV SignWith(bool sm2, bool* verified) {
        CK_RV rv = CKR_GENERAL_ERROR;
        const Bytes sig = Sign(s_, sm2 ? kSm2Sm3 : CKM_SHA256_RSA_PKCS, sm2 ? sm2Pri_ : rsaPri_, data_, &rv);
        *verified = rv == CKR_OK && (sm2 ? Sm2Verify(point_, data_, sig) : RsaVerify(mod_, "SHA256", data_, sig));
        return rv;
    }
    bool TokenToldToStop() {
        for (const vt::TraceEntry& t : Bed().Trace(id_))
            if (t.command == "80C2000000") return true;
        return false;
    }

    int id_ = -1;
    CK_SESSION_HANDLE s_ = 0;
    CK_OBJECT_HANDLE rsaPub_ = 0, rsaPri_ = 0, sm2Pub_ = 0, sm2Pri_ = 0;
    Bytes mod_, point_;
    const Bytes data_ = Bytes(100, 0x5A);
};

TEST_F(PressTest, RunningManagerCollectsTheSignature) {
    const Base base = LoadBase();
    ASSERT_TRUE(base.ok());
    std::filesystem::create_directories(P11_MANAGER_DIR);
    tolva_test::LockHolder lock(std::string(P11_MANAGER_DIR) + "/qxtolvalockfile");
    ASSERT_TRUE(lock.Held());
    struct Row {
        const char* what;
        vt::KeyPolicy policy;
        int delayMs;
        int ticks;
        CK_RV expect;
        bool stopped;  // the module told the token to stop waiting
    } rows[] = {
        {"owner confirms", vt::KeyPolicy::ConfirmAfter, 300, 100, CKR_OK, false},
        {"owner cancels", vt::KeyPolicy::Cancel, 0, 100, CKR_FUNCTION_CANCELED, false},
        {"token's own time-out", vt::KeyPolicy::NeverAnswer, 0, 100, CKR_FUNCTION_CANCELED, false},
        {"manager's countdown runs out", vt::KeyPolicy::Manual, 0, 5, CKR_FUNCTION_CANCELED, true},
    };
    for (bool sm2 : {false, true}) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(sm2 ? "SM2: " : "RSA: ") + r.what);
            Bed().SetKeyPolicy(id_, r.policy, r.delayMs);
            Bed().ClearTrace();
            SignTipManager manager(base, Bed().MspDeviceString(id_), r.ticks);
            bool verified = false;
            EXPECT_EQ(r.expect, SignWith(sm2, &verified));
            EXPECT_EQ(r.expect == CKR_OK, verified);
            EXPECT_FALSE(manager.TransactionRefused()) << "the module held the token while the manager polled";
            EXPECT_EQ(r.stopped, TokenToldToStop());
            const auto req = manager.Requests();
            ASSERT_GE(req.size(), 2u);
            EXPECT_EQ(0, req[0].compare(0, 11, "SetTipParam"));
            EXPECT_EQ(0, req[1].compare(0, 7, "SignTip"));
            EXPECT_EQ(sm2 ? 2 : 1, req[1][7]) << "key usage";
            EXPECT_EQ(60u, bridgetest::Le32(req[1], 8)) << "wait time";
            if (r.policy == vt::KeyPolicy::Cancel || r.policy == vt::KeyPolicy::NeverAnswer) {
                // The manager shows "签名取消！".
                ASSERT_EQ(3u, req.size());
                EXPECT_EQ(0, req[2].compare(0, 14, "RetryTipByFIFO"));
                EXPECT_EQ(106u, bridgetest::Le32(req[2], 14));
            }
        }
    }
    // The token waits for nothing afterwards.
    Bed().SetKeyPolicy(id_, vt::KeyPolicy::ConfirmAfter, 0);
    SignTipManager manager(base, Bed().MspDeviceString(id_), 100);
    bool verified = false;
    EXPECT_EQ(CKR_OK, SignWith(true, &verified));
    EXPECT_TRUE(verified);
}

// A manager that holds its lock but does not answer the pipes: the module
// waits for the key itself once the bridge gives up.
TEST_F(PressTest, SilentManagerLeavesTheWaitToTheModule) {
    std::filesystem::create_directories(P11_MANAGER_DIR);
    tolva_test::LockHolder lock(std::string(P11_MANAGER_DIR) + "/qxtolvalockfile");
    ASSERT_TRUE(lock.Held());
    Bed().SetKeyPolicy(id_, vt::KeyPolicy::ConfirmAfter, 200);
    bool verified = false;
    EXPECT_EQ(CKR_OK, SignWith(false, &verified));
    EXPECT_TRUE(verified);
}

// Without a manager and without a display: the module waits for the key.
TEST_F(PressTest, NoManagerNoDisplayWaitsWithoutAWindow) {
    struct Row {
        vt::KeyPolicy policy;
        int delayMs;
        CK_RV expect;
    } rows[] = {{vt::KeyPolicy::ConfirmAfter, 300, CKR_OK},
                {vt::KeyPolicy::Cancel, 0, CKR_FUNCTION_CANCELED},
                {vt::KeyPolicy::NeverAnswer, 0, CKR_FUNCTION_CANCELED}};
    for (bool sm2 : {false, true}) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::to_string(sm2) + "/" + std::to_string(static_cast<int>(r.policy)));
            Bed().SetKeyPolicy(id_, r.policy, r.delayMs);
            bool verified = false;
            EXPECT_EQ(r.expect, SignWith(sm2, &verified));
            EXPECT_EQ(r.expect == CKR_OK, verified);
        }
    }
}

}  // namespace
}  // namespace p11t

// The PIN exports' interactive paths with the bridge installed, against a
// scripted manager and virtual tokens: retry tips, the PIN dialog loop, the
// change from the initial PIN, key-press confirmation, cancel, a missing
// manager, the PIN cache and its type; noblock_system's threads.
#include <gtest/gtest.h>

#include <malloc.h>

#include <fstream>
#include <map>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "Log.h"
#include "bridge/BridgeConfig.h"
#include "bridge/CommFunc.h"
#include "bridge/OwnerBridge.h"
#include "bridge/PressKey.h"
#include "bridge_peer.h"
#include "MSP.h"
#include "TSPMsgEnc.h"
#include "skf_fixture.h"
#include "dir_text.h"

using namespace bridgetest;
using skft::Bed;
using skft::kUserPin;

namespace {

constexpr int kBoundMs = 700;
constexpr ULONG kMaxTries = 10;
constexpr const char* kSoPin = "12345678";

// Replies by request keyword, in order; the last one repeats.
class Replies {
public:
    void Set(const std::string& keyword, std::vector<std::optional<std::string>> replies) {
        std::lock_guard<std::mutex> g(m_);
        map_[keyword] = std::move(replies);
    }
    std::optional<std::string> operator()(const std::string& req) {
        std::lock_guard<std::mutex> g(m_);
        // Longest keyword first ("ChangePIN&ADMIN" before "ChangePIN").
        const std::string* best = nullptr;
        for (auto& kv : map_)
            if (req.compare(0, kv.first.size(), kv.first) == 0 && (!best || kv.first.size() > best->size()))
                best = &kv.first;
        if (!best) return std::nullopt;
        auto& v = map_[*best];
        if (v.empty()) return std::nullopt;
        auto r = v.front();
        if (v.size() > 1) v.erase(v.begin());
        return r;
    }

private:
    std::mutex m_;
    std::map<std::string, std::vector<std::optional<std::string>>> map_;
};

// The request's keyword (the longest one it starts with).
std::string Keyword(const std::string& req) {
    std::string best;
    for (const char* k : {"VerifyPIN", "ChangePIN&ADMIN", "ChangePIN", "SetTipParam", "PINTip", "SignTip",
                          "RetryTipByFIFO", "InitializeDevice", "Active", "Refresh"})
        if (req.compare(0, strlen(k), k) == 0 && strlen(k) > best.size()) best = k;
    return best;
}

std::string StatusReply(uint32_t v) {
    std::string r(128, '\0');
    PutLe32(r, 0, v);
    return r;
}
std::string ChangeReply(uint32_t result, uint32_t retry, const std::string& pin) {
    std::string r(128, '\0');
    PutLe32(r, 0, result);
    PutLe32(r, 4, retry);
    memcpy(&r[8], pin.data(), pin.size());
    return r;
}

std::vector<BYTE> MakeCertificate() {
    std::vector<BYTE> der;
    EVP_PKEY* key = EVP_RSA_gen(1024);
    X509* x = X509_new();
    if (key && x) {
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 9);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bridge"), -1, -1,
                                   0);
        X509_set_issuer_name(x, name);
        X509_set_pubkey(x, key);
        if (X509_sign(x, key, EVP_sha256()) > 0) {
            int n = i2d_X509(x, nullptr);
            der.resize(n);
            unsigned char* p = der.data();
            i2d_X509(x, &p);
        }
    }
    X509_free(x);
    EVP_PKEY_free(key);
    return der;
}

class BridgePin : public skft::SkfTest {
protected:
    void SetUp() override {
        SkfTest::SetUp();
        dir_ = ScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        s_ = dir_ + "/QX_TOLVA_SFIFO";
        c_ = dir_ + "/QX_TOLVA_CFIFO";
        lock_ = dir_ + "/QX_TOLVA_FIFO.lock";
        LOG_SetDirectory((dir_ + "/log").c_str());
        BridgeSetConfig(BridgeConfig{s_.c_str(), c_.c_str(), lock_.c_str(), kBoundMs});
        // A lock file that cannot be opened counts as a running manager:
        // nothing is started and no call pauses for it.
        noLock_ = dir_ + "/absent/qxtolvalockfile";
        SkfSetManagerConfig(SkfStartConfig{noLock_.c_str(), "true"});
        SetOwnerPromptHandler(&BridgeOwnerPrompt);
    }
    void TearDown() override {
        peer_.reset();
        SetOwnerPromptHandler(nullptr);
        if (app_) SKF_CloseApplication(app_);
        app_ = nullptr;
        SkfTest::TearDown();
        std::filesystem::remove_all(dir_);
    }
    // Link off: the trace shows the plain commands.
    void Open(const std::string& profile = "current+linkoff") {
        dev_ = PlugAndConnect(profile, &id_);
        ASSERT_NE(nullptr, dev_);
        char name[] = "QXKEY";
        ASSERT_EQ(SAR_OK, SKF_OpenApplication(dev_, name, &app_));
    }
    void StartManager() {
        peer_ = std::make_unique<ScriptedManager>(s_, c_, [this](const std::string& r) { return replies_(r); });
    }
    std::vector<std::string> Keywords() {
        std::vector<std::string> k;
        if (peer_)
            for (auto& r : peer_->Requests()) k.push_back(Keyword(r));
        return k;
    }
    ULONG Verify(ULONG type, const char* pin, ULONG* retry) {
        std::string p = pin ? pin : "";
        return SKF_VerifyPIN(app_, type, pin ? &p[0] : nullptr, retry);
    }
    ULONG Remaining(ULONG type) {
        ULONG max = 0, remain = 0;
        BOOL def = 0;
        EXPECT_EQ(SAR_OK, SKF_GetPINInfo(app_, type, &max, &remain, &def));
        return remain;
    }
    // VERIFY commands that carried a PIN since the last ClearTrace.
    int PinVerifies() {
        int n = 0;
        for (auto& e : Bed().Trace(id_))
            if ((e.command.rfind("0020", 0) == 0 || e.command.rfind("0420", 0) == 0) && e.command.size() > 10) ++n;
        return n;
    }
    std::string ReadLogs() { return tolva_test::DirText(dir_ + "/log"); }

    std::string dir_, s_, c_, lock_, noLock_;
    Replies replies_;
    std::unique_ptr<ScriptedManager> peer_;
    int id_ = -1;
    DEVHANDLE dev_ = nullptr;
    HAPPLICATION app_ = nullptr;
};

// Right PIN on every profile family that carries an application; the manager is not asked.
TEST_F(BridgePin, RightPinAsksNobody) {
    for (const char* profile : {"current", "cos40+linkoff"}) {
        SCOPED_TRACE(profile);
        Open(profile);
        StartManager();
        ULONG retry = 0;
        EXPECT_EQ(SAR_OK, Verify(USER_TYPE, kUserPin, &retry));
        EXPECT_EQ(kMaxTries, retry);
        EXPECT_EQ(1, g_bIsCachePIN.load());
        EXPECT_EQ(static_cast<int>(USER_TYPE), g_nCachePinType.load());
        EXPECT_TRUE(Keywords().empty());
        peer_.reset();
        SKF_CloseApplication(app_);
        app_ = nullptr;
    }
}

TEST_F(BridgePin, WrongPinThenTheDialogsPin) {
    Open();
    replies_.Set("RetryTipByFIFO", {Block(128, "OK")});
    // A PIN of 4 characters typed into the dialog is asked again.
    replies_.Set("VerifyPIN", {Block(128, "1234"), Block(128, kUserPin)});
    StartManager();
    ULONG retry = 0;
    EXPECT_EQ(SAR_OK, Verify(USER_TYPE, "00000000", &retry));
    EXPECT_EQ(kMaxTries, retry);
    auto reqs = peer_->Requests();
    ASSERT_EQ(3u, reqs.size());
    EXPECT_EQ("RetryTipByFIFO", Keyword(reqs[0]));
    EXPECT_EQ(kMaxTries - 1, Le32(reqs[0], 14));
    EXPECT_EQ("VerifyPIN", Keyword(reqs[1]));
    EXPECT_EQ("VerifyPIN", Keyword(reqs[2]));
}

TEST_F(BridgePin, CancelAndUnreachableManager) {
    Open();
    ULONG retry = 0;
    // Nobody runs: the caller's wrong PIN is reported as such, with the tries left, within the bound.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(SAR_PIN_INCORRECT, Verify(USER_TYPE, "00000000", &retry));
    EXPECT_EQ(kMaxTries - 1, retry);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(),
              1000 + kBoundMs + 2000);

    // The owner cancels the PIN dialog.
    replies_.Set("RetryTipByFIFO", {Block(128, "OK")});
    replies_.Set("VerifyPIN", {Block(128, "Cancel")});
    StartManager();
    EXPECT_EQ(SAR_USER_CANCELLED, Verify(USER_TYPE, "00000000", &retry));
    EXPECT_EQ(kMaxTries - 2, retry);

    // The manager closes the dialog's pipe without an answer: the dialog failed.
    replies_.Set("VerifyPIN", {std::nullopt});
    EXPECT_EQ(SAR_FAIL, Verify(USER_TYPE, "00000000", &retry));
    EXPECT_EQ(kMaxTries - 3, retry);
}

TEST_F(BridgePin, LockAtTheLastTry) {
    Open();
    replies_.Set("RetryTipByFIFO", {Block(128, "OK")});
    replies_.Set("VerifyPIN", {Block(128, "99999999")});
    StartManager();
    ULONG retry = 99;
    EXPECT_EQ(SAR_PIN_LOCKED, Verify(USER_TYPE, "00000000", &retry));
    EXPECT_EQ(0u, retry);
    auto reqs = peer_->Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ("RetryTipByFIFO", Keyword(reqs.back()));
    EXPECT_EQ(0u, Le32(reqs.back(), 14));
    EXPECT_EQ(0u, Remaining(USER_TYPE));
    // Blocked (6983): the lock tip again, no dialog.
    size_t before = peer_->Requests().size();
    EXPECT_EQ(SAR_PIN_LOCKED, Verify(USER_TYPE, kUserPin, &retry));
    reqs = peer_->Requests();
    ASSERT_EQ(before + 1, reqs.size());
    EXPECT_EQ("RetryTipByFIFO", Keyword(reqs.back()));
    EXPECT_EQ(0u, Le32(reqs.back(), 14));
}

// A token still holding its initial PIN: an empty PIN asks the manager to
// change it, and the new PIN is verified; a failed change ends the call.
TEST_F(BridgePin, EmptyPinOnAnInitialPinToken) {
    Open();
    ULONG retry = 0;
    // A delivered token still holds its initial PIN.
    ASSERT_FALSE(ReadInitPinFlg(BspDevice(dev_), 0x42));
    struct Row {
        const char* name;
        std::optional<std::string> reply;  // nullopt: no reply
        bool admin;
        ULONG expect;
        ULONG expectRetry;
        int verifies;
    };
    std::vector<Row> rows = {
        {"manager refused", ChangeReply(0x0A000033, 7, ""), false, 0x0A000033, 7, 0},
        {"no reply", std::nullopt, false, SAR_FAIL, 99, 0},
        {"changed", ChangeReply(0, 6, kUserPin), false, SAR_OK, kMaxTries, 1},
        {"administrator", ChangeReply(0, 6, kSoPin), true, SAR_OK, kMaxTries, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        replies_.Set("ChangePIN", {r.reply});
        StartManager();
        Bed().ClearTrace();
        retry = 99;
        EXPECT_EQ(r.expect, Verify(r.admin ? ADMIN_TYPE : USER_TYPE, "", &retry));
        EXPECT_EQ(r.expectRetry, retry);
        EXPECT_EQ(r.verifies, PinVerifies());
        auto k = Keywords();
        ASSERT_EQ(1u, k.size());
        EXPECT_EQ(r.admin ? "ChangePIN&ADMIN" : "ChangePIN", k[0]);
        peer_.reset();
    }
    // The administrator form of the request.
    replies_.Set("ChangePIN", {ChangeReply(0x0A000033, 3, "")});
    StartManager();
    EXPECT_EQ(0x0A000033u, Verify(ADMIN_TYPE, nullptr, &retry));
    ASSERT_EQ(1u, peer_->Requests().size());
    EXPECT_EQ(Block(32, "ChangePIN&ADMIN"), peer_->Requests()[0]);
}

// The token asks for its key (6Cxx): the manager's tip decides; 9302 and 6985 from the token itself.
TEST_F(BridgePin, KeyPressConfirmationAndRefusals) {
    Open();
    struct Row {
        const char* name;
        uint16_t injected;
        std::optional<uint32_t> tipAnswer;
        ULONG expect;
    };
    std::vector<Row> rows = {
        {"confirmed", 0x6C3C, 0u, SAR_OK},
        {"tip timed out", 0x6C3C, 0x9302u, SAR_TIMEOUTERR},
        {"tip refused", 0x6C1E, 0x6985u, SAR_CONDITIONS_NOT_SATISFIED},
        {"tip says wrong PIN", 0x6C1E, 0x63C4u, SAR_PIN_INCORRECT},
        {"token 9302", 0x9302, std::nullopt, SAR_TIMEOUTERR},
        {"token 6985", 0x6985, std::nullopt, SAR_CONDITIONS_NOT_SATISFIED},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        replies_.Set("PINTip", {StatusReply(r.tipAnswer.value_or(0))});
        // After a wrong-PIN answer: nobody can be asked again.
        replies_.Set("RetryTipByFIFO", {std::nullopt});
        StartManager();
        // The VERIFY that carries the PIN block (with its MAC).
        Bed().Card(id_)->InjectStatus("04200000", r.injected, 1);
        ULONG retry = 99;
        Bed().ClearTrace();
        ULONG rv = Verify(USER_TYPE, kUserPin, &retry);
        Bed().Card(id_)->ClearInjections();
        EXPECT_EQ(r.expect, rv);
        if (r.expect != SAR_PIN_INCORRECT) EXPECT_EQ(kMaxTries, retry);
        else EXPECT_EQ(4u, retry);
        auto k = Keywords();
        peer_.reset();
        if (r.tipAnswer) {
            ASSERT_FALSE(k.empty());
            EXPECT_EQ("PINTip", k[0]);
        } else {
            EXPECT_TRUE(k.empty());
        }
    }
}

// A cached administrator PIN is never presented as the user PIN; a cached
// user PIN logs the token in again for a certificate import.
TEST_F(BridgePin, CachedPinKeepsItsType) {
    Open();
    char name[] = "cached";
    HCONTAINER con = nullptr;
    ULONG retry = 0;
    ASSERT_EQ(SAR_OK, Verify(USER_TYPE, kUserPin, &retry));
    ASSERT_EQ(SAR_OK, SKF_CreateContainer(app_, name, &con));
    std::vector<BYTE> cert = MakeCertificate();
    ASSERT_FALSE(cert.empty());
    BYTE reset[] = {0x00, 0x00, 0x00, 0x00, 0x00};
    BYTE select[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0xAD, 0xF1};
    BYTE out[300];
    for (ULONG type : {ADMIN_TYPE, USER_TYPE}) {
        SCOPED_TRACE(type == ADMIN_TYPE ? "administrator" : "user");
        ASSERT_EQ(SAR_OK, Verify(type, type == ADMIN_TYPE ? kSoPin : kUserPin, &retry));
        // A successful import ends the cache: the user PIN is tried once.
        for (int round = 0; round < (type == ADMIN_TYPE ? 3 : 1); ++round) {
            // The token forgets its security state; the cache stays.
            ULONG outLen = sizeof out;
            SKF_Transmit(dev_, reset, sizeof reset, out, &outLen);
            outLen = sizeof out;
            SKF_Transmit(dev_, select, sizeof select, out, &outLen);
            Bed().ClearTrace();
            ULONG rv = SKF_ImportCertificate(con, TRUE, cert.data(), static_cast<ULONG>(cert.size()));
            if (type == ADMIN_TYPE) {
                EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, rv);
                EXPECT_EQ(0, PinVerifies());
            } else {
                EXPECT_EQ(SAR_OK, rv);
                EXPECT_EQ(1, PinVerifies());
            }
        }
        EXPECT_EQ(kMaxTries, Remaining(USER_TYPE));
    }
    SKF_CloseContainer(con);
    // Cleared, the cache is not used.
    ASSERT_EQ(SAR_OK, SKF_ClearSecureState(app_));
    EXPECT_EQ(0, g_bIsCachePIN.load());
}

// Neither the leveled log, nor the older trace in the working folder, nor
// the token's record file (which holds the verified PIN, protected) shows a
// PIN of the flow, as text or as hexadecimal.
TEST_F(BridgePin, NoPinReachesTheLog) {
    Open();
    replies_.Set("RetryTipByFIFO", {Block(128, "OK")});
    replies_.Set("VerifyPIN", {Block(128, "Dlg0Pin77"), Block(128, kUserPin)});
    StartManager();
    char oldCwd[4096];
    ASSERT_NE(nullptr, getcwd(oldCwd, sizeof oldCwd));
    ASSERT_EQ(0, chdir(dir_.c_str()));
    ULONG retry = 0;
    EXPECT_EQ(SAR_OK, Verify(USER_TYPE, "Wr0ngPin", &retry));
    ASSERT_EQ(0, chdir(oldCwd));
    auto readWhole = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    std::string log = ReadLogs();
    EXPECT_NE(std::string::npos, log.find("Tip window show success")) << "log not written";
    std::string oldTrace = readWhole(dir_ + "/SKF.txt");
    EXPECT_NE(std::string::npos, oldTrace.find("KAuth_VerifyPIN start")) << "older trace not written";
    char recordPath[320];
    HTOKEN token = static_cast<HTOKEN>(BspDevice(dev_)->hToken);
    ASSERT_TRUE(RecordFilePath(token->szDeviceStr, recordPath, sizeof recordPath));
    std::string record = readWhole(recordPath);
    EXPECT_FALSE(record.empty()) << "no record at " << recordPath;
    for (const char* secret : {kUserPin, "Wr0ngPin", "Dlg0Pin77"}) {
        std::string hex;
        for (const char* p = secret; *p; ++p) {
            char h[3];
            snprintf(h, sizeof h, "%02X", static_cast<unsigned char>(*p));
            hex += h;
        }
        for (const std::string* where : {&log, &oldTrace, &record}) {
            EXPECT_EQ(std::string::npos, where->find(secret)) << secret;
            EXPECT_EQ(std::string::npos, where->find(hex)) << secret;
        }
    }
}

long StatusField(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + strlen(key));
    return -1;
}

// Manager starts do not pile up threads or address space.
TEST(NoblockSystem, ThreadsAndAddressSpaceStayFlat) {
    // One malloc arena: address space then tracks thread stacks, not arenas.
    mallopt(M_ARENA_MAX, 1);
    for (int i = 0; i < 20; ++i) noblock_system("true");
    usleep(200 * 1000);
    noblock_system("true");
    long threads0 = StatusField("Threads:"), vm0 = StatusField("VmSize:");
    for (int i = 0; i < 300; ++i) {
        noblock_system("true");
        if (i % 50 == 0) usleep(50 * 1000);
    }
    // Let the last commands finish; one more start reaps them.
    usleep(500 * 1000);
    noblock_system("true");
    usleep(200 * 1000);
    long threads1 = StatusField("Threads:"), vm1 = StatusField("VmSize:");
    EXPECT_LE(NoblockSystemThreads(), 2u);
    EXPECT_LE(threads1, threads0 + 2);
    EXPECT_LT(vm1, vm0 + 2 * 8 * 1024);  // kB: less than two thread stacks more
}

}  // namespace

namespace {

// The PKCS#11 side's PIN checks and press-key signing over the bridge.
TEST_F(BridgePin, PinChecksAndPressKeyForTheOtherSide) {
    Open();
    HDEVICE h = BspDevice(dev_);
    EXPECT_EQ(10, CheckUserPinNUMLEST(h));
    replies_.Set("RetryTipByFIFO", {Block(128, "OK")});
    StartManager();
    // Initial PIN still in force: the owner is told to change it first.
    EXPECT_EQ(PRESSKEY_GENERAL_FAILURE, GetPinAndCheckStatus(h));
    ASSERT_EQ(1u, peer_->Requests().size());
    EXPECT_EQ(101u, Le32(peer_->Requests()[0], 14));
    peer_.reset();

    ULONG retry = 0;
    char oldPin[] = "36052917", newPin[] = "Chg24680";
    ASSERT_EQ(SAR_OK, SKF_ChangePIN(app_, USER_TYPE, oldPin, newPin, &retry));
    ASSERT_EQ(SAR_OK, SKF_ClearSecureState(app_));
    g_IsVerifyedPIN = false;
    ClearLogStatus();
    struct Row {
        const char* reply;
        unsigned long expect;
    };
    for (const Row& r : std::vector<Row>{{"Cancel", PRESSKEY_CANCELLED}, {"12", PRESSKEY_CANCELLED},
                                         {"Wrong999", PRESSKEY_GENERAL_FAILURE}, {"Chg24680", 0}}) {
        SCOPED_TRACE(r.reply);
        replies_.Set("VerifyPIN", {Block(128, r.reply)});
        StartManager();
        EXPECT_EQ(r.expect, GetPinAndCheckStatus(h));
        peer_.reset();
    }
    EXPECT_EQ(10, CheckUserPinNUMLEST(h));  // the right PIN restored the count
    // The token holds the PIN: nothing to verify; cleared, the remembered PIN logs in again.
    Bed().ClearTrace();
    EXPECT_EQ(0u, VerifyCachePin(h));
    EXPECT_EQ(0, PinVerifies());
    ASSERT_EQ(SAR_OK, SKF_ClearSecureState(app_));
    EXPECT_EQ(0u, VerifyCachePin(h));
    EXPECT_EQ(1, PinVerifies());
    ClearLogStatus();
    ASSERT_EQ(SAR_OK, SKF_ClearSecureState(app_));
    EXPECT_EQ(PRESSKEY_GENERAL_FAILURE, VerifyCachePin(h));

    // Press-key signing: the container name goes to the manager, then its signature comes back.
    char pin[] = "Chg24680";
    ASSERT_EQ(SAR_OK, SKF_VerifyPIN(app_, USER_TYPE, pin, &retry));
    BSP_HCONTAINER con = nullptr;
    ASSERT_EQ(0u, BSP_CreateContainer(h, "presskey", &con));
    std::string sign(2048, '\0');
    PutLe32(sign, 4, 3);
    memcpy(&sign[8], "\x0A\x0B\x0C", 3);
    std::string refused(2048, '\0');
    PutLe32(refused, 0, 0x6985);
    replies_.Set("SetTipParam", {StatusReply(0)});
    replies_.Set("SignTip", {sign, refused});
    StartManager();
    unsigned char data[32] = {1, 2, 3};
    CPressKey pk;
    EXPECT_EQ(0u, pk.InitPressKey(con, 2, data, sizeof data));
    EXPECT_EQ(0x30, pk.DeviceType());
    EXPECT_EQ(0u, pk.WaitForClickPressKey());
    unsigned char out[1024];
    ASSERT_EQ(3u, pk.GetResult(out));
    EXPECT_EQ(0, memcmp(out, "\x0A\x0B\x0C", 3));
    EXPECT_EQ(0x6985u, pk.WaitForClickPressKey());
    EXPECT_EQ(PRESSKEY_CANCELLED, g_VerifyPinResult.load());
    auto k = Keywords();
    EXPECT_EQ((std::vector<std::string>{"SetTipParam", "SignTip", "SignTip", "RetryTipByFIFO"}), k);
    EXPECT_EQ("presskey", peer_->Requests()[0].substr(15, 8));
    EXPECT_EQ(106u, Le32(peer_->Requests()[3], 14));
    BSP_FreeContainer(con);
}

}  // namespace

namespace {

// Only tokens with a key wait for it: a legacy token signs without asking the
// manager; a wait that runs out is reported as a time-out.
TEST_F(BridgePin, PressKeyOnlyOnTokensWithAKey) {
    replies_.Set("SetTipParam", {StatusReply(0)});
    std::string timedOut(2048, '\0');
    PutLe32(timedOut, 0, 0x9302);
    replies_.Set("SignTip", {timedOut});
    replies_.Set("RetryTipByFIFO", {Block(128, "OK")});
    struct Row {
        const char* profile;
        bool formatFirst;
        unsigned long expect;
        std::vector<std::string> asked;
    };
    std::vector<Row> rows = {
        {"legacy", true, 0, {"SetTipParam"}},
        {"current+linkoff", false, 0x9302, {"SetTipParam", "SignTip", "RetryTipByFIFO"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.profile);
        int id = Plug(r.profile);
        ASSERT_GE(id, 0);
        if (r.formatFirst) {
            ASSERT_TRUE(FormatBlankLegacy(id, Name(id)));
        }
        HDEVICE h = nullptr;
        ASSERT_EQ(0u, BSP_OpenDevice(Bed().MspDeviceString(id).c_str(), &h));
        const char* userPin = r.formatFirst ? "590417" : kUserPin;
        ASSERT_EQ(0u, BSP_VerifyPIN(h, 1, 0, reinterpret_cast<const unsigned char*>(userPin),
                                    static_cast<uint32_t>(strlen(userPin))));
        BSP_HCONTAINER con = nullptr;
        ASSERT_EQ(0u, BSP_CreateContainer(h, "keyed", &con));
        StartManager();
        g_VerifyPinResult = 0;
        unsigned char data[32] = {7};
        CPressKey pk;
        EXPECT_EQ(0u, pk.InitPressKey(con, 2, data, sizeof data));
        EXPECT_EQ(r.expect, pk.WaitForClickPressKey());
        EXPECT_EQ(r.expect ? PRESSKEY_TIMEOUT : 0u, g_VerifyPinResult.load());
        EXPECT_EQ(r.asked, Keywords());
        peer_.reset();
        BSP_FreeContainer(con);
        BSP_CloseDevice(h);
        Bed().Unplug(id);
    }
}

}  // namespace

// PIN verification, change, unblock, PIN information and the security state
// through the SKF exports against virtual tokens; the owner's questions go
// to a stand-in handler; no PIN reaches the log.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Log.h"
#include "skf_fixture.h"

namespace {

using skft::Bed;
using skft::kUserPin;
using skft::SkfTest;

constexpr const char* kSoPin = "12345678";
constexpr ULONG kMaxTries = 10;  // both PINs of a delivered token

// The log directory of this process, created once.
const std::string& LogDir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/skfauthlogXXXXXX";
        const char* d = mkdtemp(tmpl);
        return std::string(d ? d : "/tmp") + "/";
    }();
    return dir;
}

// Removes the log directory when the tests are done.
class LogDirCleanup : public ::testing::Environment {
public:
    void TearDown() override {
        std::string cmd = "rm -rf '" + LogDir() + "'";
        if (LogDir().rfind("/tmp/skfauthlog", 0) == 0) {
            int rc = system(cmd.c_str());
            (void)rc;
        }
    }
};
const auto* g_cleanup = ::testing::AddGlobalTestEnvironment(new LogDirCleanup);

std::string ReadLogs() {
    std::string all;
    DIR* d = opendir(LogDir().c_str());
    if (!d) return all;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(LogDir() + e->d_name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        all += ss.str();
    }
    closedir(d);
    return all;
}

// Stand-in for the manager bridge and the dialogs.
struct Owner {
    std::vector<int> requests;
    std::vector<uint32_t> values;
    std::vector<std::string> pins;  // answers to VERIFY_PIN, in order
    std::string newPin;             // answer to CHANGE_PIN
    uint32_t verifyResult = SKF_OWNER_ANSWERED;
};
Owner* g_owner = nullptr;

uint32_t StandIn(SkfOwnerQuery* q) {
    g_owner->requests.push_back(q->nRequest);
    g_owner->values.push_back(q->ulValue);
    switch (q->nRequest) {
        case SKF_OWNER_VERIFY_PIN:
            if (g_owner->verifyResult != SKF_OWNER_ANSWERED || g_owner->pins.empty()) return g_owner->verifyResult ? g_owner->verifyResult : SKF_OWNER_CANCELLED;
            snprintf(q->szPin, sizeof q->szPin, "%s", g_owner->pins.front().c_str());
            g_owner->pins.erase(g_owner->pins.begin());
            return SKF_OWNER_ANSWERED;
        case SKF_OWNER_CHANGE_PIN:
            if (g_owner->newPin.empty()) return SKF_OWNER_CANCELLED;
            snprintf(q->szPin, sizeof q->szPin, "%s", kUserPin);
            snprintf(q->szNewPin, sizeof q->szNewPin, "%s", g_owner->newPin.c_str());
            return SKF_OWNER_ANSWERED;
        default:
            return SKF_OWNER_ANSWERED;
    }
}

class SkfAuth : public SkfTest {
protected:
    void SetUp() override {
        SkfTest::SetUp();
        LOG_SetDirectory(LogDir().c_str());
        // A lock file that cannot be opened counts as a running manager:
        // the PIN calls start nothing and do not wait for it.
        std::string noDir = LogDir() + "absent/qxtolvalockfile";
        SkfStartConfig cfg = {noDir.c_str(), "true"};
        SkfSetManagerConfig(cfg);
        SetOwnerPromptHandler(nullptr);
        dev_ = PlugAndConnect("current", &id_);
        ASSERT_NE(nullptr, dev_);
        char name[] = "QXKEY";
        ASSERT_EQ(SAR_OK, SKF_OpenApplication(dev_, name, &app_));
    }
    void TearDown() override {
        SetOwnerPromptHandler(nullptr);
        g_owner = nullptr;
        if (app_) SKF_CloseApplication(app_);
        app_ = nullptr;
        SkfTest::TearDown();
    }
    ULONG Verify(ULONG type, const char* pin, ULONG* retry) {
        std::string p = pin ? pin : "";
        return SKF_VerifyPIN(app_, type, pin ? &p[0] : nullptr, retry);
    }
    void ExpectInfo(ULONG type, ULONG remain) {
        ULONG max = 99, left = 99;
        BOOL def = 7;
        ASSERT_EQ(SAR_OK, SKF_GetPINInfo(app_, type, &max, &left, &def));
        EXPECT_EQ(kMaxTries, max);
        EXPECT_EQ(remain, left);
        EXPECT_EQ(1, def);  // COS 0x42: always 1
    }

    DEVHANDLE dev_ = nullptr;
    HAPPLICATION app_ = nullptr;
    int id_ = -1;
};

TEST_F(SkfAuth, ArgumentChecks) {
    ULONG retry = 0, max = 0, left = 0;
    BOOL def = 0;
    char pin[] = "36052917", other[] = "11112222";
    struct Case {
        const char* what;
        ULONG got, want;
    } cases[] = {
        {"verify type 2", SKF_VerifyPIN(app_, 2, pin, &retry), SAR_USER_TYPE_INVALID},
        {"verify null retry", SKF_VerifyPIN(app_, USER_TYPE, pin, nullptr), SAR_INVALIDPARAMERR},
        {"verify null handle", SKF_VerifyPIN(nullptr, USER_TYPE, pin, &retry), SAR_INVALIDHANDLEERR},
        {"verify device handle", SKF_VerifyPIN(dev_, USER_TYPE, pin, &retry), SAR_INVALIDHANDLEERR},
        {"change type 2", SKF_ChangePIN(app_, 2, pin, other, &retry), SAR_INVALIDPARAMERR},
        {"change null retry", SKF_ChangePIN(app_, USER_TYPE, pin, other, nullptr), SAR_INVALIDPARAMERR},
        {"info type 2", SKF_GetPINInfo(app_, 2, &max, &left, &def), SAR_INVALIDPARAMERR},
        {"info null max", SKF_GetPINInfo(app_, USER_TYPE, nullptr, &left, &def), SAR_INVALIDPARAMERR},
        {"info null remain", SKF_GetPINInfo(app_, USER_TYPE, &max, nullptr, &def), SAR_INVALIDPARAMERR},
        {"info null default", SKF_GetPINInfo(app_, USER_TYPE, &max, &left, nullptr), SAR_INVALIDPARAMERR},
        {"unblock null admin", SKF_UnblockPIN(app_, nullptr, other, &retry), SAR_INVALIDPARAMERR},
        {"unblock null user", SKF_UnblockPIN(app_, pin, nullptr, &retry), SAR_INVALIDPARAMERR},
        {"unblock null retry", SKF_UnblockPIN(app_, pin, other, nullptr), SAR_INVALIDPARAMERR},
        {"clear null handle", SKF_ClearSecureState(nullptr), SAR_INVALIDHANDLEERR},
        {"clear device handle", SKF_ClearSecureState(dev_), SAR_INVALIDHANDLEERR},
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, c.got) << c.what;
    // None of them touched the token's counters.
    ExpectInfo(USER_TYPE, kMaxTries);
    ExpectInfo(ADMIN_TYPE, kMaxTries);
}

TEST_F(SkfAuth, RightPinsVerifyAndReportTheRemainingTries) {
    ULONG retry = 0;
    EXPECT_EQ(SAR_OK, Verify(USER_TYPE, kUserPin, &retry));
    EXPECT_EQ(kMaxTries, retry);
    EXPECT_EQ(1, g_bIsCachePIN.load());
    EXPECT_STREQ(kUserPin, g_szPin);
    retry = 0;
    EXPECT_EQ(SAR_OK, Verify(ADMIN_TYPE, kSoPin, &retry));
    EXPECT_EQ(kMaxTries, retry);
    ExpectInfo(USER_TYPE, kMaxTries);
}

TEST_F(SkfAuth, WrongPinCountsDownLocksAndUnblocks) {
    ULONG retry = 99;
    // Without an owner to ask, a wrong PIN ends as a declined dialog with the tries left.
    EXPECT_EQ(SAR_USER_CANCELLED, Verify(USER_TYPE, "1234", &retry));  // 4 characters reach the token
    EXPECT_EQ(kMaxTries - 1, retry);
    ExpectInfo(USER_TYPE, kMaxTries - 1);
    EXPECT_EQ(0, g_bIsCachePIN.load());
    // The right PIN restores the count.
    EXPECT_EQ(SAR_OK, Verify(USER_TYPE, kUserPin, &retry));
    EXPECT_EQ(kMaxTries, retry);

    for (ULONG left = kMaxTries - 1; left > 0; --left) {
        EXPECT_EQ(SAR_USER_CANCELLED, Verify(USER_TYPE, "99999999", &retry)) << left;
        EXPECT_EQ(left, retry);
    }
    EXPECT_EQ(SAR_PIN_LOCKED, Verify(USER_TYPE, "99999999", &retry));
    EXPECT_EQ(0u, retry);
    retry = 99;
    EXPECT_EQ(SAR_PIN_LOCKED, Verify(USER_TYPE, kUserPin, &retry));  // blocked: the right PIN too
    EXPECT_EQ(0u, retry);

    // A wrong SO PIN: the administrator's tries, the user PIN stays blocked.
    char wrongSo[] = "87654321", fresh[] = "24681357", so[] = "12345678";
    EXPECT_EQ(SAR_PIN_INCORRECT, SKF_UnblockPIN(app_, wrongSo, fresh, &retry));
    EXPECT_EQ(kMaxTries - 1, retry);
    EXPECT_EQ(SAR_PIN_LOCKED, Verify(USER_TYPE, fresh, &retry));

    EXPECT_EQ(SAR_OK, SKF_UnblockPIN(app_, so, fresh, &retry));
    EXPECT_EQ(SAR_OK, Verify(USER_TYPE, fresh, &retry));
    EXPECT_EQ(kMaxTries, retry);
    EXPECT_EQ(SAR_USER_CANCELLED, Verify(USER_TYPE, kUserPin, &retry));
    ExpectInfo(ADMIN_TYPE, kMaxTries);  // the SO verification reset its counter
}

TEST_F(SkfAuth, WrongAdminPinKeepsTheUserPin) {
    ULONG retry = 0;
    char wrongSo[] = "00000000", fresh[] = "24681357";
    EXPECT_EQ(SAR_PIN_INCORRECT, SKF_UnblockPIN(app_, wrongSo, fresh, &retry));
    EXPECT_EQ(kMaxTries - 1, retry);
    ExpectInfo(ADMIN_TYPE, kMaxTries - 1);
    EXPECT_EQ(SAR_OK, Verify(USER_TYPE, kUserPin, &retry));
}

TEST_F(SkfAuth, ChangePin) {
    ULONG retry = 0;
    char oldPin[] = "36052917", newPin[] = "Zq81Xw40", wrong[] = "11110000";
    EXPECT_EQ(SAR_PIN_INCORRECT, SKF_ChangePIN(app_, USER_TYPE, wrong, newPin, &retry));
    EXPECT_EQ(kMaxTries - 1, retry);
    EXPECT_EQ(SAR_OK, SKF_ChangePIN(app_, USER_TYPE, oldPin, newPin, &retry));
    EXPECT_EQ(kMaxTries, retry);
    EXPECT_EQ(SAR_OK, Verify(USER_TYPE, newPin, &retry));
    EXPECT_EQ(SAR_USER_CANCELLED, Verify(USER_TYPE, oldPin, &retry));
    EXPECT_EQ(kMaxTries - 1, retry);
    // Change of the administrator PIN and back.
    char so[] = "12345678", so2[] = "SoPin2468";
    EXPECT_EQ(SAR_OK, SKF_ChangePIN(app_, ADMIN_TYPE, so, so2, &retry));
    EXPECT_EQ(SAR_OK, Verify(ADMIN_TYPE, so2, &retry));
    // The token holds the transaction only for the call.
    EXPECT_EQ(SAR_OK, SKF_ChangePIN(app_, ADMIN_TYPE, so2, so, &retry));
}

TEST_F(SkfAuth, OwnerIsAskedThroughTheHandler) {
    Owner owner;
    g_owner = &owner;
    SetOwnerPromptHandler(&StandIn);
    ULONG retry = 0;

    // Wrong PIN: tries-left tip, then the PIN dialog; a short entry is asked again.
    owner.pins = {"1234", kUserPin};
    EXPECT_EQ(SAR_OK, Verify(USER_TYPE, "00000000", &retry));
    EXPECT_EQ(kMaxTries, retry);
    ASSERT_EQ((std::vector<int>{SKF_OWNER_RETRY_TIP, SKF_OWNER_VERIFY_PIN, SKF_OWNER_VERIFY_PIN}), owner.requests);
    EXPECT_EQ(kMaxTries - 1, owner.values[0]);

    // The owner cancels the dialog: cancelled with the tries left.
    owner.requests.clear();
    owner.values.clear();
    owner.verifyResult = SKF_OWNER_CANCELLED;
    EXPECT_EQ(SAR_USER_CANCELLED, Verify(USER_TYPE, "00000000", &retry));
    EXPECT_EQ(kMaxTries - 1, retry);

    // The dialog cannot be shown.
    owner.verifyResult = 2;
    EXPECT_EQ(SAR_FAIL, Verify(USER_TYPE, "00000000", &retry));
    EXPECT_EQ(kMaxTries - 2, retry);

    // Empty PIN: a verify dialog when the initial PIN was changed, else the change dialog.
    owner.requests.clear();
    owner.verifyResult = SKF_OWNER_CANCELLED;
    bool changed = ReadInitPinFlg(BspDevice(dev_), 0x42);
    EXPECT_EQ(SAR_USER_CANCELLED, Verify(USER_TYPE, "", &retry));
    ASSERT_EQ(1u, owner.requests.size());
    EXPECT_EQ(changed ? SKF_OWNER_VERIFY_PIN : SKF_OWNER_CHANGE_PIN, owner.requests[0]);
    EXPECT_EQ(SAR_USER_CANCELLED, Verify(USER_TYPE, nullptr, &retry));
    EXPECT_EQ(kMaxTries - 2, retry);  // nothing was sent for an empty PIN

    // Change with the old PIN left to the dialog.
    owner.newPin = "Dlg76543";
    char empty[] = "";
    // Not yet changed: the old PIN is the initial PIN of this token's formatting.
    EXPECT_EQ(SAR_OK, SKF_ChangePIN(app_, USER_TYPE, empty, nullptr, &retry));
    SetOwnerPromptHandler(nullptr);
    EXPECT_EQ(SAR_OK, Verify(USER_TYPE, "Dlg76543", &retry));
}

TEST_F(SkfAuth, ClearSecureStateRefusesContainerCreation) {
    ULONG retry = 0;
    ASSERT_EQ(SAR_OK, Verify(USER_TYPE, kUserPin, &retry));
    char first[] = "after-login", second[] = "after-clear";
    HCONTAINER con = nullptr;
    ASSERT_EQ(SAR_OK, SKF_CreateContainer(app_, first, &con));
    SKF_CloseContainer(con);
    ASSERT_EQ(SAR_OK, SKF_ClearSecureState(app_));
    EXPECT_EQ(0, g_bIsCachePIN.load());
    con = nullptr;
    EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_CreateContainer(app_, second, &con));
    EXPECT_EQ(nullptr, con);
    // Verified again, the creation goes through.
    ASSERT_EQ(SAR_OK, Verify(USER_TYPE, kUserPin, &retry));
    EXPECT_EQ(SAR_OK, SKF_CreateContainer(app_, second, &con));
    if (con) SKF_CloseContainer(con);
}

TEST_F(SkfAuth, PinsNeverReachTheLog) {
    ULONG retry = 0;
    char oldPin[] = "36052917", newPin[] = "Qv5Lw9Rt", so[] = "12345678";
    EXPECT_EQ(SAR_OK, Verify(USER_TYPE, kUserPin, &retry));
    EXPECT_EQ(SAR_USER_CANCELLED, Verify(USER_TYPE, "Wr0ngPin", &retry));
    EXPECT_EQ(SAR_OK, SKF_ChangePIN(app_, USER_TYPE, oldPin, newPin, &retry));
    EXPECT_EQ(SAR_OK, SKF_UnblockPIN(app_, so, oldPin, &retry));
    std::string log = ReadLogs();
    EXPECT_NE(std::string::npos, log.find("SKF_VerifyPIN start...")) << LogDir();
    EXPECT_NE(std::string::npos, log.find("SKF_ChangePIN end..."));
    EXPECT_NE(std::string::npos, log.find("param szPIN=[********]"));
    EXPECT_NE(std::string::npos, log.find("param szNewPin=[********]"));
    for (const char* secret : {kUserPin, "Wr0ngPin", "Qv5Lw9Rt", kSoPin})
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
}

}  // namespace

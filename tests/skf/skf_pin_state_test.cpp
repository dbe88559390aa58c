// What the PIN calls leave behind: the PIN record the other processes read
// after a verification, and the change away from the PIN a freshly
// formatted token holds, on each card profile.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "skf_fixture.h"

#include "Log.h"

namespace {

using skft::kUserPin;
using skft::SkfTest;

const std::string& LogDir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/skfpinstateXXXXXX";
        const char* d = mkdtemp(tmpl);
        return std::string(d ? d : "/tmp") + "/";
    }();
    return dir;
}

class LogDirCleanup : public ::testing::Environment {
public:
    void TearDown() override {
        if (LogDir().rfind("/tmp/skfpinstate", 0) != 0) return;
        if (DIR* d = opendir(LogDir().c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') unlink((LogDir() + e->d_name).c_str());
            closedir(d);
        }
        rmdir(LogDir().c_str());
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

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// The owner of the token, answering the change-PIN dialog with a new PIN.
std::string g_newPin;
uint32_t AnswerChange(SkfOwnerQuery* q) {
    if (q->nRequest != SKF_OWNER_CHANGE_PIN) return SKF_OWNER_ANSWERED;
    if (q->bPinChanged) snprintf(q->szPin, sizeof q->szPin, "%s", "not-asked");
    snprintf(q->szNewPin, sizeof q->szNewPin, "%s", g_newPin.c_str());
    return SKF_OWNER_ANSWERED;
}

class SkfPinState : public SkfTest {
protected:
    void SetUp() override {
        SkfTest::SetUp();
        LOG_SetDirectory(LogDir().c_str());
        // A lock file that cannot be opened counts as a running manager.
        std::string noDir = LogDir() + "absent/qxtolvalockfile";
        SkfStartConfig cfg = {noDir.c_str(), "true"};
        SkfSetManagerConfig(cfg);
        SetOwnerPromptHandler(nullptr);
    }
    void TearDown() override {
        SetOwnerPromptHandler(nullptr);
        if (app_) SKF_CloseApplication(app_);
        app_ = nullptr;
        SkfTest::TearDown();
    }
    bool OpenApp(DEVHANDLE dev) {
        char name[] = "QXKEY";
        return SKF_OpenApplication(dev, name, &app_) == SAR_OK;
    }
    HAPPLICATION app_ = nullptr;
};

// A verification that wrote the PIN record logs nothing; one whose PIN the
// record cannot hold (63 bytes at most) says so.
TEST_F(SkfPinState, PinRecordResultIsLoggedOnlyWhenTheWriteFails) {
    DEVHANDLE dev = PlugAndConnect("current");
    ASSERT_NE(nullptr, dev);
    ASSERT_TRUE(OpenApp(dev));
    const std::string err = "BSP_WriteFileMapping err";
    ULONG retry = 0;
    std::string pin = kUserPin;
    size_t before = Count(ReadLogs(), err);
    ASSERT_EQ(SAR_OK, SKF_VerifyPIN(app_, USER_TYPE, &pin[0], &retry));
    EXPECT_EQ(before, Count(ReadLogs(), err)) << "a written record reported as an error";

    std::string longPin(64, '7');
    std::string old = kUserPin;
    ASSERT_EQ(SAR_OK, SKF_ChangePIN(app_, USER_TYPE, &old[0], &longPin[0], &retry));
    ASSERT_EQ(SAR_OK, SKF_VerifyPIN(app_, USER_TYPE, &longPin[0], &retry));
    EXPECT_EQ(before + 1, Count(ReadLogs(), err)) << "a record that was not written went unreported";
    ASSERT_EQ(SAR_OK, SKF_ChangePIN(app_, USER_TYPE, &longPin[0], &old[0], &retry));
}

// Changing the PIN through the owner's dialog while the initial PIN is still
// set presents the initial PIN of the token's formatting.
TEST_F(SkfPinState, ChangeFromTheInitialPinOfEachProfile) {
    struct Case {
        const char* profile;
        bool formatFirst;  // legacy tokens come blank: formatted as the tools do
    } cases[] = {{"legacy", true}, {"cos40", false}, {"current", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        int id = Plug(c.profile);
        ASSERT_GE(id, 0);
        std::string name = Name(id);
        if (c.formatFirst) {
            ASSERT_TRUE(FormatBlankLegacy(id, name));
        }
        DEVHANDLE dev = nullptr;
        ASSERT_EQ(SAR_OK, SKF_ConnectDev(&name[0], &dev));
        ASSERT_TRUE(OpenApp(dev));

        g_newPin = "81726354";
        SetOwnerPromptHandler(&AnswerChange);
        ULONG retry = 0;
        char empty[] = "";
        EXPECT_EQ(SAR_OK, SKF_ChangePIN(app_, USER_TYPE, empty, empty, &retry));
        SetOwnerPromptHandler(nullptr);
        std::string pin = g_newPin;
        EXPECT_EQ(SAR_OK, SKF_VerifyPIN(app_, USER_TYPE, &pin[0], &retry));
        // No try was burnt on a wrong old PIN.
        ULONG max = 0, left = 0;
        BOOL def = 0;
        ASSERT_EQ(SAR_OK, SKF_GetPINInfo(app_, USER_TYPE, &max, &left, &def));
        EXPECT_EQ(max, left);

        SKF_CloseApplication(app_);
        app_ = nullptr;
        SKF_DisConnectDev(dev);
        skft::Bed().Unplug(id);
    }
}

}  // namespace

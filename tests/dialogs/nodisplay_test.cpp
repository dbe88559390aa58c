// A client without a display (no DISPLAY, no Qt platform chosen) that
// reaches the library's dialogs: every dialog answers as cancelled, the
// process keeps running; formatting waits for the token's key unseen.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>

#include "PopWindows.h"
#include "bridge/OwnerBridge.h"
#include "skf_fixture.h"

using skft::Bed;

namespace {

class NoDisplay : public skft::SkfTest {
protected:
    void SetUp() override {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("QT_QPA_PLATFORM");
        SkfTest::SetUp();
        noLock_ = "/nonexistent-dir/qxtolvalockfile";
        SkfSetManagerConfig(SkfStartConfig{noLock_.c_str(), "true"});
        SetOwnerPromptHandler(&BridgeOwnerPrompt);
    }
    void TearDown() override {
        SetOwnerPromptHandler(nullptr);
        SkfTest::TearDown();
    }
    std::string noLock_;
};

TEST_F(NoDisplay, DialogsAnswerCancelled) {
    PopWindows pw;
    char oldPin[16] = {0}, newPin[16] = {0};
    EXPECT_EQ(1, pw.ChangePinShow(oldPin, newPin, true, false));
    EXPECT_EQ(1, pw.VerifyPinShow(oldPin));
    pw.TipShow(2, 5);
    EXPECT_EQ(0x6985, pw.GetResult());
    EXPECT_EQ(nullptr, QCoreApplication::instance());

    // Through the exports: the change dialog cannot be shown.
    int id = -1;
    DEVHANDLE dev = PlugAndConnect("current+linkoff", &id);
    ASSERT_NE(nullptr, dev);
    HAPPLICATION app = nullptr;
    char name[] = "QXKEY";
    ASSERT_EQ(SAR_OK, SKF_OpenApplication(dev, name, &app));
    ULONG retry = 0;
    char empty[] = "";
    EXPECT_EQ(SAR_USER_CANCELLED, SKF_ChangePIN(app, USER_TYPE, empty, nullptr, &retry));
    EXPECT_EQ(10u, retry);
    SKF_CloseApplication(app);

    // Formatting waits for the key without a window: the owner's refusal
    // keeps the token, a press formats it.
    HDEVICE h = nullptr;
    ASSERT_EQ(0u, BSP_OpenDevice(Bed().MspDeviceString(id).c_str(), &h));
    char pin[] = "590417";
    Bed().SetKeyPolicy(id, vt::KeyPolicy::Cancel);
    EXPECT_FALSE(FormatDevice(h, pin, 6, 0x42, nullptr));
    Bed().SetKeyPolicy(id, vt::KeyPolicy::ConfirmAfter, 300);
    EXPECT_TRUE(FormatDevice(h, pin, 6, 0x42, nullptr));
    EXPECT_EQ(nullptr, QCoreApplication::instance());
    BSP_CloseDevice(h);
}

// A display named but not there: Qt would abort the client; the dialog is cancelled.
TEST(NoDisplayServer, UnreachableDisplayIsCancelled) {
    unsetenv("QT_QPA_PLATFORM");
    setenv("DISPLAY", ":197", 1);
    PopWindows pw;
    char pin[20] = {0};
    EXPECT_EQ(1, pw.VerifyPinShow(pin));
    EXPECT_EQ(nullptr, QCoreApplication::instance());
}

// A Qt platform chosen that needs a display server which is not there
// (alone or as every entry of a fallback list): cancelled, not aborted.
TEST(NoDisplayServer, ChosenPlatformWithoutItsServerIsCancelled) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("XDG_RUNTIME_DIR", "/nonexistent-runtime-dir", 1);
    for (const char* platform : {"xcb", "wayland;xcb", "xcb:nomitshm"}) {
        SCOPED_TRACE(platform);
        setenv("QT_QPA_PLATFORM", platform, 1);
        PopWindows pw;
        char pin[20] = {0};
        EXPECT_EQ(1, pw.VerifyPinShow(pin));
        pw.TipShow(1, 5);
        EXPECT_EQ(0x6985, pw.GetResult());
        EXPECT_EQ(nullptr, QCoreApplication::instance());
    }
    unsetenv("QT_QPA_PLATFORM");
}

}  // namespace

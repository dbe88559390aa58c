// The library and the manager's window together over the pipes: an SKF
// client's PIN verification with a wrong PIN gets the window's retry tip and
// PIN dialog (answered here), and SM2 signing on a token that wants its key
// pressed announces the container to the manager and gives a signature that
// verifies.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <dlfcn.h>

// The public SKF header first: its container handle is not the base layer's.
#define HCONTAINER SKF_HCONTAINER
#include "skfapi.h"
#undef HCONTAINER
#include "ManagerBridge.h"
#include "usertool_fixture.h"

#include <QDialog>
#include <QLineEdit>
#include <QTest>
#include "lock_holder.h"

using namespace uttest;

namespace {

using tolva_test::LockHolder;

QString Str(const char* s) { return QString::fromUtf8(s); }

#define SKF_CALLS(X)                                                                                       \
    X(SKF_ConnectDev) X(SKF_DisConnectDev) X(SKF_OpenApplication) X(SKF_CloseApplication) X(SKF_VerifyPIN) \
    X(SKF_CreateContainer) X(SKF_CloseContainer) X(SKF_GenECCKeyPair) X(SKF_ECCSignData) X(SKF_ExtECCVerify)

struct Api {
#define X(name) decltype(&::name) name = nullptr;
    SKF_CALLS(X)
#undef X
};

// The test build of the shared library: its pipes, exchange lock and the
// manager's lock file sit in its scratch directory; the window serves them.
class Bridge : public WindowTest {
protected:
    static void SetUpTestSuite() {
        if (system("mkdir -p '" SKF_MANAGER_DIR "'") != 0) return;
        holder_ = new LockHolder(SKF_MANAGER_DIR "/qxtolvalockfile");  // before the library loads
        handle_ = dlopen(SKF_TEST_LIB, RTLD_NOW | RTLD_LOCAL);
        if (!handle_) return;
        static Api api;
        bool all = true;
#define X(name)                                                              \
    api.name = reinterpret_cast<decltype(api.name)>(dlsym(handle_, #name)); \
    all = all && api.name;
        SKF_CALLS(X)
#undef X
        if (all) api_ = &api;
    }
    static void TearDownTestSuite() {
        // The library stays loaded until the process ends: its caches are
        // freed by its own exit handlers, not by an unload in between.
        api_ = nullptr;
        delete holder_;
        holder_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(holder_ && holder_->Held());
        ASSERT_NE(nullptr, api_) << (handle_ ? "missing SKF export" : dlerror());
        WindowTest::SetUp();
        // This program's manager build serves the test library's pipes.
        ASSERT_STREQ(SKF_MANAGER_DIR "/QX_TOLVA_SFIFO", g_szUserToolRequestFifo);
    }
    MainWindow* MakeServing() {
        MainWindow* w = Make();
        QTest::qWait(100);  // the reader thread opens the request pipe
        return w;
    }
    static LockHolder* holder_;
    static void* handle_;
    static Api* api_;
};
LockHolder* Bridge::holder_ = nullptr;
void* Bridge::handle_ = nullptr;
Api* Bridge::api_ = nullptr;

}  // namespace

TEST_F(Bridge, WrongPinGetsTheRetryTipAndThePinDialog) {
    int id = PlugToken({"utbA", ""});
    ASSERT_GE(id, 0);
    MainWindow* w = MakeServing();
    ASSERT_EQ(0, w->ChosenDevice());
    std::string name = DeviceStr(id);
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SAR_OK, api_->SKF_ConnectDev(&name[0], &dev));
    HAPPLICATION app = nullptr;
    char appName[] = "QXKEY";
    ASSERT_EQ(SAR_OK, api_->SKF_OpenApplication(dev, appName, &app));

    w->ActivateMainWindow();
    bool hiddenDuringTip = false;
    ModalAnswer owner({[&](QWidget* box) {  // the retry tip: the window hides meanwhile
                           hiddenDuringTip = WaitFor([w] { return !w->isVisible(); }, 1500);
                           static_cast<QDialog*>(box)->accept();
                       },
                       [](QWidget* dlg) {  // PIN dialog: too short first (the button stays enabled)
                           auto* e = dlg->findChild<QLineEdit*>(QStringLiteral("PINEdit"));
                           e->setText(QStringLiteral("123456"));
                           e->setText(QStringLiteral("12345"));
                           ClickButton(dlg, QStringLiteral("confirmButton"));
                       },
                       [](QWidget* box) { static_cast<QDialog*>(box)->accept(); },
                       [](QWidget* dlg) {
                           dlg->findChild<QLineEdit*>(QStringLiteral("PINEdit"))->setText(QLatin1String(kUserPin));
                           ClickButton(dlg, QStringLiteral("confirmButton"));
                       }},
                      20000);
    ULONG retry = 0;
    char wrong[] = "00000000";
    EXPECT_EQ(SAR_OK, Client([&] { return api_->SKF_VerifyPIN(app, USER_TYPE, wrong, &retry); }));
    EXPECT_TRUE(owner.Answered()) << owner.Count();
    EXPECT_EQ(Str("您的密码输入有误，还有9 次尝试机会，请核对后重新输入"), owner.Text(0));
    EXPECT_EQ(Str("验证UKey安全密码"), owner.Title(1));
    EXPECT_EQ(Str("长度错误：6-16"), owner.Text(2));
    EXPECT_EQ(10u, retry);
    EXPECT_TRUE(hiddenDuringTip);
    // Once the tip is gone the window may be shown again and stays.
    w->ActivateMainWindow();
    QTest::qWait(1200);
    EXPECT_TRUE(w->isVisible());
    api_->SKF_CloseApplication(app);
    api_->SKF_DisConnectDev(dev);
}

TEST_F(Bridge, KeyPressSigningAnnouncesTheContainerAndVerifies) {
    int id = PlugToken({"utbS", ""});
    ASSERT_GE(id, 0);
    Bed().SetKeyPolicy(id, vt::KeyPolicy::ConfirmAfter, 400);
    MainWindow* w = MakeServing();
    ASSERT_EQ(0, w->ChosenDevice());
    std::string name = DeviceStr(id);
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SAR_OK, api_->SKF_ConnectDev(&name[0], &dev));
    HAPPLICATION app = nullptr;
    char appName[] = "QXKEY";
    ASSERT_EQ(SAR_OK, api_->SKF_OpenApplication(dev, appName, &app));
    ULONG retry = 0;
    char pin[16];
    strcpy(pin, kUserPin);
    ASSERT_EQ(SAR_OK, api_->SKF_VerifyPIN(app, USER_TYPE, pin, &retry));
    SKF_HCONTAINER con = nullptr;
    char conName[] = "signer";
    ASSERT_EQ(SAR_OK, api_->SKF_CreateContainer(app, conName, &con));
    ECCPUBLICKEYBLOB pub;
    memset(&pub, 0, sizeof pub);
    ASSERT_EQ(SAR_OK, Client([&] { return api_->SKF_GenECCKeyPair(con, SGD_SM2_1, &pub); }, 60000));

    // The manager runs (its lock is held): the container is announced first.
    std::string clear = std::string("rm -f '") + g_szUserToolLogDir + "'*.log";
    ASSERT_EQ(0, system(clear.c_str()));
    BYTE digest[32];
    for (int i = 0; i < 32; ++i) digest[i] = static_cast<BYTE>(i * 7 + 1);
    ECCSIGNATUREBLOB sig;
    memset(&sig, 0, sizeof sig);
    ASSERT_EQ(SAR_OK, Client([&] { return api_->SKF_ECCSignData(con, digest, 32, &sig); }, 60000));
    // "SetTipParam" reached the window's bridge, which opened the container.
    std::string cmd = std::string("grep -q 'SendSetTipParamToFIFO in' '") + g_szUserToolLogDir + "'*.log";
    EXPECT_EQ(0, system(cmd.c_str()));
    EXPECT_EQ(SAR_OK, api_->SKF_ExtECCVerify(dev, &pub, digest, 32, &sig));
    digest[0] ^= 1;
    EXPECT_NE(SAR_OK, api_->SKF_ExtECCVerify(dev, &pub, digest, 32, &sig));
    api_->SKF_CloseContainer(con);
    api_->SKF_CloseApplication(app);
    api_->SKF_DisConnectDev(dev);
}

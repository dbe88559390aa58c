// The library and the manager's window together over the pipes: an SKF
// client's PIN verification with a wrong PIN gets the window's retry tip and
// PIN dialog (answered here), and SM2 signing on a token that wants its key
// pressed announces the container to the manager and gives a signature that
// verifies.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <chrono>
#include <future>
#include <vector>

#include <dlfcn.h>

// The public SKF header first: its container handle is not the base layer's.
#define HCONTAINER SKF_HCONTAINER
#include "skfapi.h"
#undef HCONTAINER
#include "FifoSafe.h"
#include "ManagerBridge.h"
#include "usertool_fixture.h"

#include <QDialog>
#include <QLineEdit>
#include <QStandardItemModel>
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

namespace {

// One exchange as the library's client functions make it: the request
// block on the request pipe, then one block from the reply pipe. The pipes
// are opened without blocking (a blocking open would hold the testbed's
// path lock while it waits).
std::vector<unsigned char> Exchange(const char* keyword, size_t blockLen, size_t replyLen) {
    const int64_t end = tolvafifo::NowMs() + 30000;
    auto inTime = [end] { return tolvafifo::NowMs() < end; };
    std::vector<unsigned char> block(blockLen, 0), reply(replyLen, 0);
    memcpy(block.data(), keyword, strlen(keyword));
    int fd = tolvafifo::OpenFifoWriter(g_szUserToolRequestFifo, inTime);
    if (fd < 0) return {};
    bool sent = tolvafifo::WriteBlock(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    close(fd);
    if (!sent) return {};
    fd = tolvafifo::OpenFifo(g_szUserToolReplyFifo, O_RDONLY);
    if (fd < 0) return {};
    ssize_t n = 0;
    while (n == 0 && inTime()) {  // 0 also before the manager opened its end
        n = tolvafifo::ReadBlock(fd, reply.data(), reply.size(), inTime);
        if (n == 0) usleep(10000);
    }
    close(fd);
    reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return reply;
}

uint32_t Le32(const std::vector<unsigned char>& b, size_t at) {
    if (b.size() < at + 4) return 0xFFFFFFFFu;
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

}  // namespace

TEST_F(Bridge, PinChangeAndInitialisationRequestsUseTheWindowsDialogs) {
    int id = PlugToken({"utbI", "Alice Example"});
    ASSERT_GE(id, 0);
    Bed().SetKeyPolicy(id, vt::KeyPolicy::ConfirmAfter, 300);
    MainWindow* w = MakeServing();
    ASSERT_EQ(0, w->ChosenDevice());
    ASSERT_EQ(2, w->Model()->item(0)->rowCount());

    // "ChangePIN" on a token with its initial PIN: the window's dialog
    // without the old field; the reply carries the new PIN.
    bool oldShown = true;
    ModalAnswer change([&](QWidget* dlg) {
        oldShown = !dlg->findChild<QLineEdit*>(QStringLiteral("oldPINEdit"))->isHidden();
        dlg->findChild<QLineEdit*>(QStringLiteral("newPINEdit"))->setText(QStringLiteral("abc123"));
        dlg->findChild<QLineEdit*>(QStringLiteral("confirmPINEdit"))->setText(QStringLiteral("abc123"));
        ClickButton(dlg, QStringLiteral("confirmButton"));
    });
    std::vector<unsigned char> r = Client([] { return Exchange("ChangePIN", 32, 128); });
    ASSERT_TRUE(change.Answered());
    EXPECT_EQ(Str("设置USBKey密码"), change.Title());
    EXPECT_FALSE(oldShown);
    ASSERT_EQ(128u, r.size());
    EXPECT_EQ(0u, Le32(r, 0));
    EXPECT_EQ(6u, Le32(r, 4));
    EXPECT_STREQ("abc123", reinterpret_cast<const char*>(r.data() + 8));

    // "InitializeDevice": the window hides, the token's key is asked for in
    // the window's prompt, the token comes back empty with its initial PIN.
    w->ActivateMainWindow();
    ModalAnswer done([](QWidget* box) { static_cast<QDialog*>(box)->accept(); }, 20000);
    bool hidden = false;
    r = Client([] { return Exchange("InitializeDevice", 128, 16); });
    hidden = !w->isVisible();
    EXPECT_EQ(QStringList{Str("初始化，请按键确认")}, done.Prompts());
    EXPECT_EQ(0, done.Count()) << done.Text().toStdString();
    ASSERT_EQ(16u, r.size());
    EXPECT_EQ(0u, Le32(r, 0));
    EXPECT_TRUE(hidden);
    ASSERT_EQ(1, w->Model()->rowCount());
    EXPECT_EQ(0, w->Model()->item(0)->rowCount());  // tree refreshed: no certificates
    EXPECT_EQ(0, w->ChosenDevice());
    HDEVICE h = nullptr;
    ASSERT_EQ(0u, BSP_OpenDevice(DeviceStr(id).c_str(), &h));
    EXPECT_EQ(0u, BSP_VerifyPIN(h, 1, 0, reinterpret_cast<const unsigned char*>(kUserPin), 8));
    BSP_CloseDevice(h);
}

// The manager's bridge component on a small test host, against the
// library's client functions and virtual tokens: each handler's reply, the
// "close without reply" paths, retry tips, key-press countdowns,
// initialisation, "Active" and "Refresh", and a PIN verification through
// the SKF exports end to end.
#include <poll.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <deque>
#include <fstream>
#include <future>

#include "Log.h"
#include "ManagerBridge.h"
#include "bridge/BridgeConfig.h"
#include "bridge/CommFunc.h"
#include "bridge/OwnerBridge.h"
#include "bridge_peer.h"
#include "skf_fixture.h"
#include "dir_text.h"

using namespace bridgetest;
using skft::Bed;
using skft::kUserPin;

namespace {

constexpr int kClientBoundMs = 8000;

QString U(const char* s) { return QString::fromUtf8(s); }

// What the manager's main window provides, with scripted dialogs.
class TestHost : public tolvamgr::BridgeHost {
public:
    QString device;
    std::deque<QString> pins;  // "" cancels
    struct Change {
        bool ok;
        QString oldPin, newPin;
    };
    std::deque<Change> changes;
    std::vector<std::pair<QString, QString>> messages;
    std::vector<bool> showOld;
    int activations = 0, treeUpdates = 0, refreshes = 0;

    QString ChosenDeviceString() override { return device; }
    void Refresh() override { ++refreshes; }
    void UpdateTreeList() override { ++treeUpdates; }
    void ActivateMainWindow() override { ++activations; }
    bool AskPin(QString* pin) override {
        if (pins.empty()) return false;
        QString p = pins.front();
        pins.pop_front();
        if (p.isEmpty()) return false;
        *pin = p;
        return true;
    }
    bool AskChangePin(bool bShowOld, QString* oldPin, QString* newPin) override {
        showOld.push_back(bShowOld);
        if (changes.empty()) return false;
        Change c = changes.front();
        changes.pop_front();
        if (!c.ok) return false;
        *oldPin = c.oldPin;
        *newPin = c.newPin;
        return true;
    }
    void Message(int, const QString& title, const QString& text) override { messages.emplace_back(title, text); }
};

TestHost* g_host = nullptr;

// Formatting's key prompt in the manager process: the host's countdown.
uint32_t FormatPromptOfHost(int nType, HDEVICE h, unsigned int wait, void*) {
    tolvamgr::PressKeyRequest req = {nType, h, static_cast<int>(wait), 0, 0, nullptr, 0};
    tolvamgr::PressKeyOutcome out;
    memset(&out, 0, sizeof out);
    return static_cast<uint32_t>(g_host->PressKeyWait(req, &out));
}

class ManagerBridgeTest : public skft::SkfTest {
protected:
    static void SetUpTestSuite() {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char arg0[] = "manager_test";
        static char* argv[] = {arg0, nullptr};
        if (!QCoreApplication::instance()) new QApplication(argc, argv);
    }
    void SetUp() override {
        SkfTest::SetUp();
        dir_ = ScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        s_ = dir_ + "/QX_TOLVA_SFIFO";
        c_ = dir_ + "/QX_TOLVA_CFIFO";
        lock_ = dir_ + "/QX_TOLVA_FIFO.lock";
        noLock_ = dir_ + "/absent/qxtolvalockfile";
        BridgeSetConfig(BridgeConfig{s_.c_str(), c_.c_str(), lock_.c_str(), kClientBoundMs});
        SkfSetManagerConfig(SkfStartConfig{noLock_.c_str(), "true"});
        tolvamgr::SetManagerBridgePaths(s_.c_str(), c_.c_str(), kClientBoundMs);
        tolvamgr::SetManagerTickMs(30);
        g_host = &host_;
        bridge_ = std::make_unique<tolvamgr::ManagerBridge>(&host_);
        ASSERT_TRUE(bridge_->Start());
        bridge_->StartPopupTimer(20);
    }
    void TearDown() override {
        bridge_.reset();
        SetOwnerPromptHandler(nullptr);
        SetFormatPromptHandler(nullptr);
        g_host = nullptr;
        SkfTest::TearDown();
        std::filesystem::remove_all(dir_);
    }
    // Runs a client call on its own thread while this thread serves the GUI.
    template <class F>
    auto Client(F f) -> decltype(f()) {
        auto fut = std::async(std::launch::async, f);
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientBoundMs + 5000);
        while (fut.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < end)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        EXPECT_EQ(std::future_status::ready, fut.wait_for(std::chrono::seconds(0)));
        return fut.get();
    }
    void Pump(int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    void ChooseToken(const std::string& profile = "current+linkoff") {
        id_ = Plug(profile);
        ASSERT_GE(id_, 0);
        host_.device = QString::fromStdString(Bed().MspDeviceString(id_));
    }

    std::string dir_, s_, c_, lock_, noLock_;
    TestHost host_;
    std::unique_ptr<tolvamgr::ManagerBridge> bridge_;
    int id_ = -1;
};

TEST_F(ManagerBridgeTest, VerifyPinReplies) {
    ChooseToken();
    host_.pins = {QStringLiteral("Pa55word"), QString()};
    char out[128] = {0};
    EXPECT_EQ(0u, Client([&] { return PINOperateByFIFO(1, out, 0); }));
    EXPECT_STREQ("Pa55word", out);
    EXPECT_EQ(4u, Client([&] { return PINOperateByFIFO(1, out, 0); }));
    // No token selected: a box, and the pipe closed without a reply.
    host_.device.clear();
    EXPECT_EQ(2u, Client([&] { return PINOperateByFIFO(1, out, 0); }));
    ASSERT_EQ(1u, host_.messages.size());
    EXPECT_EQ(U("设备已拔出"), host_.messages[0].second);
}

TEST_F(ManagerBridgeTest, ChangePinReplies) {
    ChooseToken();
    struct Row {
        const char* name;
        TestHost::Change change;
        uint32_t result, retry;
        const char* message;
        bool admin;
    };
    std::vector<Row> rows = {
        {"cancelled", {false, {}, {}}, 0x0A000033, 10, nullptr, false},
        // The initial PIN is replaced without asking for it (old field hidden).
        {"changed", {true, QString(), QStringLiteral("New2468x")}, 0, 6, nullptr, false},
        {"wrong old PIN", {true, QStringLiteral("11112222"), QStringLiteral("New1357y")}, 0x63C9, 9,
         "还有 9 次尝试机会", false},
        {"administrator", {true, QStringLiteral("12345678"), QStringLiteral("So246810")}, 0, 6, nullptr, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        host_.messages.clear();
        host_.changes = {r.change};
        unsigned char out[128] = {0};
        EXPECT_EQ(0u, Client([&] { return PINOperateByFIFO(2, reinterpret_cast<char*>(out), r.admin ? 1 : 0); }));
        EXPECT_EQ(r.result, Le32(std::string(reinterpret_cast<char*>(out), 4), 0));
        EXPECT_EQ(r.retry, Le32(std::string(reinterpret_cast<char*>(out), 8), 4));
        if (r.result == 0) {
            EXPECT_EQ(r.change.newPin.toStdString(), std::string(reinterpret_cast<char*>(out + 8)));
        }
        if (r.message) {
            ASSERT_EQ(1u, host_.messages.size());
            EXPECT_EQ(U("错误"), host_.messages[0].first);
            EXPECT_EQ(U(r.message), host_.messages[0].second);
        } else {
            EXPECT_TRUE(host_.messages.empty());
        }
        EXPECT_EQ(1, tolvamgr::g_bIsUserPin.load());
    }
    EXPECT_EQ((std::vector<bool>{false, false, true, true}), host_.showOld);
    // The new PINs are the token's now.
    HDEVICE h = nullptr;
    ASSERT_EQ(0u, BSP_OpenDevice(host_.device.toLatin1().constData(), &h));
    EXPECT_EQ(0u, BSP_VerifyPIN(h, 1, 0, reinterpret_cast<const unsigned char*>("New2468x"), 8));
    EXPECT_EQ(0u, BSP_VerifyPIN(h, 1, 1, reinterpret_cast<const unsigned char*>("So246810"), 8));
    BSP_CloseDevice(h);
}

TEST_F(ManagerBridgeTest, SetTipParamAndSignTip) {
    ChooseToken();
    std::string tooLong(64, 'n');
    EXPECT_EQ(0x0A000009u, Client([&] { return SignTipParamPaByFIFO(&tooLong[0]); }));
    char missing[] = "no-such-container";
    EXPECT_EQ(0x0A000005u, Client([&] { return SignTipParamPaByFIFO(missing); }));
    ASSERT_EQ(1u, host_.messages.size());
    EXPECT_EQ(U("no-such-container"), host_.messages[0].second);
    // A container of the token.
    HDEVICE h = nullptr;
    ASSERT_EQ(0u, BSP_OpenDevice(host_.device.toLatin1().constData(), &h));
    ASSERT_EQ(0u, BSP_VerifyPIN(h, 1, 0, reinterpret_cast<const unsigned char*>(kUserPin), 8));
    BSP_HCONTAINER con = nullptr;
    ASSERT_EQ(0u, BSP_CreateContainer(h, "tipcon", &con));
    BSP_FreeContainer(con);
    BSP_CloseDevice(h);
    char name[] = "tipcon";
    EXPECT_EQ(0u, Client([&] { return SignTipParamPaByFIFO(name); }));
    // Nothing waits on the token: the wait answers at once, with no signature.
    char reply[2048];
    EXPECT_EQ(0u, Client([&] { return SignTipByFIFO(2, 5, reply); }));
    EXPECT_NE(0u, Le32(std::string(reply, 4), 0));
    EXPECT_EQ(0u, Le32(std::string(reply, 8), 4));
}

TEST_F(ManagerBridgeTest, RetryTipTexts) {
    struct Row {
        int code;
        const char* text;
    };
    std::vector<Row> rows = {
        {0, "密码已经锁定"},
        {1, "您输入的用户密码错误，您仅剩一次机会，再次输入错误密码，USBKey将被锁定！"},
        {7, "您的密码输入有误，还有7 次尝试机会，请核对后重新输入"},
        {101, "为了您网上交易的安全，请使用管理工具修改初始密码！"},
        {106, "签名取消！"},
        {150, "您的密码输入有误，还有150 次尝试机会，请核对后重新输入"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        host_.messages.clear();
        EXPECT_EQ(0u, Client([&] { return RetryTipByFIFO(r.code); }));
        ASSERT_EQ(1u, host_.messages.size());
        EXPECT_EQ(U(r.text), host_.messages[0].second);
    }
}

TEST_F(ManagerBridgeTest, PinTipCountdown) {
    ChooseToken();
    // Confirmed on the token.
    Bed().Card(id_)->InjectStatus("042001", 0x9000, 1);
    EXPECT_EQ(0u, Client([] { return VerifyPINTipByFIFO(3, 0, 1); }));
    // Never answered: the countdown ends with the token still waiting.
    Bed().Card(id_)->InjectStatus("042001", 0x6C02, -1);
    EXPECT_EQ(0x6C02u, Client([] { return VerifyPINTipByFIFO(2, 0, 1); }));
    Bed().Card(id_)->ClearInjections();
    // Refused (nothing waits: 6985). The virtual token collects only without secure messaging.
    EXPECT_EQ(0x6985u, Client([] { return VerifyPINTipByFIFO(3, 0, 0); }));
}

TEST_F(ManagerBridgeTest, InitializeDevice) {
    char out[128] = {0};
    EXPECT_EQ(0u, Client([&] { return InitializeDeviceByFIFO(out); }));
    EXPECT_EQ(0x0A000023u, Le32(std::string(out, 4), 0));
    EXPECT_EQ(1, host_.refreshes);  // looked again before giving up
    ChooseToken("current");
    Bed().SetKeyPolicy(id_, vt::KeyPolicy::ConfirmAfter, 60);
    SetFormatPromptHandler(&FormatPromptOfHost);
    EXPECT_EQ(0u, Client([&] { return InitializeDeviceByFIFO(out); }));
    EXPECT_EQ(0u, Le32(std::string(out, 4), 0));
    EXPECT_EQ(2, host_.refreshes);
    // The owner refuses, or nobody presses the key until the token gives up.
    const struct {
        vt::KeyPolicy policy;
        uint32_t result;
    } failures[] = {{vt::KeyPolicy::Cancel, 0x0A000033}, {vt::KeyPolicy::NeverAnswer, 0x0A00000F}};
    for (const auto& f : failures) {
        Bed().SetKeyPolicy(id_, f.policy, 0);
        host_.messages.clear();
        EXPECT_EQ(0u, Client([&] { return InitializeDeviceByFIFO(out); }));
        EXPECT_EQ(f.result, Le32(std::string(out, 4), 0));
        ASSERT_EQ(1u, host_.messages.size());
        EXPECT_EQ(U("初始化失败！"), host_.messages[0].second);
    }
    Bed().SetKeyPolicy(id_, vt::KeyPolicy::ConfirmAfter, 60);
    // The four-argument formatting asks the manager the same way.
    HDEVICE h = nullptr;
    ASSERT_EQ(0u, BSP_OpenDevice(host_.device.toLatin1().constData(), &h));
    SetFormatRequestHandler(&BridgeFormatRequest);
    char pin[] = "590417";
    EXPECT_TRUE(Client([&] { return FormatDevice(h, pin, 6, 0x42); }));
    Bed().SetKeyPolicy(id_, vt::KeyPolicy::Cancel, 0);
    EXPECT_FALSE(Client([&] { return FormatDevice(h, pin, 6, 0x42); }));
    SetFormatRequestHandler(nullptr);
    BSP_CloseDevice(h);
}

TEST_F(ManagerBridgeTest, ActiveRefreshAndUnknownBlocks) {
    EXPECT_EQ(0, Client([] { return ActiveByFIFO(); }));
    Pump(200);
    EXPECT_EQ(1, host_.activations);
    for (const char* head : {"Refresh", "Bogus"}) {
        std::string block = Block(256, head);
        int fd = OpenWithin(s_, O_WRONLY, 3000);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(256, write(fd, block.data(), block.size()));
        close(fd);
        Pump(300);
    }
    EXPECT_EQ(1, host_.treeUpdates);
    EXPECT_EQ(1, host_.activations);
}

// Writes `head` alone as a request (no zero fill) and reads the reply block.
std::string RawExchange(const std::string& sfifo, const std::string& cfifo, const std::string& head) {
    int w = OpenWithin(sfifo, O_WRONLY, 3000);
    if (w < 0) return "no reader";
    ssize_t n = write(w, head.data(), head.size());
    close(w);
    if (n != static_cast<ssize_t>(head.size())) return "short write";
    int r = OpenWithin(cfifo, O_RDONLY, 3000);
    if (r < 0) return "no reply pipe";
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientBoundMs);
    while (std::chrono::steady_clock::now() < end) {
        struct pollfd p = {r, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[2048];
        ssize_t k = read(r, buf, sizeof buf);
        if (k > 0) out.assign(buf, static_cast<size_t>(k));
        if (k >= 0) break;
    }
    close(r);
    return out;
}

// A client's next request that comes while the handler of its previous one
// is still finishing is served, not dropped with the previous one's flag.
TEST_F(ManagerBridgeTest, BackToBackRequestsAreAllServed) {
    ChooseToken();
    constexpr int kRounds = 20;
    for (int i = 0; i < kRounds; ++i) host_.pins.push_back(QStringLiteral("Pa55word"));
    int served = Client([] {
        int n = 0;
        for (int i = 0; i < kRounds; ++i) {
            char out[128] = {0};
            if (PINOperateByFIFO(1, out, 0) != 0 || strcmp(out, "Pa55word") != 0) break;
            ++n;
        }
        return n;
    });
    EXPECT_EQ(kRounds, served);
    EXPECT_TRUE(host_.pins.empty());
}

// A reply pipe that is not the owner's pipe: the signing handlers log why.
TEST_F(ManagerBridgeTest, HandlersLogWhyTheReplyPipeFails) {
    std::string logDir = dir_ + "/log";
    LOG_SetDirectory(logDir.c_str());
    std::filesystem::remove(c_);
    { std::ofstream planted(c_); }
    char name[] = "con";
    EXPECT_EQ(1u, Client([&] { return SignTipParamPaByFIFO(name); }));
    Pump(300);
    const std::string log = tolva_test::DirText(logDir);
    EXPECT_NE(std::string::npos, log.find(std::string("mkfifo error:") + strerror(EPERM) + "\n")) << log;
}

// Request blocks shorter than their fields: the missing bytes read as zeros.
TEST_F(ManagerBridgeTest, ShortRequestBlocksReadAsZeros) {
    ChooseToken();
    // A tip with code 7, then a bare keyword: code 0, the lock text.
    EXPECT_EQ(0u, Client([] { return RetryTipByFIFO(7); }));
    host_.messages.clear();
    EXPECT_EQ(Block(128, "OK"), Client([&] { return RawExchange(s_, c_, "RetryTipByFIFO"); }));
    ASSERT_EQ(1u, host_.messages.size());
    EXPECT_EQ(U("密码已经锁定"), host_.messages[0].second);

    // A bare "PINTip" after a full one: wait time, PIN id and secure-message flag all 0.
    Bed().Card(id_)->InjectStatus("042001", 0x9000, 1);
    EXPECT_EQ(0u, Client([] { return VerifyPINTipByFIFO(9, 1, 1); }));
    Bed().Card(id_)->ClearInjections();
    tolvamgr::RequestParams p = tolvamgr::CurrentParams();
    EXPECT_EQ(9, p.g_nWaitTime);
    EXPECT_EQ(1, p.g_bPINID);
    EXPECT_EQ(1, p.g_bSecureMsg);
    std::string reply = Client([&] { return RawExchange(s_, c_, "PINTip"); });
    p = tolvamgr::CurrentParams();
    EXPECT_EQ(0, p.g_nWaitTime);
    EXPECT_EQ(0, p.g_bPINID);
    EXPECT_EQ(0, p.g_bSecureMsg);
    EXPECT_EQ(0x6985u, Le32(reply, 0));  // nothing waits on the token

    // A bare "SetTipParam": an empty name, which no container has.
    host_.messages.clear();
    reply = Client([&] { return RawExchange(s_, c_, "SetTipParam"); });
    EXPECT_EQ(0x0A000005u, Le32(reply, 0));
    ASSERT_EQ(1u, host_.messages.size());
    EXPECT_EQ(QString(), host_.messages[0].second);
}

// SKF_VerifyPIN with a wrong PIN: the manager shows the tries left, asks for
// the PIN, and the call succeeds with it.
TEST_F(ManagerBridgeTest, VerifyPinEndToEnd) {
    ChooseToken();
    std::string name = Name(id_);
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ConnectDev(&name[0], &dev));
    devs_.push_back(dev);
    HAPPLICATION app = nullptr;
    char appName[] = "QXKEY";
    ASSERT_EQ(SAR_OK, SKF_OpenApplication(dev, appName, &app));
    SetOwnerPromptHandler(&BridgeOwnerPrompt);
    host_.pins = {QStringLiteral("123"), QString::fromLatin1(kUserPin)};
    ULONG retry = 0;
    char wrong[] = "00000000";
    EXPECT_EQ(SAR_OK, Client([&] { return SKF_VerifyPIN(app, USER_TYPE, wrong, &retry); }));
    EXPECT_EQ(10u, retry);
    ASSERT_EQ(1u, host_.messages.size());
    EXPECT_EQ(U("您的密码输入有误，还有9 次尝试机会，请核对后重新输入"), host_.messages[0].second);
    EXPECT_TRUE(host_.pins.empty());  // the short entry was asked again
    SKF_CloseApplication(app);
}

}  // namespace

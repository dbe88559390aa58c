// The library's own dialogs on the offscreen platform: texts, titles, object
// names, enabling rules, every ChangePINDialog::accept rule in order, the
// countdowns against virtual tokens, the PIN change through the exports,
// formatting's key-press prompt; the PIN-quality predicates and the DER of
// SM2 signatures.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <thread>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include "DialogHost.h"
#include "Log.h"
#include "PinDialogs.h"
#include "PopWindows.h"
#include "PressKeyTipDlg.h"
#include "TipDialog.h"
#include "bridge/OwnerBridge.h"
#include "bridge/PressKey.h"
#include "dir_text.h"
#include "skf_fixture.h"

using skft::Bed;
using skft::kUserPin;

namespace {

// Runs `step` on every event-loop turn of nested dialogs until it says done
// (or the bound passes).
class Driver {
public:
    // The timer keeps firing inside a nested dialog's exec() loop, so step_ can act on windows
    // that block the calling code. The bound is counted in 20 ms ticks: with the default of 10000
    // ms, tick 501 gives 10020 > 10000 and the Driver stops. bound_ is set before start(), so the
    // first tick already sees it.
    explicit Driver(std::function<bool()> step, int boundMs = 10000) : step_(std::move(step)) {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (done_) return;
            if (step_() || ++ticks_ * 20 > bound_) {
                done_ = true;
                timer_.stop();
            }
        });
        bound_ = boundMs;
        timer_.start();
    }
    // Also true when the bound ran out, so a test that needs the step to succeed must make its
    // step do something checkable.
    bool done() const { return done_; }

private:
    std::function<bool()> step_;
    QTimer timer_;
    int ticks_ = 0, bound_ = 0;
    bool done_ = false;
};

struct Box {
    QString title, text;
};

// Closes every message box that opens, recording it.
class BoxCloser {
public:
    // Each box's nested loop still runs this 10 ms timer. done(Ok) hides the box and returns from
    // its exec(), so the dialog code that opened it carries on, and each box is recorded once.
    BoxCloser() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(w);
                if (box && box->isVisible()) {
                    boxes.push_back({box->windowTitle(), box->text()});
                    box->done(QMessageBox::Ok);
                }
            }
        });
        timer_.start();
    }
    std::vector<Box> boxes;

private:
    QTimer timer_;
};

// Gives nullptr when no child has this type and object name, which the ASSERT_TRUE checks rely on.
template <class T>
T* find(QWidget* parent, const char* name) {
    return parent->findChild<T*>(QString::fromLatin1(name));
}

QString U(const char* s) { return QString::fromUtf8(s); }

class QtEnv : public ::testing::Environment {
public:
    // The offscreen platform is forced for every test here. The dialog application must exist
    // before any widget is made, and the tick setting is applied once for the whole run.
    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ASSERT_TRUE(EnsureDialogApp());
        SetDialogTickMs(40);
    }
};
const auto* g_qtEnv = ::testing::AddGlobalTestEnvironment(new QtEnv);

// Both modes are tried. Without the old-PIN field, its length rule no longer holds back the
// confirm button.
TEST(ChangePINDialog, TextsAndEnabling) {
    for (bool showOld : {true, false}) {
        SCOPED_TRACE(showOld);
        ChangePINDialog dlg(showOld, false);
        dlg.show();
        EXPECT_EQ(showOld ? U("修改USBKey密码") : U("设置USBKey密码"), dlg.windowTitle());
        auto* oldEdit = find<QLineEdit>(&dlg, "oldPINEdit");
        auto* newEdit = find<QLineEdit>(&dlg, "newPINEdit");
        auto* confirmEdit = find<QLineEdit>(&dlg, "confirmnewPINEdit");
        auto* ok = find<QPushButton>(&dlg, "confirmButton");
        auto* cancel = find<QPushButton>(&dlg, "cancelButton");
        ASSERT_TRUE(oldEdit && newEdit && confirmEdit && ok && cancel);
        EXPECT_EQ(U("修改"), ok->text());
        EXPECT_EQ(U("取消"), cancel->text());
        for (QLineEdit* e : {oldEdit, newEdit, confirmEdit}) {
            EXPECT_EQ(QLineEdit::Password, e->echoMode());
            EXPECT_EQ(12, e->maxLength());
        }
        EXPECT_EQ(showOld, oldEdit->isVisible());
        QStringList labels;
        for (QLabel* l : dlg.findChildren<QLabel*>()) labels << l->text();
        EXPECT_TRUE(labels.contains(U("新USBKey密码：")));
        EXPECT_TRUE(labels.contains(U("确认新USBKey密码：")));
        EXPECT_TRUE(labels.contains(U("注意：新USBKey密码须由数字、字母及或字符组成，字母区分大小写。")));
        // Enabled only with old >= 6, new >= 6 and new as long as its confirmation.
        struct Row {
            const char *o, *n, *c;
            bool enabled;
        };
        // With showOld false the old text is never set, so the short old PIN of row two does not
        // count. Row five shows that enabling checks only lengths.
        std::vector<Row> rows = {
            {"abc123", "xyz789", "xyz789", true}, {"abc12", "xyz789", "xyz789", !showOld},
            {"abc123", "xyz78", "xyz78", false},  {"abc123", "xyz789", "xyz7890", false},
            {"abc123", "xyz789", "qqq111", true},  // lengths only; accept() compares
        };
        // Rows overwrite the same fields in turn, so each row's state comes only from its own
        // texts.
        for (const Row& r : rows) {
            if (showOld) oldEdit->setText(U(r.o));
            newEdit->setText(U(r.n));
            confirmEdit->setText(U(r.c));
            EXPECT_EQ(r.enabled, ok->isEnabled()) << r.o << " " << r.n << " " << r.c;
        }
    }
}

// Each row breaks one rule, and the single message box shows which one accept() reports. Rows with
// a null message must pass every rule.
TEST(ChangePINDialog, AcceptRulesInOrder) {
    const char* kReq = "密码不符合要求，网盾密码需为6-12位，需包含字母和数字，字母区分大小写，不允许连续3个字符相同";
    struct Row {
        bool showOld;
        const char *o, *n, *c;
        const char* message;  // null: accepted
    };
    std::vector<Row> rows = {
        {true, "old111", "aab123", "aab123", nullptr},  // two alike, a third letter, three digits
        {true, "old111", "aaab12", "aaab12", kReq},     // three alike
        {true, "old111", "abcdef", "abcdef", kReq},     // no digit
        {true, "old111", "123456", "123456", kReq},     // no letter
        {true, "old111", "ab_123", "ab_123", kReq},     // not a letter or digit
        {true, "old111", "", "", kReq},
        {true, "", "abc123", "abc123", "请输入原USBKey密码"},
        {true, "old11", "abc123", "abc123", "原USBKey密码长度应该6-12位"},
        {true, "abc123", "abc123", "abc123", "USBKey新密码与USBKey原密码不能相同"},
        {true, "old111", "abc12", "abc12", "新USBKey密码长度应该6-12位"},
        {true, "old111", "abc123", "", "请输入确认新USBKey密码"},
        {true, "old111", "abc123", "abc12", "确认新USBKey安全密码长度应该6-12位"},
        {true, "old111", "abc123", "abc124", "确认新USBKey密码长度应该6-12位"},
        {false, "", "abc123", "abc123", nullptr},
        {false, "", "abc12", "abc12", "新USBKey密码长度应该6-12位"},
    };
    // A fresh dialog per row keeps cleared fields and results from leaking between rows. The
    // BoxCloser is made just before accept(), so it catches only the box that this accept()
    // raises.
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.o) + "/" + r.n + "/" + r.c);
        ChangePINDialog dlg(r.showOld, false);
        dlg.show();
        find<QLineEdit>(&dlg, "oldPINEdit")->setText(U(r.o));
        find<QLineEdit>(&dlg, "newPINEdit")->setText(U(r.n));
        find<QLineEdit>(&dlg, "confirmnewPINEdit")->setText(U(r.c));
        BoxCloser closer;
        // Called directly, so the rules run even for texts that would leave the confirm button
        // disabled.
        dlg.accept();
        if (!r.message) {
            EXPECT_TRUE(closer.boxes.empty());
            EXPECT_EQ(QDialog::Accepted, dlg.result());
            EXPECT_EQ(U(r.n), dlg.newPIN());
        } else {
            ASSERT_EQ(1u, closer.boxes.size());
            EXPECT_EQ(U("错误"), closer.boxes[0].title);
            EXPECT_EQ(U(r.message), closer.boxes[0].text);
            // On a rejection the dialog stays open and its PIN fields are emptied.
            EXPECT_TRUE(dlg.isVisible());
            EXPECT_TRUE(find<QLineEdit>(&dlg, "newPINEdit")->text().isEmpty());
            EXPECT_TRUE(find<QLineEdit>(&dlg, "confirmnewPINEdit")->text().isEmpty());
            if (r.showOld) {
                EXPECT_TRUE(find<QLineEdit>(&dlg, "oldPINEdit")->text().isEmpty());
            }
        }
    }
}

// keyClicks types through key events, so enabling follows the edits as a user would see them:
// disabled at 5 characters and enabled at 6.
TEST(VerifyPINDialog, TextsAndEnabling) {
    VerifyPINDialog dlg;
    dlg.show();
    EXPECT_EQ(U("验证UKey安全密码"), dlg.windowTitle());
    auto* edit = find<QLineEdit>(&dlg, "PINEdit");
    auto* ok = find<QPushButton>(&dlg, "confirmButton");
    ASSERT_TRUE(edit && ok && find<QPushButton>(&dlg, "cancelButton"));
    EXPECT_EQ(16, edit->maxLength());
    EXPECT_EQ(U("确定"), ok->text());
    QStringList labels;
    for (QLabel* l : dlg.findChildren<QLabel*>()) labels << l->text();
    EXPECT_TRUE(labels.contains(U("请输入USBKey密码")));
    EXPECT_TRUE(labels.contains(U("注意：USBKey密码有效长度为6到16个字符")));
    EXPECT_FALSE(ok->isEnabled());
    QTest::keyClicks(edit, "12345");
    EXPECT_FALSE(ok->isEnabled());
    QTest::keyClicks(edit, "6");
    EXPECT_TRUE(ok->isEnabled());
    EXPECT_EQ(U("123456"), dlg.getPIN());
}

// The countdown windows' titles, object names and texts of each type.
TEST(TipDialog, TitleAndTextsOfEachType) {
    // A dialog never given a type still has its labels and a default tip text.
    TipDialog idle;
    EXPECT_EQ(U("提示"), idle.windowTitle());
    ASSERT_TRUE(find<QLabel>(&idle, "checkLabel") && find<QLabel>(&idle, "timerLabel"));
    EXPECT_EQ(U("按“OK”键确认交易，或者按“C“键取消交易"), find<QLabel>(&idle, "tipLabel")->text());
    struct Row {
        int type;
        const char *check, *tip;
    };
    for (const Row& r : std::vector<Row>{{1, "验证USBKey安全密码，请按键确认", "按“OK”键表示确认，按“C”键表示取消"},
                                         {2, "修改USBKey安全密码，请按键确认", "按“OK”键表示确认，按“C”键表示取消"},
                                         {3, "请先确认USBKey显示的交易数据", "按“OK”键确认交易，按“C”键取消交易"}}) {
        SCOPED_TRACE(r.type);
        TipDialog dlg;
        // With a null device and 7 seconds, only the texts are checked, and exec() is never run.
        dlg.SetType(r.type, nullptr, 7);
        EXPECT_EQ(U(r.check), find<QLabel>(&dlg, "checkLabel")->text());
        EXPECT_EQ(U(r.tip), find<QLabel>(&dlg, "tipLabel")->text());
        EXPECT_EQ(U("剩余：7秒"), find<QLabel>(&dlg, "timerLabel")->text());
    }
}

// The picture must load at construction, before SetType.
TEST(PressKeyTipDlg, PictureAndTextsOfEachType) {
    struct Row {
        int type;
        const char *cap, *tip;
    };
    const char* kConfirm = "按“OK”键表示确认，按“C”键表示取消";
    for (const Row& r : std::vector<Row>{{1, "验证密匣口令，请按键确认", kConfirm},
                                         {2, "修改密匣口令，请按键确认", kConfirm},
                                         {3, "请先确认密匣显示的交易数据", "按“OK”键确认交易，按“C”键取消交易"},
                                         {4, "初始化，请按键确认", kConfirm}}) {
        SCOPED_TRACE(r.type);
        PressKeyTipDlg dlg;
        auto* picture = find<QLabel>(&dlg, "label_key");
        ASSERT_TRUE(picture);
        EXPECT_FALSE(picture->pixmap(Qt::ReturnByValue).isNull());
        // Two seconds keeps the full countdown of the exec() below short.
        dlg.SetType(r.type, nullptr, 2);
        EXPECT_EQ(U(r.cap), find<QLabel>(&dlg, "Label_cap")->text());
        EXPECT_EQ(U(r.tip), find<QLabel>(&dlg, "label_tip")->text());
        EXPECT_EQ(U("剩余：2秒"), find<QLabel>(&dlg, "label_lefttime")->text());
        if (r.type == 1 || r.type == 3) {
            // Nothing to poll for these types: the countdown runs out.
            EXPECT_EQ(QDialog::Rejected, dlg.exec());
            EXPECT_EQ(U("剩余：0秒"), find<QLabel>(&dlg, "label_lefttime")->text());
        }
    }
}

// The columns are the expected returns of the predicates. Both illegal-character predicates must
// agree. A single character such as "x" counts as both same-or-sequence and simple.
TEST(Predicates, Examples) {
    struct Row {
        const char* s;
        int illegal, sameOrSeq, simple;
    };
    std::vector<Row> rows = {
        {"111111", 0, 1, 1},   {"123456", 0, 1, 1}, {"654321", 0, 1, 1}, {"112345", 0, 1, 0},
        {"121212", 0, 1, 0},   {"123321", 0, 0, 0}, {"135791", 0, 0, 0}, {"aaabbb", 0, 0, 1},
        {"bcdef", 0, 1, 1},    {"112233", 0, 0, 1}, {"a1b2c3", 0, 0, 0}, {"ab_12", 1, 0, 0},
        {"x", 0, 1, 1},        {"Zq81Xw", 0, 0, 0},
    };
    for (const Row& r : rows) {
        std::string s = r.s;
        EXPECT_EQ(r.illegal, IsIlleagleStr(&s[0])) << r.s;
        EXPECT_EQ(r.illegal, IsIlleagalStr1(&s[0])) << r.s;
        EXPECT_EQ(r.sameOrSeq, IsSameOrSepuence(&s[0])) << r.s;
        EXPECT_EQ(r.simple, IsSimpleStr1(&s[0])) << r.s;
    }
}

// Cross-checked with OpenSSL's decoder, both with and without the high bit.
TEST(GenASN1DATA_SM2, DecodesAsTheSameSignature) {
    // The first bytes 0x80 and 0xFF set r's high bit, so its INTEGER needs a 00 pad: 2 + 34 + 34 +
    // 1 = 71 bytes, against 70 for 0x12. s starts at 0x7F and only falls, so it never needs the
    // pad. r's bytes wrap modulo 256 through the cast.
    for (unsigned char first : {0x12, 0x80, 0xFF}) {
        unsigned char r[32], s[32];
        for (int i = 0; i < 32; ++i) {
            r[i] = static_cast<unsigned char>(first + i);
            s[i] = static_cast<unsigned char>(0x7F - i);
        }
        char der[80] = {0};
        int n = GenASN1DATA_SM2(r, 32, s, 32, der);
        EXPECT_EQ(2 + 34 + 34 + (first & 0x80 ? 1 : 0), n);
        // d2i reads at most n bytes, so a length that overstates the encoding fails to decode.
        const unsigned char* p = reinterpret_cast<unsigned char*>(der);
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, n);
        ASSERT_NE(nullptr, sig);
        const BIGNUM *br = nullptr, *bs = nullptr;
        ECDSA_SIG_get0(sig, &br, &bs);
        unsigned char rr[32], ss[32];
        // Padding back to 32 bytes undoes the INTEGER's trimming before the bytes are compared.
        BN_bn2binpad(br, rr, 32);
        BN_bn2binpad(bs, ss, 32);
        EXPECT_EQ(0, memcmp(r, rr, 32));
        EXPECT_EQ(0, memcmp(s, ss, 32));
        ECDSA_SIG_free(sig);
    }
}

// A null buffer with a zero length yields 0, and the length stays 0.
TEST(PopWindows, SignResultIntoASmallBuffer) {
    PopWindows pw;
    unsigned int len = 0;
    EXPECT_EQ(0, pw.GetSignResult(nullptr, &len));
    EXPECT_EQ(0u, len);
}

// A dialog asked for from a thread that does not own the application answers cancelled.
TEST(PopWindows, OtherThreadIsCancelled) {
    // Starts at -1 so that an unset result cannot pass. The thread is joined before r is read.
    int r = -1;
    std::thread t([&r] {
        PopWindows pw;
        char oldPin[16] = {0}, newPin[16] = {0};
        r = pw.ChangePinShow(oldPin, newPin, true, false);
    });
    t.join();
    EXPECT_EQ(1, r);
}

class DialogsOnToken : public skft::SkfTest {
protected:
    // The lock path lies in a directory that does not exist. TearDown removes the prompt handler,
    // so later tests do not reach the bridge.
    void SetUp() override {
        SkfTest::SetUp();
        noLock_ = "/nonexistent-dir/qxtolvalockfile";
        SkfSetManagerConfig(SkfStartConfig{noLock_.c_str(), "true"});
        SetOwnerPromptHandler(&BridgeOwnerPrompt);
    }
    void TearDown() override {
        SetOwnerPromptHandler(nullptr);
        if (app_) SKF_CloseApplication(app_);
        app_ = nullptr;
        SkfTest::TearDown();
    }
    // An ASSERT here returns only from Open, so the calling test goes on with dev_ or app_ still
    // null.
    void Open(const std::string& profile = "current+linkoff") {
        dev_ = PlugAndConnect(profile, &id_);
        ASSERT_NE(nullptr, dev_);
        char name[] = "QXKEY";
        ASSERT_EQ(SAR_OK, SKF_OpenApplication(dev_, name, &app_));
    }
    std::string noLock_;
    int id_ = -1;
    DEVHANDLE dev_ = nullptr;
    HAPPLICATION app_ = nullptr;
};

// The countdown of a PIN change: the token confirms, refuses, or never answers.
TEST_F(DialogsOnToken, ChangeCountdown) {
    Open();
    struct Row {
        const char* name;
        uint16_t sw;
        int count;
        int expect;
        bool accepted;
    };
    // A count of 0 injects nothing. A count of -1 appears in the row whose token never answers.
    std::vector<Row> rows = {
        {"confirmed", 0x9000, 1, 0, true},
        {"refused", 0, 0, 0x6985, true},  // nothing waits on the token: 6985
        {"never answers", 0x6C05, -1, 0x6C05, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The injected status answers the dialog's polled command, on this row's terms.
        if (r.count) Bed().Card(id_)->InjectStatus("845E010000", r.sw, r.count);
        TipDialog dlg;
        // The PIN type is set before SetType, which starts the countdown for type 2 on this
        // device.
        dlg.SetPinType(0, 1);
        dlg.SetType(2, BspDevice(dev_), 5);
        EXPECT_EQ(U("修改USBKey安全密码，请按键确认"), find<QLabel>(&dlg, "checkLabel")->text());
        EXPECT_EQ(U("剩余：5秒"), find<QLabel>(&dlg, "timerLabel")->text());
        int rc = dlg.exec();
        // Cleared before the next row, so one row's injected answer cannot decide another row.
        Bed().Card(id_)->ClearInjections();
        EXPECT_EQ(r.accepted ? QDialog::Accepted : QDialog::Rejected, rc);
        EXPECT_EQ(r.expect, dlg.getResult());
        // Only a token that never answers lets the countdown run down to zero.
        if (!r.accepted) {
            EXPECT_EQ(U("剩余：0秒"), find<QLabel>(&dlg, "timerLabel")->text());
        }
    }
}

// SKF_ChangePIN without the old PIN: the library's dialog asks; cancel is reported.
TEST_F(DialogsOnToken, ChangePinThroughTheDialog) {
    // A Driver is created before the SKF call, so its timer ticks inside the dialog's nested loop.
    // If the old-PIN field shows, the step never finishes and fill.done() fails once the bound
    // passes.
    Open();
    ULONG retry = 0;
    // A delivered token still holds its initial PIN: the dialog asks for the new one only.
    ASSERT_FALSE(ReadInitPinFlg(BspDevice(dev_), 0x42));
    Driver fill([] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dlg = qobject_cast<ChangePINDialog*>(w);
            if (!dlg || !dlg->isVisible()) continue;
            if (find<QLineEdit>(dlg, "oldPINEdit")->isVisible()) return false;
            find<QLineEdit>(dlg, "newPINEdit")->setText(QStringLiteral("Dlg76543"));
            find<QLineEdit>(dlg, "confirmnewPINEdit")->setText(QStringLiteral("Dlg76543"));
            QTest::mouseClick(find<QPushButton>(dlg, "confirmButton"), Qt::LeftButton);
            return true;
        }
        return false;
    });
    // An empty old PIN and a null new PIN make the library ask for the new PIN through its own
    // dialog.
    char empty[] = "";
    EXPECT_EQ(SAR_OK, SKF_ChangePIN(app_, USER_TYPE, empty, nullptr, &retry));
    EXPECT_TRUE(fill.done());
    char pin[] = "Dlg76543";
    // Verifying with the typed PIN shows that the change reached the token.
    EXPECT_EQ(SAR_OK, SKF_VerifyPIN(app_, USER_TYPE, pin, &retry));

    // The first Driver has already stopped, so only this one acts on the second dialog.
    Driver cancel([] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dlg = qobject_cast<ChangePINDialog*>(w);
            if (!dlg || !dlg->isVisible()) continue;
            QTest::mouseClick(find<QPushButton>(dlg, "cancelButton"), Qt::LeftButton);
            return true;
        }
        return false;
    });
    EXPECT_EQ(SAR_USER_CANCELLED, SKF_ChangePIN(app_, USER_TYPE, empty, nullptr, &retry));
    EXPECT_EQ(10u, retry);
}

// The token asks for its key on a change (6Cxx): the library's countdown decides.
TEST_F(DialogsOnToken, ChangeWaitsForTheKey) {
    Open();
    ULONG retry = 0;
    char oldPin[] = "36052917", newPin[] = "Key9Conf";
    // The first command answers the injected 6C status once, then the poll answers 9000 once, so
    // the countdown ends with success.
    Bed().Card(id_)->InjectStatus("845E010010", 0x6C03, 1);
    Bed().Card(id_)->InjectStatus("845E010000", 0x9000, 1);
    EXPECT_EQ(SAR_OK, SKF_ChangePIN(app_, USER_TYPE, oldPin, newPin, &retry));
    Bed().Card(id_)->ClearInjections();
    // Nobody presses: the countdown ends with the token still waiting.
    Bed().Card(id_)->InjectStatus("845E010010", 0x6C02, 1);
    // The poll keeps answering the waiting status, so the countdown runs out and the change fails.
    Bed().Card(id_)->InjectStatus("845E010000", 0x6C02, -1);
    EXPECT_EQ(SAR_CONDITIONS_NOT_SATISFIED, SKF_ChangePIN(app_, USER_TYPE, oldPin, newPin, &retry));
    Bed().Card(id_)->ClearInjections();
}

// Formatting a current token waits for its key: the prompt retries until the token answers.
TEST_F(DialogsOnToken, FormatWaitsForTheKey) {
    // Each row plugs a new token with an 80 ms delay on its key policy. The BSP handle is closed
    // whatever FormatDevice returns.
    struct Row {
        const char* name;
        vt::KeyPolicy policy;
        bool formatted;
    };
    std::vector<Row> rows = {
        {"confirmed", vt::KeyPolicy::ConfirmAfter, true},
        {"cancelled", vt::KeyPolicy::Cancel, false},
        {"never answered", vt::KeyPolicy::NeverAnswer, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        int id = Plug("current");
        ASSERT_GE(id, 0);
        Bed().SetKeyPolicy(id, r.policy, 80);
        HDEVICE h = nullptr;
        ASSERT_EQ(0u, BSP_OpenDevice(Bed().MspDeviceString(id).c_str(), &h));
        char pin[] = "590417";
        EXPECT_EQ(r.formatted, FormatDevice(h, pin, 6, 0x42, nullptr));
        BSP_CloseDevice(h);
    }
}

// InitUsbKey on a token that waits for its key: the library's initialisation
// prompt shows, and the key decides.
TEST_F(DialogsOnToken, InitUsbKeyShowsTheKeyPrompt) {
    struct Row {
        const char* name;
        vt::KeyPolicy policy;
        unsigned int expect;
    };
    std::vector<Row> rows = {
        {"confirmed", vt::KeyPolicy::ConfirmAfter, 0u},
        {"cancelled", vt::KeyPolicy::Cancel, static_cast<unsigned int>(USBKEY_INIT_FORMAT_FAILED)},
    };
    // The failure's log line carries the token's answer (the scratch working
    // directory is the test's own).
    const std::string logDir = std::filesystem::absolute("initusbkey-log").string();
    std::filesystem::remove_all(logDir);
    std::filesystem::create_directories(logDir);
    LOG_SetDirectory(logDir.c_str());
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        int id = Plug("current");
        ASSERT_GE(id, 0);
        Bed().SetKeyPolicy(id, r.policy, 120);
        QString caption;
        // The caption is that of the first visible prompt. It stays empty if the prompt never
        // shows, which the caption check then reports.
        Driver watch([&caption] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* dlg = qobject_cast<PressKeyTipDlg*>(w);
                if (dlg && dlg->isVisible()) {
                    caption = find<QLabel>(dlg, "Label_cap")->text();
                    return true;
                }
            }
            return false;
        });
        EXPECT_EQ(r.expect, InitUsbKey());
        EXPECT_EQ(U("初始化，请按键确认"), caption);
        // Unplugging gives the next row a token of its own.
        Bed().Unplug(id);
    }
    // The log spans both rows. The cancelled row's FormatDevice failure must be logged with 6985.
    const std::string log = tolva_test::DirText(logDir);
    EXPECT_NE(std::string::npos, log.find("FormatDevice err[0x6985]")) << log.substr(0, 2000);
}

}  // namespace

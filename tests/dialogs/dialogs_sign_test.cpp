// Signing through the SKF exports on a token that waits for its key, in a
// client that can show windows: the library's countdown window appears
// while the token waits, and the owner's answer, a closed window or a
// countdown that runs out decide the result. The token never keeps waiting
// after the window is gone.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "DialogHost.h"
#include "SKFInit.h"
#include "TipDialog.h"
#include "bridge/OwnerBridge.h"
#include "skf_asym_util.h"

namespace skft {
namespace {

using Clock = std::chrono::steady_clock;

class QtEnv : public ::testing::Environment {
public:
    void SetUp() override {
        // A real display when one is given (a look at the window), else offscreen.
        if (!getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ASSERT_TRUE(EnsureDialogApp());
        SetDialogTickMs(40);
    }
};
const auto* g_qtEnv = ::testing::AddGlobalTestEnvironment(new QtEnv);

// Watches for the countdown window from the event loop the dialog runs.
class TipWatch {
public:
    // `onSeen` runs once, the first time the window is visible.
    explicit TipWatch(std::function<void(TipDialog*)> onSeen = nullptr) : onSeen_(std::move(onSeen)) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* dlg = qobject_cast<TipDialog*>(w);
                if (!dlg || !dlg->isVisible()) continue;
                if (!seen) {
                    seen = true;
                    check = dlg->findChild<QLabel*>(QStringLiteral("checkLabel"))->text();
                    tip = dlg->findChild<QLabel*>(QStringLiteral("tipLabel"))->text();
                    QObject::connect(dlg, &QDialog::finished, [this, dlg](int) {
                        closedLeft = dlg->findChild<QLabel*>(QStringLiteral("timerLabel"))->text();
                    });
                    if (onSeen_) onSeen_(dlg);
                }
                left = dlg->findChild<QLabel*>(QStringLiteral("timerLabel"))->text();
            }
        });
        timer_.start();
    }
    bool seen = false;
    QString check, tip, left;
    QString closedLeft;  // the countdown's text when the window closed

private:
    std::function<void(TipDialog*)> onSeen_;
    QTimer timer_;
};

class SignWindow : public SkfSignKeys {
protected:
    void SetUp() override {
        SkfSignKeys::SetUp();
        noLock_ = "/nonexistent-dir/qxtolvalockfile";
        SkfSetManagerConfig(SkfStartConfig{noLock_.c_str(), "true"});
        SetOwnerPromptHandler(&BridgeOwnerPrompt);
        // Plain APDUs, so that the trace shows the token told to stop.
        OpenWithKeys("current+nolink");
    }
    void TearDown() override {
        SetOwnerPromptHandler(nullptr);
        SkfSignKeys::TearDown();
    }
    // Signs with one family; true when the signature verifies with OpenSSL.
    ULONG Sign(bool sm2, bool* verified) {
        if (sm2) {
            ECCSIGNATUREBLOB s;
            ULONG rv = SignSm2(&s);
            PKey key(tolva_test::Sm2PublicKey(XY(sm2Pub_)));
            *verified = rv == SAR_OK && OsslSm2VerifyMsg(key.p, msg_, RS(s).data());
            return rv;
        }
        Bytes sig;
        ULONG rv = SignRsa(&sig);
        PKey key(tolva_test::RsaPublicKey(rsaPub_.Modulus + 128, 128));
        *verified = rv == SAR_OK && OsslRsaVerifySha256(key.p, Sha256(msg_), sig);
        return rv;
    }
    bool TokenToldToStop() {
        for (const vt::TraceEntry& t : Bed().Trace(id_))
            if (t.command == "80C2000000") return true;
        return false;
    }

    std::string noLock_;
};

TEST_F(SignWindow, CountdownDecidesTheResult) {
    struct Row {
        const char* what;
        vt::KeyPolicy policy;
        int delayMs;
        bool closeWindow;
        ULONG expect;
        bool stopped;  // the token was told to stop waiting
    } rows[] = {
        {"owner confirms", vt::KeyPolicy::ConfirmAfter, 300, false, SAR_OK, false},
        {"owner cancels on the token", vt::KeyPolicy::Cancel, 0, false, SAR_CONDITIONS_NOT_SATISFIED, false},
        {"token's own time-out", vt::KeyPolicy::NeverAnswer, 0, false, SAR_TIMEOUTERR, false},
        {"countdown runs out", vt::KeyPolicy::Manual, 0, false, SAR_TIMEOUTERR, true},
        {"owner closes the window", vt::KeyPolicy::Manual, 0, true, SAR_CONDITIONS_NOT_SATISFIED, true},
    };
    for (bool sm2 : {false, true}) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(sm2 ? "SM2: " : "RSA: ") + r.what);
            Bed().SetKeyPolicy(id_, r.policy, r.delayMs);
            Bed().ClearTrace();
            TipWatch watch([&](TipDialog* dlg) {
                if (r.closeWindow) dlg->reject();
            });
            bool verified = false;
            const auto t0 = Clock::now();
            EXPECT_EQ(r.expect, Sign(sm2, &verified));
            EXPECT_TRUE(watch.seen);
            EXPECT_EQ(QString::fromUtf8("请先确认USBKey显示的交易数据"), watch.check);
            EXPECT_EQ(QString::fromUtf8("按“OK”键确认交易，按“C”键取消交易"), watch.tip);
            EXPECT_TRUE(watch.left.startsWith(QString::fromUtf8("剩余："))) << watch.left.toStdString();
            EXPECT_EQ(r.expect == SAR_OK, verified);
            if (r.expect == SAR_OK) {
                EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(r.delayMs));
            }
            EXPECT_EQ(r.stopped, TokenToldToStop());
            if (r.policy == vt::KeyPolicy::Manual) {
                EXPECT_EQ(!r.closeWindow, QString::fromUtf8("剩余：0秒") == watch.closedLeft)
                    << watch.closedLeft.toStdString();
            }
        }
    }
    // Nothing waits on the token afterwards: the next signature goes through.
    Bed().SetKeyPolicy(id_, vt::KeyPolicy::ConfirmAfter, 0);
    bool verified = false;
    EXPECT_EQ(SAR_OK, Sign(true, &verified));
    EXPECT_TRUE(verified);
}

// The window polls inside the signer's transaction: another caller of the
// token waits until the window is gone.
TEST_F(SignWindow, TokenStaysWithTheSignerWhileTheWindowShows) {
    Bed().SetKeyPolicy(id_, vt::KeyPolicy::Manual);
    std::atomic<bool> otherDone{false};
    bool doneWhileShown = true;
    ULONG otherRv = 0xFFFF;
    std::thread other;
    TipWatch watch([&](TipDialog*) {
        other = std::thread([&] {
            ECCPUBLICKEYBLOB pub;
            ULONG len = sizeof pub;
            otherRv = SKF_ExportPublicKey(sm2_, TRUE, reinterpret_cast<BYTE*>(&pub), &len);
            otherDone = true;
        });
        QTimer::singleShot(600, [&] {
            doneWhileShown = otherDone.load();
            Bed().Press(id_);
        });
    });
    bool verified = false;
    EXPECT_EQ(SAR_OK, Sign(false, &verified));
    EXPECT_TRUE(verified);
    ASSERT_TRUE(watch.seen);
    ASSERT_TRUE(other.joinable());
    other.join();
    EXPECT_FALSE(doneWhileShown);
    EXPECT_EQ(SAR_OK, otherRv);
}

// Signing from a thread that does not own the client's application: no
// window there, the library waits for the key without one.
TEST_F(SignWindow, OtherThreadWaitsWithoutAWindow) {
    Bed().SetKeyPolicy(id_, vt::KeyPolicy::ConfirmAfter, 200);
    TipWatch watch;
    ULONG rv = 0xFFFF;
    bool verified = false;
    std::atomic<bool> done{false};
    std::thread t([&] {
        rv = Sign(true, &verified);
        done = true;
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    t.join();
    EXPECT_EQ(SAR_OK, rv);
    EXPECT_TRUE(verified);
    EXPECT_FALSE(watch.seen);
}

// A countdown closed before its first poll: the token still waits, which
// the result must say (a 0 would read as the owner's confirmation).
TEST(TipDialogClosedEarly, ReportsTheTokenWaiting) {
    for (int type : {1, 2, 3}) {
        SCOPED_TRACE(type);
        TipDialog dlg;
        dlg.SetType(type, nullptr, 30);
        QTimer::singleShot(0, &dlg, &QDialog::reject);
        EXPECT_EQ(QDialog::Rejected, dlg.exec());
        EXPECT_EQ(0x6C1E, dlg.getResult());
        EXPECT_EQ(30, dlg.TimeLeft());
    }
}

}  // namespace
}  // namespace skft

// Signing through the module in a client with its own Qt application and
// no manager running: the library's countdown window appears while the
// token waits for its key, and the owner's answer decides the result.
#include <QApplication>
#include <QLabel>
#include <QTimer>

#include "p11_fixture.h"

namespace p11t {
namespace {

constexpr CK_MECHANISM_TYPE kSm2Gen = 0x80000080UL;
constexpr CK_MECHANISM_TYPE kSm2Sm3 = 0x80000081UL;

int g_argc = 1;
char g_arg0[] = "p11_press_window";
char* g_argv[] = {g_arg0, nullptr};

class WindowTest : public P11Test {
protected:
    static void SetUpTestSuite() {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // The client's application, on this (the calling) thread.
        static QApplication* app = new QApplication(g_argc, g_argv);
        (void)app;
    }
};

// Watches for the module's countdown window (its own copy of the class:
// found by object name) from the event loop the window runs.
struct Watch {
    Watch() {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (w->objectName() != QStringLiteral("TipDialog") || !w->isVisible()) continue;
                seen = true;
                auto* l = w->findChild<QLabel*>(QStringLiteral("checkLabel"));
                if (l) check = l->text();
            }
        });
        timer.start();
    }
    QTimer timer;
    bool seen = false;
    QString check;
};

TEST_F(WindowTest, CountdownWindowWithoutManager) {
    const int id = Plug("current+nolink");
    ASSERT_GE(id, 0);
    CK_SESSION_HANDLE s = Open(SlotOf(id));
    ASSERT_NE(0u, s);
    CK_OBJECT_HANDLE pub, pri;
    ASSERT_EQ(CKR_OK, GenPair(s, kSm2Gen, "1", "sm2", 0, &pub, &pri));
    const Bytes point = Attr(F(), s, pub, CKA_EC_POINT);
    const Bytes data(64, 0x33);
    struct Row {
        const char* what;
        vt::KeyPolicy policy;
        int delayMs;
        CK_RV expect;
    } rows[] = {{"owner confirms", vt::KeyPolicy::ConfirmAfter, 300, CKR_OK},
                {"owner cancels", vt::KeyPolicy::Cancel, 0, CKR_FUNCTION_CANCELED}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Bed().SetKeyPolicy(id, r.policy, r.delayMs);
        Watch watch;
        CK_RV rv = CKR_GENERAL_ERROR;
        const Bytes sig = Sign(s, kSm2Sm3, pri, data, &rv);
        EXPECT_EQ(r.expect, rv);
        EXPECT_EQ(r.expect == CKR_OK, rv == CKR_OK && Sm2Verify(point, data, sig));
        EXPECT_TRUE(watch.seen);
        EXPECT_EQ(QString::fromUtf8("请先确认USBKey显示的交易数据"), watch.check);
    }
}

}  // namespace
}  // namespace p11t

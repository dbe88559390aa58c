// Tokens plugged and pulled while the manager runs: the hot-plug thread and
// the device tick bring the tree up to date.
#include <chrono>
#include <set>

#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>

#include "BSPProvider.h"
#include "usertool_fixture.h"

using namespace uttest;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int kSlack = 3;  // sanitized builds run a few times slower
#else
constexpr int kSlack = 1;
#endif
// By design an event shows within 0.3 s (settling) + 0.5 s (tick) + the
// rebuild; typically 0.4 to 0.6 s. The margin absorbs a loaded CI machine.
constexpr int kShownMs = 1500 * kSlack;

int Rows(MainWindow* w) { return w->Model()->rowCount(); }

// Milliseconds until the tree shows n tokens, or -1.
int MsUntilRows(MainWindow* w, int n, int limitMs) {
    auto t0 = std::chrono::steady_clock::now();
    if (!WaitFor([&] { return Rows(w) == n; }, limitMs)) return -1;
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

}  // namespace

class Hotplug : public WindowTest {};

TEST_F(Hotplug, PlugAndPullShowWithinASecond) {
    MainWindow* w = Make();
    ASSERT_EQ(0, Rows(w));
    EXPECT_TRUE(!w->isVisible() || w->isMinimized());  // starts minimised
    EXPECT_FALSE(w->TrayIcon()->isVisible());

    int a = PlugToken({"uthA", "Alice Example"});
    ASSERT_GE(a, 0);
    // The certificates were stored before the thread could see the node;
    // the event is what counts: pull and plug again.
    int ms = MsUntilRows(w, 1, 3000);
    ASSERT_GE(ms, 0) << "plug not seen";
    printf("plug seen after %d ms\n", ms);
    ASSERT_TRUE(Bed().Unplug(a));
    ms = MsUntilRows(w, 0, 3000);
    ASSERT_GE(ms, 0) << "unplug not seen";
    printf("unplug seen after %d ms\n", ms);
    EXPECT_LE(ms, kShownMs);
    EXPECT_FALSE(w->isVisible());
    EXPECT_FALSE(w->TrayIcon()->isVisible());
    EXPECT_FALSE(w->findChild<QPushButton*>(QStringLiteral("changePINButton"))->isEnabled());

    ASSERT_TRUE(Bed().Plug(a));
    ms = MsUntilRows(w, 1, 3000);
    ASSERT_GE(ms, 0) << "plug not seen";
    printf("plug again seen after %d ms\n", ms);
    EXPECT_LE(ms, kShownMs);
    EXPECT_TRUE(WaitFor([w] { return w->isVisible(); }, 1000));
    EXPECT_TRUE(w->TrayIcon()->isVisible());
    EXPECT_EQ(2, w->Model()->item(0)->rowCount());
    EXPECT_TRUE(w->findChild<QPushButton*>(QStringLiteral("changePINButton"))->isEnabled());
}

TEST_F(Hotplug, PullingTheFirstOfTwoKeepsTheSecondChosen) {
    int a = PlugToken({"utfA", "Alice Example"});
    int b = PlugToken({"utfB", "Bob Example"});
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    MainWindow* w = Make();
    ASSERT_EQ(2, Rows(w));
    const QString secondName = w->Model()->item(1)->text();
    HDEVICE h = nullptr;
    ASSERT_EQ(0u, BSP_OpenDevice(DeviceStr(b).c_str(), &h));
    tagDEVICE_INFOMATION info;
    BSP_GetDeviceInfo(h, &info);
    BSP_CloseDevice(h);

    ASSERT_TRUE(Bed().Unplug(a));
    ASSERT_GE(MsUntilRows(w, 1, kShownMs), 0);
    EXPECT_EQ(QString::fromStdString(DeviceStr(b)), w->Model()->item(0)->data(Qt::AccessibleTextRole).toString());
    EXPECT_EQ(QStringLiteral(" Bob Example(签名证书)"), w->Model()->item(0)->child(0)->text());
    ASSERT_GE(w->ChosenDevice(), 0);
    EXPECT_EQ(DeviceStr(b), g_DeviceStrList[w->ChosenDevice()]);
    EXPECT_EQ(QStringLiteral("当前设备：") + secondName, w->findChild<QLabel*>(QStringLiteral("deviceLabel"))->text());
    EXPECT_EQ(QStringLiteral("SN:") + QString::fromLatin1(info.szCFCASerialNumber),
              w->findChild<QLabel*>(QStringLiteral("SNLabel"))->text());
}

TEST_F(Hotplug, NineTokensKeepTheFirstEight) {
    MainWindow* w = Make();
    for (int i = 0; i < 9; ++i) ASSERT_GE(PlugToken({"ut9_" + std::to_string(i), ""}), 0);
    ASSERT_GE(MsUntilRows(w, 8, 4000 * kSlack), 0);
    // The eight are the first eight of the enumeration.
    std::vector<char> list(70000, 0);
    uint32_t n = 0;
    ASSERT_EQ(0u, BSP_EnumDevices(list.data(), &n));
    ASSERT_EQ(9u, n);
    std::set<std::string> first8, shown;
    const char* p = list.data();
    for (uint32_t i = 0; i < 8; ++i, p += strlen(p) + 1) first8.insert(p);
    for (int r = 0; r < Rows(w); ++r)
        shown.insert(w->Model()->item(r)->data(Qt::AccessibleTextRole).toString().toStdString());
    EXPECT_EQ(first8, shown);
    QTest::qWait(1200);
    EXPECT_EQ(8, Rows(w));
}

// The manager's window and dialogs against virtual tokens: names, texts and
// titles, the tree, selection, enabling, shortcuts, close and minimise, the
// PIN change on the token and the option-driven actions.
#include <string.h>
#include <sys/utsname.h>

#include <QAction>
#include <QApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QTableWidget>
#include <QTest>
#include <QToolBar>
#include <QTreeView>

#include "BSPProvider.h"
#include "device.h"
#include "dialogs.h"
#include "usertool_fixture.h"

using namespace uttest;

namespace {

// Finds a descendant by object name and records a non-fatal failure naming it when there is none.
// In that case nullptr is returned, so callers that go on to use it need their own ASSERT.
template <class T = QWidget>
T* Child(QWidget* w, const char* name) {
    T* c = w->findChild<T*>(QLatin1String(name));
    EXPECT_NE(nullptr, c) << name;
    return c;
}

// The literals in this file are UTF-8, so the Chinese texts are compared after decoding them as
// UTF-8.
QString Str(const char* s) { return QString::fromUtf8(s); }

// Reads the serial number straight from the token, independent of the window. A token that cannot
// be opened yields "?", so the comparisons made with it fail instead of using an unset structure.
std::string Serial(int id) {
    HDEVICE h = nullptr;
    if (BSP_OpenDevice(DeviceStr(id).c_str(), &h) != 0) return "?";
    tagDEVICE_INFOMATION info;
    BSP_GetDeviceInfo(h, &info);
    BSP_CloseDevice(h);
    return info.szCFCASerialNumber;
}

// Clears the field and then types into it with key events, as a user would. The dialogs' button
// enabling follows these edits, as ChangePinRules checks at its end. A missing field is a
// non-fatal failure and nothing is typed.
void SetText(QWidget* dlg, const char* edit, const QString& text) {
    if (auto* e = dlg->findChild<QLineEdit*>(QLatin1String(edit))) {
        e->clear();
        QTest::keyClicks(e, text);
    } else {
        ADD_FAILURE() << "no " << edit;
    }
}

}  // namespace

class Window : public WindowTest {};

// Plugs two tokens before the window exists, so the tree is built at construction; the second
// token has only an exchange certificate.
TEST_F(Window, FormTreeAndStatusBarAsSpecified) {
    int a = PlugToken({"utwA", "Alice Example"});
    int b = PlugToken({"utwB", "Bob Example", true});
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    MainWindow* w = Make();
    // Ready must hold before any widget is inspected below.
    ASSERT_TRUE(w->IsReady());

    EXPECT_EQ(Str("青禾联社网上银行证书管理工具（5.0.5.27）"), w->windowTitle());
    EXPECT_FALSE(w->windowIcon().isNull());
    // Each row gives a button's object name, its exact text and whether it is meant to be shown;
    // the download and login buttons exist but stay hidden.
    const struct {
        const char* name;
        const char* text;
        bool visible;
    } buttons[] = {{"changePINButton", "修改密码(P)", true}, {"viewCertButton", "查看证书(C)", true},
                   {"checkButton", "系统检测(S)", true},     {"gentleHintButton", "温馨提示(H)", true},
                   {"downloadCertButton", "下载证书(D)", false}, {"loginButton", "登陆网银(L)", false}};
    for (const auto& bt : buttons) {
        auto* btn = Child<QPushButton>(w, bt.name);
        ASSERT_NE(nullptr, btn);
        EXPECT_EQ(Str(bt.text), btn->text()) << bt.name;
        // isHidden is used because the window may start minimised or unshown. isVisible would then
        // be false for every child, while isHidden reflects only the button's own hide state.
        EXPECT_EQ(bt.visible, !btn->isHidden()) << bt.name;
    }
    EXPECT_EQ(Str("设备和证书列表"), Child<QGroupBox>(w, "groupBox")->title());
    EXPECT_EQ(Str("证书信息"), Child<QGroupBox>(w, "groupBox_2")->title());
    ASSERT_NE(nullptr, Child<QTreeView>(w, "treeView"));
    for (const char* l : {"ownerLabel", "caLabel", "timeLabel"}) ASSERT_NE(nullptr, Child<QLabel>(w, l));
    EXPECT_TRUE(Child<QLabel>(w, "ownerLabel")->text().startsWith(Str("颁发给：")));
    EXPECT_TRUE(Child<QLabel>(w, "caLabel")->text().startsWith(Str("颁发者：")));
    EXPECT_TRUE(Child<QLabel>(w, "timeLabel")->text().startsWith(Str("证书有效期：")));
    // The picture label must carry a loaded pixmap.
    EXPECT_FALSE(Child<QLabel>(w, "label")->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_TRUE(w->menuBar()->isHidden());
    for (QToolBar* tb : w->findChildren<QToolBar*>()) EXPECT_TRUE(tb->isHidden());
    // Every picture must load from the compiled-in resource path; a null pixmap means the resource
    // is missing from the build.
    for (const char* res : {"Lumera.png", "lumera.bmp", "usb_OP.ico", "sign_OP.ico", "crypt_OP.ico", "Ex-6.bmp"})
        EXPECT_FALSE(QPixmap(QStringLiteral(":/new/title/QXRes/") + QLatin1String(res)).isNull()) << res;

    ASSERT_NE(nullptr, w->TrayIcon());
    EXPECT_EQ(Str("青禾联社网上银行证书管理工具（澄岳）"), w->TrayIcon()->toolTip());
    EXPECT_TRUE(w->TrayIcon()->isVisible());
    // The tray menu has exactly two entries: a separator, then the exit action, which
    // CloseAndMinimiseOnlyHide triggers as the last action.
    QList<QAction*> acts = w->TrayIcon()->contextMenu()->actions();
    ASSERT_EQ(2, acts.size());
    EXPECT_TRUE(acts[0]->isSeparator());
    EXPECT_EQ(Str("退出"), acts[1]->text());
    EXPECT_EQ(Str("澄岳股份"), Child<QLabel>(w, "companyLabel")->text());

    // Tree: both tokens, certificates under their device, in slot order.
    QStandardItemModel* m = w->Model();
    // Device rows hold the device string in Qt::AccessibleTextRole. Certificate rows hold "Sign"
    // or "Exchange" there. Certificate texts begin with a space before the owner's name.
    ASSERT_EQ(2, m->rowCount());
    QStandardItem* da = m->item(0);
    QStandardItem* db = m->item(1);
    EXPECT_EQ(QString::fromStdString(DeviceStr(a)), da->data(Qt::AccessibleTextRole).toString());
    EXPECT_EQ(QString::fromStdString(DeviceStr(b)), db->data(Qt::AccessibleTextRole).toString());
    EXPECT_FALSE(da->icon().isNull());
    ASSERT_EQ(2, da->rowCount());
    EXPECT_EQ(Str(" Alice Example(签名证书)"), da->child(0)->text());
    EXPECT_EQ(QStringLiteral("Sign"), da->child(0)->data(Qt::AccessibleTextRole).toString());
    EXPECT_EQ(Str(" Alice Example(交换证书)"), da->child(1)->text());
    EXPECT_EQ(QStringLiteral("Exchange"), da->child(1)->data(Qt::AccessibleTextRole).toString());
    // Bob's token was plugged with exchangeOnly set, so its row has a single child.
    ASSERT_EQ(1, db->rowCount());  // only an exchange certificate
    EXPECT_EQ(Str(" Bob Example(交换证书)"), db->child(0)->text());

    // The first device is chosen; the status bar names it.
    EXPECT_EQ(0, w->ChosenDevice());
    // The status bar's device label repeats the device row's text, and the serial label shows that
    // token's serial number as read from the token.
    EXPECT_EQ(Str("当前设备：") + da->text(), Child<QLabel>(w, "deviceLabel")->text());
    EXPECT_EQ(QString::fromStdString("SN:" + Serial(a)), Child<QLabel>(w, "SNLabel")->text());
    EXPECT_TRUE(Child<QPushButton>(w, "changePINButton")->isEnabled());
}

TEST_F(Window, SelectionFillsTheCertificateFieldsAndTheCertificateDialog) {
    int a = PlugToken({"utsA", "Alice Example"});
    int b = PlugToken({"utsB", "Bob Example"});
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    MainWindow* w = Make();
    QStandardItemModel* m = w->Model();
    ASSERT_EQ(2, m->rowCount());

    // Nothing chosen: the dialog asks for a certificate.
    ModalAnswer none([](QWidget* box) { static_cast<QDialog*>(box)->accept(); });
    // With no certificate chosen, ViewCert only shows a notice, which the answer accepts; its
    // title and text are checked next.
    w->ViewCert();
    ASSERT_TRUE(none.Answered());
    EXPECT_EQ(Str("温馨提示"), none.Title());
    EXPECT_EQ(Str("请选择要查看的证书项"), none.Text());

    // The second token's exchange certificate.
    w->on_treeView_clicked(m->item(1)->child(1)->index());
    // child(1) of the second device is its exchange certificate, so ChosenCert becomes 1. The
    // serial label switches to the second token, showing that the chosen certificate also chooses
    // its device.
    EXPECT_EQ(1, w->ChosenCert());
    EXPECT_EQ(QString::fromStdString("SN:" + Serial(b)), Child<QLabel>(w, "SNLabel")->text());
    // Filled fields put three spaces after the label's prefix, while a cleared field keeps two
    // (see the end of this test). The CA and dates come from the test certificates that PlugToken
    // stores.
    EXPECT_EQ(Str("颁发给：   Bob Example"), Child<QLabel>(w, "ownerLabel")->text());
    EXPECT_EQ(Str("颁发者：   Qinghe Test CA"), Child<QLabel>(w, "caLabel")->text());
    EXPECT_EQ(Str("证书有效期：  2019/12/31 至 2029/12/31"), Child<QLabel>(w, "timeLabel")->text());

    // The signing certificate through Ctrl+C.
    w->on_treeView_clicked(m->item(1)->child(0)->index());
    // child(0) is the signing certificate, so ChosenCert is 0. Ctrl+C then opens the certificate
    // dialog for it; the answer copies five labels and closes the dialog through its confirm
    // button.
    EXPECT_EQ(0, w->ChosenCert());
    QMap<QString, QString> shown;
    QString title;
    ModalAnswer view([&](QWidget* dlg) {
        title = dlg->windowTitle();
        for (const char* n : {"ownLabel", "caLabel", "snLabel", "startLabel", "endLabel"})
            shown[QLatin1String(n)] = dlg->findChild<QLabel*>(QLatin1String(n))->text();
        ClickButton(dlg, QStringLiteral("confirmButton"));
    });
    QTest::keyClick(w, Qt::Key_C, Qt::ControlModifier);
    ASSERT_TRUE(view.Answered());
    EXPECT_EQ(Str("显示证书"), title);
    EXPECT_EQ(Str(" Bob Example"), shown["ownLabel"]);
    EXPECT_EQ(Str(" Qinghe Test CA"), shown["caLabel"]);
    EXPECT_EQ(QStringLiteral("8A3F"), shown["snLabel"]);
    EXPECT_EQ(QStringLiteral("2019/12/31"), shown["startLabel"]);
    EXPECT_EQ(QStringLiteral("2029/12/31"), shown["endLabel"]);
    // Closed with "确定": back to the first device, fields cleared.
    EXPECT_EQ(0, w->ChosenDevice());
    // Closing the certificate dialog with confirm resets the choice to the first device with no
    // certificate, and the owner field drops back to its prefix and two spaces.
    EXPECT_EQ(-1, w->ChosenCert());
    EXPECT_EQ(Str("颁发给：  "), Child<QLabel>(w, "ownerLabel")->text());
}

// Each shortcut opens its dialog only while its button is enabled. The PIN change shortcut is not
// answered here while enabled, and is pressed only after the buttons are off.
TEST_F(Window, ShortcutsOnlyWhileTheirButtonIsEnabled) {
    ASSERT_GE(PlugToken({"utkA", ""}), 0);
    MainWindow* w = Make();
    ASSERT_EQ(1, w->Model()->rowCount());

    QStringList hintTexts;
    ModalAnswer hint([&](QWidget* dlg) {
        for (QLabel* l : dlg->findChildren<QLabel*>()) hintTexts << l->text();
        static_cast<QDialog*>(dlg)->reject();
    });
    QTest::keyClick(w, Qt::Key_H, Qt::ControlModifier);
    ASSERT_TRUE(hint.Answered());
    EXPECT_EQ(Str("使用温馨提示"), hint.Title());
    // The hint dialog has exactly eight labels; index 1 and index 7 are checked as samples of the
    // text.
    ASSERT_EQ(8, hintTexts.size());
    EXPECT_EQ(Str("2. 在正确使用USBKey之前，请先按照如下设置浏览器："), hintTexts[1]);
    EXPECT_EQ(Str("4. 在您退出网上银行系统后，请务必从计算机移除USBKey并妥善保管。"), hintTexts[7]);

    // System check: uname and the remaining tries the token reports.
    HDEVICE h = nullptr;
    // The expected try count is read from the only plugged token with the same CheckUserPinLeft
    // call, so the check does not depend on the token's default count.
    ASSERT_EQ(0u, BSP_OpenDevice(DeviceStr(Bed().Tokens().back()).c_str(), &h));
    tagDEVICE_INFOMATION info;
    BSP_GetDeviceInfo(h, &info);
    const int left = CheckUserPinLeft(h, info.ulCOSVersion);
    BSP_CloseDevice(h);
    QStringList cells;
    // Each table row is joined as column 0, "=", column 1, e.g. "处理器架构=x86_64"; missing items are
    // not guarded here.
    ModalAnswer check([&](QWidget* dlg) {
        auto* t = dlg->findChild<QTableWidget*>();
        for (int r = 0; t && r < t->rowCount(); ++r)
            cells << t->item(r, 0)->text() + "=" + t->item(r, 1)->text();
        ClickButton(dlg, QStringLiteral("confirmButton"));
    });
    QTest::keyClick(w, Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(check.Answered());
    EXPECT_EQ(Str("系统设备信息"), check.Title());
    struct utsname u;
    uname(&u);
    ASSERT_EQ(5, cells.size());
    // The OS row joins uname's sysname and release with no separator.
    EXPECT_EQ(Str("操作系统版本=") + u.sysname + u.release, cells[0]);
    EXPECT_EQ(Str("处理器架构=") + u.machine, cells[1]);
    EXPECT_EQ(Str("USBKey连接=成功"), cells[2]);
    EXPECT_EQ(Str("链接库状态=完整"), cells[3]);
    EXPECT_EQ(Str("USBKey密码剩余次数=") + QString::number(left), cells[4]);

    // Disabled buttons: the keys do nothing.
    w->SetAllSubWindowsEnabled(false);
    // With the buttons disabled, none of the four shortcuts may open anything. Any dialog that did
    // appear within 600 ms would be rejected and would turn Answered true. The 700 ms wait
    // outlasts that window.
    ModalAnswer nothing([](QWidget* dlg) { static_cast<QDialog*>(dlg)->reject(); }, 600);
    for (Qt::Key k : {Qt::Key_P, Qt::Key_C, Qt::Key_S, Qt::Key_H}) QTest::keyClick(w, k, Qt::ControlModifier);
    QTest::qWait(700);
    EXPECT_FALSE(nothing.Answered());
}

// Closing, the tray's exit action and minimising all leave the window hidden while the test
// process and the window object live on. Close also hides the tray icon; activation restores the
// window.
TEST_F(Window, CloseAndMinimiseOnlyHide) {
    ASSERT_GE(PlugToken({"utcA", ""}), 0);
    MainWindow* w = Make();
    w->ActivateMainWindow();
    ASSERT_TRUE(WaitFor([w] { return w->isVisible(); }, 2000));
    EXPECT_TRUE(w->TrayIcon()->isVisible());
    w->close();
    EXPECT_FALSE(w->isVisible());
    EXPECT_FALSE(w->TrayIcon()->isVisible());
    // The tray's "退出" closes the same way; the program keeps running.
    w->ActivateMainWindow();
    ASSERT_TRUE(WaitFor([w] { return w->isVisible(); }, 2000));
    w->TrayIcon()->contextMenu()->actions().last()->trigger();
    EXPECT_FALSE(w->isVisible());
    w->ActivateMainWindow();
    ASSERT_TRUE(WaitFor([w] { return w->isVisible(); }, 2000));
    w->showMinimized();
    EXPECT_TRUE(WaitFor([w] { return !w->isVisible(); }, 2000));
    // Activation (a second instance, the tray icon) brings it back.
    w->on_activatedSysTrayIcon(QSystemTrayIcon::DoubleClick);
    // A tray double-click must both show and un-minimise the window.
    EXPECT_TRUE(WaitFor([w] { return w->isVisible() && !w->isMinimized(); }, 2000));
}

TEST_F(Window, ChangePinFromTheInitialPinThenFromTheOwnersPin) {
    // Current tokens are delivered with their PIN; older ones come blank and
    // get "590417" from the formatting, and keep the "replaced" mark in a file.
    for (const char* profile : {"current", "legacy"}) {
        // Each profile starts from scratch: the previous window goes first, then the tokens and
        // the process-wide tables, so the new window's tree holds just this profile's token.
        SCOPED_TRACE(profile);
        win_.reset();
        UnplugAll();
        ResetTables();
        int id = -1;
        if (strcmp(profile, "current") == 0) {
            id = PlugToken({"utpA", ""});
        } else {
            // A legacy token is built by hand as a bulk-only card with the "legacy" profile, then
            // formatted with "590417" as its initial PIN. A current token from PlugToken keeps its
            // delivered PIN.
            vt::TokenConfig cfg;
            cfg.name = cfg.card.name = "utpL";
            cfg.link = vt::Link::Bot;
            cfg.card.profile = profile;
            id = Bed().AddToken(cfg);
            std::string why;
            ASSERT_TRUE(id >= 0 && enginetest::FormatLegacy(Bed(), id, DeviceStr(id), "590417", &why)) << why;
        }
        ASSERT_GE(id, 0);
        MainWindow* w = Make();
        ASSERT_EQ(1, w->Model()->rowCount());
        // Reads the token's "initial PIN replaced" flag directly. It must be false before the
        // first change and true after it.
        auto replaced = [id] {
            HDEVICE h = nullptr;
            if (BSP_OpenDevice(DeviceStr(id).c_str(), &h) != 0) return false;
            tagDEVICE_INFOMATION info;
            BSP_GetDeviceInfo(h, &info);
            const bool r = ReadInitPinFlg(h, info.ulCOSVersion);
            BSP_CloseDevice(h);
            return r;
        };
        ASSERT_FALSE(replaced()) << "the token holds its initial PIN";

        // Still the initial PIN: no old field; the token gets its initial PIN
        // as the old one and takes the new one.
        bool oldShown = true;
        // Two answers in order. The first is the set-PIN dialog: it records whether the old-PIN
        // field is shown, types the new PIN twice and confirms. The second accepts the success
        // box. The 20 s limit covers the token operations between them.
        ModalAnswer set({[&](QWidget* dlg) {
                             oldShown = !dlg->findChild<QLineEdit*>(QStringLiteral("oldPINEdit"))->isHidden();
                             SetText(dlg, "newPINEdit", "abc123");
                             SetText(dlg, "confirmPINEdit", "abc123");
                             ClickButton(dlg, QStringLiteral("confirmButton"));
                         },
                         [](QWidget* box) { static_cast<QDialog*>(box)->accept(); }},
                        20000);
        // ChangePIN returns only after both modal widgets have been answered, since each runs its
        // own event loop.
        w->ChangePIN();
        ASSERT_TRUE(set.Answered());
        EXPECT_EQ(Str("设置USBKey密码"), set.Title(0));
        EXPECT_FALSE(oldShown);
        EXPECT_EQ(Str("提示"), set.Title(1));
        EXPECT_EQ(Str("修改密码成功"), set.Text(1));
        HDEVICE h = nullptr;
        ASSERT_EQ(0u, BSP_OpenDevice(DeviceStr(id).c_str(), &h));
        // The new PIN must now verify on the token. The try count read right after this successful
        // verify is the full count the wrong attempt below is measured against.
        EXPECT_EQ(0u, BSP_VerifyPIN(h, 1, 0, reinterpret_cast<const unsigned char*>("abc123"), 6));
        tagDEVICE_INFOMATION info;
        BSP_GetDeviceInfo(h, &info);
        const int left = CheckUserPinLeft(h, info.ulCOSVersion);
        BSP_CloseDevice(h);
        EXPECT_TRUE(replaced());

        // Replaced: the old field is asked for; a wrong one costs a try.
        ModalAnswer wrong({[](QWidget* dlg) {
                               SetText(dlg, "oldPINEdit", "11111111");
                               SetText(dlg, "newPINEdit", "xyz789");
                               SetText(dlg, "confirmPINEdit", "xyz789");
                               ClickButton(dlg, QStringLiteral("confirmButton"));
                           },
                           [](QWidget* box) { static_cast<QDialog*>(box)->accept(); }},
                          20000);
        // With the flag set, the dialog asks for the old PIN. The wrong old PIN "11111111" must
        // fail on the token, and the error box must report one try fewer than counted above.
        w->ChangePIN();
        ASSERT_TRUE(wrong.Answered());
        EXPECT_EQ(Str("修改USBKey密码"), wrong.Title(0));
        EXPECT_EQ(Str("错误"), wrong.Title(1));
        EXPECT_EQ(Str("还有 %1 次尝试机会").arg(left - 1), wrong.Text(1));
        ASSERT_EQ(0u, BSP_OpenDevice(DeviceStr(id).c_str(), &h));
        // The failed attempt left the PIN unchanged: "abc123" still verifies.
        EXPECT_EQ(0u, BSP_VerifyPIN(h, 1, 0, reinterpret_cast<const unsigned char*>("abc123"), 6));
        BSP_CloseDevice(h);
    }
}

TEST_F(Window, ReminderAndWebSiteFollowTheOptions) {
    struct Case {
        int initPin, autoWeb;
    } cases[] = {{0, 0}, {1, 1}};
    for (const Case& c : cases) {
        // The trace shows the case as 0 or 11, i.e. initPin times ten plus autoWeb.
        SCOPED_TRACE(c.initPin * 10 + c.autoWeb);
        UnplugAll();
        ResetTables();
        ClearOpenedPages();
        // The options are written before the window is made, so each case's window meets its own
        // settings file.
        WriteOptions(c.initPin, c.autoWeb);
        // With no token plugged, the window starts minimised or unshown and the PIN button is off,
        // as in the hot-plug case.
        MainWindow* w = Make();  // no token yet: minimised, buttons off
        EXPECT_TRUE(!w->isVisible() || w->isMinimized());
        EXPECT_FALSE(w->findChild<QPushButton*>(QStringLiteral("changePINButton"))->isEnabled());
        int id = PlugToken({"utr" + std::to_string(c.initPin), ""});
        ASSERT_GE(id, 0);
        HDEVICE h = nullptr;
        ASSERT_EQ(0u, BSP_OpenDevice(DeviceStr(id).c_str(), &h));
        tagDEVICE_INFOMATION info;
        BSP_GetDeviceInfo(h, &info);
        // The reminder is expected only when the option is on and the token's replaced flag is
        // still clear. The answer presses "稍后设置" and notes that the button existed.
        const bool remind = c.initPin && !ReadInitPinFlg(h, info.ulCOSVersion);
        BSP_CloseDevice(h);
        QPushButton* later = nullptr;
        ModalAnswer box([&](QWidget* b) {
            for (QPushButton* p : b->findChildren<QPushButton*>())
                if (p->text() == Str("稍后设置")) later = p;
            ClickButton(b, Str("稍后设置"));
        }, remind ? 5000 : 2500);
        // The plug must reach the tree first. The reminder wait is short when no box is expected,
        // and only its outcome is then compared.
        ASSERT_TRUE(WaitFor([w] { return w->Model()->rowCount() == 1; }, 3000));
        WaitFor([&] { return box.Answered(); }, remind ? 3000 : 1500);
        EXPECT_EQ(remind, box.Answered());
        if (remind) {
            EXPECT_EQ(Str("提示"), box.Title());
            EXPECT_EQ(Str("为了您网上交易的安全，请修改初始密码！"), box.Text());
            EXPECT_NE(nullptr, later);
        }
        // With the web option on, exactly one page must open, the configured bank address; with it
        // off, 300 ms must pass with none.
        WaitFor([&] { return !OpenedPages().empty(); }, c.autoWeb ? 2000 : 300);
        std::vector<std::string> pages = OpenedPages();
        if (c.autoWeb) {
            ASSERT_EQ(1u, pages.size());
            EXPECT_EQ(USERTOOL_BANK_URL, pages[0]);
        } else {
            EXPECT_TRUE(pages.empty());
        }
        // The case's window is destroyed before the next case unplugs its tokens and rewrites the
        // options.
        win_.reset();
    }
}

// Checks that certificate loading never writes past one device's share of DevCertDataForTree,
// which holds MAX_CERTS_PER_DEVICE entries per slot.
TEST_F(Window, CertificatesPastFifteenStayOutOfTheNextSlot) {
    int id = PlugToken({"utqA", "Alice Example"});
    ASSERT_GE(id, 0);
    MainWindow* w = Make();
    ASSERT_EQ(0, w->ChosenDevice());
    HDEVICE h = nullptr;
    ASSERT_EQ(0u, BSP_OpenDevice(DeviceStr(id).c_str(), &h));
    // A container name made up for this call; the stored flags checked below show the signing and
    // exchange certificates it read.
    char con[] = "con-utqA";
    // Entries 0..14 are slot 0's; entry 15 is the first of slot 1.
    _TVCOMCERTDATA& next = DevCertDataForTree[MAX_CERTS_PER_DEVICE].Cert;
    // Entry 15 gets a marker (flag 0x5A and name "slot 1"); any write into slot 1 would change it.
    memset(&next, 0, sizeof(next));
    next.bCertFlag = 0x5A;
    strcpy(reinterpret_cast<char*>(next.szCertName), "slot 1");
    // Signing and exchange certificate from entry 14: the signing one is the
    // fifteenth and the last this slot holds.
    EXPECT_EQ(1, w->GetCertFromContainerForDev(h, 0, con, MAX_CERTS_PER_DEVICE - 1));
    // Starting at entry 14, only one certificate fits: the call returns 1, and entry 14 carries
    // flag 2, the value the first stored certificate gets.
    EXPECT_EQ(2, DevCertDataForTree[MAX_CERTS_PER_DEVICE - 1].Cert.bCertFlag);
    // Starting at the first entry of slot 1 stores nothing and returns 0. The container variant
    // behaves likewise with a container index of MAX_CONTAINERS_PER_DEVICE.
    EXPECT_EQ(0, w->GetCertFromContainerForDev(h, 0, con, MAX_CERTS_PER_DEVICE));
    EXPECT_EQ(0, w->GetCertFromContainer(h, 0, con, MAX_CONTAINERS_PER_DEVICE));
    // The marker in entry 15 must be untouched after all three calls.
    EXPECT_EQ(0x5A, next.bCertFlag);
    EXPECT_STREQ("slot 1", reinterpret_cast<char*>(next.szCertName));
    // Within the bound both are kept.
    EXPECT_EQ(2, w->GetCertFromContainerForDev(h, 0, con, 3));
    // Starting at entry 3, both fit: entry 3 gets flag 2 and entry 4 gets flag 1, and the call
    // returns 2.
    EXPECT_EQ(2, DevCertDataForTree[3].Cert.bCertFlag);
    EXPECT_EQ(1, DevCertDataForTree[4].Cert.bCertFlag);
    BSP_CloseDevice(h);
}

// ---- dialogs on their own ----

TEST(Dialogs, ChangePinRules) {
    // The dialogs are tested on their own, with no main window; App only has to make sure the
    // application exists.
    App();
    // The shared rule message, used wherever a case's error is the marker "rule".
    const QString rule = Str("密码不符合要求，网盾密码需为6-12位，需包含字母和数字，字母区分大小写，不允许连续3个字符相同");
    struct Case {
        bool oldShown;
        const char *oldPin, *newPin, *confirm;
        // nullptr means the dialog must accept without any box. Otherwise it holds the exact error
        // text, or "rule" for the shared rule message. The cases cover, among others, a symbol,
        // three equal characters, digits only, letters only, and the formatting PIN "590417",
        // which has no letters.
        const char* error;  // nullptr: accepted
    } cases[] = {
        {true, "abc123", "xyz789", "xyz789", nullptr},
        {false, "", "xyz789", "xyz789", nullptr},
        {true, "abc123", "xyz78!", "xyz78!", "rule"},
        {true, "abc123", "xxx789", "xxx789", "rule"},
        {true, "abc123", "789789", "789789", "rule"},
        {true, "abc123", "abcdef", "abcdef", "rule"},
        {false, "", "590417", "590417", "rule"},
        {true, "", "xyz789", "xyz789", "请输入原USBKey密码"},
        {true, "abc12", "xyz789", "xyz789", "原USBKey安全密码长度应该不小于6位"},
        {true, "abc1234567890", "xyz789", "xyz789", "原USBKey密码长度应该6-12位"},
        {true, "xyz789", "xyz789", "xyz789", "USBKey新密码与USBKey原密码不能相同"},
        {false, "", "xyz78", "xyz78", "新USBKey密码长度应该6-16位"},
        {false, "", "xyz789", "", "请输入确认新USBKey密码"},
        {false, "", "xyz789", "xyz78", "确认新USBKey密码长度应该6-12位"},
        {false, "", "xyz789", "XYZ789", "新USBKey密码和确认新USBKey密码输入不一致，请重新输入"},
    };
    // Each case uses a fresh dialog: the title and button text depend on whether the old field is
    // shown, and the confirm button starts disabled.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.newPin) + "/" + c.confirm + "/" + c.oldPin);
        ChangePINDlg dlg(nullptr, false, c.oldShown);
        EXPECT_EQ(Str(c.oldShown ? "修改USBKey密码" : "设置USBKey密码"), dlg.windowTitle());
        auto* ok = dlg.findChild<QPushButton*>(QStringLiteral("confirmButton"));
        EXPECT_EQ(Str(c.oldShown ? "修改" : "设置"), ok->text());
        EXPECT_EQ(c.oldShown, !dlg.findChild<QLineEdit*>(QStringLiteral("oldPINEdit"))->isHidden());
        EXPECT_EQ(c.oldShown, !dlg.findChild<QLabel*>(QStringLiteral("oldPINLabel"))->isHidden());
        EXPECT_FALSE(ok->isEnabled());
        SetText(&dlg, "oldPINEdit", Str(c.oldPin));
        SetText(&dlg, "newPINEdit", Str(c.newPin));
        SetText(&dlg, "confirmPINEdit", Str(c.confirm));
        // The box answer is armed before accept() is called, because the error box appears from
        // inside accept().
        ModalAnswer box([](QWidget* b) { static_cast<QDialog*>(b)->accept(); }, 1500);
        dlg.accept();  // the checks run whether or not the button is enabled
        // The wait is short for valid input, where no box may come.
        WaitFor([&] { return box.Answered(); }, c.error ? 1500 : 200);
        if (c.error == nullptr) {
            EXPECT_FALSE(box.Answered()) << box.Text().toStdString();
            EXPECT_EQ(QDialog::Accepted, dlg.result());
        } else {
            ASSERT_TRUE(box.Answered());
            EXPECT_EQ(Str("错误"), box.Title());
            EXPECT_EQ(strcmp(c.error, "rule") == 0 ? rule : Str(c.error), box.Text());
            EXPECT_NE(QDialog::Accepted, dlg.result());
            EXPECT_TRUE(dlg.getNewPIN().isEmpty());  // the fields are cleared
        }
    }
    // The confirm button follows the lengths.
    ChangePINDlg dlg(nullptr, false, true);
    // The confirm button follows the field lengths: a five-character confirmation disables it, six
    // characters enable it, and a five-character old PIN disables it again.
    auto* ok = dlg.findChild<QPushButton*>(QStringLiteral("confirmButton"));
    SetText(&dlg, "oldPINEdit", "abc123");
    SetText(&dlg, "newPINEdit", "xyz789");
    SetText(&dlg, "confirmPINEdit", "xyz78");
    EXPECT_FALSE(ok->isEnabled());
    SetText(&dlg, "confirmPINEdit", "xyz789");
    EXPECT_TRUE(ok->isEnabled());
    SetText(&dlg, "oldPINEdit", "abc12");
    EXPECT_FALSE(ok->isEnabled());
}

// The PIN dialog only enables confirm once six characters are typed. The length itself is checked
// on the click, which allows 6 to 16 characters.
TEST(Dialogs, VerifyDialogLengthsAndLockedCheckRow) {
    App();
    verifydlg v;
    v.show();
    EXPECT_EQ(Str("验证UKey安全密码"), v.windowTitle());
    v.active();
    auto* ok = v.findChild<QPushButton*>(QStringLiteral("confirmButton"));
    auto* edit = v.findChild<QLineEdit*>(QStringLiteral("PINEdit"));
    EXPECT_FALSE(ok->isEnabled());
    QTest::keyClicks(edit, "123456");
    EXPECT_TRUE(ok->isEnabled());
    QTest::keyClick(edit, Qt::Key_Backspace);  // five characters, button still enabled
    // Both 5 and 17 characters bring the length error box, and the dialog stays open.
    for (const char* pin : {"12345", "12345678901234567"}) {
        edit->setText(QLatin1String(pin));
        ModalAnswer box([](QWidget* b) { static_cast<QDialog*>(b)->accept(); }, 2000);
        ok->click();
        ASSERT_TRUE(box.Answered()) << pin;
        EXPECT_EQ(Str("长度错误：6-16"), box.Text());
        EXPECT_TRUE(v.isVisible());
    }
    // 16 characters, the upper bound, are accepted and returned unchanged by getPIN.
    edit->setText(QStringLiteral("1234567890123456"));
    ok->click();
    EXPECT_EQ(QDialog::Accepted, v.result());
    EXPECT_EQ(QStringLiteral("1234567890123456"), v.getPIN());

    // A try count of 0 shows "已锁定" in row 4, column 1; any other count is shown as its number,
    // e.g. 7 gives "7".
    CheckDlg check;
    check.SetDeviceInfo(0);
    EXPECT_EQ(Str("已锁定"), check.m_tableWidget->item(4, 1)->text());
    // The table's size, header texts and first column width are fixed values the dialog sets.
    EXPECT_EQ(QSize(531, 211), check.m_tableWidget->size());
    EXPECT_EQ(Str("系统检测"), check.m_tableWidget->horizontalHeaderItem(0)->text());
    EXPECT_EQ(Str("状态"), check.m_tableWidget->horizontalHeaderItem(1)->text());
    EXPECT_EQ(180, check.m_tableWidget->columnWidth(0));
    check.SetDeviceInfo(7);
    EXPECT_EQ(QStringLiteral("7"), check.m_tableWidget->item(4, 1)->text());

    // Friendly name: 1 to 32 GBK bytes.
    ChangeNameDlg name;
    // U+5F20 takes two GBK bytes, so 16 of them are 32 bytes and accepted, while 17 are 34 and
    // rejected. ASCII takes one byte each, so 32 'k' pass and 33 fail. The empty name fails too.
    EXPECT_EQ(Str("修改好友名称"), name.windowTitle());
    for (const auto& c : std::vector<std::pair<QString, bool>>{{QString(), false},
                                                               {QString(17, QChar(0x5F20)), false},
                                                               {QString(16, QChar(0x5F20)), true},
                                                               {QString(32, QLatin1Char('k')), true},
                                                               {QString(33, QLatin1Char('k')), false}}) {
        name.setNameEdit(c.first);
        // The result is reset to 0 before each case, so an Accepted left by the previous case
        // cannot pass for this one.
        name.setResult(0);
        ModalAnswer box([](QWidget* b) { static_cast<QDialog*>(b)->accept(); }, 1000);
        name.accept();
        // Only rejected names produce a box, so accepted ones wait just 100 ms.
        WaitFor([&] { return box.Answered(); }, c.second ? 100 : 1000);
        EXPECT_EQ(!c.second, box.Answered()) << c.first.size();
        if (!c.second) {
            EXPECT_EQ(Str("友好名称长度错误"), box.Text());
        }
        EXPECT_EQ(c.second, name.result() == QDialog::Accepted);
    }
}

TEST(Dialogs, KeyPressPromptTexts) {
    App();
    // Row type − 1 holds the caption and the key hint expected for prompt types 1 to 4.
    const char* const lines[][2] = {
        {"验证USBKey口令，请按键确认", "按“OK”键表示确认，按“C”键表示取消"},
        {"修改USBKey口令，请按键确认", "按“OK”键表示确认，按“C”键表示取消"},
        {"请先确认USBKey显示的交易数据", "按“OK”键确认交易，按“C”键取消交易"},
        {"初始化，请按键确认", "按“OK”键表示确认，按“C”键表示取消"},
    };
    for (int type = 1; type <= 4; ++type) {
        SCOPED_TRACE(type);
        PressKeyTipDlg dlg;
        // A countdown of 17 s must appear as "剩余：17秒" right after SetType, before any polling; the
        // key picture must be loaded.
        ASSERT_TRUE(dlg.SetType(type, nullptr, 17));  // checked before the first poll
        EXPECT_EQ(Str(lines[type - 1][0]), Child<QLabel>(&dlg, "Label_cap")->text());
        EXPECT_EQ(Str(lines[type - 1][1]), Child<QLabel>(&dlg, "label_tip")->text());
        EXPECT_EQ(Str("剩余：17秒"), Child<QLabel>(&dlg, "label_lefttime")->text());
        EXPECT_FALSE(Child<QLabel>(&dlg, "label_key")->pixmap(Qt::ReturnByValue).isNull());
    }
}

// The actions no visible control reaches (friendly name, web settings,
// download page, refresh, initialisation) and a token whose PIN is locked.
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableWidget>
#include <QTest>

#include "BSPProvider.h"
#include "device.h"
#include "usertool_fixture.h"
#include "zini.h"

using namespace uttest;

namespace {

// The literals in this file are UTF-8, so fromUtf8 keeps the Chinese text exact for the
// comparisons.
QString Str(const char* s) { return QString::fromUtf8(s); }

// A failing ASSERT here returns only from this helper, so the calling test goes on and later
// checks report the failure.
void SetText(QWidget* dlg, const char* edit, const QString& text) {
    auto* e = dlg->findChild<QLineEdit*>(QLatin1String(edit));
    ASSERT_NE(nullptr, e) << edit;
    e->setText(text);
}

// Used as the last answer in a ModalAnswer list to close the message box that follows a dialog.
void Accept(QWidget* box) { static_cast<QDialog*>(box)->accept(); }

}  // namespace

class Actions : public WindowTest {};

TEST_F(Actions, FriendlyNameIsWrittenInGbkAndShown) {
    int id = PlugToken({"utnA", "Alice Example"});
    ASSERT_GE(id, 0);
    MainWindow* w = Make();
    ASSERT_EQ(1, w->Model()->rowCount());

    // A wrong PIN: refused, nothing written.
    ModalAnswer wrong({[](QWidget* d) {
                           SetText(d, "nameEdit", Str("网银盾"));
                           SetText(d, "pinEdit", "99999999");
                           ClickButton(d, QStringLiteral("confirmButton"));
                       },
                       Accept});
    w->ChangeName();
    ASSERT_TRUE(wrong.Answered());
    EXPECT_EQ(Str("修改好友名称"), wrong.Title(0));
    EXPECT_EQ(Str("密码错误"), wrong.Text(1));

    ModalAnswer right([&](QWidget* d) {
        SetText(d, "nameEdit", Str("青禾网银盾"));
        SetText(d, "pinEdit", kUserPin);
        ClickButton(d, QStringLiteral("confirmButton"));
    });
    w->ChangeName();
    ASSERT_TRUE(right.Answered());
    // A correct PIN renames both the tree's top item and the device label.
    EXPECT_EQ(Str("青禾网银盾"), w->Model()->item(0)->text());
    EXPECT_EQ(Str("当前设备：青禾网银盾"), w->findChild<QLabel*>(QStringLiteral("deviceLabel"))->text());
    // On the token: GBK bytes in the friendly-name file.
    HDEVICE h = nullptr;
    // The token is opened directly through BSP, bypassing the window, to read what was stored.
    ASSERT_EQ(0u, BSP_OpenDevice(DeviceStr(id).c_str(), &h));
    tagDEVICE_INFOMATION info;
    BSP_GetDeviceInfo(h, &info);
    BSP_CloseDevice(h);
    // The expected value is the raw GBK byte sequence of the new name, not its UTF-8 form.
    EXPECT_STREQ("\xC7\xE0\xBA\xCC\xCD\xF8\xD2\xF8\xB6\xDC", info.szFriendName);
}

TEST_F(Actions, WebSettingsDownloadPageAndRefresh) {
    ASSERT_GE(PlugToken({"utwebA", ""}), 0);
    // With both options written as 0, the dialog is expected to open with both boxes unchecked.
    WriteOptions(0, 0);
    MainWindow* w = Make();
    bool pinBox = true, webBox = true;
    ModalAnswer web([&](QWidget* d) {
        auto* p = d->findChild<QCheckBox*>(QStringLiteral("pinCheckBox"));
        auto* b = d->findChild<QCheckBox*>(QStringLiteral("webCheckBox"));
        pinBox = p->isChecked();
        webBox = b->isChecked();
        EXPECT_EQ(Str("修改初始口令对话框提示"), p->text());
        EXPECT_EQ(Str("插入设备时自动打开网址"), b->text());
        // Only the PIN box is turned on, so InitPinDlg becomes 1 in the ini file and in
        // OptionData_Struct while AutoOpenWeb stays 0.
        p->setChecked(true);
        ClickButton(d, Str("确认"));
    });
    w->ChangeWeb();
    ASSERT_TRUE(web.Answered());
    EXPECT_FALSE(pinBox);
    EXPECT_FALSE(webBox);
    EXPECT_EQ(1, ZIni::readInt("TOOLS", "InitPinDlg", 0, USERTOOL_INI));
    EXPECT_EQ(0, ZIni::readInt("TOOLS", "AutoOpenWeb", 1, USERTOOL_INI));
    EXPECT_EQ(1, OptionData_Struct.bTools_InitPinDlgFlag);

    ClearOpenedPages();
    w->DownLoadCert();
    w->OpenLoginWeb();
    // The two pages may arrive in either order, so the check waits for both and then takes
    // whichever one is not the bank's page.
    ASSERT_TRUE(WaitFor([] { return OpenedPages().size() == 2; }, 3000));
    EXPECT_EQ(USERTOOL_CERT_DOWNLOAD_URL, OpenedPages()[0] == USERTOOL_BANK_URL ? OpenedPages()[1] : OpenedPages()[0]);

    // Refresh finds a token plugged while the window was not told.
    ASSERT_GE(PlugToken({"utwebB", ""}), 0);
    // Refresh enumerates again and finds the second token, while the selection stays on the first.
    w->Refresh();
    EXPECT_EQ(2, w->Model()->rowCount());
    EXPECT_EQ(0, w->ChosenDevice());
}

TEST_F(Actions, InitialisationWithKeyPressLeavesTheInitialPin) {
    int id = PlugToken({"utiA", "Alice Example"});
    ASSERT_GE(id, 0);
    // The card's key policy becomes ConfirmAfter with a 300 ms delay, so the key-press step of the
    // initialisation can complete with no one present.
    Bed().SetKeyPolicy(id, vt::KeyPolicy::ConfirmAfter, 300);
    MainWindow* w = Make();
    // Before initialisation the token's item has two child rows, which are the certificates later
    // checked to be gone.
    ASSERT_EQ(2, w->Model()->item(0)->rowCount());
    // The first answer confirms the warning and the second accepts the result box; 60000 is this
    // flow's longer wait.
    ModalAnswer flow({[](QWidget* ask) {
                          ClickButton(ask, QStringLiteral("OK"));
                      },
                      Accept},
                     60000);
    w->InitializeDevice();
    ASSERT_TRUE(flow.Answered());
    EXPECT_EQ(Str("密匣初始化"), flow.Title(0));
    EXPECT_EQ(Str("注意：初始化会将密匣内的证书信息全部删除，继续执行吗？如果您选择确定，请勿忘前往柜台重新申请证书！"), flow.Text(0));
    EXPECT_EQ(Str("初始化成功"), flow.Text(1)) << flow.Title(1).toStdString();
    // The key-press prompts are only printed for the log and are not checked.
    printf("key-press prompts: %s\n", flow.Prompts().join(QStringLiteral(" | ")).toStdString().c_str());
    // The certificates are gone once the tree is rebuilt.
    w->Refresh();
    ASSERT_EQ(1, w->Model()->rowCount());
    EXPECT_EQ(0, w->Model()->item(0)->rowCount());

    HDEVICE h = nullptr;
    ASSERT_EQ(0u, BSP_OpenDevice(DeviceStr(id).c_str(), &h));
    tagDEVICE_INFOMATION info;
    BSP_GetDeviceInfo(h, &info);
    // false means the initial PIN was not replaced by the initialisation.
    const bool replaced = ReadInitPinFlg(h, info.ulCOSVersion);
    BSP_CloseDevice(h);
    EXPECT_FALSE(replaced);
    // Still the initial PIN: the change offers to set a PIN without asking
    // for the old one.
    bool oldShown = true;
    ModalAnswer set([&](QWidget* d) {
        // A hidden oldPINEdit means the change dialog does not ask for the old PIN.
        oldShown = !d->findChild<QLineEdit*>(QStringLiteral("oldPINEdit"))->isHidden();
        ClickButton(d, QStringLiteral("cancelButton"));
    });
    w->ChangePIN();
    ASSERT_TRUE(set.Answered());
    EXPECT_EQ(Str("设置USBKey密码"), set.Title(0));
    EXPECT_FALSE(oldShown);
}

// Older tokens take the support staff's PIN: the change then asks for it
// instead of presenting the formatting's initial PIN.
TEST_F(Actions, InitialisationOfAnOlderTokenAsksForItsPinOnChange) {
    vt::TokenConfig cfg;
    cfg.name = cfg.card.name = "utiL";
    cfg.link = vt::Link::Bot;
    cfg.card.profile = "legacy";
    // The legacy-profile token is added directly to the testbed and formatted with FormatLegacy
    // instead of PlugToken; on failure, why holds the reason.
    const int id = Bed().AddToken(cfg);
    std::string why;
    ASSERT_TRUE(id >= 0 && enginetest::FormatLegacy(Bed(), id, DeviceStr(id), "590417", &why)) << why;
    MainWindow* w = Make();
    ModalAnswer flow({[](QWidget* ask) { ClickButton(ask, QStringLiteral("OK")); }, Accept}, 60000);
    w->InitializeDevice();
    ASSERT_TRUE(flow.Answered());
    EXPECT_EQ(Str("初始化成功"), flow.Text(1)) << flow.Title(1).toStdString();

    bool oldShown = false;
    ModalAnswer change({[&](QWidget* dlg) {
                            oldShown = !dlg->findChild<QLineEdit*>(QStringLiteral("oldPINEdit"))->isHidden();
                            SetText(dlg, "oldPINEdit", "774203");
                            SetText(dlg, "newPINEdit", "abc123");
                            SetText(dlg, "confirmPINEdit", "abc123");
                            ClickButton(dlg, QStringLiteral("confirmButton"));
                        },
                        Accept},
                       20000);
    w->ChangePIN();
    ASSERT_TRUE(change.Answered());
    EXPECT_TRUE(oldShown);
    EXPECT_EQ(Str("修改密码成功"), change.Text(1));
    HDEVICE h = nullptr;
    ASSERT_EQ(0u, BSP_OpenDevice(DeviceStr(id).c_str(), &h));
    // A return of 0 when verifying the new PIN on the token confirms the change reached it, not
    // just the dialog.
    EXPECT_EQ(0u, BSP_VerifyPIN(h, 1, 0, reinterpret_cast<const unsigned char*>("abc123"), 6));
    BSP_CloseDevice(h);
}

TEST_F(Actions, LockedPinDisablesTheActionsAndShowsInTheSystemCheck) {
    int id = PlugToken({"utlA", "Alice Example"});
    ASSERT_GE(id, 0);
    HDEVICE h = nullptr;
    ASSERT_EQ(0u, BSP_OpenDevice(DeviceStr(id).c_str(), &h));
    tagDEVICE_INFOMATION info;
    BSP_GetDeviceInfo(h, &info);
    // Wrong PINs are sent until the token reports the user PIN locked, at most 16 times; the loop
    // stops at the lock, so the number of tries depends on the token's retry limit.
    for (int i = 0; i < 16 && !CheckUserPinLocked(h, info.ulCOSVersion); ++i)
        BSP_VerifyPIN(h, 1, 0, reinterpret_cast<const unsigned char*>("00000000"), 8);
    ASSERT_TRUE(CheckUserPinLocked(h, info.ulCOSVersion));
    BSP_CloseDevice(h);

    MainWindow* w = Make();
    ASSERT_EQ(1, w->Model()->rowCount());
    auto* change = w->findChild<QPushButton*>(QStringLiteral("changePINButton"));
    EXPECT_FALSE(change->isEnabled());
    // Selecting the certificate row does not re-enable the PIN change, and viewing the certificate
    // stays disabled as well.
    w->on_treeView_clicked(w->Model()->item(0)->child(0)->index());
    EXPECT_FALSE(change->isEnabled());
    EXPECT_FALSE(w->findChild<QPushButton*>(QStringLiteral("viewCertButton"))->isEnabled());
    // The certificate's fields are still shown.
    EXPECT_EQ(Str("颁发给：   Alice Example"), w->findChild<QLabel*>(QStringLiteral("ownerLabel"))->text());

    QString last;
    ModalAnswer check([&](QWidget* d) {
        // Row 4, column 1 of the system-check table holds the PIN state that is compared below.
        last = d->findChild<QTableWidget*>()->item(4, 1)->text();
        ClickButton(d, QStringLiteral("confirmButton"));
    });
    w->SystemCheck();
    ASSERT_TRUE(check.Answered());
    EXPECT_EQ(Str("已锁定"), last);
}

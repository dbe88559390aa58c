// The owner's actions on the chosen token and the option-driven ones.
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>

#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableWidget>
#include <QTextCodec>

#include "FSPProvider.h"
#include "GBKToUTF8.h"
#include "Log.h"
#include "device.h"
#include "dialogs.h"
#include "mainwindow.h"
#include "zini.h"

// Builds a debug-level log entry tagged with this source file and line, then passes the
// printf-style arguments to WriteLog, so LOGD("x %d\n", n) reads like a call to printf.
#define LOGD LOG(LOG_LEVEL_DEBUG, __FILE__, __LINE__).WriteLog

namespace {

// Opens the token of the slot and reads its information; null on failure.
HDEVICE OpenSlot(int slot, tagDEVICE_INFOMATION* info) {
    // A slot is usable only when it lies inside the device table and its device string is
    // non-empty; otherwise no open is tried.
    if (slot < 0 || slot >= MAX_DEVICE_SLOTS || !g_DeviceStrList[slot][0]) return nullptr;
    HDEVICE h = nullptr;
    if (BSP_OpenDevice(g_DeviceStrList[slot], &h) != BSP_OK) return nullptr;
    memset(info, 0, sizeof(*info));
    // When the information cannot be read, the handle is closed here. Callers therefore either get
    // null or an open handle with a filled information block, and they must close that handle
    // themselves.
    if (BSP_GetDeviceInfo(h, info) != BSP_OK) {
        BSP_CloseDevice(h);
        return nullptr;
    }
    return h;
}

// Closes the held handle when it leaves scope. Code that closes the handle early sets h to null so
// the destructor does not close it a second time.
struct DeviceCloser {
    HDEVICE h;
    ~DeviceCloser() {
        if (h) BSP_CloseDevice(h);
    }
};

// Conversions through the local 8-bit encoding now use UTF-8. Each action sets this before it
// builds messages or reads names.
void SetUtf8Locale() { QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF8")); }

// Shows a modal key-press prompt, passing it the low byte of the status, and returns the status
// the prompt reports. For example, a status of 0x6C05 hands 5 to SetType. If SetType refuses, the
// original status is returned unchanged and no prompt is shown.
uint32_t WaitForChangeKey(HDEVICE h, uint32_t sw) {
    PressKeyTipDlg dlg;
    dlg.setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint | Qt::Dialog |
                       Qt::FramelessWindowHint);
    dlg.setAttribute(Qt::WA_ShowModal, true);
    if (!dlg.SetType(2, h, static_cast<int>(sw & 0xFF))) return sw;
    dlg.exec();
    return static_cast<uint32_t>(dlg.getResult());
}

}  // namespace

// Returns 1 only when the chosen token opens and reports its user PIN locked. A token that cannot
// be opened counts as unlocked (0), so callers do not disable the window for a removed token.
int MainWindow::CheckPinLocked() {
    tagDEVICE_INFOMATION info;
    HDEVICE h = OpenSlot(m_nChosenDevice, &info);
    if (h == nullptr) return 0;
    int locked = CheckUserPinLocked(h, info.ulCOSVersion) ? 1 : 0;
    BSP_CloseDevice(h);
    return locked;
}

void MainWindow::CloseAllChildWindow() {
    // Closing ends a dialog's exec(); the action that runs it deletes it.
    QDialog* dialogs[] = {static_cast<QDialog*>(m_changePINDlg), static_cast<QDialog*>(m_verifyDlg),
                          static_cast<QDialog*>(m_viewCertDlg), static_cast<QDialog*>(m_changeNameDlg),
                          static_cast<QDialog*>(m_checkDlg)};
    // A null entry means that dialog is not running. A running dialog is rejected rather than
    // deleted, because its owner still holds it.
    for (QDialog* d : dialogs)
        if (d) d->reject();
}

void MainWindow::ChangePIN() {
    SetUtf8Locale();
    tagDEVICE_INFOMATION info;
    HDEVICE h = OpenSlot(m_nChosenDevice, &info);
    if (h == nullptr) {
        ShowErrorBox(QStringLiteral("设备已拔出"));
        return;
    }
    DeviceCloser closer{h};
    const bool replaced = ReadInitPinFlg(h, info.ulCOSVersion);
    // The QPointer becomes null if the dialog is destroyed while exec() runs, for example through
    // CloseAllChildWindow or a parent teardown. Storing it in m_changePINDlg is what lets
    // CloseAllChildWindow reach it.
    QPointer<ChangePINDlg> dlg = new ChangePINDlg(this, false, replaced);
    m_changePINDlg = dlg;
    const int answer = dlg->exec();
    m_changePINDlg = nullptr;
    // Deleting a null QPointer does nothing, so one delete covers both the cancelled case and the
    // destroyed case.
    if (answer != QDialog::Accepted || !dlg) {
        delete dlg;
        return;
    }
    // Hidden old field: the PIN the token was given when it was formatted
    // ("590417" on older tokens, the delivery PIN on current ones).
    QByteArray oldPin = replaced ? dlg->getOldPIN().toLatin1() : QByteArray(InitialUserPin(info.ulCOSVersion));
    QByteArray newPin = dlg->getNewPIN().toLatin1();
    delete dlg;
    // Asks to change the PIN, passing the first two arguments as 1 and 0, with the old and new
    // PINs as Latin-1 bytes and their lengths.
    uint32_t sw = BSP_ChangePIN(h, 1, 0, reinterpret_cast<const unsigned char*>(oldPin.constData()),
                                static_cast<uint32_t>(oldPin.size()),
                                reinterpret_cast<const unsigned char*>(newPin.constData()),
                                static_cast<uint32_t>(newPin.size()));
    // Overwrites the byte copies of both PINs once the token has them, so they do not linger in
    // these buffers.
    oldPin.fill('\0');
    newPin.fill('\0');
    // A status whose high byte is 0x6C means the token waits for a key press; the prompt's result
    // then replaces the status before it is judged.
    if ((sw & 0xFF00) == 0x6C00) sw = WaitForChangeKey(h, sw);
    // The handle is closed before any error box, so the token is free while the message is shown.
    // For example, 0x63C3 has the high byte 0x63, matches 0x63C0 in its upper twelve bits, and has
    // a low nibble of 3, so the box reports three tries left. 0x63C1 reports one try, and 0x63C0
    // and 0x6983 both disable the window. Any other 0x63xx status, or any other status at all,
    // gets the generic failure box.
    if (sw != 0) {
        BSP_CloseDevice(closer.h);
        closer.h = nullptr;
        if (sw == 0x6983) {
            SetAllSubWindowsEnabled(false);
            ShowErrorBox(QStringLiteral("KEY已经锁定"));
        } else if ((sw & 0xFF00) != 0x6300) {
            ShowErrorBox(QStringLiteral("修改密码失败"));
        } else if ((sw & 0xFFF0) == 0x63C0 && (sw & 0x0F) >= 2) {
            ShowErrorBox(QStringLiteral("还有 %1 次尝试机会").arg(sw & 0x0F));
        } else if (sw == 0x63C1) {
            ShowErrorBox(QStringLiteral("密码错误，还仅有一次尝试机会"));
        } else if (sw == 0x63C0) {
            SetAllSubWindowsEnabled(false);
            ShowErrorBox(QStringLiteral("密码已经锁定"));
        } else {
            ShowErrorBox(QStringLiteral("修改密码失败"));
        }
        return;
    }
    // Older tokens keep the "initial PIN replaced" mark in a file of their own.
    if (info.ulCOSVersion < 0x40 && !WriteInitPinFlg(h)) LOGD("ChangePIN: initial-PIN mark not written\n");
    ShowInfoBox(QStringLiteral("提示"), QStringLiteral("修改密码成功"), this);
    // After a success, the first device is reselected if the tree still has rows; with an empty
    // tree the window is disabled and hidden.
    if (m_model->rowCount() > 0) {
        SelectFirstDevice();
    } else {
        SetAllSubWindowsEnabled(false);
        hide();
    }
}

void MainWindow::ViewCert() {
    SetUtf8Locale();
    // The flat certificate table is indexed as device × MAX_CERTS_PER_DEVICE + certificate, so
    // both indices must be set and the certificate index must stay inside one device's block.
    if (m_nChosenCert < 0 || m_nChosenDevice < 0 || m_nChosenCert >= MAX_CERTS_PER_DEVICE) {
        QMessageBox::about(nullptr, QStringLiteral("温馨提示"), QStringLiteral("请选择要查看的证书项"));
        return;
    }
    const _TVCOMCERTDATA& c = DevCertDataForTree[m_nChosenDevice * MAX_CERTS_PER_DEVICE + m_nChosenCert].Cert;
    _CERTINFO ci;
    memset(&ci, 0, sizeof(ci));
    // Copies one byte less than each destination field. Together with the memset this leaves the
    // last byte zero, so every copied string ends within its field.
    memcpy(ci.SerialNo, c.SerialNo, sizeof(ci.SerialNo) - 1);
    memcpy(ci.szCertIssureName, c.szCertIssureName, sizeof(ci.szCertIssureName) - 1);
    memcpy(ci.szCertName, c.szCertName, sizeof(ci.szCertName) - 1);
    // The %.4s and %.2s precisions read at most 4 and 2 characters, so the year, month and day
    // fields need no terminator. The result has the form YYYY/MM/DD.
    snprintf(ci.stStartTime, sizeof(ci.stStartTime), "%.4s/%.2s/%.2s", c.stStartTime.szYear, c.stStartTime.szMonth,
             c.stStartTime.szDay);
    snprintf(ci.stEndTime, sizeof(ci.stEndTime), "%.4s/%.2s/%.2s", c.stEndTime.szYear, c.stEndTime.szMonth,
             c.stEndTime.szDay);
    QPointer<ViewCertDlg> dlg = new ViewCertDlg(this);
    m_viewCertDlg = dlg;
    dlg->SetCertInfo(&ci);
    const int answer = dlg->exec();
    m_viewCertDlg = nullptr;
    // Only an accepted viewer resets the window: it reselects the first device, disables the
    // window when the PIN is locked, and restores the owner, issuer and validity labels to their
    // bare captions.
    if (answer == QDialog::Accepted) {
        SelectFirstDevice();
        if (CheckPinLocked()) SetAllSubWindowsEnabled(false);
        m_ownerLabel->setText(QStringLiteral("颁发给：  "));
        m_caLabel->setText(QStringLiteral("颁发者：  "));
        m_timeLabel->setText(QStringLiteral("证书有效期：  "));
    }
    delete dlg;
}

void MainWindow::SystemCheck() {
    SetUtf8Locale();
    if (m_nChosenDevice < 0 || !g_DeviceStrList[m_nChosenDevice][0]) {
        ShowErrorBox(QStringLiteral("USBKey设备连接已断开，请重新插拔"));
        return;
    }
    HDEVICE h = nullptr;
    if (BSP_OpenDevice(g_DeviceStrList[m_nChosenDevice], &h) != BSP_OK) {
        ShowErrorBox(QStringLiteral("USBKey设备连接已断开，请重新插拔"));
        return;
    }
    DeviceCloser closer{h};
    tagDEVICE_INFOMATION info;
    // If the information cannot be read, the action returns without a message, and the closer
    // releases the handle.
    if (BSP_GetDeviceInfo(h, &info) != BSP_OK) return;
    // A locked PIN is reported as 0 tries left. SetDeviceInfo shows 0 as the locked text, so the
    // two cases share one value.
    int left = CheckUserPinLocked(h, info.ulCOSVersion) ? 0 : CheckUserPinLeft(h, info.ulCOSVersion);
    QPointer<CheckDlg> dlg = new CheckDlg(this);
    m_checkDlg = dlg;
    dlg->SetDeviceInfo(left);
    dlg->exec();
    m_checkDlg = nullptr;
    delete dlg;
}

void CheckDlg::SetDeviceInfo(int nPINLeftTime) {
    struct utsname u;
    memset(&u, 0, sizeof(u));
    // The struct is zeroed first, so if uname fails the system rows show empty text.
    uname(&u);
    const QString rows[5][2] = {
        {QStringLiteral("操作系统版本"), QString::fromUtf8(u.sysname) + QString::fromUtf8(u.release)},
        {QStringLiteral("处理器架构"), QString::fromUtf8(u.machine)},
        {QStringLiteral("USBKey连接"), QStringLiteral("成功")},
        {QStringLiteral("链接库状态"), QStringLiteral("完整")},
        {QStringLiteral("USBKey密码剩余次数"),
         nPINLeftTime == 0 ? QStringLiteral("已锁定") : QString::number(nPINLeftTime)},
    };
    // Fills a fixed five-row, two-column grid: a caption in column 0 and its value in column 1.
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 2; ++c) m_tableWidget->setItem(r, c, new QTableWidgetItem(rows[r][c]));
}

void MainWindow::Hint() {
    GentleHintDlg dlg(this);
    // The dialog lives on the stack, so the pointer is valid only while exec() runs and is cleared
    // straight after.
    m_gentleHintDlg = &dlg;
    dlg.exec();
    m_gentleHintDlg = nullptr;
}

void MainWindow::OpenInitPinTipDlg(bool /*bIsInitJustNow*/) {
    // The parameter is ignored. The prompt depends only on the INI option and on whether the
    // chosen token still holds its initial PIN.
    if (!OptionData_Struct.bTools_InitPinDlgFlag) return;
    SetUtf8Locale();
    if (m_nChosenDevice < 0) {
        QMessageBox box(QMessageBox::NoIcon, QStringLiteral("错误"), QStringLiteral("设备已拔出"));
        box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
        box.exec();
        return;
    }
    tagDEVICE_INFOMATION info;
    HDEVICE h = OpenSlot(m_nChosenDevice, &info);
    if (h == nullptr) return;
    const bool replaced = ReadInitPinFlg(h, info.ulCOSVersion);
    BSP_CloseDevice(h);
    // A token whose initial PIN has already been replaced gets no prompt.
    if (replaced) return;
    QMessageBox box(QMessageBox::Information, QStringLiteral("提示"),
                    QStringLiteral("为了您网上交易的安全，请修改初始密码！"));
    box.setObjectName(QStringLiteral("initPinTip"));
    QPushButton* set = box.addButton(QStringLiteral("设置密码"), QMessageBox::AcceptRole);
    QPushButton* later = box.addButton(QStringLiteral("稍后设置"), QMessageBox::RejectRole);
    box.setDefaultButton(later);
    box.setEscapeButton(later);
    box.exec();
    // Only the set button leads to ChangePIN; the later button, Escape and closing the box all end
    // here.
    if (box.clickedButton() == set) ChangePIN();
}

void MainWindow::RunWebCommand(const char* url) {
    // In the background: a browser that stays in front must not hold the window.
    std::string cmd = std::string(g_szUserToolWebOpener) + " " + url + " >/dev/null 2>&1 &";
    int rc = system(cmd.c_str());
    if (rc != 0) LOGD("web page not opened: %d\n", rc);
}

void MainWindow::OpenWeb() {
    if (gl_bKeyRemoveFlag || !OptionData_Struct.bTools_AutoOpenWebFlag) return;
    // The loop stops at the device count of the main dialog and never goes past the slot table.
    // Each newly inserted flag is cleared before its page opens, so each insertion opens the page
    // once.
    for (int i = 0; i < m_nMainDlgDeviceCount && i < MAX_DEVICE_SLOTS; ++i) {
        if (!KeyDataForTree[i].bNewInsertedDevice) continue;
        KeyDataForTree[i].bNewInsertedDevice = false;
        RunWebCommand(USERTOOL_BANK_URL);
    }
}

void MainWindow::OpenLoginWeb() { RunWebCommand(USERTOOL_BANK_URL); }

void MainWindow::DownLoadCert() { RunWebCommand(USERTOOL_CERT_DOWNLOAD_URL); }

void MainWindow::Refresh() {
    UpdateDevList();
    UpdateTreeList();
    // With no devices the stored count of the main dialog keeps its old value, and no selection or
    // lock check happens.
    if (m_nDeviceCount > 0) {
        m_nMainDlgDeviceCount = m_nDeviceCount;
        SelectFirstDevice();
        if (CheckPinLocked()) SetAllSubWindowsEnabled(false);
    }
}

void MainWindow::ChangeName() {
    SetUtf8Locale();
    const int slot = m_nChosenDevice;
    tagDEVICE_INFOMATION info;
    HDEVICE h = OpenSlot(slot, &info);
    if (h == nullptr) {
        ShowErrorBox(QStringLiteral("设备已拔出"));
        return;
    }
    DeviceCloser closer{h};
    char name[64];
    memset(name, 0, sizeof(name));
    // Passing 1 reads the token's friendly name into the zeroed 64-byte buffer; passing 0 (further
    // down) writes it.
    ReadOrWriteFriendlyName(h, name, 1);
    QPointer<ChangeNameDlg> dlg = new ChangeNameDlg(this);
    m_changeNameDlg = dlg;
    dlg->setNameEdit(QString::fromUtf8(name));
    const int answer = dlg->exec();
    m_changeNameDlg = nullptr;
    if (answer != QDialog::Accepted || !dlg) {
        delete dlg;
        return;
    }
    QByteArray pin = dlg->getPIN().toLatin1();
    QByteArray newName = dlg->getName().toUtf8();
    delete dlg;
    uint32_t sw = BSP_VerifyPIN(h, 1, 0, reinterpret_cast<const unsigned char*>(pin.constData()),
                                static_cast<uint32_t>(pin.size()));
    pin.fill('\0');
    // With a wrong PIN the name is not written; the closer releases the handle on return.
    if (sw != 0) {
        ShowErrorBox(QStringLiteral("密码错误"));
        return;
    }
    char buf[64];
    memset(buf, 0, sizeof(buf));
    // Copies at most 63 bytes, so byte 63 of the zeroed buffer stays a terminator. For example, an
    // 80-byte UTF-8 name is cut to its first 63 bytes.
    memcpy(buf, newName.constData(), static_cast<size_t>(newName.size()) < sizeof(buf) - 1 ? newName.size() : sizeof(buf) - 1);
    ReadOrWriteFriendlyName(h, buf, 0);
    // The cached tree entry is refreshed too, so UpdateTreeList shows the new name without reading
    // the token again.
    if (slot >= 0 && KeyDataForTree[slot].pDeviceInfo) {
        memcpy(KeyDataForTree[slot].pDeviceInfo->szFriendName, buf, sizeof(buf));
        KeyDataForTree[slot].pDeviceInfo->szFriendName[63] = '\0';
    }
    BSP_CloseDevice(closer.h);
    closer.h = nullptr;
    UpdateTreeList();
    SelectFirstDevice();
}

void MainWindow::ChangeWeb() {
    ChangeWebDlg dlg(this);
    m_changeWebDlg = &dlg;
    dlg.SetInitPinDlg(OptionData_Struct.bTools_InitPinDlgFlag != 0);
    dlg.SetAutoOpenWeb(OptionData_Struct.bTools_AutoOpenWebFlag != 0);
    // With no device chosen the dialog gets a null URL.
    dlg.SetWeb(m_nChosenDevice >= 0 ? KeyDataForTree[m_nChosenDevice].szWebURL : nullptr);
    const int answer = dlg.exec();
    m_changeWebDlg = nullptr;
    // Only an accepted dialog changes the two options. They go into memory and into the TOOLS
    // section of the INI file together.
    if (answer != QDialog::Accepted) return;
    OptionData_Struct.bTools_InitPinDlgFlag = dlg.GetInitPinDlg() ? 1 : 0;
    OptionData_Struct.bTools_AutoOpenWebFlag = dlg.GetAutoOpenWeb() ? 1 : 0;
    ZIni::writeInt("TOOLS", "InitPinDlg", OptionData_Struct.bTools_InitPinDlgFlag, USERTOOL_INI);
    ZIni::writeInt("TOOLS", "AutoOpenWeb", OptionData_Struct.bTools_AutoOpenWebFlag, USERTOOL_INI);
}

void MainWindow::InitializeDevice() {
    SetUtf8Locale();
    QMessageBox ask(QMessageBox::Warning, QStringLiteral("密匣初始化"),
                    QStringLiteral("注意：初始化会将密匣内的证书信息全部删除，继续执行吗？如果您选择确定，请勿忘前往柜台重新申请证书！"),
                    QMessageBox::Ok | QMessageBox::Cancel);
    // Anything but OK, including closing the box, leaves the token untouched.
    if (ask.exec() != QMessageBox::Ok) return;
    if (m_nChosenDevice < 0 || !g_DeviceStrList[m_nChosenDevice][0]) {
        ShowErrorBox(QStringLiteral("打开设备失败"));
        return;
    }
    HDEVICE h = nullptr;
    if (BSP_OpenDevice(g_DeviceStrList[m_nChosenDevice], &h) != BSP_OK) {
        ShowErrorBox(QStringLiteral("打开设备失败"));
        return;
    }
    DeviceCloser closer{h};
    tagDEVICE_INFOMATION info;
    if (BSP_GetDeviceInfo(h, &info) != BSP_OK) {
        ShowErrorBox(QStringLiteral("打开设备失败"));
        OpenInitPinTipDlg(true);
        return;
    }
    char pin[] = "774203";
    // FormatDevice gets the fixed PIN, its length of 6, the COS version and this window. Success
    // and failure each end with a single box.
    if (FormatDevice(h, pin, 6, info.ulCOSVersion, this)) {
        // Older tokens now hold this PIN, not the one a change from the
        // initial PIN would present: mark it replaced, so the change asks
        // for the old PIN instead of burning a try.
        if (info.ulCOSVersion < 0x40 && !WriteInitPinFlg(h)) LOGD("InitializeDevice: initial-PIN mark not written\n");
        ShowInfoBox(QStringLiteral("提示"), QStringLiteral("初始化成功"));
    } else {
        ShowErrorBox(QStringLiteral("初始化失败"));
    }
}

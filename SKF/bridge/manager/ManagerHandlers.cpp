// The manager's answers to the library's requests. Each handler writes one
// reply block, or closes the reply pipe without one where the library is to
// see that nothing could be done.
#include <QApplication>
#include <QByteArray>
#include <cstring>

#include "BSPLower.h"
#include "BSPProvider.h"
#include "FSPProvider.h"
#include "Log.h"
#include "ManagerBridge.h"
#include "ManagerInternal.h"
#include "device.h"

namespace tolvamgr {

namespace {

// MLOG(level)(format, ...) writes a log line tagged with this file and line.
#define MLOG(level) LOG(level, __FILE__, __LINE__).WriteLog

QString U(const char* s) { return QString::fromUtf8(s); }

// The writes go through a volatile pointer so that zeroing a PIN buffer just before it goes out of
// scope is not dropped.
void wipe(void* p, size_t n) {
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) v[i] = 0;
}

bool isConfirm(uint32_t s) { return (s & 0xFF00u) == 0x6C00 && s <= 0xFFFF; }

// Each call opens a new handle that the caller must close. Null comes back when no token is
// selected or the open fails.
HDEVICE openChosen(BridgeHost* host) {
    QByteArray dev = host->ChosenDeviceString().toLocal8Bit();
    if (dev.isEmpty()) return nullptr;
    HDEVICE h = nullptr;
    if (BSP_OpenDevice(dev.constData(), &h) != 0) return nullptr;
    return h;
}

// Remaining tries of the PIN (low four bits), or the failed read's code.
uint32_t pinInfo(HDEVICE h, unsigned char pinId, uint32_t* retry) {
    CBSPTransaction trans(h);
    // A failed transaction gives 0x80000010. *retry is written only when the read succeeds.
    if (!trans.ok()) return 0x80000010;
    unsigned char info[256] = {0};
    unsigned int len = 2;
    uint32_t rv = FSP_GetPinInfo(h, pinId, info, &len);
    if (rv) return rv;
    *retry = info[0] & 0x0F;
    return 0;
}

void statusBlock(unsigned char* block, uint32_t result) {
    // The block must hold 128 bytes. The status goes in its first four bytes, little-endian, and
    // the rest is zeroed.
    memset(block, 0, 128);
    PutLe32(block, result);
}

}  // namespace

uint32_t ManagerBridge::SendPinToFIFO() {
    // The choice follows the change flag's current value; the flag is not cleared here.
    return g_bIsChangePINFiFOToRead ? SendChangePin() : SendVerifyPin();
}

uint32_t ManagerBridge::SendVerifyPin() {
    HDEVICE h = openChosen(m_host);
    if (!h) {
        m_host->Message(2, U("错误"), U("设备已拔出"));
        // With no token, the reply pipe is opened and closed with nothing written, and the
        // device-removed box is shown first.
        return static_cast<uint32_t>(WriteReply(nullptr, 0, "mkfifo error\n", "open error\n"));
    }
    unsigned char block[128] = {0};
    QString pin;
    if (m_host->AskPin(&pin)) {
        QByteArray b = pin.toLatin1();
        // The PIN is cut to 127 bytes so at least one zero follows it. For example, 130 characters
        // copy 127, and byte 127 stays 0.
        memcpy(block, b.constData(), static_cast<size_t>(b.size() < 127 ? b.size() : 127));
        b.fill('\0');
    } else {
        memcpy(block, "Cancel", 6);
    }
    pin.fill(QChar(0));
    int rc = WriteReply(block, sizeof block, "mkfifo error\n", "open error\n");
    wipe(block, sizeof block);
    BSP_CloseDevice(h);
    return static_cast<uint32_t>(rc);
}

uint32_t ManagerBridge::SendChangePin() {
    // Taken and reset as the request is served, so that an administrator
    // change asked for meanwhile is not reset with this one.
    unsigned char pinId = g_bIsUserPin.exchange(1) ? 0 : 1;
    uint32_t result = 0, retry = 0;
    QByteArray newPin;
    HDEVICE h = openChosen(m_host);
    tagDEVICE_INFOMATION info;
    memset(&info, 0, sizeof info);
    if (!h || BSP_GetDeviceInfo(h, &info) != 0) {
        m_host->Message(2, U("错误"), U("设备已拔出"));
        result = 0x0A000005;
    } else {
        bool showOld = ReadInitPinFlg(h, info.ulCOSVersion);
        QString oldText, newText;
        if (!m_host->AskChangePin(showOld, &oldText, &newText)) {
            uint32_t rv = pinInfo(h, pinId, &retry);
            // When the dialog is cancelled, the reply carries 0x0A000033 with a freshly read retry
            // count, or the error of a failed count read.
            result = rv ? rv : 0x0A000033;
        } else {
            // Hidden old field: the initial PIN that formatting gave this COS version.
            QByteArray oldPin = showOld ? oldText.toLatin1() : QByteArray(InitialUserPin(info.ulCOSVersion));
            newPin = newText.toLatin1();
            oldText.fill(QChar(0));
            newText.fill(QChar(0));
            uint32_t s = BSP_ChangePIN(h, 1, pinId, reinterpret_cast<const unsigned char*>(oldPin.constData()),
                                       static_cast<uint32_t>(oldPin.size()),
                                       reinterpret_cast<const unsigned char*>(newPin.constData()),
                                       static_cast<uint32_t>(newPin.size()));
            oldPin.fill('\0');
            bool written = true;
            // After a successful change on COS versions up to 63, a single byte 1 is written at
            // offset 0 of file 0x0006. If that write fails, the success turns into 0x0A000002, or
            // into the count read's error.
            if (s == 0 && info.ulCOSVersion <= 63) {
                CBSPTransaction trans(h);
                unsigned char one = 1;
                unsigned int len = 1;
                written = trans.ok() && FSP_WriteBinary(h, 0x0006, 0, &one, &len) == 0;
            }
            if (s == 0 && !written) {
                uint32_t rv = pinInfo(h, pinId, &retry);
                result = rv ? rv : 0x0A000002;
            } else if (s == 0) {
                result = 0;
                // The retry count of 6 on success is set directly, not read from the token.
                retry = 6;
            } else {
                if (isConfirm(s)) {
                    // A 6Cxx answer carries the wait in its low byte: 0x6C1E gives a 30-second
                    // type-2 prompt. The prompt's last status then goes through the same branches
                    // below; a timed-out 6Cxx lands in the final failure branch.
                    PressKeyRequest req = {2, h, static_cast<int>(s & 0xFF), pinId, 1, nullptr, 0};
                    PressKeyOutcome out;
                    memset(&out, 0, sizeof out);
                    s = static_cast<uint32_t>(m_host->PressKeyWait(req, &out));
                    if (s == 0) {
                        m_host->Message(1, U("提示"), U("修改密码成功"));
                        result = 0;
                        retry = 6;
                    }
                }
                if (s == 0) {
                    // answered above
                } else if (s == 0x6983) {
                    m_host->Message(0, U("错误"), U("KEY已经锁定"));
                    m_host->SetAllSubWindowsEnabled(false);
                    result = 0x0A000025;
                    retry = 0;
                } else if (s == 0x9302 || s == 0x6985) {
                    if (s == 0x9302) m_host->Message(0, U("错误"), U("等待按键确认超时！"));
                    uint32_t rv = pinInfo(h, pinId, &retry);
                    result = rv ? rv : (s == 0x9302 ? 0x0A00000F : 0x0A000033);
                } else if ((s & 0xFFF0) == 0x63C0 && (s & 0x0F) >= 2) {
                    m_host->Message(0, U("错误"), U("还有 %1 次尝试机会").arg(s & 0x0F));
                    result = s;
                    retry = s & 0x0F;
                } else if (s == 0x63C1) {
                    m_host->Message(0, U("错误"), U("密码错误，还仅有一次尝试机会"));
                    result = 0x0A000002;
                    retry = 1;
                } else if (s == 0x63C0) {
                    m_host->Message(0, U("错误"), U("密码已经锁定"));
                    m_host->SetAllSubWindowsEnabled(false);
                    result = 0x0A000025;
                    retry = 0;
                } else {
                    m_host->Message(0, U("错误"), U("修改密码失败"));
                    result = 0x0A000002;
                    // retry takes the low four bits of whatever status came back.
                    retry = s & 0x0F;
                }
            }
        }
    }
    unsigned char block[128] = {0};
    // Reply layout: result at 0..3, retry count at 4..7 and, only on success, the new PIN from
    // offset 8, at most 100 bytes.
    PutLe32(block, result);
    PutLe32(block + 4, retry);
    if (result == 0) memcpy(block + 8, newPin.constData(), static_cast<size_t>(newPin.size() < 100 ? newPin.size() : 100));
    newPin.fill('\0');
    int rc = WriteReply(block, sizeof block, "mkfifo error\n", "open error\n");
    wipe(block, sizeof block);
    if (h) BSP_CloseDevice(h);
    return static_cast<uint32_t>(rc);
}

void ManagerBridge::CloseTipHandles() {
    // The container is freed before its device is closed. Both pointers are reset, so a second
    // call does nothing.
    if (m_hTipContainer) BSP_FreeContainer(static_cast<HCONTAINER>(m_hTipContainer));
    m_hTipContainer = nullptr;
    if (m_hTipDevice) BSP_CloseDevice(static_cast<HDEVICE>(m_hTipDevice));
    m_hTipDevice = nullptr;
}

uint32_t ManagerBridge::SendSetTipParamToFIFO() {
    MLOG(LOG_LEVEL_DEBUG)("SendSetTipParamToFIFO in ...\n");
    RequestParams p = CurrentParams();
    // Earlier tip handles are released first. On success the device and container stay open for
    // the next "SignTip". If the container is not found, the device stays open but the container
    // is null, so "SignTip" is refused.
    CloseTipHandles();
    uint32_t result = 0;
    if (p.bTipNameTooLong) {
        // A name that does not fit is refused, not cut.
        result = 0x0A000009;
    } else {
        HDEVICE h = openChosen(m_host);
        if (!h) {
            m_host->Message(2, U("错误"), U("设备已拔出"));
            result = 0x0A000005;
        } else {
            m_hTipDevice = h;
            HCONTAINER c = nullptr;
            if (BSP_FindContainer(h, p.szTipContainerName, &c) != 0 || !c) {
                m_host->Message(0, U("错误"), QString::fromLocal8Bit(p.szTipContainerName));
                result = 0x0A000005;
            } else {
                m_hTipContainer = c;
            }
        }
    }
    unsigned char block[128];
    statusBlock(block, result);
    return static_cast<uint32_t>(WriteReply(block, sizeof block, "mkfifo error:%s\n", "open error:%s\n"));
}

uint32_t ManagerBridge::SendPINTipToFIFO() {
    RequestParams p = CurrentParams();
    // Closing the tip handles here means a PIN prompt served between "SetTipParam" and "SignTip"
    // makes the signing answer 0x0A000005.
    CloseTipHandles();
    HDEVICE h = openChosen(m_host);
    if (!h) {
        m_host->Message(2, U("错误"), U("设备已拔出"));
        return static_cast<uint32_t>(WriteReply(nullptr, 0, "mkfifo error\n", "open error\n"));
    }
    m_hTipDevice = h;
    // A type-1 prompt with the requested wait, PIN id and secure-message byte; its last status is
    // sent back unchanged.
    PressKeyRequest req = {1, h, p.g_nWaitTime, p.g_bPINID, p.g_bSecureMsg, nullptr, 0};
    PressKeyOutcome out;
    memset(&out, 0, sizeof out);
    int result = m_host->PressKeyWait(req, &out);
    unsigned char block[128];
    statusBlock(block, static_cast<uint32_t>(result));
    int rc = WriteReply(block, sizeof block, "mkfifo error\n", "open error\n");
    CloseTipHandles();
    return static_cast<uint32_t>(rc);
}

uint32_t ManagerBridge::SendSignTipToFIFO() {
    MLOG(LOG_LEVEL_DEBUG)("SendSignTipToFIFO in...\n");
    RequestParams p = CurrentParams();
    // The reply is 2048 bytes: status at 0, signature length at 4, signature from 8. The length is
    // capped at 2040 so that 8 + 2040 fills the block exactly.
    unsigned char block[2048] = {0};
    uint32_t result;
    if (!m_hTipDevice || !m_hTipContainer) {
        result = 0x0A000005;  // no "SetTipParam" before
    } else {
        PressKeyRequest req = {3, m_hTipDevice, p.g_nWaitTime, 0, 0, m_hTipContainer, p.g_bKeyUsage};
        PressKeyOutcome out;
        memset(&out, 0, sizeof out);
        result = static_cast<uint32_t>(m_host->PressKeyWait(req, &out));
        if (result == 0) {
            unsigned long len = out.sigLen > 2040 ? 2040 : out.sigLen;
            PutLe32(block + 4, static_cast<uint32_t>(len));
            memcpy(block + 8, out.sig, len);
        }
    }
    PutLe32(block, result);
    int rc = WriteReply(block, sizeof block, "mkfifo error:%s\n", "open error:%s\n");
    MLOG(LOG_LEVEL_DEBUG)("SendSignTipToFIFO out\n");
    return static_cast<uint32_t>(rc);
}

uint32_t ManagerBridge::ShowRetryTip() {
    RequestParams p = CurrentParams();
    // The main window is hidden while the box is up. A count of 0 shows the lock text and disables
    // the actions. The counts 1 and 101 to 106 have fixed texts, and any other number shows the
    // tries-left text with that number, such as 3. The reply is always "OK".
    g_bIsMainWindowsHide = 1;
    m_host->SetMainWindowHidden(true);
    int code = p.g_nRetryCount;
    const char* text = nullptr;
    switch (code) {
    case 0: text = "密码已经锁定"; break;
    case 1: text = "您输入的用户密码错误，您仅剩一次机会，再次输入错误密码，USBKey将被锁定！"; break;
    case 101: text = "为了您网上交易的安全，请使用管理工具修改初始密码！"; break;
    case 102: text = "USBKey密码长度不能少于6个字符"; break;
    case 103:
        text = "操作过程发生错误，可能是读写过程中拔掉导致掉电或其他程序正在占用USBKey所致\n"
               "请关闭当前操作窗口,确认USBKey插好后重试！";
        break;
    case 104: text = "取消验证！"; break;
    case 105: text = "按键超时！"; break;
    case 106: text = "签名取消！"; break;
    default: break;
    }
    if (code == 0) {
        m_host->Message(2, U("错误"), U(text));
        m_host->SetAllSubWindowsEnabled(false);
    } else if (text) {
        m_host->Message(0, U("错误"), U(text));
    } else {
        m_host->Message(0, U("错误"), U("您的密码输入有误，还有%1 次尝试机会，请核对后重新输入").arg(code));
    }
    g_bIsMainWindowsHide = 0;
    m_host->SetMainWindowHidden(false);
    unsigned char block[128] = {0};
    memcpy(block, "OK", 2);
    int rc = WriteReply(block, sizeof block, "mkfifo c error\n", "open c error\n");
    if (rc == 3) MLOG(LOG_LEVEL_ERROR)("write_size c error\n");
    return static_cast<uint32_t>(rc);
}

uint32_t ManagerBridge::SendInitDeviceToFIFO() {
    MLOG(LOG_LEVEL_DEBUG)("SendInitDeviceToFIFO start...\n");
    g_bIsMainWindowsHide = 1;
    m_host->SetMainWindowHidden(true);
    uint32_t result = 0;
    // Refresh is tried once when no token is selected. Each failure before formatting gives
    // 0x0A000023, except a failed PIN-count read, which passes its own code.
    if (m_host->ChosenDeviceString().isEmpty()) m_host->Refresh();
    HDEVICE h = nullptr;
    if (m_host->ChosenDeviceString().isEmpty()) {
        MLOG(LOG_LEVEL_ERROR)("Device is removed\n");
        result = 0x0A000023;
    } else if (!(h = openChosen(m_host))) {
        MLOG(LOG_LEVEL_ERROR)("Open Device error\n");
        result = 0x0A000023;
    } else {
        tagDEVICE_INFOMATION info;
        memset(&info, 0, sizeof info);
        uint32_t retry = 0;
        if (BSP_GetDeviceInfo(h, &info) != 0) {
            MLOG(LOG_LEVEL_ERROR)("Get Device Info error\n");
            result = 0x0A000023;
        } else if (uint32_t rv = pinInfo(h, 0, &retry)) {
            MLOG(LOG_LEVEL_ERROR)("Get PIN Info error\n");
            result = rv;
        } else {
            // FormatDevice gets this fixed 6-character PIN and the device's COS version. When it
            // fails, its last status decides: 0x6985 gives 0x0A000033, 0x9302 gives 0x0A00000F,
            // and any other status is passed on raw.
            char pin[] = "590417";
            if (FormatDevice(h, pin, 6, info.ulCOSVersion, m_host->DialogParent())) {
                result = 0;
                m_host->Refresh();
            } else {
                const uint32_t s = FormatDeviceLastStatus();
                if (s == 0x6985 || s == 0x9302) {
                    m_host->Message(1, U("提示信息"), U("初始化失败！"));
                    result = s == 0x6985 ? 0x0A000033 : 0x0A00000F;
                } else {
                    result = s;
                }
            }
        }
    }
    // The main window is shown again before the reply is written, so it is back even when the
    // write fails.
    g_bIsMainWindowsHide = 0;
    m_host->SetMainWindowHidden(false);
    unsigned char block[128];
    statusBlock(block, result);
    int rc = WriteReply(block, sizeof block, "Create c file error\n", "Open c file error\n");
    if (rc == 3) MLOG(LOG_LEVEL_ERROR)("write error, %s\n", strerror(errno));
    if (h) BSP_CloseDevice(h);
    MLOG(LOG_LEVEL_DEBUG)("SendInitDeviceToFIFO end...\n");
    return static_cast<uint32_t>(rc);
}

}  // namespace tolvamgr

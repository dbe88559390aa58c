/*
 * Shows a countdown prompt while the token waits for a button press, and polls the token once a
 * second until it answers. SetType picks one of four modes: verify PIN, change PIN, a key-press
 * wait that returns signed transaction data, or initialisation. It then starts the timer.
 * SetPinType and SetDealParam supply values that update reads, so they must be set before the
 * first tick. Each tick, update issues the mode's wait call, accepts the dialog once the status
 * leaves the waiting range, and rejects it when the countdown reaches zero. The final status stays
 * in m_Ret, and mode 3's output is read back with GetSignResult.
 */
#include <string.h>
#include <unistd.h>

#include <QApplication>
#include <QDesktopWidget>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "BSPProvider.h"
#include "FSPProvider.h"
#include "device.h"
#include "dialogs.h"

namespace {

// Status words whose high byte matches this value mean the token is still waiting; any other value
// ends the poll.
bool Waiting(unsigned int sw) { return (sw & 0xFF00) == 0x6C00; }

}  // namespace

// The one-second timer is created stopped; only SetType starts it, so update never runs before a
// mode and device are set.
PressKeyTipDlg::PressKeyTipDlg(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("PressKeyTipDlg"));
    memset(m_ucSignedBuf, 0, sizeof(m_ucSignedBuf));
    m_key = new QLabel(this);
    m_key->setObjectName(QStringLiteral("label_key"));
    m_cap = new QLabel(this);
    m_cap->setObjectName(QStringLiteral("Label_cap"));
    m_tip = new QLabel(this);
    m_tip->setObjectName(QStringLiteral("label_tip"));
    m_left = new QLabel(this);
    m_left->setObjectName(QStringLiteral("label_lefttime"));
    auto* text = new QVBoxLayout;
    text->addWidget(m_cap);
    text->addWidget(m_tip);
    text->addWidget(m_left);
    auto* row = new QHBoxLayout(this);
    row->addWidget(m_key);
    row->addLayout(text);
    m_timer = new QTimer(this);
    m_timer->setInterval(1000);
    connect(m_timer, &QTimer::timeout, this, &PressKeyTipDlg::update);
}

// Returns false without starting the timer when the prompt image cannot be loaded. A type outside
// 1 to 4 leaves the caption and tip empty but still starts the timer, and update then only counts
// down.
bool PressKeyTipDlg::SetType(int nShowType, void* hDevice, int nWaitTime) {
    static const char* const kLines[][2] = {
        {"验证USBKey口令，请按键确认", "按“OK”键表示确认，按“C”键表示取消"},
        {"修改USBKey口令，请按键确认", "按“OK”键表示确认，按“C”键表示取消"},
        {"请先确认USBKey显示的交易数据", "按“OK”键确认交易，按“C”键取消交易"},
        {"初始化，请按键确认", "按“OK”键表示确认，按“C”键表示取消"},
    };
    QPixmap pic(QStringLiteral(":/new/title/QXRes/Ex-6.bmp"));
    if (pic.isNull()) {
        ShowInfoBox(QStringLiteral("Error"),
                    QStringLiteral("Tip image is not found!Please confirm the image is in crurent path.!"));
        return false;
    }
    m_key->setPixmap(pic);
    m_nShowType = nShowType;
    m_hDevice = hDevice;
    m_waitTime = nWaitTime;
    if (nShowType >= 1 && nShowType <= 4) {
        m_cap->setText(QString::fromUtf8(kLines[nShowType - 1][0]));
        m_tip->setText(QString::fromUtf8(kLines[nShowType - 1][1]));
    }
    m_left->setText(QStringLiteral("剩余：") + QString::number(m_waitTime) + QStringLiteral("秒"));
    adjustSize();
    if (QScreen* s = QGuiApplication::primaryScreen()) move(s->geometry().center() - rect().center());
    m_timer->start();
    return true;
}

void PressKeyTipDlg::SetPinType(int nPinType, unsigned char bSecureMsg) {
    m_nPinType = nPinType;
    m_bSecureMsg = bSecureMsg;
}

void PressKeyTipDlg::SetDealParam(void* hContainer, unsigned char bKeyUsage) {
    m_hContainer = hContainer;
    m_bKeyUsage = bKeyUsage;
}

// With a null pOut only the length is returned, so a caller can size its buffer first; the buffer
// passed afterwards must hold that many bytes.
unsigned long PressKeyTipDlg::GetSignResult(unsigned char* pOut) const {
    if (m_ulSignedBufLen == 0 || pOut == nullptr) return m_ulSignedBufLen;
    memcpy(pOut, m_ucSignedBuf, m_ulSignedBufLen);
    return m_ulSignedBufLen;
}

// m_waitTime is decremented before polling, so a wait of 60 gives at most 60 polls, and the dialog
// rejects on the tick that brings it to 0 unless the token answered first.
void PressKeyTipDlg::update() {
    --m_waitTime;
    HDEVICE h = static_cast<HDEVICE>(m_hDevice);
    switch (m_nShowType) {
    case 1:
    case 2: {
        {
            CBSPTransaction t(h);
            m_Ret = static_cast<int>(m_nShowType == 1
                                         ? FSP_WaitForVerifyPIN(h, static_cast<unsigned char>(m_bSecureMsg),
                                                                static_cast<unsigned char>(m_nPinType))
                                         : FSP_WaitForChangePIN(h, 1, 0));
        }
        if (!Waiting(static_cast<unsigned int>(m_Ret))) {
            m_timer->stop();
            accept();
            return;
        }
        break;
    }
    case 3: {
        unsigned int len = sizeof(m_ucSignedBuf);
        {
            CBSPTransaction t(h);
            m_Ret = static_cast<int>(FSP_WaitForKeyPress(m_hContainer, m_bKeyUsage, m_ucSignedBuf, &len));
        }
        m_ulSignedBufLen = len;
        // A status of 0 keeps the returned length; any other final status clears it, so
        // GetSignResult reports no signed data.
        if (m_Ret == 0 || !Waiting(static_cast<unsigned int>(m_Ret))) {
            if (m_Ret != 0) m_ulSignedBufLen = 0;
            m_timer->stop();
            accept();
            return;
        }
        break;
    }
    case 4: {
        uint32_t r = Init3F00ForCOS40(h);
        m_Ret = static_cast<int>(r);
        // Init3F00ForCOS40 takes the device itself rather than a container, and a result of 1 also
        // ends the wait.
        if (r == 1 || !Waiting(r)) {
            m_timer->stop();
            accept();
            return;
        }
        break;
    }
    default:
        break;
    }
    m_left->setText(QStringLiteral("剩余：") + QString::number(m_waitTime) + QStringLiteral("秒"));
    if (m_waitTime <= 0) {
        m_timer->stop();
        reject();
    }
}

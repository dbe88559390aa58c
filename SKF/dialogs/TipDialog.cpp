/*
 * Counts down while the owner presses the token's key. SetPinType or SetDealParam must run before
 * SetType, because SetType starts the timer. Each tick TimerUpdate polls the token: for
 * verification or change through a device transaction, and for signing through
 * FSP_WaitForKeyPress, which writes into signBuf. The dialog accepts once the status leaves 6Cxx
 * and rejects when the count reaches zero.
 */
#include "TipDialog.h"

#include <QLabel>
#include <QTextCodec>
#include <QThread>
#include <QVBoxLayout>
#include <cstring>

#include "DialogHost.h"
#include "SKFFrame.h"

namespace {

bool isConfirm(uint32_t s) { return (s & 0xFF00u) == 0x6C00 && s <= 0xFFFF; }

QLabel* label(QWidget* parent, const char* name, const char* textUtf8) {
    auto* l = new QLabel(QString::fromUtf8(textUtf8), parent);
    l->setObjectName(QString::fromLatin1(name));
    return l;
}

}  // namespace

TipDialog::TipDialog(QWidget* parent)
    : QDialog(parent), result(0), waitTime(0), type(0), hDevice(nullptr), pinType(0), secureMsg(0), signLen(4096),
      keyUsage(0), hContainer(nullptr) {
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF8"));
    memset(signBuf, 0, sizeof signBuf);
    setObjectName(QStringLiteral("TipDialog"));
    setWindowTitle(QString::fromUtf8("提示"));
    auto* layout = new QVBoxLayout(this);
    checkLabel = label(this, "checkLabel", "");
    tipLabel = label(this, "tipLabel", "按“OK”键确认交易，或者按“C“键取消交易");
    timerLabel = label(this, "timerLabel", "");
    layout->addWidget(checkLabel);
    layout->addWidget(tipLabel);
    layout->addWidget(timerLabel);
    connect(&timer, &QTimer::timeout, this, &TipDialog::TimerUpdate);
}

void TipDialog::SetPinType(int nPinType, unsigned char bSecureMsg) {
    pinType = nPinType;
    secureMsg = bSecureMsg;
}

void TipDialog::SetDealParam(void* container, unsigned char bKeyUsage) {
    hContainer = container;
    keyUsage = bKeyUsage;
}

void TipDialog::SetType(int nType, void* device, int nWaitTime) {
    type = nType;
    hDevice = device;
    waitTime = nWaitTime;
    // Closed before its first poll the token still waits: never report 0.
    result = static_cast<int>(0x6C00u | static_cast<unsigned>(nWaitTime > 0 && nWaitTime < 255 ? nWaitTime : 255));
    switch (nType) {
    case 1:
        checkLabel->setText(QString::fromUtf8("验证USBKey安全密码，请按键确认"));
        tipLabel->setText(QString::fromUtf8("按“OK”键表示确认，按“C”键表示取消"));
        break;
    case 2:
        checkLabel->setText(QString::fromUtf8("修改USBKey安全密码，请按键确认"));
        tipLabel->setText(QString::fromUtf8("按“OK”键表示确认，按“C”键表示取消"));
        break;
    case 3:
        checkLabel->setText(QString::fromUtf8("请先确认USBKey显示的交易数据"));
        tipLabel->setText(QString::fromUtf8("按“OK”键确认交易，按“C”键取消交易"));
        break;
    default:
        break;
    }
    showLeft();
    timer.start(DialogTickMs());
}

unsigned int TipDialog::GetSignResult(unsigned char* pOut) const {
    // With signLen at 0 nothing is copied; otherwise pOut must hold signLen bytes, at most the
    // 4096 of signBuf.
    if (pOut && signLen) memcpy(pOut, signBuf, signLen);
    return signLen;
}

void TipDialog::showLeft() {
    timerLabel->setText(QString::fromUtf8("剩余：") + QString::number(waitTime) + QString::fromUtf8("秒"));
}

void TipDialog::TimerUpdate() {
    --waitTime;
    HDEVICE dev = static_cast<HDEVICE>(hDevice);
    if (type == 1 || type == 2) {
        CBSPTransaction trans(dev);
        // When the transaction fails, result keeps its earlier 6Cxx value, so that tick counts
        // down without closing.
        if (trans.ok()) {
            result = static_cast<int>(type == 1 ? FSP_WaitForVerifyPIN(dev, secureMsg, static_cast<unsigned char>(pinType))
                                                : FSP_WaitForChangePIN(dev, secureMsg, static_cast<unsigned char>(pinType)));
        }
        if (!isConfirm(static_cast<uint32_t>(result))) {
            timer.stop();
            QDialog::accept();
            return;
        }
    } else if (type == 3) {
        signLen = sizeof signBuf;
        // Each poll offers 256 bytes. signLen becomes the returned length on success and 0 on any
        // other closing status.
        unsigned int len = 256;
        uint32_t rv = FSP_WaitForKeyPress(hContainer, keyUsage, signBuf, &len);
        result = static_cast<int>(rv);
        if (rv == 0 || !isConfirm(rv)) {
            signLen = rv == 0 ? len : 0;
            timer.stop();
            // Blocks for one more tick before closing.
            QThread::msleep(static_cast<unsigned long>(DialogTickMs()));
            QDialog::accept();
            return;
        }
    }
    showLeft();
    // A timeout rejects with the last 6Cxx still in result, and TimeLeft then reports 0.
    if (waitTime <= 0) {
        timer.stop();
        QDialog::reject();
    }
}

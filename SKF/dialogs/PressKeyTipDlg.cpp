/*
 * Shows the key-press prompt with its picture. SetType fills the texts and starts a one-tick
 * timer. Each tick in update() takes one second off the count and, for types 2 and 4, asks the
 * token for its status. The dialog accepts once that status leaves the 6Cxx range and rejects when
 * the seconds run out; getResult() returns the last status either way.
 */
#include "PressKeyTipDlg.h"

#include <QLabel>
#include <QPixmap>
#include <QTextCodec>
#include <QVBoxLayout>

#include "DialogHost.h"
#include "SKFFrame.h"

namespace {

// True only for a 16-bit value whose high byte is 0x6C: 0x6C1E passes, while 0x9000 and 0x16C00
// fail.
bool isConfirm(uint32_t s) { return (s & 0xFF00u) == 0x6C00 && s <= 0xFFFF; }

QLabel* label(QWidget* parent, const char* name) {
    auto* l = new QLabel(parent);
    l->setObjectName(QString::fromLatin1(name));
    return l;
}

}  // namespace

PressKeyTipDlg::PressKeyTipDlg(QWidget* parent)
    : QDialog(parent), m_waitTime(0), m_nShowType(0), m_Ret(0), m_hDevice(nullptr), m_bImage(false) {
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF8"));
    setObjectName(QStringLiteral("PressKeyTipDlg"));
    setWindowTitle(QString::fromUtf8("提示"));
    auto* layout = new QVBoxLayout(this);
    label_key = label(this, "label_key");
    Label_cap = label(this, "Label_cap");
    label_tip = label(this, "label_tip");
    label_lefttime = label(this, "label_lefttime");
    layout->addWidget(label_key, 0, Qt::AlignHCenter);
    layout->addWidget(Label_cap);
    layout->addWidget(label_tip);
    layout->addWidget(label_lefttime);
    QPixmap pic(QStringLiteral(":/new/prefix1/Ex-6B.bmp"));
    if (!pic.isNull()) {
        label_key->setPixmap(pic);
        m_bImage = true;
    }
    connect(&m_timer, &QTimer::timeout, this, &PressKeyTipDlg::update);
}

void PressKeyTipDlg::SetType(int nShowType, void* hDevice, int nWaitTime) {
    m_nShowType = nShowType;
    m_hDevice = hDevice;
    m_waitTime = nWaitTime;
    // Without the picture, only an error box is shown, and neither the texts nor the timer are set
    // up.
    if (!m_bImage) {
        ShowDialogMessage(false, "Error", "Tip image is not found!Please confirm the image is in crurent path.!");
        return;
    }
    const char* cap = "";
    const char* tip = "按“OK”键表示确认，按“C”键表示取消";
    switch (nShowType) {
    case 1: cap = "验证密匣口令，请按键确认"; break;
    case 2: cap = "修改密匣口令，请按键确认"; break;
    case 3:
        cap = "请先确认密匣显示的交易数据";
        tip = "按“OK”键确认交易，按“C”键取消交易";
        break;
    case 4: cap = "初始化，请按键确认"; break;
    default: break;
    }
    Label_cap->setText(QString::fromUtf8(cap));
    label_tip->setText(QString::fromUtf8(tip));
    label_lefttime->setText(QString::fromUtf8("剩余：") + QString::number(m_waitTime) + QString::fromUtf8("秒"));
    m_timer.start(DialogTickMs());
}

void PressKeyTipDlg::update() {
    --m_waitTime;
    HDEVICE dev = static_cast<HDEVICE>(m_hDevice);
    if (m_nShowType == 2) {
        CBSPTransaction trans(dev);
        if (trans.ok()) m_Ret = static_cast<int>(FSP_WaitForChangePIN(dev, 1, 0));
        if (!isConfirm(static_cast<uint32_t>(m_Ret))) {
            m_timer.stop();
            QDialog::accept();
            return;
        }
    } else if (m_nShowType == 4) {
        m_Ret = static_cast<int>(Init3F00ForCOS40(dev));
        // Besides any status outside 6Cxx, a status of 1 also closes the prompt.
        if (m_Ret == 1 || !isConfirm(static_cast<uint32_t>(m_Ret))) {
            m_timer.stop();
            QDialog::accept();
            return;
        }
    }
    label_lefttime->setText(QString::fromUtf8("剩余：") + QString::number(m_waitTime) + QString::fromUtf8("秒"));
    // A timeout rejects and leaves m_Ret at the last polled status; for types that never poll, it
    // stays at its initial 0.
    if (m_waitTime <= 0) {
        m_timer.stop();
        QDialog::reject();
    }
}

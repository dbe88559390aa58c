// Plain default dialogs of the manager's bridge component; a main window
// overrides them with its own.
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <cstring>

#include "BSPLower.h"
#include "BSPProvider.h"
#include "FSPProvider.h"
#include "ManagerBridge.h"
#include "ManagerInternal.h"
#include "device.h"

namespace tolvamgr {

namespace {

// A status counts as "waiting for the key" when it fits in 16 bits and its high byte is 0x6C. For
// example, 0x6C1E passes, while 0x16C00 fails the range test. The prompt keeps polling only on
// such answers.
bool isConfirm(uint32_t s) { return (s & 0xFF00u) == 0x6C00 && s <= 0xFFFF; }

QString U(const char* s) { return QString::fromUtf8(s); }

// The default countdown: polls the token every tick.
class BridgePressKeyDlg : public QDialog {
public:
    // The request is copied, but the outcome pointer is kept, so the outcome must stay valid until
    // the dialog closes. m_wait starts at the request's seconds.
    BridgePressKeyDlg(const PressKeyRequest& req, PressKeyOutcome* out) : m_req(req), m_out(out) {
        setObjectName(QStringLiteral("BridgePressKeyDlg"));
        setWindowTitle(U("提示"));
        m_wait = req.nWaitTime;
        auto* layout = new QVBoxLayout(this);
        // Types 3, 4 and 2 have their own captions; type 1 and any other value get the
        // verification caption.
        const char* cap = req.nShowType == 3 ? "请先确认USBKey显示的交易数据"
                          : req.nShowType == 4 ? "初始化，请按键确认"
                          : req.nShowType == 2 ? "修改USBKey安全密码，请按键确认"
                                               : "验证USBKey安全密码，请按键确认";
        layout->addWidget(new QLabel(U(cap), this));
        m_left = new QLabel(this);
        m_left->setObjectName(QStringLiteral("leftLabel"));
        layout->addWidget(m_left);
        showLeft();
        connect(&m_timer, &QTimer::timeout, this, [this] { tick(); });
        // The timer fires once per TickMs (1000 ms by default), and each tick counts as one second
        // of the countdown.
        m_timer.start(TickMs());
    }
    int result() const { return m_ret; }

private:
    void showLeft() { m_left->setText(U("剩余：") + QString::number(m_wait) + U("秒")); }
    void finish(bool accepted) {
        m_timer.stop();
        if (accepted) accept();
        else reject();
    }
    void tick() {
        // The countdown is decremented before polling. A wait of 30 gives at most 30 polls, and a
        // wait of 0 still polls once before the dialog rejects itself.
        --m_wait;
        HDEVICE h = static_cast<HDEVICE>(m_req.hDevice);
        switch (m_req.nShowType) {
        case 1:
        case 2: {
            CBSPTransaction trans(h);
            if (trans.ok())
                m_ret = static_cast<int>(m_req.nShowType == 1
                                             ? FSP_WaitForVerifyPIN(h, m_req.bSecureMsg, static_cast<unsigned char>(m_req.nPinType))
                                             : FSP_WaitForChangePIN(h, 1, 0));
            // Any answer other than 6Cxx ends the prompt as accepted, and m_ret holds that status:
            // 0 on success, or an error the caller maps.
            if (!isConfirm(static_cast<uint32_t>(m_ret))) return finish(true);
            break;
        }
        case 3: {
            // len goes in as the capacity 256 and comes back as the signature length.
            unsigned int len = 256;
            uint32_t rv;
            {
                // The transaction's scope ends before the sleep, so the token is released while
                // the prompt stays up for one more tick.
                CBSPTransaction trans(h);
                rv = FSP_WaitForKeyPress(m_req.hContainer, m_req.bKeyUsage, m_out->sig, &len);
            }
            m_ret = static_cast<int>(rv);
            if (rv == 0 || !isConfirm(rv)) {
                // sigLen is set only when the signing returned 0; any other final status leaves it
                // 0.
                m_out->sigLen = rv == 0 ? len : 0;
                QThread::msleep(static_cast<unsigned long>(TickMs()));
                return finish(true);
            }
            break;
        }
        case 4:
            // Formatting is retried on each tick until it stops answering 6Cxx.
            m_ret = static_cast<int>(Init3F00ForCOS40(h));
            if (m_ret == 1 || !isConfirm(static_cast<uint32_t>(m_ret))) return finish(true);
            break;
        default:
            break;
        }
        showLeft();
        // On a timeout the dialog rejects itself, and result() still reports the last 6Cxx status.
        if (m_wait <= 0) finish(false);
    }

    PressKeyRequest m_req;
    PressKeyOutcome* m_out;
    int m_wait = 0;
    int m_ret = 0;
    QTimer m_timer;
    QLabel* m_left;
};

// The field is masked as a password and capped in length: AskPin uses 16 and AskChangePin uses 12.
QLineEdit* pinField(QWidget* parent, const char* name, int maxLen) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(QString::fromLatin1(name));
    e->setEchoMode(QLineEdit::Password);
    e->setMaxLength(maxLen);
    return e;
}

}  // namespace

bool BridgeHost::AskPin(QString* pin) {
    QDialog dlg;
    dlg.setObjectName(QStringLiteral("BridgePinDlg"));
    dlg.setWindowTitle(U("验证USBKey密码"));
    auto* form = new QFormLayout(&dlg);
    QLineEdit* edit = pinField(&dlg, "PINEdit", 16);
    form->addRow(U("USBKey密码："), edit);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dlg);
    form->addRow(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dlg, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);
    dlg.setWindowFlags(Qt::WindowStaysOnTopHint | Qt::Dialog);
    // The text is handed back only after OK; the fields are children of dlg and are destroyed with
    // it.
    if (dlg.exec() != QDialog::Accepted) return false;
    *pin = edit->text();
    return true;
}

bool BridgeHost::AskChangePin(bool bShowOldPin, QString* oldPin, QString* newPin) {
    QDialog dlg;
    dlg.setObjectName(QStringLiteral("BridgeChangePinDlg"));
    dlg.setWindowTitle(bShowOldPin ? U("修改USBKey密码") : U("设置USBKey密码"));
    auto* form = new QFormLayout(&dlg);
    QLineEdit* oldEdit = pinField(&dlg, "oldPINEdit", 12);
    QLineEdit* newEdit = pinField(&dlg, "newPINEdit", 12);
    QLineEdit* confirmEdit = pinField(&dlg, "confirmnewPINEdit", 12);
    if (bShowOldPin) form->addRow(U("原USBKey密码："), oldEdit);
    else oldEdit->hide();
    form->addRow(U("新USBKey密码："), newEdit);
    form->addRow(U("确认新USBKey密码："), confirmEdit);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dlg);
    form->addRow(buttons);
    // OK accepts only when the new PIN has at least 6 characters and equals the confirmation;
    // otherwise the dialog stays open without a message. The old field is not checked.
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dlg, [&] {
        if (newEdit->text().size() >= 6 && newEdit->text() == confirmEdit->text()) dlg.accept();
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);
    if (dlg.exec() != QDialog::Accepted) return false;
    if (bShowOldPin) *oldPin = oldEdit->text();
    *newPin = newEdit->text();
    return true;
}

int BridgeHost::PressKeyWait(const PressKeyRequest& req, PressKeyOutcome* out) {
    BridgePressKeyDlg dlg(req, out);
    // The prompt is frameless, stays on top and bypasses the window manager. exec returns once the
    // dialog finishes from a tick.
    dlg.setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint | Qt::Dialog |
                       Qt::FramelessWindowHint);
    dlg.setAttribute(Qt::WA_ShowModal, true);
    dlg.exec();
    return dlg.result();
}

void BridgeHost::Message(int kind, const QString& title, const QString& text) {
    // This keeps the application running when this parentless box is the last window closed, for
    // example while the main window is hidden. The setting is left in place after the call.
    QApplication::setQuitOnLastWindowClosed(false);
    if (kind == 2) {
        QMessageBox::about(nullptr, title, text);
    } else {
        QMessageBox box(kind == 0 ? QMessageBox::Critical : QMessageBox::Information, title, text, QMessageBox::Ok);
        box.exec();
    }
}

}  // namespace tolvamgr

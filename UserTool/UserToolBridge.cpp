// The window as the host of the bridge component: the library's requests
// are answered with this program's own dialogs.
#ifdef USERTOOL_WITH_BRIDGE

#include <string.h>

#include <QApplication>
#include <QMessageBox>

#include "dialogs.h"
#include "mainwindow.h"

namespace {

// These flags are used for the press-key prompt: a frameless tool dialog that stays on top and is
// not managed by the window manager.
const Qt::WindowFlags kPromptFlags = Qt::Tool | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint |
                                     Qt::Dialog | Qt::FramelessWindowHint;

}  // namespace

// With no valid chosen slot (for example -1), the result is an empty string instead of an
// out-of-range read.
QString MainWindow::ChosenDeviceString() {
    if (m_nChosenDevice < 0 || m_nChosenDevice >= MAX_DEVICE_SLOTS) return QString();
    return QString::fromUtf8(g_DeviceStrList[m_nChosenDevice]);
}

// This only records the request. Passing false clears the flag but does not show the window again.
void MainWindow::SetMainWindowHidden(bool bHidden) {
    m_bHiddenByRequest = bHidden;
    if (bHidden) hide();
}

bool MainWindow::AskPin(QString* pin) {
    verifydlg dlg;
    dlg.setWindowFlags(Qt::WindowStaysOnTopHint | Qt::Dialog);
    // m_verifyDlg points at this stack dialog only while exec() runs, and it is reset before the
    // dialog is destroyed.
    m_verifyDlg = &dlg;
    dlg.active();
    const bool ok = dlg.exec() == QDialog::Accepted;
    m_verifyDlg = nullptr;
    // The PIN is written only when the dialog was accepted and a target was given.
    if (ok && pin) *pin = dlg.getPIN();
    return ok;
}

bool MainWindow::AskChangePin(bool bShowOldPin, QString* oldPin, QString* newPin) {
    ChangePINDlg dlg(nullptr, false, bShowOldPin);
    // As in AskPin, the pointer is live only during exec().
    m_changePINDlg = &dlg;
    const bool ok = dlg.exec() == QDialog::Accepted;
    m_changePINDlg = nullptr;
    if (ok) {
        if (oldPin) *oldPin = dlg.getOldPIN();
        if (newPin) *newPin = dlg.getNewPIN();
    }
    return ok;
}

int MainWindow::PressKeyWait(const tolvamgr::PressKeyRequest& req, tolvamgr::PressKeyOutcome* out) {
    PressKeyTipDlg dlg;
    dlg.setWindowFlags(kPromptFlags);
    dlg.setAttribute(Qt::WA_ShowModal, true);
    // sigLen is cleared first, so every early return reports no signature.
    if (out) out->sigLen = 0;
    // When the type cannot be set, the code is 0x6C00 with the wait time's low byte. For example,
    // a wait time of 30 gives 0x6C1E.
    if (!dlg.SetType(req.nShowType, req.hDevice, req.nWaitTime)) return 0x6C00 | (req.nWaitTime & 0xFF);
    dlg.SetPinType(req.nPinType, req.bSecureMsg);
    dlg.SetDealParam(req.hContainer, req.bKeyUsage);
    dlg.exec();
    if (out) {
        // The first call, with a null buffer, asks for the size. A result larger than out->sig is
        // dropped, with no copy.
        unsigned long n = dlg.GetSignResult(nullptr);
        if (n > sizeof(out->sig)) n = 0;
        out->sigLen = n ? dlg.GetSignResult(out->sig) : 0;
    }
    return dlg.getResult();
}

void MainWindow::Message(int kind, const QString& title, const QString& text) {
    // This keeps the application running when the box closes while no other window is visible. The
    // setting stays in force afterwards.
    QApplication::setQuitOnLastWindowClosed(false);
    // 0 shows a critical box, 1 an information box, and any other value an about box.
    if (kind == 0)
        QMessageBox::critical(nullptr, title, text, QMessageBox::Ok);
    else if (kind == 1)
        QMessageBox::information(nullptr, title, text);
    else
        QMessageBox::about(nullptr, title, text);
}

#endif

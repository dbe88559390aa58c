/*
 * Runs the PIN and countdown dialogs modally on the calling thread and returns their results
 * through out-pointers or members. The setters must run before TipShow, which reads the stored
 * device, PIN type, secure-message flag, container and key usage when it builds its dialog.
 * Afterwards GetResult, GetTimeLeft and GetSignResult read what the closed dialog left.
 */
#include "PopWindows.h"

#include <QByteArray>
#include <cstring>

#include "DialogHost.h"
#include "PinDialogs.h"
#include "TipDialog.h"

PopWindows::PopWindows()
    : hDevice(nullptr), nPinType(0), bSecureMsg(0), nResult(0), nTimeLeft(0), bKeyUsage(0), hContainer(nullptr), signLen(0) {
    memset(signBuf, 0, sizeof signBuf);
}

void PopWindows::SetParam(void* device, int pinType, unsigned char secureMsg) {
    hDevice = device;
    nPinType = pinType;
    bSecureMsg = secureMsg;
}

void PopWindows::SetDealParam(void* container, unsigned char keyUsage) {
    hContainer = container;
    bKeyUsage = keyUsage;
}

int PopWindows::ChangePinShow(char* pOldPIN, char* pNewPIN, bool bShowOldPin, bool bEntKey) {
    if (!EnsureDialogApp()) return 1;
    ChangePINDialog dlg(bShowOldPin, bEntKey);
    if (dlg.exec() != QDialog::Accepted) return 1;
    // The fields hold at most 12 characters.
    QByteArray oldPin = dlg.oldPIN().toLatin1();
    QByteArray newPin = dlg.newPIN().toLatin1();
    // Copies at most 12 bytes, the fields' cap, with no terminator, so the caller's buffers must
    // be larger and zeroed beforehand. The QByteArray copies are then filled with zeros.
    if (bShowOldPin && pOldPIN) memcpy(pOldPIN, oldPin.constData(), static_cast<size_t>(oldPin.size()));
    if (pNewPIN) memcpy(pNewPIN, newPin.constData(), static_cast<size_t>(newPin.size()));
    oldPin.fill('\0');
    newPin.fill('\0');
    return 0;
}

int PopWindows::VerifyPinShow(char* pPIN) {
    if (!EnsureDialogApp()) return 1;
    VerifyPINDialog dlg;
    if (dlg.exec() != QDialog::Accepted) return 1;
    QByteArray pin = dlg.getPIN().toLatin1();
    if (pPIN) memcpy(pPIN, pin.constData(), static_cast<size_t>(pin.size()));
    pin.fill('\0');
    return 0;
}

void PopWindows::TipShow(int nType, int nWaitTime) {
    // No display: the owner could not confirm, as if refused.
    if (!EnsureDialogApp()) {
        nResult = 0x6985;
        return;
    }
    TipDialog dlg;
    dlg.setWindowFlags(Qt::Tool | Qt::X11BypassWindowManagerHint | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    // Signing (type 3) takes the container and key usage, and the other types take the PIN type.
    // The signature is copied out only for type 3.
    if (nType == 3)
        dlg.SetDealParam(hContainer, bKeyUsage);
    else
        dlg.SetPinType(nPinType, bSecureMsg);
    dlg.SetType(nType, hDevice, nWaitTime);
    dlg.exec();
    nResult = dlg.getResult();
    nTimeLeft = dlg.TimeLeft();
    if (nType == 3) signLen = dlg.GetSignResult(signBuf);
}

int PopWindows::GetSignResult(unsigned char* pOut, unsigned int* pLen) const {
    if (!pLen) return nResult;
    // When there is room, this copies the signature and returns nResult. Otherwise *pLen gets the
    // needed length and that length is returned, which is nonzero whenever a signature exists;
    // localPrompt treats any nonzero return as no signature.
    if (pOut && *pLen >= signLen) {
        memcpy(pOut, signBuf, signLen);
        *pLen = signLen;
        return nResult;
    }
    *pLen = signLen;
    return static_cast<int>(signLen);
}

// Registers the library's dialogs as the answer to the PIN change questions
// of the PIN calls, to the key-press countdown of private-key operations and
// to formatting's key-press prompt.
#include <chrono>
#include <cstring>
#include <thread>

#include "DialogHost.h"
#include "PopWindows.h"
#include "PressKeyTipDlg.h"
#include "SKFFrame.h"
#include "bridge/OwnerBridge.h"
#include "device.h"

namespace {

uint32_t localPrompt(SkfOwnerQuery* q) {
    if (!q) return 1;
    PopWindows pw;
    switch (q->nRequest) {
    case SKF_OWNER_CHANGE_PIN: {
        char oldPin[64] = {0}, newPin[64] = {0};
        int r = pw.ChangePinShow(oldPin, newPin, q->bPinChanged != 0, false);
        if (r == 0) {
            memcpy(q->szPin, oldPin, strnlen(oldPin, sizeof oldPin - 1));
            memcpy(q->szNewPin, newPin, strnlen(newPin, sizeof newPin - 1));
        }
        volatile char* a = oldPin;
        volatile char* b = newPin;
        for (size_t i = 0; i < sizeof oldPin; ++i) a[i] = b[i] = 0;
        return r == 0 ? SKF_OWNER_ANSWERED : SKF_OWNER_CANCELLED;
    }
    case SKF_OWNER_KEY_TIP:
        if (!EnsureDialogApp()) return SKF_OWNER_CANCELLED;
        pw.SetParam(q->hDev, q->bAdmin, 1);
        pw.TipShow(2, static_cast<int>(q->ulValue));
        q->ulStatus = static_cast<uint32_t>(pw.GetResult());
        return SKF_OWNER_ANSWERED;
    case SKF_OWNER_SIGN_TIP: {
        // Not shown: the caller waits for the key without a window.
        if (!q->hContainer || !q->pbOut || !EnsureDialogApp()) return SKF_OWNER_CANCELLED;
        pw.SetDealParam(q->hContainer, q->bKeyUsage);
        pw.TipShow(3, static_cast<int>(q->ulValue));
        q->ulStatus = static_cast<uint32_t>(pw.GetResult());
        q->ulValue = static_cast<uint32_t>(pw.GetTimeLeft());
        unsigned int len = q->ulOutLen;
        if (q->ulStatus == 0 && (pw.GetSignResult(q->pbOut, &len) != 0 || len == 0 || len > q->ulOutLen))
            q->ulStatus = 0x6F00;  // a result that does not fit: no signature
        q->ulOutLen = q->ulStatus == 0 ? len : 0;
        return SKF_OWNER_ANSWERED;
    }
    default:
        return SKF_OWNER_CANCELLED;
    }
}

// Formatting waits for the key: the prompt formats again until the token answers.
uint32_t formatPrompt(int nType, HDEVICE hDevice, unsigned int ulWaitTime, void* /*pParent*/) {
    // No display: nothing to type here, the key on the token decides, so
    // wait for it without a window rather than refuse the formatting.
    if (!EnsureDialogApp()) return WaitForKeyThenFormat(hDevice, ulWaitTime);
    PressKeyTipDlg dlg;
    dlg.setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint | Qt::Dialog |
                       Qt::FramelessWindowHint);
    dlg.setAttribute(Qt::WA_ShowModal);
    dlg.SetType(nType, hDevice, static_cast<int>(ulWaitTime));
    dlg.exec();
    return static_cast<uint32_t>(dlg.getResult());
}

struct Registration {
    Registration() {
        SetLocalDialogPromptHandler(&localPrompt);
        SetFormatPromptHandler(&formatPrompt);
    }
};
const Registration g_registration;

}  // namespace

/*
 * Thin wrappers over the manager bridge: the PIN prompt runs only while the manager holds its
 * lock, and a remembered PIN is verified once and then cleared.
 */
#include "p11bridge.h"

#include "bridge/BridgeConfig.h"
#include "bridge/CommFunc.h"
#include "bridge/PressKey.h"

namespace p11 {

bool ManagerRunning() { return ManagerHoldsLock(); }

void ShowLockNotice() {
    if (ManagerHoldsLock()) RetryTipByFIFO(0);
}

uint32_t AskPinAndCheck(HDEVICE hDevice) {
    if (!ManagerHoldsLock()) return PRESSKEY_GENERAL_FAILURE;
    return static_cast<uint32_t>(GetPinAndCheckStatus(hDevice));
}

uint32_t RecheckCachedPin(HDEVICE hDevice) {
    if (g_LogStatus.nPinLen <= 0) return 0;
    const unsigned long rv = VerifyCachePin(hDevice);
    // Cleared whether or not the check passed, so a remembered PIN is verified at most once.
    ClearLogStatus();
    return static_cast<uint32_t>(rv);
}

void ForgetCachedPin() { ClearLogStatus(); }

}  // namespace p11

// The module's use of the manager bridge: the lock notice, the PIN prompt
// for a login without PIN, the remembered PIN. Without a running manager
// nothing waits on the pipes: the prompts report that no one can answer.
#pragma once

#include <cstdint>

#include "BSPLower.h"
#include "BSPProvider.h"

namespace p11 {
// Asks the manager to show the locked-PIN notice (when it runs).
void ShowLockNotice();
// 0 when the owner entered a PIN through the manager that the token took;
// else a bridge status (0x80000000 when no manager runs).
uint32_t AskPinAndCheck(HDEVICE hDevice);
bool ManagerRunning();
// Before a private-key operation: a remembered PIN is verified again and
// forgotten. 0 when there is none or it verified.
uint32_t RecheckCachedPin(HDEVICE hDevice);
// Forgets the remembered PIN (initialise, logout).
void ForgetCachedPin();
}  // namespace p11

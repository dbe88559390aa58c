// The module's use of the manager bridge: the lock notice, the PIN prompt
// for a login without PIN. The bridge is optional at link time; without it
// these report that the manager cannot be reached.
#pragma once

#include <cstdint>

#include "BSPLower.h"
#include "BSPProvider.h"

namespace p11 {
// 0 when the bridge could show the notice.
uint32_t ShowLockNotice();
// 0 when the owner entered a PIN that the token took; else a bridge status
// (0x80000000 when the manager is not reachable).
uint32_t AskPinAndCheck(HDEVICE hDevice);
bool BridgePresent();
}  // namespace p11

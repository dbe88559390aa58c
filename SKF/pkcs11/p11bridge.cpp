#include "p11bridge.h"

#include "bridge/CommFunc.h"

// Resolved when the bridge is linked into the library.
#pragma weak RetryTipByFIFO
unsigned long GetPinAndCheckStatus(void* hDevice) __attribute__((weak));

namespace p11 {

namespace {
constexpr uint32_t kNoManager = 0x80000000u;
}

bool BridgePresent() { return &GetPinAndCheckStatus != nullptr; }

uint32_t ShowLockNotice() {
    if (&RetryTipByFIFO == nullptr) return kNoManager;
    return RetryTipByFIFO(0);
}

uint32_t AskPinAndCheck(HDEVICE hDevice) {
    if (&GetPinAndCheckStatus == nullptr) return kNoManager;
    return static_cast<uint32_t>(GetPinAndCheckStatus(hDevice));
}

}  // namespace p11

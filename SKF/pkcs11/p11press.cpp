#include "p11press.h"

#include <cstring>

#include "BSPHelpers.h"
#include "asym/PressWait.h"
#include "bridge/BridgeConfig.h"
#include "bridge/PressKey.h"
#include "p11log.h"

namespace p11 {
namespace {

// The manager could not take the wait over: collect here instead.
constexpr uint32_t kNoManager = 0xFFFFFFFFu;

// 9090 is a wait without its time.
bool isWaiting(uint32_t sw) { return kasym::WaitsForPress(sw) || sw == 0x9090u; }

// The manager shows its countdown and collects the result itself. It opens
// the token and the container when told the container's name, and its
// dialog polls the token, each in a transaction of its own: ours is let go
// first and taken back once the manager answered.
uint32_t throughManager(const KOBJ* o, CBSPTransaction& tx, unsigned char* pbOut, uint32_t ulCap,
                        uint32_t* pulOutLen) {
    tx.Release();
    CPressKey press;
    const unsigned long init = press.InitPressKey(o->hContainer, o->bKeySpec, nullptr, 0);
    // The operation was started with its data already: nothing to start
    // again, and the caller takes the raw result (r ‖ s for SM2).
    press.SetECC(0);
    // Only models with a key have the manager wait for it.
    const bool keyModel = KWillPress(o->hDevice) != 0;
    const unsigned long rv = init == 0 && keyModel ? press.WaitForClickPressKey() : 0;
    if (!tx.Retake()) {
        P11Log(1, "key press: transaction not taken back\n");
        return 0x8000000F;
    }
    if (init != 0 || !keyModel) return kNoManager;
    if (rv >= 1 && rv <= 3) return kNoManager;  // the pipes failed: the token still waits
    if (rv != 0) return static_cast<uint32_t>(rv);
    const unsigned int n = press.GetResult(nullptr);
    if (n == 0 || n > ulCap) {
        // The manager's countdown ended with the token still waiting.
        FSP_CancelKeyPress(o->hDevice);
        g_VerifyPinResult = PRESSKEY_TIMEOUT;
        P11Log(1, "key press: the manager's countdown ended\n");
        return 0x9302;
    }
    *pulOutLen = press.GetResult(pbOut);
    return 0;
}

}  // namespace

uint32_t CollectPress(const KOBJ* o, CBSPTransaction& tx, uint32_t ulFirst, unsigned char* pbOut, uint32_t ulCap,
                      uint32_t* pulOutLen) {
    if (!o || !o->hContainer || !pbOut || !pulOutLen) return 0x8000000F;
    if (!isWaiting(ulFirst)) return ulFirst;
    if (ManagerHoldsLock()) {
        const uint32_t rv = throughManager(o, tx, pbOut, ulCap, pulOutLen);
        if (rv != kNoManager) return rv;
        P11Log(1, "key press: the manager did not take the wait, waiting here\n");
    }
    if (!tx.ok()) return 0x8000000F;
    // 9090 names no wait time: the longest.
    const uint32_t first = (ulFirst & 0xFF00u) == 0x6C00u ? ulFirst : 0x6C00u;
    return kasym::CollectAfterPress(o->hContainer, o->bKeySpec, first, pbOut, ulCap, pulOutLen);
}

}  // namespace p11

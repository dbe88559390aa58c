// The PIN calls' questions to the owner, answered through the manager
// program (PIN entry, PIN change from the initial PIN, tries left, key-press
// wait) or, for a PIN change, by the library's own dialogs when they are
// linked in.
#include <atomic>
#include <cstring>

#include "SKFFrame.h"
#include "bridge/BridgeConfig.h"
#include "bridge/CommFunc.h"
#include "bridge/OwnerBridge.h"

namespace {

std::atomic<PFN_SKF_OWNER_PROMPT> g_pfnLocal{nullptr};

void wipe(void* p, size_t n) {
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) v[i] = 0;
}

uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

void SetLocalDialogPromptHandler(PFN_SKF_OWNER_PROMPT pfn) { g_pfnLocal.store(pfn); }

uint32_t BridgeOwnerPrompt(SkfOwnerQuery* q) {
    if (!q) return 1;
    if (q->bLocalDialog) {
        PFN_SKF_OWNER_PROMPT local = g_pfnLocal.load();
        return local ? local(q) : SKF_OWNER_CANCELLED;
    }
    switch (q->nRequest) {
    case SKF_OWNER_VERIFY_PIN: {
        unsigned char reply[FIFO_PIN_REPLY_LEN + 1] = {0};
        uint32_t rv = PINOperateByFIFO(1, reinterpret_cast<char*>(reply), 0);
        if (rv == 0) {
            size_t n = strnlen(reinterpret_cast<char*>(reply), FIFO_PIN_REPLY_LEN);
            memcpy(q->szPin, reply, n < sizeof q->szPin - 1 ? n : sizeof q->szPin - 1);
        }
        wipe(reply, sizeof reply);
        return rv;
    }
    case SKF_OWNER_CHANGE_PIN: {
        unsigned char reply[FIFO_PIN_REPLY_LEN + 1] = {0};
        uint32_t rv = PINOperateByFIFO(2, reinterpret_cast<char*>(reply), q->bAdmin == 1 ? 1 : 0);
        if (rv == 0) {
            q->ulStatus = le32(reply);
            q->ulValue = le32(reply + 4);
            // At most 31 characters of new PIN in the 128-byte reply.
            size_t n = strnlen(reinterpret_cast<char*>(reply + 8), 31);
            if (q->ulStatus == 0) memcpy(q->szNewPin, reply + 8, n);
        }
        wipe(reply, sizeof reply);
        return rv;
    }
    case SKF_OWNER_RETRY_TIP:
        return RetryTipByFIFO(static_cast<int>(q->ulValue));
    case SKF_OWNER_KEY_TIP: {
        uint32_t rv = VerifyPINTipByFIFO(q->ulValue, static_cast<unsigned char>(q->bAdmin), 1);
        // 1 to 3: the manager could not be reached, no status of the token.
        if (rv >= 1 && rv <= 3) return rv;
        q->ulStatus = rv;
        return SKF_OWNER_ANSWERED;
    }
    default:
        return 1;
    }
}

bool BridgeFormatRequest(HDEVICE, const char*, int, unsigned int) {
    unsigned char reply[FIFO_INIT_REPLY_LEN] = {0};
    uint32_t rv = InitializeDeviceByFIFO(reinterpret_cast<char*>(reply));
    return rv == 0 && le32(reply) == 0;
}

void InstallBridgeOwnerPrompt() {
    SetOwnerPromptHandler(&BridgeOwnerPrompt);
    SetFormatRequestHandler(&BridgeFormatRequest);
}

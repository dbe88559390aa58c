// Inner operations of PIN verification, change, unblock and the security
// state, with the owner-question seam for the interactive paths.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "SKFFrame.h"

// Holds the last verified PIN, at most 259 characters and always terminated; only cachePin writes
// it here.
char g_szPin[260];
// cachePin sets ADMIN_TYPE only for ADMIN_TYPE and USER_TYPE for any other type.
std::atomic<int> g_nCachePinType{USER_TYPE};

namespace {

// Stored by SetOwnerPromptHandler and loaded anew for every question, so the handler can be
// replaced or cleared while calls run.
std::atomic<PFN_SKF_OWNER_PROMPT> g_pfnOwner{nullptr};

// PIN text that is wiped when it goes out of scope.
class PinText {
public:
    PinText() { memset(m_buf, 0, sizeof m_buf); }
    ~PinText() { wipe(); }
    PinText(const PinText&) = delete;
    PinText& operator=(const PinText&) = delete;
    // set wipes first, so a shorter PIN leaves no tail of the previous one, and copies at most 259
    // bytes; the last byte stays zero, so c_str is always terminated and len is at most 259.
    void set(const char* s) {
        wipe();
        if (s) memcpy(m_buf, s, strnlen(s, sizeof m_buf - 1));
    }
    const char* c_str() const { return m_buf; }
    const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(m_buf); }
    uint32_t len() const { return static_cast<uint32_t>(strnlen(m_buf, sizeof m_buf)); }
    bool empty() const { return m_buf[0] == '\0'; }

private:
    // The writes go through a volatile pointer so the compiler cannot drop them as stores to
    // memory that is about to die.
    void wipe() {
        volatile char* p = m_buf;
        for (size_t i = 0; i < sizeof m_buf; ++i) p[i] = 0;
    }
    char m_buf[260];
};

// Zeroes the whole query byte by byte, including the PIN fields the handler may have filled.
void wipeQuery(SkfOwnerQuery* q) {
    volatile char* p = reinterpret_cast<volatile char*>(q);
    for (size_t i = 0; i < sizeof *q; ++i) p[i] = 0;
}

// Asks the owner; without a handler the question counts as declined.
uint32_t askOwner(SkfOwnerQuery* q) {
    PFN_SKF_OWNER_PROMPT pfn = g_pfnOwner.load();
    if (!pfn) return SKF_OWNER_CANCELLED;
    // An exception from the handler does not cross this layer; it becomes the result 1.
    try {
        return pfn(q);
    } catch (...) {
        return 1;
    }
}

HDEVICE devOf(tagAppCtx* app) { return app && app->hDevCtx ? app->hDevCtx->hDev : nullptr; }

// 63C0 to 63CF, whose low nibble is the tries left: 63C2 means two.
bool isWrongPin(uint32_t s) { return (s & 0xFFFFFFF0u) == 0x63C0; }
// 6C00 to 6CFF, answered through the key-tip question; its low byte becomes that question's
// ulValue.
bool isConfirm(uint32_t s) { return (s & 0xFFFFFF00u) == 0x6C00; }
// Values up to 0xFFFF are taken as token status words; larger ones leave KAuth_VerifyPIN
// unchanged.
bool isStatusWord(uint32_t s) { return s <= 0xFFFF; }

// Tries of a PIN on the legacy family: the host's formatting script gives
// both PINs five (counter byte 55), and the token tells the remaining only.
constexpr ULONG kLegacyPinTries = 5;

// Maximum and remaining tries of a PIN (one transaction).
uint32_t readPinInfo(HDEVICE hDev, unsigned char flag, ULONG* pMax, ULONG* pRemain) {
    // If the transaction cannot be taken the result is 0x80000010 and neither pMax nor pRemain is
    // written.
    CBSPTransaction trans(hDev);
    if (!trans.ok()) return 0x80000010;
    unsigned char info[256] = {0};
    unsigned int len = 2;
    uint32_t rv = FSP_GetPinInfo(hDev, flag, info, &len);
    // Below COS 0x40 the empty VERIFY answers 63Cx (x tries left) or 6983
    // (blocked) instead of the PIN information.
    if (hDev->ulCOSVersion < 0x40 && (isWrongPin(rv) || rv == 0x6983)) {
        if (pMax) *pMax = kLegacyPinTries;
        // A legacy answer of 63C3 gives 5 tries at most and 3 left; 6983 gives 0 left.
        if (pRemain) *pRemain = rv == 0x6983 ? 0 : rv & 0x0F;
        return 0;
    }
    if (rv) return rv;
    if (len < 1) return 0x80000000;
    // The first byte holds both counts, high nibble the maximum and low nibble the remaining, so
    // 0x53 gives 5 and 3.
    if (pMax) *pMax = info[0] >> 4;
    if (pRemain) *pRemain = info[0] & 0x0F;
    return 0;
}

// The result of a declined or refused question: the remaining tries and `code`.
ULONG remainingThen(HDEVICE hDev, unsigned char flag, ULONG* retry, ULONG code, const char* szErrFormat) {
    // If the count cannot be read, that error is returned in place of code and *retry keeps its
    // value.
    ULONG remain = 0;
    uint32_t rv = readPinInfo(hDev, flag, nullptr, &remain);
    if (rv) {
        SkfLog(1, szErrFormat, rv);
        return rv;
    }
    *retry = remain;
    return code;
}

// Opening checks of the verify and change calls: the application's device,
// and whether its PIN was ever changed from the initial one.
uint32_t openPinCall(tagAppCtx* app, const ULONG* retry, HDEVICE* phDev, bool* pbChanged) {
    // Every failure returns before *phDev and *pbChanged are written, so callers may use them only
    // when the result is 0.
    if (!app || !app->hDevCtx) {
        SkfLog(4, "[%s]Null Pointer: \n", "hAppCtx->hDevCtx");
        return SAR_INVALIDPARAMERR;
    }
    HDEVICE hDev = app->hDevCtx->hDev;
    if (!hDev) {
        SkfLog(4, "[%s]Null Pointer: \n", "hAppCtx->hDevCtx->hDev");
        return SAR_INVALIDPARAMERR;
    }
    if (!retry) return SAR_INVALIDPARAMERR;
    tagDEVICE_INFOMATION info;
    memset(&info, 0, sizeof info);
    uint32_t rv = BSP_GetDeviceInfo(hDev, &info);
    if (rv) {
        SkfLog(1, "BSP_GetDeviceInfo err[%#x]", rv);
        return rv;
    }
    *phDev = hDev;
    *pbChanged = ReadInitPinFlg(hDev, info.ulCOSVersion);
    return 0;
}

// Holds the PIN for other processes and the signing calls. The shared record
// is the user PIN's: an administrator PIN stays in this process, marked as such.
void cachePin(HDEVICE hDev, const PinText& pin, ULONG ulPINType) {
    SkfLog(4, "start cache...\n");
    CBSPTransaction trans(hDev);
    // An empty PIN is never written to the shared record, yet it still replaces the process copy
    // below.
    if (pin.len() > 0 && ulPINType == USER_TYPE) {
        std::string copy(pin.c_str(), pin.len());
        // 1 when the record was written; 0 or an argument error otherwise.
        uint32_t rv = BSP_WriteFileMapping(hDev, 1, &copy[0], pin.len());
        if (rv != 1) SkfLog(1, "BSP_WriteFileMapping err[%#x]\n", rv);
        // The temporary copy is wiped through a volatile pointer before the string releases its
        // buffer.
        volatile char* p = &copy[0];
        for (size_t i = 0; i < copy.size(); ++i) p[i] = 0;
    }
    memset(g_szPin, 0, sizeof g_szPin);
    memcpy(g_szPin, pin.c_str(), pin.len() < sizeof g_szPin - 1 ? pin.len() : sizeof g_szPin - 1);
    g_nCachePinType = ulPINType == ADMIN_TYPE ? ADMIN_TYPE : USER_TYPE;
    g_bIsCachePIN = 1;
}

}  // namespace

// A null pfn removes the handler, after which every question counts as declined.
void SetOwnerPromptHandler(PFN_SKF_OWNER_PROMPT pfn) { g_pfnOwner.store(pfn); }

uint32_t AskOwnerPrompt(SkfOwnerQuery* q) { return askOwner(q); }

// The PIN comes from the caller, from a change-PIN question when the PIN was never changed, or
// from a verify dialog; the loop then resolves each token answer until it succeeds or returns, and
// only success caches the PIN.
ULONG KAuth_VerifyPIN(tagAppCtx* app, ULONG ulPINType, const char* szPIN, ULONG* retry) {
    CGenUtil::WriteLog(4, "KAuth_VerifyPIN start...\n");
    SkfLog(4, "KAuth_VerifyPIN start...\n");
    HDEVICE hDev = nullptr;
    bool changed = false;
    uint32_t rv = openPinCall(app, retry, &hDev, &changed);
    if (rv) return rv;
    unsigned char flag = ulPINType == ADMIN_TYPE ? 1 : 0;

    PinText pin;
    bool needDialog = false;
    uint32_t s = 0;
    // A non-empty caller PIN is used as is; no question is asked before the first verification.
    if (szPIN && *szPIN) {
        pin.set(szPIN);
    } else if (changed) {
        needDialog = true;
    } else {
        // The initial PIN must be changed first; the owner chooses the new one.
        SkfOwnerQuery q;
        memset(&q, 0, sizeof q);
        q.nRequest = SKF_OWNER_CHANGE_PIN;
        q.hDev = hDev;
        q.bAdmin = flag;
        q.bPinChanged = 0;
        uint32_t r = askOwner(&q);
        // Any result other than answered or cancelled ends the call with SAR_FAIL.
        if (r != SKF_OWNER_ANSWERED) {
            wipeQuery(&q);
            // Nothing verified: a declined change is not an empty PIN.
            if (r == SKF_OWNER_CANCELLED)
                return remainingThen(hDev, flag, retry, SAR_USER_CANCELLED, "FSP_GetPinInfo err[%#x]");
            return SAR_FAIL;
        }
        // The manager's change result: its failure ends the verification.
        *retry = q.ulValue;
        if (q.ulStatus != 0) {
            uint32_t result = q.ulStatus;
            wipeQuery(&q);
            return result;
        }
        // The new PIN the owner chose is the one verified next and, on success, the one cached.
        pin.set(q.szNewPin);
        wipeQuery(&q);
    }
    if (!needDialog) s = BSP_VerifyPIN(hDev, 1, flag, pin.bytes(), pin.len());

    // Bad PIN lengths typed into a dialog are asked again; a handler that
    // never gives a usable one is taken as declined after this many.
    int badEntries = 0;
    // Each pass may first ask for a PIN and verify it, then classifies the status s; leaving the
    // loop by break means success.
    for (;;) {
        if (needDialog) {
            SkfOwnerQuery q;
            memset(&q, 0, sizeof q);
            q.nRequest = SKF_OWNER_VERIFY_PIN;
            q.hDev = hDev;
            q.bAdmin = flag;
            q.bPinChanged = changed ? 1 : 0;
            uint32_t r = askOwner(&q);
            SkfLog(4, "tipRet is %d\n", static_cast<int>(r));
            // The limit is checked only when the next question returns, so after 32 bad lengths
            // the 33rd answer is discarded.
            if (r == SKF_OWNER_CANCELLED || badEntries >= 32) {
                wipeQuery(&q);
                return remainingThen(hDev, flag, retry, SAR_USER_CANCELLED, "FSP_GetPinInfo err[%#x]");
            }
            if (r != SKF_OWNER_ANSWERED) {
                wipeQuery(&q);
                SkfLog(1, "Tip window show fail...\n");
                return SAR_FAIL;
            }
            SkfLog(4, "Tip window show success...\n");
            size_t n = strnlen(q.szPin, sizeof q.szPin);
            // Only lengths 6 to 16 reach the token, so a bad length costs no try there.
            if (n < 6 || n > 16) {
                SkfLog(4, "szInputPIN len: %d\n", static_cast<int>(n));
                wipeQuery(&q);
                ++badEntries;
                continue;
            }
            pin.set(q.szPin);
            wipeQuery(&q);
            SkfLog(4, "Second verify...\n");
            s = BSP_VerifyPIN(hDev, 1, flag, pin.bytes(), pin.len());
            needDialog = false;
        }

        if (s == 0) break;
        if (isConfirm(s)) {
            // The token waits for its key; the owner is shown the count-down.
            SkfOwnerQuery q;
            memset(&q, 0, sizeof q);
            q.nRequest = SKF_OWNER_KEY_TIP;
            q.hDev = hDev;
            q.bAdmin = flag;
            q.ulValue = s & 0xFF;
            // A handler that does not answer counts as 6985, which ends in
            // SAR_CONDITIONS_NOT_SATISFIED with the tries read anew.
            uint32_t t = askOwner(&q) == SKF_OWNER_ANSWERED ? q.ulStatus : 0x6985;
            SkfLog(4, "GetResult success...\n");
            if (t == 0) {
                *retry = 6;
                CGenUtil::WriteLog(4, "KAuth_VerifyPIN end...\n");
                break;
            }
            s = t;
            if (isConfirm(s)) s = 0x6985;  // a second wait is not started
            continue;
        }
        if (isWrongPin(s)) {
            ULONG n = s & 0x0F;
            *retry = n;
            SkfOwnerQuery q;
            memset(&q, 0, sizeof q);
            q.nRequest = SKF_OWNER_RETRY_TIP;
            q.hDev = hDev;
            q.bAdmin = flag;
            q.ulValue = n;
            uint32_t told = askOwner(&q);
            // The owner is told even when no tries are left; a count of zero then ends the call as
            // locked, without a dialog.
            if (n == 0) {
                *retry = 0;
                return SAR_PIN_LOCKED;
            }
            // Nobody could be asked for another PIN: the caller's PIN was wrong.
            if (told != SKF_OWNER_ANSWERED && told != SKF_OWNER_CANCELLED) return SAR_PIN_INCORRECT;
            // An owner who cancels the tip still gets the dialog, where cancelling ends the call
            // as SAR_USER_CANCELLED.
            needDialog = true;
            continue;
        }
        if (s == 0x6983) {
            *retry = 0;
            SkfOwnerQuery q;
            memset(&q, 0, sizeof q);
            q.nRequest = SKF_OWNER_RETRY_TIP;
            q.hDev = hDev;
            q.bAdmin = flag;
            // The owner is told with a zero count; the handler's answer is ignored.
            askOwner(&q);
            return SAR_PIN_LOCKED;
        }
        // Codes of the layers below are not token answers: they keep their meaning.
        if (!isStatusWord(s)) return s;
        if ((s & 0x0F) == 0) return SAR_PIN_LOCKED;
        // 9302 and 6985 read the remaining tries so *retry is current even on these failures.
        if (s == 0x9302) return remainingThen(hDev, flag, retry, SAR_TIMEOUTERR, "FSP_GetPinInfo err[%#x]");
        if (s == 0x6985)
            return remainingThen(hDev, flag, retry, SAR_CONDITIONS_NOT_SATISFIED, "FSP_GetPinInfo err[%#x]");
        return SAR_UNKNOWNERR;
    }

    SkfLog(4, "Before FSP_GetPinInfo...\n");
    ULONG remain = 0;
    // After success the tries are read again; if that read fails its error is returned and the PIN
    // is not cached.
    rv = readPinInfo(hDev, flag, nullptr, &remain);
    SkfLog(4, "After FSP_GetPinInfo...\n");
    if (rv) {
        SkfLog(1, "FSP_GetPinInfo err[%#x]\n", rv);
        return rv;
    }
    *retry = remain;
    cachePin(hDev, pin, ulPINType);
    SkfLog(4, "KAuth_VerifyPIN end...\n");
    return SAR_OK;
}

// An empty old PIN asks the owner for both PINs; otherwise szOldPin and szNewPin are used. A
// key-press wait is resolved through one key-tip question.
ULONG KAuth_ChangePIN(tagAppCtx* app, ULONG ulPINType, const char* szOldPin, const char* szNewPin, ULONG* retry) {
    HDEVICE hDev = nullptr;
    bool changed = false;
    uint32_t rv = openPinCall(app, retry, &hDev, &changed);
    if (rv) return rv;
    tagDevCtx* dev = app->hDevCtx;
    unsigned char flag = ulPINType == ADMIN_TYPE ? 1 : 0;

    PinText oldPin, newPin;
    if (szOldPin && *szOldPin) {
        oldPin.set(szOldPin);
        // szNewPin may be null; the empty check below then returns SAR_INVALIDPARAMERR.
        newPin.set(szNewPin);
    } else {
        SkfOwnerQuery q;
        memset(&q, 0, sizeof q);
        q.nRequest = SKF_OWNER_CHANGE_PIN;
        q.hDev = hDev;
        q.bAdmin = flag;
        q.bPinChanged = changed ? 1 : 0;
        q.bLocalDialog = 1;
        uint32_t r = askOwner(&q);
        if (r == SKF_OWNER_CANCELLED) {
            wipeQuery(&q);
            return remainingThen(hDev, flag, retry, SAR_USER_CANCELLED, "FSP_GetPinInfo err[%#x]\n");
        }
        if (r != SKF_OWNER_ANSWERED) {
            wipeQuery(&q);
            return SAR_FAIL;
        }
        // When the PIN was never changed the old PIN is not asked for: the initial user PIN of
        // this COS version is used, for the administrator type as well.
        oldPin.set(changed ? q.szPin : InitialUserPin(dev->ulCOSVersion));
        newPin.set(q.szNewPin);
        wipeQuery(&q);
    }
    // Checked before the token is contacted, so an empty new PIN costs no try.
    if (newPin.empty()) return SAR_INVALIDPARAMERR;
    uint32_t s = BSP_ChangePIN(hDev, 1, flag, oldPin.bytes(), oldPin.len(), newPin.bytes(), newPin.len());

    if (isConfirm(s)) {
        SkfOwnerQuery q;
        memset(&q, 0, sizeof q);
        q.nRequest = SKF_OWNER_KEY_TIP;
        q.hDev = hDev;
        q.bAdmin = flag;
        q.ulValue = s & 0xFF;
        q.bLocalDialog = 1;
        // As in verification, a handler that does not answer becomes 6985, and a second wait is
        // not started.
        s = askOwner(&q) == SKF_OWNER_ANSWERED ? q.ulStatus : 0x6985;
        CGenUtil::WriteLog(4, "dwRet = %x", s);
        if (isConfirm(s)) s = 0x6985;
    }
    if (s == 0) {
        // On COS 63 and lower the change is recorded by writing 1 to file 0x0006, the byte
        // KAuth_GetPINInfo reads back; a failed write fails the call.
        if (dev->ulCOSVersion <= 63) {
            CBSPTransaction trans(hDev);
            unsigned char one = 1;
            unsigned int len = 1;
            rv = trans.ok() ? FSP_WriteBinary(hDev, 0x0006, 0, &one, &len) : 0x80000010;
            if (rv) {
                CGenUtil::WriteLog(1, "FSP_WriteBinary err[%x]\n", rv);
                return rv;
            }
        }
        // The token's own count after the change (the maximum); 6 when it cannot be read.
        ULONG remain = 6;
        if (readPinInfo(hDev, flag, nullptr, &remain)) remain = 6;
        *retry = remain;
        return SAR_OK;
    }
    // 63C2 gives *retry 2 and SAR_PIN_INCORRECT; 63C0 gives 0 and SAR_PIN_LOCKED.
    if (isWrongPin(s)) {
        *retry = s & 0x0F;
        return (s & 0x0F) ? SAR_PIN_INCORRECT : SAR_PIN_LOCKED;
    }
    if (s == 0x6983 || (isStatusWord(s) && (s & 0x0F) == 0)) {
        *retry = 0;
        return SAR_PIN_LOCKED;
    }
    // Other failures return the token's status unchanged, after the remaining tries are read into
    // *retry.
    ULONG remain = 0;
    rv = readPinInfo(hDev, flag, nullptr, &remain);
    if (rv) {
        CGenUtil::WriteLog(1, "FSP_GetPinInfo err[%#x]", rv);
        return rv;
    }
    *retry = remain;
    return s;
}

// pMax and pRemain come from the token's PIN information; pbDefault comes from the legacy marker
// byte, or is 1 on COS 64 and later.
ULONG KAuth_GetPINInfo(tagAppCtx* app, ULONG ulPINType, ULONG* pMax, ULONG* pRemain, BOOL* pbDefault) {
    HDEVICE hDev = devOf(app);
    if (!hDev || !pMax || !pRemain || !pbDefault) return SAR_INVALIDPARAMERR;
    unsigned char flag = ulPINType == ADMIN_TYPE ? 1 : 0;
    uint32_t rv = readPinInfo(hDev, flag, pMax, pRemain);
    if (rv) return rv;
    if (app->hDevCtx->ulCOSVersion < 64) {
        CBSPTransaction trans(hDev);
        if (!trans.ok()) return 0x80000010;
        unsigned char b = 0;
        unsigned int len = 1;
        // Reads the byte KAuth_ChangePIN writes on legacy tokens; pbDefault is 1 only when that
        // byte is 1.
        rv = FSP_ReadBinary(hDev, 0x0006, 0, &b, &len);
        if (rv) return rv;
        *pbDefault = b == 1 ? 1 : 0;
    } else {
        *pbDefault = 1;
    }
    return SAR_OK;
}

// The administrator PIN is verified first, then the user PIN is reloaded with the new one;
// failures return raw status words rather than SAR codes.
ULONG KAuth_UnblockPIN(tagAppCtx* app, const char* szAdminPIN, const char* szNewUserPIN, ULONG* retry) {
    HDEVICE hDev = devOf(app);
    if (!hDev || !szAdminPIN || !szNewUserPIN || !retry) return SAR_INVALIDPARAMERR;
    PinText admin, user;
    admin.set(szAdminPIN);
    user.set(szNewUserPIN);
    uint32_t s = BSP_VerifyPIN(hDev, 1, 1, admin.bytes(), admin.len());
    // The reload's result is returned as is, and *retry is not written on success.
    if (s == 0) return BSP_ReloadPIN(hDev, 1, 0, user.bytes(), user.len());
    if (isWrongPin(s)) {
        *retry = s & 0x0F;
        return s;
    }
    if (s == 0x6983) {
        *retry = 0;
        return s;
    }
    ULONG remain = 0;
    // The administrator PIN's tries are read, since that is the PIN that was verified.
    uint32_t rv = readPinInfo(hDev, 1, nullptr, &remain);
    if (rv) return rv;
    *retry = remain;
    return s;
}

// Below COS 64 the state is cleared by two APDUs, otherwise by FSP_ClearCurrentSafeState; the
// shared PIN record is removed only after either succeeds.
ULONG KAuth_ClearSecureState(tagAppCtx* app) {
    SkfLog(4, "KAuth_ClearSecureState start...\n");
    HDEVICE hDev = devOf(app);
    if (!hDev) return SAR_INVALIDPARAMERR;
    {
        CBSPTransaction trans(hDev);
        if (!trans.ok()) return 0x80000010;
        if (app->hDevCtx->ulCOSVersion < 64) {
            char reply[4096] = {0};
            unsigned int sw = 0;
            char reset[] = "0000000000";
            // This first APDU's status is not checked; only the select's is.
            FSP_XSendAPDU(hDev, reset, reply, &sw);
            char select[] = "00A4000002ADF1";
            sw = 0;
            FSP_XSendAPDU(hDev, select, reply, &sw);
            // 9000 and any 61xx count as success; a zero status becomes SAR_FAIL.
            if (sw != 0x9000 && (sw & 0xFF00) != 0x6100) {
                SkfLog(1, "FSP_XSendAPDU user err[%#x]", sw);
                return sw ? sw : SAR_FAIL;
            }
        } else {
            uint32_t rv = FSP_ClearCurrentSafeState(hDev);
            if (rv) {
                SkfLog(1, "FSP_ClearCurrentSafeState user err[%#x]", rv);
                return rv;
            }
        }
    }
    // The block has already ended the transaction; this result is not checked.
    BSP_ClearFileMapping(hDev, 1, nullptr);
    SkfLog(4, "KAuth_ClearSecureState end...\n");
    return SAR_OK;
}

// Only the first 8 bytes of pbAuthData are sent; longer data is accepted and ignored.
ULONG KAuth_Dev(tagDevCtx* dev, const BYTE* pbAuthData, ULONG ulLen) {
    if (!dev || !dev->hDev) return SAR_INVALIDPARAMERR;
    if (!pbAuthData || ulLen < 8) return SAR_INVALIDPARAMERR;
    CBSPTransaction trans(dev->hDev);
    if (!trans.ok()) return 0x80000010;
    char reply[4096] = {0};
    unsigned int sw = 0;
    char select[] = "00A40000023F00";
    FSP_XSendAPDU(dev->hDev, select, reply, &sw);
    if (sw != 0x9000 && (sw & 0xFF00) != 0x6100) return sw ? sw : SAR_FAIL;
    char cmd[64] = {0};
    char hex[20] = {0};
    CGenUtil::AscToHex(hex, pbAuthData, 8);
    // The 8 bytes become 16 hex digits after a fixed 10-digit header, a 26-digit command.
    snprintf(cmd, sizeof cmd, "0082000008%s", hex);
    sw = 0;
    FSP_XSendAPDU(dev->hDev, cmd, reply, &sw);
    // The command text and hex hold the authentication data, so both are zeroed once sent.
    memset(cmd, 0, sizeof cmd);
    memset(hex, 0, sizeof hex);
    // Unlike the select, only 9000 is accepted here.
    if (sw != 0x9000) return sw ? sw : SAR_FAIL;
    return SAR_OK;
}

// PIN checks, key-press signing and PIN-quality predicates of the PKCS#11 side.
#include <unistd.h>

#include <cstring>
#include <string>

#include "SKFFrame.h"
#include "bridge/CommFunc.h"
#include "bridge/PressKey.h"

// While the ECC provider header is included, its HCONTAINER reads as BSP_HCONTAINER. The macro is
// undefined right after.
#define HCONTAINER BSP_HCONTAINER
#include "BSPProvider_ECC.h"
#undef HCONTAINER

// g_bKeyUsage is set by InitPressKey and read by both wait paths, so it is shared by all CPressKey
// objects. g_VerifyPinResult is reset at the start of the PIN checks and set to PRESSKEY_CANCELLED
// or PRESSKEY_TIMEOUT on cancel, timeout or a rejected PIN length. g_LogStatus caches the last PIN
// that verified.
std::atomic<unsigned char> g_bKeyUsage{0};
std::atomic<unsigned long> g_VerifyPinResult{0};
tagLogStatus g_LogStatus;

namespace {

void wipe(void* p, size_t n) {
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) v[i] = 0;
}

// Any 0x6Cxx status counts: 0x6C05 is true, and 0x16C00 is false because its high bits are kept.
// Callers treat it as success without a result.
bool isConfirm(uint32_t s) { return (s & 0xFFFFFF00u) == 0x6C00; }

// Two upper-case digits per byte; {0x0A, 0xF3} gives "0AF3". Used only for logging.
std::string hexOf(const unsigned char* p, unsigned int n) {
    static const char d[] = "0123456789ABCDEF";
    std::string h;
    for (unsigned int i = 0; i < n; ++i) {
        h += d[p[i] >> 4];
        h += d[p[i] & 15];
    }
    return h;
}

// Only ASCII letters and digits, regardless of locale.
bool isAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Ascending and descending letter and digit runs separated by '#'. A string found here is one
// contiguous run such as "cba" or "3456", and '#' keeps a match from crossing from one run into
// the next.
const char kRuns[] =
    "abcdefghijklmnopqrstuvwxyz#zyxwvutsrqponmlkjihgfedcba#ABCDEFGHIJKLMNOPQRSTUVWXYZ#ZYXWVUTSRQPONMLKJIHGFEDCBA#"
    "0123456789#9876543210";

}  // namespace

void ClearLogStatus() { wipe(&g_LogStatus, sizeof g_LogStatus); }

// Returns the tries left (0 to 15) or -1. len starts at 2 as the buffer size and comes back as the
// length read. For a COS version below 0x40, a status of 0x63C3 gives 3 and 0x6983 gives 0.
int CheckUserPinNUMLEST(void* hDevice) {
    HDEVICE h = static_cast<HDEVICE>(hDevice);
    if (!h) return -1;
    CBSPTransaction trans(h);
    if (!trans.ok()) return -1;
    unsigned char info[256] = {0};
    unsigned int len = 2;
    uint32_t rv = FSP_GetPinInfo(h, 0, info, &len);
    // Legacy tokens answer the empty VERIFY with the tries left instead.
    if (h->ulCOSVersion < 0x40 && ((rv & 0xFFF0) == 0x63C0 || rv == 0x6983)) return rv == 0x6983 ? 0 : rv & 0x0F;
    if (rv || len < 1) return -1;
    return info[0] & 0x0F;
}

// A nonzero first safe-state byte means the token is already in a verified state, so 0 is returned
// without presenting anything. Otherwise the cached PIN is presented, cut to 20 bytes. A failed
// verify clears the cache, so the next call fails at the nPinLen check without presenting the PIN
// again.
unsigned long VerifyCachePin(void* hDevice) {
    HDEVICE h = static_cast<HDEVICE>(hDevice);
    g_VerifyPinResult = 0;
    SkfLog(4, "VerifyCachePin IN");
    tagDEVICE_INFOMATION info;
    memset(&info, 0, sizeof info);
    if (!h || BSP_GetDeviceInfo(h, &info) != 0) {
        SkfLog(1, "BSP_GetDeviceInfo Fail");
        return PRESSKEY_GENERAL_FAILURE;
    }
    CBSPTransaction trans(h);
    if (!trans.ok()) {
        SkfLog(1, "BSP_BeginTransaction Fail");
        return PRESSKEY_GENERAL_FAILURE;
    }
    unsigned char state[4] = {0};
    if (FSP_GetCurrentSafeState(h, state) != 0) {
        SkfLog(1, "FSP_GetCurrentSafeState Fail");
        return PRESSKEY_GENERAL_FAILURE;
    }
    if (state[0] != 0) {
        SkfLog(4, "bData[0] >= 0x01");
        return 0;
    }
    if (g_LogStatus.nPinLen <= 0) {
        SkfLog(1, "BSP_VerifyPIN Fail g_LogStatus.nPinLen==0");
        return PRESSKEY_GENERAL_FAILURE;
    }
    uint32_t len = static_cast<uint32_t>(g_LogStatus.nPinLen);
    if (len > 20) len = 20;
    uint32_t rv = BSP_VerifyPIN(h, 1, 0, reinterpret_cast<unsigned char*>(g_LogStatus.szPin), len);
    if (rv == 0) {
        SkfLog(4, "BSP_VerifyPIN RT_OK");
        return 0;
    }
    ClearLogStatus();
    SkfLog(1, "BSP_VerifyPIN Fail");
    return PRESSKEY_GENERAL_FAILURE;
}

// Order: require that the initial PIN was changed, then, if a PIN was verified before, test
// whether it is still in force, and only then ask the manager for a PIN.
unsigned long GetPinAndCheckStatus(void* hDevice) {
    HDEVICE h = static_cast<HDEVICE>(hDevice);
    g_VerifyPinResult = 0;
    if (!h) return PRESSKEY_GENERAL_FAILURE;
    if (!IsChangedInitPin(h)) {
        // The owner must replace the initial PIN with the manager first.
        RetryTipByFIFO(101);
        return PRESSKEY_GENERAL_FAILURE;
    }
    if (g_IsVerifyedPIN.load()) {
        tagDEVICE_INFOMATION info;
        memset(&info, 0, sizeof info);
        if (BSP_GetDeviceInfo(h, &info) != 0) return PRESSKEY_GENERAL_FAILURE;
        // Only a COS version above 63 uses the safe-state answer; older tokens go straight to the
        // file probe.
        if (info.ulCOSVersion > 63) {
            CBSPTransaction trans(h);
            if (!trans.ok()) return PRESSKEY_GENERAL_FAILURE;
            unsigned char state[4] = {0};
            if (FSP_GetCurrentSafeState(h, state) != 0) return PRESSKEY_GENERAL_FAILURE;
            if (state[0] != 0) return 0;
        }
        // The transaction above has ended with its block, so this is the only one open here.
        CBSPTransaction trans(h);
        if (!trans.ok()) return PRESSKEY_GENERAL_FAILURE;
        unsigned char b = 0;
        unsigned int len = 1;
        // File 5 needs the user PIN: readable means the PIN is still in force.
        if (FSP_ReadBinary(h, 0x0005, 0, &b, &len) == 0) return 0;
    }
    char reply[FIFO_PIN_REPLY_LEN + 1] = {0};
    uint32_t rv = PINOperateByFIFO(1, reply, 0);
    // The owner cancelled: the tries-left query runs, but its result is discarded.
    if (rv == 4) {
        CheckUserPinNUMLEST(h);
        return PRESSKEY_CANCELLED;
    }
    if (rv != 0) return PRESSKEY_GENERAL_FAILURE;
    size_t n = strnlen(reply, FIFO_PIN_REPLY_LEN);
    // Only 6 to 16 characters are presented. A 5-character PIN, for example, is treated as a
    // cancel and never reaches the token.
    if (n < 6 || n > 16) {
        wipe(reply, sizeof reply);
        g_VerifyPinResult = PRESSKEY_CANCELLED;
        return PRESSKEY_CANCELLED;
    }
    // The typed PIN is presented as the user PIN; in force, it is remembered
    // for VerifyCachePin.
    rv = BSP_VerifyPIN(h, 1, 0, reinterpret_cast<unsigned char*>(reply), static_cast<uint32_t>(n));
    if (rv != 0) {
        wipe(reply, sizeof reply);
        SkfLog(1, "BSP_VerifyPIN err[%#x]\n", rv);
        // A 0x63Cx status shows the tries left: 0x63C2 sends retry tip 2.
        if ((rv & 0xFFF0) == 0x63C0) RetryTipByFIFO(static_cast<int>(rv & 0x0F));
        return PRESSKEY_GENERAL_FAILURE;
    }
    // Clearing first drops the tail of a longer earlier PIN. Without it, a 6-character PIN stored
    // over a 16-character one would leave 10 old bytes behind.
    ClearLogStatus();
    g_LogStatus.nPinLen = static_cast<int32_t>(n);
    memcpy(g_LogStatus.szPin, reply, n);
    wipe(reply, sizeof reply);
    g_IsVerifyedPIN = true;
    return 0;
}

// Returns 1 when any character is not an ASCII letter or digit; null and empty give 0.
int IsIlleagleStr(char* s) {
    if (!s) return 0;
    for (const char* p = s; *p; ++p)
        if (!isAlnum(static_cast<unsigned char>(*p))) return 1;
    return 0;
}

int IsIlleagalStr1(char* s) { return IsIlleagleStr(s); }

// Returns 1 when the string is the first character repeated, followed by steps of exactly ±1, and
// the direction may change. "111", "1123" and "1232" all give 1, "135" gives 0, and null or empty
// give 0.
int IsSameOrSepuence(char* s) {
    if (!s) return 0;
    size_t n = strlen(s);
    if (n == 0) return 0;
    size_t i = 1;
    while (i < n && s[i] == s[0]) ++i;
    for (; i < n; ++i) {
        int d = static_cast<unsigned char>(s[i]) - static_cast<unsigned char>(s[i - 1]);
        if (d != 1 && d != -1) return 0;
    }
    return 1;
}

// Returns 1 (simple) for null, fewer than 2 characters, at most two runs of equal characters
// ("111222"), or a contiguous run found in kRuns. Otherwise it tests doubled characters stepping
// by d. For "112233", runs is 3 and d is '2' - '1' = 1. At k=0, s0 == s1, the step is 1 and 4 < 6.
// At k=1, s2 == s3, the step is 1 and 6 < 6 fails, so it returns 1. Three runs need n >= 3, so
// s[2] exists.
int IsSimpleStr1(char* s) {
    if (!s) return 1;
    size_t n = strlen(s);
    if (n < 2) return 1;
    int runs = 1;
    for (size_t i = 1; i < n; ++i)
        if (s[i] != s[i - 1]) ++runs;
    if (runs <= 2) return 1;
    if (strstr(kRuns, s)) return 1;
    int d = static_cast<unsigned char>(s[2]) - static_cast<unsigned char>(s[1]);
    if (d != 1 && d != -1) return 0;
    for (size_t k = 0;; ++k) {
        if (2 * k + 2 >= n) return 0;
        if (s[2 * k] != s[2 * k + 1]) return 0;
        if (static_cast<unsigned char>(s[2 * k + 2]) - static_cast<unsigned char>(s[2 * k + 1]) != d) return 0;
        if (!(2 * k + 4 < n)) return 1;
    }
}

// Builds a DER SEQUENCE of two INTEGERs from 32-byte r and s, adding 0x00 before a value whose top
// bit is set so it stays positive. With r's top bit set and s's clear, lr is 35, ls is 34, the
// length byte is 69 and 71 is returned. Output is 70 to 72 bytes, so one length byte suffices. Bad
// arguments return 0.
int GenASN1DATA_SM2(unsigned char* r, int rLen, unsigned char* s, int sLen, char* pOut) {
    if (!r || !s || !pOut || rLen != 32 || sLen != 32) return 0;
    unsigned char* out = reinterpret_cast<unsigned char*>(pOut);
    auto integer = [](unsigned char* dst, const unsigned char* v) {
        int pos = 0;
        dst[pos++] = 0x02;
        if (v[0] & 0x80) {
            dst[pos++] = 0x21;
            dst[pos++] = 0x00;
        } else {
            dst[pos++] = 0x20;
        }
        memcpy(dst + pos, v, 32);
        return pos + 32;
    };
    int lr = integer(out + 2, r);
    int ls = integer(out + 2 + lr, s);
    out[0] = 0x30;
    out[1] = static_cast<unsigned char>(lr + ls);
    return 2 + lr + ls;
}

CPressKey::CPressKey()
    : m_hDevice(nullptr), m_hContainer(nullptr), m_resultLen(0), m_deviceType(0), m_dataLen(0), m_lastStatus(0),
      m_bDirect(0), m_bECC(0) {
    memset(m_resultBuf, 0, sizeof m_resultBuf);
    memset(m_dataBuf, 0, sizeof m_dataBuf);
}

// Data is copied before the manager is told the container name. If the device info query fails,
// m_deviceType keeps its earlier value (0 after construction), and WaitForClickPressKey then
// returns 0 without waiting. The result of FSP_SetWaitTimeForKeyPress is ignored.
unsigned long CPressKey::InitPressKey(tagCONTAINER* hContainer, unsigned char bKeyUsage, unsigned char* pData,
                                      unsigned int nLen) {
    if (!hContainer || !hContainer->hDevice || (nLen && !pData) || nLen > sizeof m_dataBuf) return 0x80006901;
    m_hContainer = hContainer;
    m_hDevice = hContainer->hDevice;
    tagDEVICE_INFOMATION info;
    memset(&info, 0, sizeof info);
    if (BSP_GetDeviceInfo(m_hDevice, &info) == 0) m_deviceType = static_cast<int>(info.ulDeviceType);
    // Key length 15 marks an SM2 pair.
    uint16_t bits = bKeyUsage == 1 ? hContainer->wExchangeKeyLen : hContainer->wSignKeyLen;
    m_bECC = bits == 15 ? 1 : 0;
    g_bKeyUsage = bKeyUsage;
    if (nLen) memcpy(m_dataBuf, pData, nLen);
    m_dataLen = nLen;
    if (SignTipParamPaByFIFO(hContainer->szContainerName) != 0) return 0x80006901;
    CBSPTransaction trans(m_hDevice);
    if (!trans.ok()) return 0xFFFFFF01;
    FSP_SetWaitTimeForKeyPress(m_hDevice, 60);
    return 0;
}

// Only device types 32, 40 and 48 wait; the others return 0 with no result. In direct mode the
// token signs itself, ECC through BSP_ECC_SignData and RSA inside a transaction. A 0x6Cxx status
// returns 0 with m_resultLen unchanged.
unsigned long CPressKey::WaitForClickPressKey() {
    if (m_deviceType != 32 && m_deviceType != 40 && m_deviceType != 48) return 0;
    if (!m_hContainer) return PRESSKEY_GENERAL_FAILURE;
    unsigned char usage = g_bKeyUsage.load();
    if (m_bDirect) {
        uint32_t len = sizeof m_resultBuf;
        uint32_t rv;
        if (m_bECC) {
            rv = BSP_ECC_SignData(m_hContainer, usage, m_dataBuf, m_dataLen, m_resultBuf, &len);
        } else {
            CBSPTransaction trans(m_hDevice);
            if (!trans.ok()) return PRESSKEY_GENERAL_FAILURE;
            unsigned int l = sizeof m_resultBuf;
            rv = FSP_RSAPriKeyOperate(m_hContainer, usage, m_dataBuf, m_dataLen, m_resultBuf, &l, nullptr);
            len = l;
        }
        if (rv == 0) {
            m_resultLen = len;
            return 0;
        }
        if (isConfirm(rv)) return 0;
        return rv;
    }
    // For ECC, a sign call without data is issued first and its result ignored; then the manager
    // waits for the key press.
    if (m_bECC) {
        uint32_t len = sizeof m_resultBuf;
        BSP_ECC_SignData(m_hContainer, usage, nullptr, 0, m_resultBuf, &len);
    }
    char reply[FIFO_SIGN_REPLY_LEN] = {0};
    // The manager polls the key of this usage: the token knows which key waits.
    uint32_t rv = SignTipByFIFO(usage, 60, reply);
    const unsigned char* r = reinterpret_cast<const unsigned char*>(reply);
    // Reply layout: status as LE32 in bytes 0 to 3, signature length as LE32 in bytes 4 to 7, and
    // the signature from byte 8. A transport failure (1 to 3) becomes the result. The copied
    // length is capped at 256.
    uint32_t result = rv == 0 ? (r[0] | r[1] << 8 | r[2] << 16 | static_cast<uint32_t>(r[3]) << 24) : rv;
    if (rv == 0 && result == 0) {
        uint32_t len = r[4] | r[5] << 8 | r[6] << 16 | static_cast<uint32_t>(r[7]) << 24;
        if (len > 256) len = 256;
        memcpy(m_resultBuf, r + 8, len);
        m_resultLen = len;
        return 0;
    }
    // 0x6985 marks a cancel and 0x9302 a timeout. Both show retry tip 106 and return the token
    // status.
    if (result == 0x6985 || result == 0x9302) {
        m_lastStatus = result;
        RetryTipByFIFO(106);
        g_VerifyPinResult = result == 0x6985 ? PRESSKEY_CANCELLED : PRESSKEY_TIMEOUT;
        return result;
    }
    if (isConfirm(result)) return 0;
    m_lastStatus = result;
    SkfLog(1, "签名失败%x", result);
    return result;
}

// One transaction is held for the whole wait. The token is polled every 300 ms while it answers
// 0x6901 or 0x6Cxx. The method returns 1 with the result stored, or 0 on any other status, with
// cancel and timeout recorded in g_VerifyPinResult. The RSA branch passes a fixed capacity of 256.
int CPressKey::THD_WaitUserClick() {
    if (!m_hContainer) return 0;
    unsigned char usage = g_bKeyUsage.load();
    CBSPTransaction trans(m_hDevice);
    for (;;) {
        uint32_t rv;
        uint32_t len = sizeof m_resultBuf;
        if (m_bECC) {
            rv = BSP_ECC_SignData(m_hContainer, usage, nullptr, 0, m_resultBuf, &len);
        } else {
            unsigned int l = 256;
            rv = FSP_WaitForKeyPress(m_hContainer, usage, m_resultBuf, &l);
            len = l;
        }
        if (rv == 0) {
            m_resultLen = len;
            return 1;
        }
        if (rv != 0x6901 && !isConfirm(rv)) {
            m_lastStatus = rv;
            if (rv == 0x6985) g_VerifyPinResult = PRESSKEY_CANCELLED;
            if (rv == 0x9302) g_VerifyPinResult = PRESSKEY_TIMEOUT;
            return 0;
        }
        usleep(300 * 1000);
    }
}

// A null pOut returns the stored length, which for ECC is the raw r‖s length (64), not the up to
// 72 DER bytes written later. An ECC conversion overwrites m_resultLen with the DER length. ECC
// results shorter than 64 bytes give 0.
unsigned int CPressKey::GetResult(unsigned char* pOut) {
    if (!pOut) return m_resultLen;
    SkfLog(4, "strOldRes---------------------------------%s\n", hexOf(m_resultBuf, m_resultLen).c_str());
    SkfLog(4, "strOldResLen-------------------------------%d\n", static_cast<int>(m_resultLen));
    if (m_bECC) {
        if (m_resultLen < 64) return 0;
        m_resultLen = static_cast<unsigned int>(
            GenASN1DATA_SM2(m_resultBuf, 32, m_resultBuf + 32, 32, reinterpret_cast<char*>(pOut)));
    } else {
        memcpy(pOut, m_resultBuf, m_resultLen);
    }
    SkfLog(4, "strNewRes------------------------------%s\n", hexOf(pOut, m_resultLen).c_str());
    SkfLog(4, "strNewResLen--------------------------%d\n", static_cast<int>(m_resultLen));
    return m_resultLen;
}

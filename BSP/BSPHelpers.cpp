/*
 * Converts bytes to and from hex text, sends raw command texts through the file service, selects a
 * DF, runs the MF external authentication and fills file attributes. AuthenticateMF builds on
 * SelectDF and SendRaw: it selects the MF, fetches a challenge, encrypts it with the issuer key
 * and sends the result back. Buffers that held commands, replies or key material are zeroed with
 * Wipe before they go out of scope.
 */
#include "BSPHelpers.h"

#include <cstring>

#include "GenUtil.h"

namespace bspb {

// Each byte becomes two upper-case digits, high nibble first; for example 0x3C gives "3C". An n of
// 0 yields an empty string.
std::string ToHex(const unsigned char* pb, size_t n) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    s.resize(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s[2 * i] = kDigits[pb[i] >> 4];
        s[2 * i + 1] = kDigits[pb[i] & 0x0F];
    }
    return s;
}

// Accepts digits of both letter cases and returns -1 for anything else.
static int Nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool FromHex(const std::string& hex, std::string* out) {
    if (hex.size() % 2 != 0) return false;
    out->clear();
    out->reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = Nibble(hex[i]), lo = Nibble(hex[i + 1]);
        // On this early return, out may already hold the bytes decoded before the bad character.
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<char>((hi << 4) | lo));
    }
    return true;
}

uint32_t SendRaw(HDEVICE hDevice, const std::string& cmd, std::string* reply) {
    // The message service works on 2048-character texts plus a terminator.
    char szCmd[2049];
    char szReply[2049];
    // Commands of 2049 characters or more are refused, so the copy with its terminator fits szCmd.
    if (cmd.size() >= sizeof(szCmd)) return BSP_ERR_PARAM;
    memcpy(szCmd, cmd.c_str(), cmd.size() + 1);
    szReply[0] = 0;
    unsigned int sw = 0;
    int rc = FSP_XSendAPDU(hDevice, szCmd, szReply, &sw);
    Wipe(szCmd, sizeof(szCmd));
    if (rc < 0) {
        Wipe(szReply, sizeof(szReply));
        return BSP_ERR_FAIL;
    }
    // Forces a terminator in case the reply filled the buffer, so assign stops inside it.
    szReply[sizeof(szReply) - 1] = 0;
    if (reply) reply->assign(szReply);
    Wipe(szReply, sizeof(szReply));
    return sw;
}

uint32_t SelectDF(HDEVICE hDevice, uint16_t wDFID) {
    if (!hDevice || !wDFID) return BSP_ERR_PARAM;
    unsigned char resp[256];
    ULONG len = sizeof(resp);
    return ASP_SelectApp(static_cast<HTOKEN>(hDevice->hToken), wDFID, resp, &len);
}

uint32_t AuthenticateMF(HDEVICE hDevice) {
    static const char kIssuerKey[] = "WB_LymtjRcw_TU__";
    uint32_t sw = SelectDF(hDevice, 0x3F00);
    if (sw != BSP_SW_OK) return sw;
    std::string challenge;
    // GET CHALLENGE for 8 bytes; as hex text the reply must be 16 characters, which is checked
    // next.
    sw = SendRaw(hDevice, "0084000008", &challenge);
    if (sw != BSP_SW_OK) return sw;
    if (challenge.size() != 16) return BSP_ERR_FAIL;
    std::string key = ToHex(kIssuerKey);
    char proof[64] = {0};
    unsigned long len = sizeof(proof);
    // DES with mode flag 1 over the challenge text and the hex form of the issuer key; only a
    // 16-character result is accepted and used as the EXTERNAL AUTHENTICATE data.
    bool ok = CGenUtil::DES(challenge.c_str(), key.c_str(), 1, proof, &len) && len == 16;
    Wipe(key);
    if (!ok) {
        Wipe(proof, sizeof(proof));
        return BSP_ERR_FAIL;
    }
    std::string cmd = "0082000008" + std::string(proof, 16);
    Wipe(proof, sizeof(proof));
    sw = SendRaw(hDevice, cmd);
    Wipe(cmd);
    return sw;
}

void Wipe(void* p, size_t n) {
    // Volatile stores keep the compiler from dropping the zeroing as dead writes.
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (n--) *v++ = 0;
}

void Wipe(std::string& s) {
    if (!s.empty()) Wipe(&s[0], s.size());
    s.clear();
}

FILE_ATTR MakeAttr(FILE_CLASS cls, uint32_t size, uint8_t readRight, uint8_t writeRight,
                   uint8_t shortId, uint8_t secAttr, uint8_t initState, uint8_t usePurview) {
    FILE_ATTR a;
    memset(&a, 0, sizeof(a));
    a.enumFileType = cls;
    a.ulFileSize = size;
    a.bCreateOrReadRight = readRight;
    a.bDeleteOrWriteRight = writeRight;
    a.bShortID = shortId;
    a.bSecurityAttr = secAttr;
    a.bInitState = initState;
    a.bUsePurview = usePurview;
    return a;
}

uint32_t ReadFileBytes(HDEVICE hDevice, uint16_t fid, uint16_t offset, unsigned char* out, uint32_t len) {
    // Sizes are limited to 16 bits; a zero-length read is passed on, unlike in WriteFileBytes.
    if (len > 0xFFFF) return BSP_ERR_PARAM;
    unsigned int n = len;
    return FSP_ReadBinary(hDevice, fid, offset, out, &n);
}

uint32_t WriteFileBytes(HDEVICE hDevice, uint16_t fid, uint16_t offset, const unsigned char* data,
                        uint32_t len) {
    // Empty writes are refused as well as sizes above 0xFFFF.
    if (len == 0 || len > 0xFFFF) return BSP_ERR_PARAM;
    unsigned int n = len;
    return FSP_WriteBinary(hDevice, fid, offset, const_cast<unsigned char*>(data), &n);
}

}  // namespace bspb

// PIN verify, change and reload, and the per-token record-file forwards.
// A PIN only ever leaves here as an 8-byte block (a DES MAC of the PIN),
// enciphered under a token challenge or the reload key in secure mode.
// Nothing here logs a PIN, a block or a challenge.
#include <string.h>

#include "BSPLower.h"
#include "BSPProvider.h"
#include "GenUtil.h"
#include "Log.h"

namespace {

constexpr uint32_t kMaxPinLen = 128;
constexpr unsigned short kLegacyProbeFile = 0x00EF;

// Hex text of up to 32 bytes that is wiped when it goes out of scope.
struct SecretHex {
    char s[72] = {0};
    ~SecretHex() { explicit_bzero(s, sizeof(s)); }
    unsigned char* u() { return reinterpret_cast<unsigned char*>(s); }
};

uint32_t Finish(uint32_t sw) { return sw == 0x9000 ? BSP_OK : sw; }

uint32_t CheckCommon(HDEVICE hDevice, unsigned char bSecureMsg, unsigned char bPinID) {
    if (hDevice == nullptr || hDevice->hToken == nullptr) return BSP_ERR_PARAM;
    if (bSecureMsg > 1 || bPinID > 1) return BSP_ERR_PARAM;
    return BSP_OK;
}

// Tokens without file 00EF take the legacy block: the character codes of
// the first 8 hex digits of the block text.
bool UsesLegacyBlock(HTOKEN hToken) { return ASP_SelectFile(hToken, kLegacyProbeFile) != 0x9000; }

// 16 hex characters of the PIN block into out; false for an empty PIN.
bool PinBlock(const unsigned char* pbPin, uint32_t ulPinLen, bool legacy, SecretHex* out) {
    SecretHex mac;
    unsigned long macLen = sizeof(mac.s);
    if (ulPinLen == 0 || CGenUtil::PinToMac(pbPin, ulPinLen, mac.s, &macLen) != 1 || macLen != 16) return false;
    if (legacy)
        CGenUtil::AscToHex(out->s, reinterpret_cast<const unsigned char*>(mac.s), 8);
    else
        memcpy(out->s, mac.s, 17);
    return true;
}

// Single DES of one 8-byte block (hex) under an 8-byte key (hex).
bool Des(const char* data, const char* key, SecretHex* out) {
    unsigned long len = sizeof(out->s);
    return CGenUtil::DES(data, key, 1, out->s, &len) != nullptr && len == 16;
}

// Eight bytes of challenge from the token, as hex text.
uint32_t Challenge(HTOKEN hToken, SecretHex* out) {
    unsigned char r[8] = {0};
    ULONG len = sizeof(r);
    uint32_t sw = ASP_GenerateRandom(hToken, r, &len);
    if (sw == 0x9000 && len != sizeof(r)) sw = BSP_ERR_FAIL;
    if (sw == 0x9000) CGenUtil::AscToHex(out->s, r, sizeof(r));
    explicit_bzero(r, sizeof(r));
    return sw;
}

}  // namespace

uint32_t BSP_VerifyPIN(HDEVICE hDevice, unsigned char bSecureMsg, unsigned char bPinID, const unsigned char* pbPin,
                       uint32_t ulPinLen) {
    if (hDevice == nullptr || pbPin == nullptr || ulPinLen > kMaxPinLen) return BSP_ERR_PARAM;
    uint32_t rv = CheckCommon(hDevice, bSecureMsg, bPinID);
    if (rv != BSP_OK) return rv;
    // An empty PIN only reads the retry state, in plain mode.
    if (ulPinLen == 0 && bSecureMsg) return BSP_ERR_PARAM;
    HTOKEN hToken = static_cast<HTOKEN>(hDevice->hToken);
    CBSPTransaction trans(hDevice);
    if (!trans.ok()) return BSP_ERR_TRANSACTION;

    SecretHex block;
    const bool legacy = UsesLegacyBlock(hToken);
    if (ulPinLen > 0 && !PinBlock(pbPin, ulPinLen, legacy, &block)) return BSP_ERR_FAIL;
    if (!bSecureMsg)
        return Finish(ASP_VerifyPIN(hToken, 0, bPinID, block.u(), ulPinLen > 0 ? 8 : 0));

    SecretHex r, c;
    uint32_t sw = Challenge(hToken, &r);
    if (sw != 0x9000) return sw;
    if (!Des(r.s, block.s, &c)) return BSP_ERR_FAIL;
    return Finish(ASP_VerifyPIN(hToken, 1, bPinID, c.u(), 8));
}

uint32_t BSP_ChangePIN(HDEVICE hDevice, unsigned char bSecureMsg, unsigned char bPinID,
                       const unsigned char* pbOldPin, uint32_t ulOldLen, const unsigned char* pbNewPin,
                       uint32_t ulNewLen) {
    if (hDevice == nullptr || pbOldPin == nullptr || pbNewPin == nullptr) return BSP_ERR_PARAM;
    if (ulOldLen > kMaxPinLen || ulNewLen > kMaxPinLen) return BSP_ERR_PARAM;
    uint32_t rv = CheckCommon(hDevice, bSecureMsg, bPinID);
    if (rv != BSP_OK) return rv;
    if (ulOldLen == 0 || ulNewLen == 0) return BSP_ERR_PARAM;
    HTOKEN hToken = static_cast<HTOKEN>(hDevice->hToken);
    CBSPTransaction trans(hDevice);
    if (!trans.ok()) return BSP_ERR_TRANSACTION;

    SecretHex o, n;
    const bool legacy = UsesLegacyBlock(hToken);
    if (!PinBlock(pbOldPin, ulOldLen, legacy, &o) || !PinBlock(pbNewPin, ulNewLen, legacy, &n)) return BSP_ERR_FAIL;
    if (!bSecureMsg) return Finish(ASP_ChangePIN(hToken, 0, bPinID, o.u(), 8, n.u(), 8));

    SecretHex r, o2, n2;
    uint32_t sw = Challenge(hToken, &r);
    if (sw != 0x9000) return sw;
    if (!Des(r.s, o.s, &o2) || !Des(n.s, o.s, &n2)) return BSP_ERR_FAIL;
    return Finish(ASP_ChangePIN(hToken, 1, bPinID, o2.u(), 8, n2.u(), 8));
}

uint32_t BSP_ReloadPIN(HDEVICE hDevice, unsigned char bSecureMsg, unsigned char bPinID, const unsigned char* pbNewPin,
                       uint32_t ulNewLen) {
    if (hDevice == nullptr || pbNewPin == nullptr || ulNewLen > kMaxPinLen) return BSP_ERR_PARAM;
    uint32_t rv = CheckCommon(hDevice, bSecureMsg, bPinID);
    if (rv != BSP_OK) return rv;
    if (ulNewLen == 0) return BSP_ERR_PARAM;
    HTOKEN hToken = static_cast<HTOKEN>(hDevice->hToken);
    CBSPTransaction trans(hDevice);
    if (!trans.ok()) return BSP_ERR_TRANSACTION;

    SecretHex n;
    if (!PinBlock(pbNewPin, ulNewLen, UsesLegacyBlock(hToken), &n)) return BSP_ERR_FAIL;

    // The reload key as 3DES key text, and its halves xor-ed as the MAC key.
    static const char kReloadKey[] = BSP_RELOAD_KEY;
    static_assert(sizeof(kReloadKey) == 17, "the reload key has 16 bytes");
    SecretHex key, macKey;
    CGenUtil::AscToHex(key.s, reinterpret_cast<const unsigned char*>(kReloadKey), 16);
    unsigned char half[8];
    for (int i = 0; i < 8; ++i) half[i] = static_cast<unsigned char>(kReloadKey[i] ^ kReloadKey[8 + i]);
    CGenUtil::AscToHex(macKey.s, half, 8);
    explicit_bzero(half, sizeof(half));

    SecretHex n2, mac;
    unsigned long len = sizeof(n2.s);
    if (CGenUtil::DES(n.s, key.s, 1, n2.s, &len) == nullptr || len != 16) return BSP_ERR_FAIL;
    len = sizeof(mac.s);
    if (CGenUtil::MAC("0000000000000000", n2.s, macKey.s, mac.s, &len) == nullptr || len != 16)
        return BSP_ERR_FAIL;
    mac.s[8] = '\0';  // the first 4 bytes
    return Finish(ASP_ReloadPIN(hToken, bSecureMsg, bPinID, mac.u(), 4, n2.u(), 8));
}

uint32_t BSP_WriteFileMapping(HDEVICE hDevice, int tag, char* pszData, uint32_t ulDataLen) {
    if (hDevice == nullptr || pszData == nullptr || ulDataLen == 0) return BSP_ERR_PARAM;
    return static_cast<uint32_t>(MSP_WriteFileMapping(static_cast<HTOKEN>(hDevice->hToken), tag, pszData, ulDataLen));
}

uint32_t BSP_ReadFileMapping(HDEVICE hDevice, int tag, char* pszData, uint32_t* pulDataLen) {
    if (hDevice == nullptr || pszData == nullptr || pulDataLen == nullptr) return BSP_ERR_PARAM;
    return static_cast<uint32_t>(
        MSP_ReadFileMapping(static_cast<HTOKEN>(hDevice->hToken), tag, pszData, pulDataLen));
}

uint32_t BSP_ClearFileMapping(HDEVICE hDevice, int tag, char* pszDevStr) {
    if (hDevice != nullptr)
        return static_cast<uint32_t>(MSP_ClearFileMapping(static_cast<HTOKEN>(hDevice->hToken), tag, nullptr));
    if (pszDevStr == nullptr) return BSP_ERR_PARAM;
    return static_cast<uint32_t>(MSP_ClearFileMapping(nullptr, tag, pszDevStr));
}

/*
 * Shared helpers of the asymmetric operations: checks of the context chain, key-length reads,
 * re-verification of the cached PIN, the RSA private operation with its key-press wait,
 * session-key decryption, PKCS#1 v1.5 padding, and conversion between SM2 blob fields and byte
 * strings. RsaPrivate runs one token operation and, when the status asks for a key press, hands
 * off to CollectAfterPress. That function first offers the wait to the owner prompt and falls back
 * to PollForPress, all inside the caller's transaction. Wipe zeroes PIN copies and decrypted
 * buffers.
 */
#include "AsymUtil.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "SKFFrame.h"
#include "bridge/BridgeConfig.h"
#include "bridge/CommFunc.h"
#include "engines/KeyFactory.h"

namespace kasym {

namespace {
// A handler that does not know the sign tip leaves this status.
constexpr uint32_t kNotAsked = 0xFFFFFFFFu;
}  // namespace

// Writes go through a volatile pointer so the stores stay even when the buffer is never read
// again.
void Wipe(void* p, size_t n) {
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) v[i] = 0;
}

// Links are checked from the container handle downwards, and only the first missing one is logged.
// With bNeedDev false only hCon is required, and the device comes from hCon->hDevice instead of
// the application's device context.
ULONG ContChain(tagContCtx* c, HDEVICE* phDev, bool bNeedDev) {
    const char* missing = nullptr;
    if (!c || !c->hCon)
        missing = "pConCtx->hCon";
    else if (bNeedDev && !c->hAppCtx)
        missing = "pConCtx->hAppCtx";
    else if (bNeedDev && !c->hAppCtx->hDevCtx)
        missing = "pConCtx->hAppCtx->hDevCtx";
    else if (bNeedDev && !c->hAppCtx->hDevCtx->hDev)
        missing = "pConCtx->hAppCtx->hDevCtx->hDev";
    if (missing) {
        SkfLog(1, "[%s]Null Pointer: \n", missing);
        return SAR_INVALIDPARAMERR;
    }
    if (phDev) *phDev = bNeedDev ? c->hAppCtx->hDevCtx->hDev : c->hCon->hDevice;
    return 0;
}

uint32_t KeyBits(BSP_HCONTAINER hCon, uint8_t bUsage, uint32_t* pulRv) {
    uint32_t bits = 0;
    uint32_t rv = BSP_GetKeyLen(hCon, bUsage, &bits);
    if (pulRv) *pulRv = rv;
    // A failed read also yields 0 bits, so callers that pass no pulRv treat an error like an
    // absent key.
    return rv ? 0 : bits;
}

ULONG AnnounceSigner(tagContCtx* c) {
    // When the manager does not hold its lock, nothing is announced and 0 is returned.
    if (!ManagerHoldsLock()) return 0;
    char name[sizeof c->szName];
    std::memcpy(name, c->szName, sizeof name);
    name[sizeof name - 1] = 0;
    uint32_t rv = SignTipParamPaByFIFO(name);
    if (rv) {
        SkfLog(1, "IPC error, dwRet = %d\n", static_cast<int>(rv));
        return SAR_NOT_EVENTERR;
    }
    return 0;
}

ULONG VerifyCachedUserPin(tagAppCtx* pAppCtx) {
    if (!g_bIsCachePIN.load() || g_nCachePinType.load() != USER_TYPE) return SAR_USER_NOT_LOGGED_IN;
    char pin[sizeof g_szPin];
    std::memcpy(pin, g_szPin, sizeof pin);
    // The copy is terminated in its last byte and wiped after the call, whatever the result.
    pin[sizeof pin - 1] = 0;
    ULONG retry = 0;
    ULONG rv = KAuth_VerifyPIN(pAppCtx, USER_TYPE, pin, &retry);
    Wipe(pin, sizeof pin);
    return rv;
}

ULONG ReverifyCachedPin(HDEVICE hDev) {
    // No cached PIN counts as success and the operation goes ahead unverified. A cached PIN of
    // another type is never presented.
    if (!g_bIsCachePIN.load()) return 0;
    if (g_nCachePinType.load() != USER_TYPE) return SAR_USER_NOT_LOGGED_IN;
    CBSPTransaction tx(hDev);
    if (!tx.ok()) return 0x80000010;
    unsigned char state = 0;
    // A nonzero safe state means a PIN is already verified, so nothing is presented. A failed
    // state read falls through to verification.
    if (FSP_GetCurrentSafeState(hDev, &state) == 0 && state != 0) return 0;
    char pin[sizeof g_szPin];
    std::memcpy(pin, g_szPin, sizeof pin);
    pin[31] = 0;  // at most 31 characters
    uint32_t rv = BSP_VerifyPIN(hDev, 1, 0, reinterpret_cast<unsigned char*>(pin),
                                static_cast<uint32_t>(strnlen(pin, sizeof pin)));
    Wipe(pin, sizeof pin);
    if (rv) {
        SkfLog(1, "%s:%d: verify pin error\n", __FILE__, __LINE__);
        return SAR_USER_NOT_LOGGED_IN;
    }
    return 0;
}

namespace {

// The wait without a window: polls the token until it answers.
uint32_t PollForPress(BSP_HCONTAINER hCon, uint8_t bUsage, uint32_t wait, unsigned char* pbOut, uint32_t ulCap,
                      uint32_t* pulOutLen) {
    using Clock = std::chrono::steady_clock;
    // The token counts the time itself; the margin covers its rounding.
    const auto deadline = Clock::now() + std::chrono::seconds(wait + 5);
    // Each poll repeats the private operation with zero-length input into the caller's buffer,
    // resetting the capacity to ulCap each time. Status 0 delivers the result length.
    unsigned char none = 0;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        unsigned int len = ulCap;
        uint32_t s = FSP_RSAPriKeyOperate(hCon, bUsage, &none, 0, pbOut, &len, nullptr);
        if (s == 0) {
            *pulOutLen = len;
            return 0;
        }
        if (!WaitsForPress(s)) {
            SkfLog(1, "key press wait ended [%#x]\n", s);
            return s;
        }
        // The deadline is checked only after a poll that still waits. Past it, the pending wait is
        // cancelled on the device before the status is returned.
        if (Clock::now() >= deadline) {
            FSP_CancelKeyPress(hCon->hDevice);
            SkfLog(1, "the token kept waiting for its key\n");
            return 0x9302;
        }
    }
}

}  // namespace

uint32_t CollectAfterPress(BSP_HCONTAINER hCon, uint8_t bUsage, uint32_t ulFirst, unsigned char* pbOut,
                           uint32_t ulCap, uint32_t* pulOutLen) {
    // The seconds come from the low byte of the first status, and 0 or anything above
    // KASYM_PRESS_SECONDS falls back to that limit. For example, a low byte of 0x1E gives 30 s and
    // 0x78 gives 60 s.
    uint32_t wait = ulFirst & 0xFF;
    if (wait == 0 || wait > KASYM_PRESS_SECONDS) wait = KASYM_PRESS_SECONDS;
    SkfLog(4, "wait for the key press, %u s\n", wait);
    // The library's countdown where a window can be shown. It polls without
    // a transaction of its own: the caller's is held across the wait.
    SkfOwnerQuery q;
    std::memset(&q, 0, sizeof q);
    q.nRequest = SKF_OWNER_SIGN_TIP;
    q.hDev = hCon->hDevice;
    q.hContainer = hCon;
    q.bKeyUsage = bUsage;
    q.ulValue = wait;
    // ulStatus starts at kNotAsked so that a handler which ignores the request can be told apart
    // from one that ran. That case, or no answer at all, goes to polling.
    q.ulStatus = kNotAsked;
    q.pbOut = pbOut;
    q.ulOutLen = ulCap;
    q.bLocalDialog = 1;
    if (AskOwnerPrompt(&q) != SKF_OWNER_ANSWERED || q.ulStatus == kNotAsked)
        return PollForPress(hCon, bUsage, wait, pbOut, ulCap, pulOutLen);
    // A success counts only when it returned bytes that fit the caller's capacity. Otherwise the
    // status is examined below, and a zero status becomes SAR_FAIL.
    if (q.ulStatus == 0 && q.ulOutLen > 0 && q.ulOutLen <= ulCap) {
        *pulOutLen = q.ulOutLen;
        return 0;
    }
    if (!WaitsForPress(q.ulStatus)) {
        SkfLog(1, "key press wait ended [%#x]\n", q.ulStatus);
        return q.ulStatus ? q.ulStatus : SAR_FAIL;
    }
    // The window closed while the token still waits: the token must not go
    // on waiting. Closed by the owner counts as cancelled, else time ran out.
    FSP_CancelKeyPress(hCon->hDevice);
    SkfLog(1, q.ulValue > 0 ? "key press window closed\n" : "the token kept waiting for its key\n");
    return q.ulValue > 0 ? 0x6985 : 0x9302;
}

uint32_t RsaPrivate(BSP_HCONTAINER hCon, uint8_t bUsage, const unsigned char* pbIn, uint32_t ulInLen,
                    unsigned char* pbOut, uint32_t* pulOutLen) {
    // *pulOutLen is the capacity on entry and the result length on success. On a press wait it is
    // passed on as the capacity of the collection.
    unsigned int len = *pulOutLen;
    uint32_t s = FSP_RSAPriKeyOperate(hCon, bUsage, const_cast<unsigned char*>(pbIn), ulInLen, pbOut, &len, nullptr);
    if (s == 0) {
        *pulOutLen = len;
        return 0;
    }
    if (WaitsForPress(s)) return CollectAfterPress(hCon, bUsage, s, pbOut, *pulOutLen, pulOutLen);
    return s;
}

uint32_t SessionKeyLen(ULONG ulAlgId) {
    // The low byte is the mode and the rest is the family. For example, 0x102 is family 0x100 with
    // mode 2 and gives 16, while 0x103 or 0x2001 give 0.
    const ULONG mode = ulAlgId & 0xFF;
    if (mode != 1 && mode != 2 && mode != 4 && mode != 8) return 0;
    switch (ulAlgId & ~0xFFul) {
        case 0x100:
        case 0x200:
        case 0x400:
            return 16;
        case 0x800:
            return 8;
        case 0x1000:
            return 24;
        default:
            return 0;
    }
}

ULONG SymmDecrypt(tagDevCtx* pDevCtx, ULONG ulAlgId, const unsigned char* key, uint32_t keyLen,
                  const unsigned char* in, uint32_t len, std::vector<unsigned char>& out) {
    std::unique_ptr<CSymmKeyObj> obj(CKeyFactory::GetInstance()->CreateSymmKeyObj(ulAlgId));
    if (!obj) {
        SkfLog(1, "CreateSymmKeyObj [%#x]\n", static_cast<unsigned>(ulAlgId));
        return 1;
    }
    // Only the first KeyLen bytes of a longer key are used, and a shorter key is refused.
    if (keyLen < obj->KeyLen()) return SAR_INVALIDPARAMERR;
    obj->SetKeyValue(const_cast<unsigned char*>(key), obj->KeyLen());
    unsigned int rv = obj->Init(pDevCtx ? pDevCtx->hDev : nullptr, SYMM_DECRYPT, SYMM_PAD_NONE,
                                static_cast<unsigned char>(ulAlgId & 0xFF), nullptr);
    if (rv) {
        SkfLog(1, "Init err[%#x]\n", rv);
        return rv;
    }
    // The output is sized for the input plus two blocks, so 32 input bytes of a 16-byte cipher get
    // 64. Update writes n bytes, and Final gets the space that is left.
    out.assign(len + 2 * obj->BlockLen(), 0);
    unsigned int n = static_cast<unsigned int>(out.size());
    rv = obj->Update(const_cast<unsigned char*>(in), len, out.data(), &n);
    if (rv) {
        SkfLog(1, "update err[%#x]\n", rv);
        Wipe(out.data(), out.size());
        return rv;
    }
    unsigned int m = static_cast<unsigned int>(out.size()) - n;
    rv = obj->Final(out.data() + n, &m);
    if (rv) {
        SkfLog(1, "Final err[%#x]\n", rv);
        Wipe(out.data(), out.size());
        return rv;
    }
    // Bytes past the result are zeroed before the vector shrinks, so no plaintext stays beyond the
    // returned size.
    Wipe(out.data() + n + m, out.size() - n - m);
    out.resize(n + m);
    return 0;
}

bool Pkcs1Type1(const unsigned char* data, uint32_t len, uint32_t k, unsigned char* block) {
    // At least 11 bytes of overhead are needed. For example, with k = 128 and len = 35, bytes
    // 2..91 are 0xFF, byte 92 is 0 and the data fills 93..127.
    if (k < 11 || len > k - 11) return false;
    block[0] = 0x00;
    block[1] = 0x01;
    std::memset(block + 2, 0xFF, k - len - 3);
    block[k - len - 1] = 0x00;
    if (len) std::memcpy(block + k - len, data, len);
    return true;
}

bool Pkcs1Type2Strip(const unsigned char* block, uint32_t k, std::vector<unsigned char>& out) {
    if (k < 11 || block[0] != 0x00 || block[1] != 0x02) return false;
    uint32_t i = 2;
    while (i < k && block[i] != 0) ++i;
    // A zero separator must exist at index 10 or later, which means at least eight nonzero padding
    // bytes. With the zero at 10, k - 11 bytes are returned.
    if (i >= k || i < 10) return false;
    out.assign(block + i + 1, block + k);
    return true;
}

ULONG CheckRsaPublic(const RSAPUBLICKEYBLOB* p) {
    static const unsigned char kE[4] = {0x00, 0x01, 0x00, 0x01};
    if (p->BitLen < 512 || p->BitLen > 2048 || p->BitLen % 8) {
        SkfLog(1, "BitLen err[%u]\n", static_cast<unsigned>(p->BitLen));
        return SAR_INVALIDPARAMERR;
    }
    if (std::memcmp(p->PublicExponent, kE, 4) != 0) {
        SkfLog(1, "public exponent is not 65537\n");
        return SAR_INVALIDPARAMERR;
    }
    return 0;
}

void TokenCipher(const ECCCIPHERBLOB* b, uint32_t k, std::vector<unsigned char>& out) {
    // A k of 0 or above 32 is taken as 32. Coordinates come from the right of their 64-byte
    // fields, while the hash takes k bytes from the start of HASH.
    if (k == 0 || k > 32) k = 32;
    out.clear();
    out.reserve(2 * k + b->CipherLen + k);
    out.insert(out.end(), b->XCoordinate + 64 - k, b->XCoordinate + 64);
    out.insert(out.end(), b->YCoordinate + 64 - k, b->YCoordinate + 64);
    out.insert(out.end(), b->Cipher, b->Cipher + b->CipherLen);
    out.insert(out.end(), b->HASH, b->HASH + k);
}

void SoftCipher(const ECCCIPHERBLOB* b, std::vector<unsigned char>& out) {
    out.clear();
    out.reserve(97 + b->CipherLen);
    out.push_back(0x04);
    out.insert(out.end(), b->XCoordinate + 32, b->XCoordinate + 64);
    out.insert(out.end(), b->YCoordinate + 32, b->YCoordinate + 64);
    out.insert(out.end(), b->Cipher, b->Cipher + b->CipherLen);
    out.insert(out.end(), b->HASH, b->HASH + 32);
}

void FillCipherBlob(const unsigned char* soft, uint32_t len, ECCCIPHERBLOB* b) {
    // The input is 97 fixed bytes plus C2. For example, 113 bytes give a 16-byte C2 read from
    // offset 65, with C3 read from offset 81.
    const uint32_t c2 = len - 97;
    std::memset(b, 0, offsetof(ECCCIPHERBLOB, Cipher));
    std::memcpy(b->XCoordinate + 32, soft + 1, 32);
    std::memcpy(b->YCoordinate + 32, soft + 33, 32);
    std::memcpy(b->Cipher, soft + 65, c2);
    std::memcpy(b->HASH, soft + 65 + c2, 32);
    b->CipherLen = c2;
}

void FillSignature(const unsigned char* rs, PECCSIGNATUREBLOB sig) {
    std::memset(sig, 0, sizeof *sig);
    std::memcpy(sig->r + 32, rs, 32);
    std::memcpy(sig->s + 32, rs + 32, 32);
}

}  // namespace kasym

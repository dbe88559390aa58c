#include "AsymUtil.h"

#include <tomcrypt.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "SKFFrame.h"
#include "sm4.h"

namespace kasym {

void Wipe(void* p, size_t n) {
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) v[i] = 0;
}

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
    return rv ? 0 : bits;
}

uint32_t CollectAfterPress(BSP_HCONTAINER hCon, uint8_t bUsage, uint32_t ulFirst, unsigned char* pbOut,
                           uint32_t ulCap, uint32_t* pulOutLen) {
    using Clock = std::chrono::steady_clock;
    uint32_t wait = ulFirst & 0xFF;
    if (wait == 0 || wait > KASYM_PRESS_SECONDS) wait = KASYM_PRESS_SECONDS;
    // The token counts the time itself; the margin covers its rounding.
    const auto deadline = Clock::now() + std::chrono::seconds(wait + 5);
    SkfLog(4, "wait for the key press, %u s\n", wait);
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
        if (Clock::now() >= deadline) {
            char cmd[] = "80C2000000";
            char reply[2049];
            unsigned int sw = 0;
            FSP_XSendAPDU(hCon->hDevice, cmd, reply, &sw);
            SkfLog(1, "the token kept waiting for its key\n");
            return 0x9302;
        }
    }
}

uint32_t RsaPrivate(BSP_HCONTAINER hCon, uint8_t bUsage, const unsigned char* pbIn, uint32_t ulInLen,
                    unsigned char* pbOut, uint32_t* pulOutLen) {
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

namespace {

// ECB or CBC (zero IV) over whole blocks with a one-block decryptor.
template <class F>
bool BlockDecrypt(uint32_t block, bool cbc, const unsigned char* in, uint32_t len, unsigned char* out, F dec) {
    if (len == 0 || len % block) return false;
    unsigned char prev[16] = {0};
    for (uint32_t i = 0; i < len; i += block) {
        unsigned char tmp[16];
        if (!dec(in + i, tmp)) return false;
        if (cbc)
            for (uint32_t j = 0; j < block; ++j) tmp[j] ^= prev[j];
        std::memcpy(prev, in + i, block);
        std::memcpy(out + i, tmp, block);
    }
    return true;
}

}  // namespace

ULONG SymmDecrypt(tagDevCtx*, ULONG ulAlgId, const unsigned char* key, uint32_t keyLen, const unsigned char* in,
                  uint32_t len, std::vector<unsigned char>& out) {
    const ULONG mode = ulAlgId & 0xFF;
    const ULONG family = ulAlgId & ~0xFFul;
    if ((mode != 1 && mode != 2) || (family != 0x400 && family != 0x800 && family != 0x1000)) {
        SkfLog(1, "CreateSymmKeyObj [%#x]\n", static_cast<unsigned>(ulAlgId));
        return 1;
    }
    const bool cbc = mode == 2;
    out.assign(len, 0);
    bool ok = false;
    if (family == 0x400) {
        if (keyLen < 16) return SAR_INVALIDPARAMERR;
        sm4_context ctx;
        if (sm4_key(&ctx, SM4_DECRYPT, key, SM4_ECB, nullptr) != 0) return SAR_FAIL;
        ok = BlockDecrypt(16, cbc, in, len, out.data(), [&](const unsigned char* b, unsigned char* o) {
            return sm4_dec(&ctx, b, 16, o) == 0;
        });
        Wipe(&ctx, sizeof ctx);
    } else {
        symmetric_key sk;
        const bool des = family == 0x800;
        if (keyLen < (des ? 8u : 24u)) return SAR_INVALIDPARAMERR;
        int rc = des ? des_setup(key, 8, 0, &sk) : des3_setup(key, 24, 0, &sk);
        if (rc != CRYPT_OK) return SAR_FAIL;
        ok = BlockDecrypt(8, cbc, in, len, out.data(), [&](const unsigned char* b, unsigned char* o) {
            return (des ? des_ecb_decrypt(b, o, &sk) : des3_ecb_decrypt(b, o, &sk)) == CRYPT_OK;
        });
        Wipe(&sk, sizeof sk);
    }
    if (!ok) {
        SkfLog(1, "update err[%#x]\n", static_cast<unsigned>(SAR_INDATALENERR));
        Wipe(out.data(), out.size());
        return SAR_INDATALENERR;
    }
    return 0;
}

bool Pkcs1Type1(const unsigned char* data, uint32_t len, uint32_t k, unsigned char* block) {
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

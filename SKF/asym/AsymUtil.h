// Helpers shared by the RSA, SM2 and session-key operations.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "KAsym.h"
#include "PressWait.h"

#define HCONTAINER BSP_HCONTAINER
#define HAPPLICATION BSP_HAPPLICATION
#include "BSPProvider_ECC.h"
#undef HCONTAINER
#undef HAPPLICATION

namespace kasym {

// The container's chain down to the base-layer device; 0x0A000006 (with the
// missing link's name logged) when a link is missing.
ULONG ContChain(tagContCtx* pConCtx, HDEVICE* phDev, bool bNeedDev = true);
// Key length in bits of a usage (SM2 reads 256); 0 when the read fails.
uint32_t KeyBits(BSP_HCONTAINER hCon, uint8_t bUsage, uint32_t* pulRv = nullptr);

// Tells a running manager which container signs next (its key-press tip
// names it). 0, or SAR_NOT_EVENTERR when the manager runs but does not
// answer. Without a manager the library waits for the key itself.
ULONG AnnounceSigner(tagContCtx* pConCtx);
// The PIN this process verified last, presented again as the user PIN when
// the token shows no verified PIN. 0 or SAR_USER_NOT_LOGGED_IN.
ULONG ReverifyCachedPin(HDEVICE hDev);
// The same through the application's PIN call (logged in afterwards). Only a
// cached user PIN is presented: an administrator PIN would burn a user try.
ULONG VerifyCachedUserPin(tagAppCtx* pAppCtx);

// RSA private-key operation on the token (raw block of the key's length),
// with the key-press collection when the token asks for it. Inside the
// caller's transaction.
uint32_t RsaPrivate(BSP_HCONTAINER hCon, uint8_t bUsage, const unsigned char* pbIn, uint32_t ulInLen,
                    unsigned char* pbOut, uint32_t* pulOutLen);

// Session-key algorithms: families 0x100, 0x200, 0x400 (16-byte key), 0x800
// (8) and 0x1000 (24), each with a mode 1, 2, 4 or 8. 0 for any other.
uint32_t SessionKeyLen(ULONG ulAlgId);
// Decrypts data under a session key (no padding; mode from the low byte:
// 1 ECB, 2 CBC with a zero IV). 0, 1 (algorithm not offered) or a failure.
ULONG SymmDecrypt(tagDevCtx* pDevCtx, ULONG ulAlgId, const unsigned char* pbKey, uint32_t ulKeyLen,
                  const unsigned char* pbIn, uint32_t ulInLen, std::vector<unsigned char>& out);

// PKCS#1 v1.5 blocks of k bytes.
bool Pkcs1Type1(const unsigned char* pbData, uint32_t ulLen, uint32_t k, unsigned char* pbBlock);
// Type-2 padding removed; false when the block is not one.
bool Pkcs1Type2Strip(const unsigned char* pbBlock, uint32_t k, std::vector<unsigned char>& out);

// Public-key blob checks: bit length of a whole number of bytes within the
// modulus field, exponent 65537. SAR_INVALIDPARAMERR otherwise.
ULONG CheckRsaPublic(const RSAPUBLICKEYBLOB* pPub);
// Modulus bytes of a blob (BitLen / 8, right-aligned).
inline const unsigned char* RsaModulus(const RSAPUBLICKEYBLOB* p) {
    return p->Modulus + (MAX_RSA_MODULUS_LEN - p->BitLen / 8);
}

// SM2 ciphertext orders. Token: X ‖ Y ‖ C2 ‖ C3. Software: 04 ‖ X ‖ Y ‖ C2 ‖ C3.
// k: coordinate bytes taken from the right of the blob's fields.
void TokenCipher(const ECCCIPHERBLOB* pBlob, uint32_t k, std::vector<unsigned char>& out);
void SoftCipher(const ECCCIPHERBLOB* pBlob, std::vector<unsigned char>& out);
// Software-order ciphertext into a zeroed blob.
void FillCipherBlob(const unsigned char* pbSoft, uint32_t ulLen, ECCCIPHERBLOB* pBlob);
// 64-byte r ‖ s into a zeroed signature blob, right-aligned.
void FillSignature(const unsigned char* pbRS, PECCSIGNATUREBLOB pSig);
// 32-byte values of blobs.
inline const unsigned char* Right32(const unsigned char* pField64) { return pField64 + 32; }

// Digest for the combined hash-and-sign calls (SGD_SM3, SGD_SHA1,
// SGD_SHA256). From COS version 64 on the token's digest engine computes it
// and keeps it for the signature that follows; below, the host does. SM3
// hashes Z (of pPub and the default identifier) before the data.
ULONG SignDigest(tagDevCtx* pDevCtx, ULONG ulAlgId, const ECCPUBLICKEYBLOB* pPub, const BYTE* pbData, ULONG ulLen,
                 unsigned char* pbOut, uint32_t* pulOutLen, bool* pbOnToken);
// DigestInfo-prefixed digest for PKCS#1 signing on the host; false for SM3.
bool DigestInfo(ULONG ulAlgId, const unsigned char* pbDigest, uint32_t ulLen, std::vector<unsigned char>& out);

// Wipes a buffer the compiler must not skip.
void Wipe(void* p, size_t n);
struct WipeOnExit {
    std::vector<unsigned char>& v;
    ~WipeOnExit() { Wipe(v.data(), v.size()); }
};

}  // namespace kasym

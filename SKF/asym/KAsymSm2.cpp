// SM2 key pairs, enveloped imports, signing, verification, decryption,
// public-key export and the point operations of the token.
#include <cstring>
#include <vector>

#include "AsymUtil.h"
#include "SKFFrame.h"
#include "engines/KHash.h"
#include "sm2.h"

using namespace kasym;

namespace {

// Largest ciphertext the software decryption takes: the 1024-byte work
// area of 04 ‖ X ‖ Y ‖ C2 ‖ C3.
constexpr uint32_t kSoftCipherArea = 1024;
// Largest message the token's SM2 commands take.
constexpr uint32_t kTokenCipherMax = 8192;

// Accepts only 256-bit keys. Callers map a false return to SAR_INVALIDPARAMERR.
bool PubOf(const ECCPUBLICKEYBLOB* b, SM2_PUBKEY* k) {
    if (b->BitLen != 256) return false;
    k->bits = 256;
    std::memcpy(k->x, Right32(b->XCoordinate), 32);
    std::memcpy(k->y, Right32(b->YCoordinate), 32);
    return true;
}

bool PriOf(const ECCPRIVATEKEYBLOB* b, SM2_PRIKEY* k) {
    if (b->BitLen != 256) return false;
    k->bits = 256;
    std::memcpy(k->d, Right32(b->PrivateKey), 32);
    return true;
}

// Logs a failure but returns the token's status code unchanged.
ULONG ContType(tagContCtx* c, unsigned char* pType) {
    uint32_t rv = BSP_GetContainerType(c->hCon, pType);
    if (rv) SkfLog(1, "BSP_GetContainerType err[%#x]\n", rv);
    return rv;
}

// The pair in the token's import records: 64 20 D, 78 20 X 79 20 Y.
ULONG ImportPair(BSP_HCONTAINER hCon, uint8_t usage, const unsigned char* x, const unsigned char* y,
                 const unsigned char* d) {
    // The private record is imported first with flag 1, then the public record with flag 0. The
    // private record is wiped whatever the result. If the private import fails, the public import
    // is not attempted.
    unsigned char pri[34] = {0x64, 0x20};
    std::memcpy(pri + 2, d, 32);
    unsigned char pub[68] = {0x78, 0x20};
    std::memcpy(pub + 2, x, 32);
    pub[34] = 0x79;
    pub[35] = 0x20;
    std::memcpy(pub + 36, y, 32);
    uint32_t rv = BSP_ImportKey(hCon, usage, 1, pri, sizeof pri, BSP_KEYLEN_SM2);
    Wipe(pri, sizeof pri);
    if (rv) {
        SkfLog(1, "BSP_ImportKey prikey err[%#x]\n", rv);
        return rv;
    }
    rv = BSP_ImportKey(hCon, usage, 0, pub, sizeof pub, BSP_KEYLEN_SM2);
    if (rv) SkfLog(1, "BSP_ImportKey pubkey err[%#x]\n", rv);
    return rv;
}

// Session key wrapped for the signing key, then the private key under it.
ULONG UnwrapEnvelope(tagContCtx* c, PENVELOPEDKEYBLOB env, std::vector<unsigned char>& d) {
    // Requires a signing key, because the session key in ECCCipherBlob is decrypted on the token
    // with that key. The recovered session key then decrypts cbEncryptedPriKey with ulSymmAlgID,
    // and the final 32 bytes of that plaintext become D.
    uint32_t rv = 0;
    const uint32_t bits = KeyBits(c->hCon, KASYM_SIGN, &rv);
    if (rv) {
        SkfLog(1, "BSP_GetKeyLen err[%#x]\n", rv);
        return rv;
    }
    if (bits == 0) {
        SkfLog(1, "not exist sign key\n");
        return 2;
    }
    const ECCCIPHERBLOB* cb = &env->ECCCipherBlob;
    // The wrapped session key must be 1 to 32 bytes.
    if (cb->CipherLen == 0 || cb->CipherLen > 32) return SAR_INVALIDPARAMERR;
    std::vector<unsigned char> ct;
    TokenCipher(cb, 32, ct);
    SkfLogHex(4, "C1C2C3 data:", ct.data(), ct.size());
    // keyLen starts at the 256-byte buffer size, and the token replaces it with the session key's
    // real length.
    std::vector<unsigned char> key(256);
    WipeOnExit wk{key};
    uint32_t keyLen = static_cast<uint32_t>(key.size());
    rv = BSP_ECC_AsyDecrypt(c->hCon, KASYM_SIGN, ct.data(), static_cast<uint32_t>(ct.size()), key.data(), &keyLen);
    if (rv) {
        SkfLog(1, "BSP_ECC_AsyDecrypt err[%#x]\n", rv);
        return rv;
    }
    std::vector<unsigned char> plain;
    WipeOnExit wp{plain};
    rv = SymmDecrypt(c->hAppCtx->hDevCtx, env->ulSymmAlgID, key.data(), keyLen, env->cbEncryptedPriKey,
                     sizeof env->cbEncryptedPriKey, plain);
    if (rv) return rv;
    // Only the last 32 bytes of the decrypted buffer are kept, as the private scalar D.
    d.assign(plain.end() - 32, plain.end());
    return 0;
}

}  // namespace

// Has the token generate an SM2 key pair through a single fixed APDU and returns all three parts
// to the caller, the private key included. The second parameter is ignored.
ULONG KAsym_GenECCKeyPairEx(tagContCtx* c, ULONG, ECCPUBLICKEYBLOB* pub, ECCPRIVATEKEYBLOB* pri) {
    HDEVICE hDev = nullptr;
    if (ULONG rv = ContChain(c, &hDev)) return rv;
    // The hex reply can contain private-key material, so the destructor wipes it on every return
    // path.
    struct Reply {
        char s[2049];
        ~Reply() { Wipe(s, sizeof s); }
    } reply;
    unsigned char rec[102];
    unsigned int sw = 0;
    int n = 0;
    {
        CBSPTransaction tx(hDev);
        if (!tx.ok()) return 0x80000010;
        char cmd[] = "80CE00000183";
        n = FSP_XSendAPDU(hDev, cmd, reply.s, &sw);
    }
    if (n < 0) return 0x8000000F;
    // Any status word other than 0x9000 is returned as the error code itself.
    if (sw != 0x9000) {
        SkfLog(1, "FSP_XSendAPDU 80CE err[%#x] ulSW[%#x]", static_cast<unsigned>(n), sw);
        return sw;
    }
    // The call must report 102, and the first 204 hex characters of the reply must decode into
    // exactly 102 bytes.
    if (n != static_cast<int>(sizeof rec) ||
        CGenUtil::HexToAsc(rec, reply.s, 2 * static_cast<int>(sizeof rec)) != static_cast<int>(sizeof rec))
        return SAR_FAIL;
    std::memset(pub, 0, sizeof *pub);
    std::memset(pri, 0, sizeof *pri);
    pub->BitLen = 256;
    pri->BitLen = 256;
    // rec is three 34-byte records, each a 2-byte header followed by 32 bytes: X at 2, Y at 36, D
    // at 70. The values go into the lower 32 bytes of each zeroed 64-byte field.
    std::memcpy(pub->XCoordinate + 32, rec + 2, 32);
    std::memcpy(pub->YCoordinate + 32, rec + 36, 32);
    std::memcpy(pri->PrivateKey + 32, rec + 70, 32);
    Wipe(rec, sizeof rec);
    return 0;
}

// Imports an SM2 pair into the exchange slot of any non-RSA container. When ulSymmAlgID is
// nonzero, D comes from UnwrapEnvelope and X and Y come from env->PubKey. When it is 0, X, Y and D
// are all decrypted with the exchange key.
ULONG KAsym_ImportECCKeyPair(tagContCtx* c, PENVELOPEDKEYBLOB env) {
    if (ULONG rv = ContChain(c, nullptr)) return rv;
    unsigned char type = 0;
    if (ULONG rv = ContType(c, &type)) return rv;
    if (type == KASYM_CONT_RSA) {
        SkfLog(1, "Container type err[%d]", type);
        return 1;
    }
    std::vector<unsigned char> d;
    WipeOnExit wd{d};
    // x and y start at the envelope's public key. In the zero-algorithm path they are redirected
    // into xyd, so xyd is declared at function scope and lives until ImportPair runs.
    const unsigned char* x = Right32(env->PubKey.XCoordinate);
    const unsigned char* y = Right32(env->PubKey.YCoordinate);
    std::vector<unsigned char> xyd;
    WipeOnExit wx{xyd};
    if (env->ulSymmAlgID != 0) {
        if (ULONG rv = UnwrapEnvelope(c, env, d)) return rv;
    } else {
        // The pair itself, X ‖ Y ‖ D, encrypted for the exchange key.
        uint32_t rv = 0;
        const uint32_t bits = KeyBits(c->hCon, KASYM_EXCHANGE, &rv);
        if (rv) {
            SkfLog(1, "BSP_GetKeyLen  AT_EXCHANGE err[%#x]\n", rv);
            return rv;
        }
        if (bits == 0) {
            SkfLog(1, "ulExchangeKeyLen==0\n");
            return 2;
        }
        const ECCCIPHERBLOB* cb = &env->ECCCipherBlob;
        // 96 bytes is 3 × 32, holding X, Y and D.
        if (cb->CipherLen != 96) return SAR_INVALIDPARAMERR;
        std::vector<unsigned char> ct;
        TokenCipher(cb, 32, ct);
        xyd.assign(256, 0);
        uint32_t len = static_cast<uint32_t>(xyd.size());
        rv = BSP_ECC_AsyDecrypt(c->hCon, KASYM_EXCHANGE, ct.data(), static_cast<uint32_t>(ct.size()), xyd.data(),
                                &len);
        if (rv) {
            SkfLog(1, "BSP_ECC_AsyDecrypt err[%#x]\n", rv);
            return rv;
        }
        if (len != 96) return SAR_FAIL;
        x = xyd.data();
        y = xyd.data() + 32;
        d.assign(xyd.begin() + 64, xyd.begin() + 96);
    }
    // Both paths import into the exchange slot, even when the envelope was opened with the signing
    // key.
    if (ULONG rv = ImportPair(c->hCon, KASYM_EXCHANGE, x, y, d.data())) return rv;
    SkfLog(4, "KAsym_ImportECCKeyPair suc...");
    return 0;
}

// Imports into the signing slot and always uses the envelope path, whatever ulSymmAlgID holds. An
// RSA container returns 1 without logging.
ULONG KAsym_ImportECCKeyPair2(tagContCtx* c, PENVELOPEDKEYBLOB env) {
    if (ULONG rv = ContChain(c, nullptr)) return rv;
    unsigned char type = 0;
    if (ULONG rv = ContType(c, &type)) return rv;
    if (type == KASYM_CONT_RSA) return 1;
    std::vector<unsigned char> d;
    WipeOnExit wd{d};
    if (ULONG rv = UnwrapEnvelope(c, env, d)) return rv;
    return ImportPair(c->hCon, KASYM_SIGN, Right32(env->PubKey.XCoordinate), Right32(env->PubKey.YCoordinate),
                      d.data());
}

ULONG KAsym_ECCSign(tagContCtx* c, BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSig, int bUseTokenHash) {
    SkfLog(4, "KAsym_ECCSign start...\n");
    HDEVICE hDev = nullptr;
    if (ULONG rv = ContChain(c, &hDev)) return rv;
    // A length other than 32 is only logged; the data is still passed on to the token.
    if (ulDataLen != 32) SkfLog(1, "ulDataLen err[%#x]\n", static_cast<unsigned>(ulDataLen));
    unsigned char type = 0;
    if (ULONG rv = ContType(c, &type)) return rv;
    if (type != KASYM_CONT_SM2) {
        SkfLog(1, "Container type err[%d]\n", type);
        return 1;
    }
    uint8_t usage = KASYM_SIGN;
    uint32_t rv = 0;
    // If the signing key reports 0 bits or its query fails, signing falls back to the exchange
    // key. SAR_KEYNOTFOUNTERR is returned only when both keys report 0 bits.
    if (KeyBits(c->hCon, KASYM_SIGN, &rv) == 0) {
        SkfLog(1, rv ? "BSP_GetKeyLen err[%#x]\n" : "not exist sign key\n", rv);
        usage = KASYM_EXCHANGE;
        if (KeyBits(c->hCon, KASYM_EXCHANGE, &rv) == 0) {
            SkfLog(1, "BSP_GetKeyLen second err[%#x]\n", rv);
            if (!rv) SkfLog(1, "not exist exchage key\n");
            return SAR_KEYNOTFOUNTERR;
        }
    }
    if (ULONG r = AnnounceSigner(c)) return r;
    unsigned char out[256];
    uint32_t outLen = sizeof out;
    {
        CBSPTransaction tx(hDev);
        if (!tx.ok()) return 0x80000010;
        // Only in this branch is a key-press wait set, and only here can bUseTokenHash clear the
        // data pointer.
        if (c->hAppCtx->hDevCtx->ulCOSVersion == 64) {
            SkfLog(4, "This is buletooth\n");
            rv = FSP_SetWaitTimeForKeyPress(hDev, KASYM_PRESS_SECONDS);
            if (rv) return rv;
            // The token signs the digest it computed itself.
            if (bUseTokenHash == 1) {
                pbData = nullptr;
                ulDataLen = 0;
            }
        } else {
            SkfLog(4, "This is 1st generatino key\n");
        }
        rv = BSP_ECC_SignData(c->hCon, usage, pbData, ulDataLen, out, &outLen);
        if (rv) {
            SkfLog(1, "BSP_ECC_SignData err[%#x]\n", rv);
            // An error that WaitsForPress rejects is returned as is. Otherwise CollectAfterPress
            // fetches the result, still inside the transaction.
            if (!WaitsForPress(rv)) return rv;
            rv = CollectAfterPress(c->hCon, usage, rv, out, sizeof out, &outLen);
            if (rv) return rv;
        }
    }
    std::memset(pSig, 0, sizeof *pSig);
    // A 128-byte result interleaves halves: out[0..31] and out[64..95] make up r, while
    // out[32..63] and out[96..127] make up s. Each pair fills a 64-byte field.
    if (outLen == 128) {
        std::memcpy(pSig->r, out, 32);
        std::memcpy(pSig->r + 32, out + 64, 32);
        std::memcpy(pSig->s, out + 32, 32);
        std::memcpy(pSig->s + 32, out + 96, 32);
    } else if (outLen == 64) {
        FillSignature(out, pSig);
    } else {
        return SAR_FAIL;
    }
    SkfLog(4, "KAsym_ECCSign end...\n");
    return 0;
}

// Signs a hash object's digest. The key comes from a preference order, and a cached PIN is
// re-verified before signing. A host-side digest is sent through BSP_ECC_SignData; without one,
// FSP_WaitForKeyPress returns the signature of the digest the token already holds.
ULONG KAsym_ECCSignHash(tagContCtx* c, BOOL bSign, tagHashCtx* pHash, PECCSIGNATUREBLOB pSig) {
    SkfLog(4, "%s:%d: [KAsym_ECCSignHash:in], bSign = %d\n", __FILE__, __LINE__, bSign);
    HDEVICE hDev = nullptr;
    if (ULONG rv = ContChain(c, &hDev)) return rv;
    unsigned char type = 0;
    // A failed type query and a non-SM2 container both return SAR_KEYINFOTYPEERR.
    if (BSP_GetContainerType(c->hCon, &type) || type != KASYM_CONT_SM2) {
        SkfLog(1, "Container type err[%d]\n", type);
        return SAR_KEYINFOTYPEERR;
    }
    uint8_t usage = 0;
    // bSign == 1 prefers the signing key, and any other value prefers the exchange key. The other
    // key is used when the preferred one reports 0 bits.
    if (bSign == 1)
        usage = KeyBits(c->hCon, KASYM_SIGN) ? KASYM_SIGN : KASYM_EXCHANGE;
    else
        usage = KeyBits(c->hCon, KASYM_EXCHANGE) ? KASYM_EXCHANGE : KASYM_SIGN;
    uint32_t rv = 0;
    // This recheck separates a failed query, whose code is returned, from a key that is absent.
    if (KeyBits(c->hCon, usage, &rv) == 0) {
        if (rv) {
            SkfLog(1, "BSP_GetKeyLen err[%#x]\n", rv);
            return rv;
        }
        SkfLog(1, "not exist sign key\n");
        return SAR_KEYNOTFOUNTERR;
    }
    if ((rv = ReverifyCachedPin(hDev)) != 0) return rv;
    // A host digest is signed here; the token's engine keeps its own digest
    // and prepares the signature itself.
    unsigned char e[64];
    unsigned int el = 0;
    // el stays 0 when pHash is null or the hash lives on the token. That zero is what selects the
    // FSP_WaitForKeyPress path below.
    if (pHash && !KHash_IsOnToken(pHash)) {
        el = sizeof e;
        if ((rv = KHash_GetDigest(pHash, e, &el)) != 0) return rv;
        if (el != 32) return SAR_HASHOBJERR;
    }
    unsigned char out[256];
    uint32_t outLen = sizeof out;
    {
        CBSPTransaction tx(hDev);
        if (!tx.ok()) return 0x80000010;
        unsigned int len = sizeof out;
        if (el) {
            rv = BSP_ECC_SignData(c->hCon, usage, e, el, out, &outLen);
        } else {
            rv = FSP_WaitForKeyPress(c->hCon, usage, out, &len);
            outLen = len;
        }
        if (rv) {
            SkfLog(1, "BSP_ECC_SignData err[%#x]\n", rv);
            if (!WaitsForPress(rv)) return rv;
            rv = CollectAfterPress(c->hCon, usage, rv, out, sizeof out, &outLen);
            if (rv) return rv;
        }
    }
    // This path accepts only a 64-byte r‖s result, unlike the 128-byte form that KAsym_ECCSign
    // also handles.
    if (outLen != 64) return SAR_FAIL;
    FillSignature(out, pSig);
    SkfLog(4, "%s:%d: [KAsym_ECCSignHash:out]", __FILE__, __LINE__);
    return 0;
}

// Verifies in software; the device context is not used. Any nonzero result from SM2_Verify becomes
// SAR_FAIL.
ULONG KAsym_ECCVerify(tagDevCtx*, ECCPUBLICKEYBLOB* pPub, BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSig) {
    SM2_PUBKEY k;
    if (!PubOf(pPub, &k)) return SAR_INVALIDPARAMERR;
    unsigned char rs[64];
    std::memcpy(rs, Right32(pSig->r), 32);
    std::memcpy(rs + 32, Right32(pSig->s), 32);
    int rv = SM2_Verify(&k, pbData, ulDataLen, rs, sizeof rs);
    if (rv) {
        SkfLog(1, "SM2_Verify err[%#x]\n", static_cast<unsigned>(rv));
        return SAR_FAIL;
    }
    return 0;
}

ULONG KAsym_ExtECCVerify(tagDevCtx* d, ECCPUBLICKEYBLOB* pPub, BYTE* pbData, ULONG ulDataLen,
                         PECCSIGNATUREBLOB pSig) {
    return KAsym_ECCVerify(d, pPub, pbData, ulDataLen, pSig);
}

// Signs in software with a caller-supplied private key. The key copy is wiped before the result is
// checked, and anything other than a 64-byte signature fails.
ULONG KAsym_ExtECCSign(tagDevCtx*, ECCPRIVATEKEYBLOB* pPri, BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSig) {
    SM2_PRIKEY k;
    if (!PriOf(pPri, &k)) return SAR_INVALIDPARAMERR;
    unsigned char rs[64];
    unsigned int len = sizeof rs;
    int rv = SM2_Sign(&k, pbData, ulDataLen, rs, &len);
    Wipe(&k, sizeof k);
    if (rv || len != 64) {
        SkfLog(1, "SM2_Sign err[%#x]\n", static_cast<unsigned>(rv));
        return SAR_FAIL;
    }
    SkfLogHex(4, "signed data:", rs, sizeof rs);
    FillSignature(rs, pSig);
    return 0;
}

ULONG KAsym_ExtECCEncrypt(tagDevCtx*, ECCPUBLICKEYBLOB* pPub, BYTE* pbPlain, ULONG ulPlainLen,
                          PECCCIPHERBLOB pCipher) {
    SM2_PUBKEY k;
    // Plaintext must be 1 to 8192 bytes, and the output must be exactly ulPlainLen +
    // SM2_CIPHER_OVERHEAD bytes. For 100 bytes that is 100 + SM2_CIPHER_OVERHEAD.
    if (!PubOf(pPub, &k) || ulPlainLen == 0 || ulPlainLen > kTokenCipherMax) return SAR_INVALIDPARAMERR;
    std::vector<unsigned char> soft(ulPlainLen + SM2_CIPHER_OVERHEAD);
    unsigned int len = static_cast<unsigned int>(soft.size());
    int rv = SM2_Enc(&k, pbPlain, ulPlainLen, soft.data(), &len);
    if (rv || len != soft.size()) {
        SkfLog(1, "SM2_Enc err[%#x]\n", static_cast<unsigned>(rv));
        return SAR_FAIL;
    }
    FillCipherBlob(soft.data(), len, pCipher);
    return 0;
}

ULONG KAsym_ExtECCDecrypt(tagDevCtx*, ECCPRIVATEKEYBLOB* pPri, PECCCIPHERBLOB pCipher, BYTE* pbPlain,
                          ULONG* pulPlainLen) {
    // Size query: with no output buffer, the required length CipherLen is reported and no
    // decryption takes place.
    if (!pbPlain) {
        *pulPlainLen = pCipher->CipherLen;
        return 0;
    }
    // C2 must fit beside the other 97 bytes in the work area.
    if (pCipher->CipherLen == 0 || pCipher->CipherLen > kSoftCipherArea - SM2_CIPHER_OVERHEAD) {
        SkfLog(1, "CipherLen err[%u]\n", static_cast<unsigned>(pCipher->CipherLen));
        return SAR_INVALIDPARAMERR;
    }
    // The plaintext is as long as C2, so the caller's buffer must hold at least CipherLen bytes.
    // Otherwise the required size is returned with SAR_BUFFER_TOO_SMALL.
    if (*pulPlainLen < pCipher->CipherLen) {
        *pulPlainLen = pCipher->CipherLen;
        return SAR_BUFFER_TOO_SMALL;
    }
    SM2_PRIKEY k;
    if (!PriOf(pPri, &k)) return SAR_INVALIDPARAMERR;
    std::vector<unsigned char> soft;
    SoftCipher(pCipher, soft);
    SkfLogHex(4, "C1C2C3 data:", soft.data(), soft.size());
    std::vector<unsigned char> plain(pCipher->CipherLen);
    WipeOnExit wp{plain};
    unsigned int len = static_cast<unsigned int>(plain.size());
    int rv = SM2_Dec(&k, soft.data(), static_cast<unsigned int>(soft.size()), plain.data(), &len);
    Wipe(&k, sizeof k);
    // A reported length larger than the buffer is treated as a failure, so it is never copied out.
    if (rv || len > plain.size()) {
        SkfLog(1, "SM2_Dec err[%#x]\n", static_cast<unsigned>(rv));
        return SAR_FAIL;
    }
    std::memcpy(pbPlain, plain.data(), len);
    *pulPlainLen = len;
    return 0;
}

// Decrypts on the token with the exchange key. Unlike KAsym_ExtECCDecrypt, the key's existence is
// checked before the size query is answered.
ULONG KAsym_ECCDecrypt(tagContCtx* c, PECCCIPHERBLOB pCipher, BYTE* pbPlain, ULONG* pulPlainLen) {
    if (ULONG rv = ContChain(c, nullptr, false)) return rv;
    uint32_t rv = 0;
    const uint32_t bits = KeyBits(c->hCon, KASYM_EXCHANGE, &rv);
    if (rv) return rv;
    if (bits == 0) {
        SkfLog(1, "not exist key\n");
        return 1;
    }
    if (!pbPlain) {
        *pulPlainLen = pCipher->CipherLen;
        return 0;
    }
    // CipherLen must be 1 to kTokenCipherMax bytes.
    if (pCipher->CipherLen == 0 || pCipher->CipherLen > kTokenCipherMax) return SAR_INVALIDPARAMERR;
    if (*pulPlainLen < pCipher->CipherLen) {
        *pulPlainLen = pCipher->CipherLen;
        return SAR_BUFFER_TOO_SMALL;
    }
    std::vector<unsigned char> ct;
    // The coordinate width comes from the key size: 256 bits gives 32-byte X and Y.
    TokenCipher(pCipher, bits / 8, ct);
    // The work buffer has 32 bytes to spare, but any result longer than CipherLen is rejected.
    std::vector<unsigned char> plain(pCipher->CipherLen + 32);
    WipeOnExit wp{plain};
    uint32_t len = static_cast<uint32_t>(plain.size());
    rv = BSP_ECC_AsyDecrypt(c->hCon, KASYM_EXCHANGE, ct.data(), static_cast<uint32_t>(ct.size()), plain.data(), &len);
    if (rv) {
        SkfLog(1, "BSP_ECC_AsyDecrypt err[%#x]\n", rv);
        return rv;
    }
    if (len > pCipher->CipherLen) return SAR_FAIL;
    std::memcpy(pbPlain, plain.data(), len);
    *pulPlainLen = len;
    return 0;
}

ULONG KAsym_ExportPublicKey(tagContCtx* c, BOOL bSignFlag, BYTE* pbOut, ULONG* pulOutLen) {
    if (ULONG rv = ContChain(c, nullptr, false)) return rv;
    unsigned char type = 0;
    if (ULONG rv = ContType(c, &type)) return rv;
    if (type == 0) {
        SkfLog(1, "this is a null container\n");
        return 1;
    }
    // The signing key is used only when bSignFlag is set and that key exists; every other case
    // uses the exchange key.
    const uint8_t usage = bSignFlag && KeyBits(c->hCon, KASYM_SIGN) ? KASYM_SIGN : KASYM_EXCHANGE;
    uint32_t rv = 0;
    if (KeyBits(c->hCon, usage, &rv) == 0) {
        SkfLog(1, "BSP_GetKeyLen err[%#x]\n", rv);
        return SAR_KEYNOTFOUNTERR;
    }
    const ULONG size = type == KASYM_CONT_RSA ? sizeof(RSAPUBLICKEYBLOB) : sizeof(ECCPUBLICKEYBLOB);
    // The blob size depends on the container type. A null pbOut reports that size, and a short
    // buffer returns 1 with the required size.
    if (!pbOut) {
        *pulOutLen = size;
        return 0;
    }
    if (*pulOutLen < size) {
        SkfLog(1, "buffer len too short\n");
        *pulOutLen = size;
        return 1;
    }
    unsigned char rec[1024];
    uint32_t len = sizeof rec;
    rv = BSP_ExportKey(c->hCon, usage, 0, rec, &len);
    if (rv) return rv;
    SkfLogHex(4, "BSP_ExportKey:", rec, len);
    if (type == KASYM_CONT_RSA) {
        // For RSA, rec[1] is the modulus length, with 0 read as 256. A value of 128 gives BitLen
        // 1024 and places the modulus at Modulus+128.
        const uint32_t L = rec[1] ? rec[1] : 256;
        if (len < 2 + L) return SAR_FAIL;
        RSAPUBLICKEYBLOB b;
        std::memset(&b, 0, sizeof b);
        b.AlgID = 0x00010000;
        b.BitLen = 8 * L;
        std::memcpy(b.Modulus + 256 - L, rec + 2, L);
        // The exponent bytes become 00 01 00 01, which is 65537 read big-endian.
        b.PublicExponent[1] = 0x01;
        b.PublicExponent[3] = 0x01;
        std::memcpy(pbOut, &b, sizeof b);
    } else {
        const uint32_t L = rec[1];
        // For ECC, the record holds X at 2, a length byte at 3+L that must equal L, and Y at 4+L.
        // With L = 32, Y starts at 36, and both coordinates are right-aligned in their 64-byte
        // fields.
        if (L == 0 || L > 64 || len < 4 + 2 * L || rec[3 + L] != L) return SAR_FAIL;
        ECCPUBLICKEYBLOB b;
        std::memset(&b, 0, sizeof b);
        b.BitLen = 8 * L;
        std::memcpy(b.XCoordinate + 64 - L, rec + 2, L);
        std::memcpy(b.YCoordinate + 64 - L, rec + 4 + L, L);
        SkfLogHex(4, "pubk_x:", rec + 2, L);
        SkfLogHex(4, "pubk_y:", rec + 4 + L, L);
        std::memcpy(pbOut, &b, sizeof b);
    }
    *pulOutLen = size;
    return 0;
}

// Runs a token point operation chosen by ulSelector. The scalar and both points are optional and
// are passed as null when absent. Each point is packed as X‖Y of L bytes, and the result r is
// unpacked the same way into pC.
ULONG KAsym_ECCMultAdd(tagContCtx* c, ULONG ulSelector, ECCPRIVATEKEYBLOB* pK, ECCPUBLICKEYBLOB* pP1,
                       ECCPUBLICKEYBLOB* pP2, ECCPUBLICKEYBLOB* pC) {
    if (ULONG rv = ContChain(c, nullptr, false)) return rv;
    // The width comes from the first input present, defaulting to 256. With pK null and pP1 at 256
    // bits, L is 32.
    ULONG bits = pK ? pK->BitLen : pP1 ? pP1->BitLen : pP2 ? pP2->BitLen : 0;
    if (bits == 0) bits = 256;
    // The width must be a whole number of bytes and at most 256 bits, so L never exceeds the
    // 32-byte buffers.
    if (bits % 8 || bits > 256) return SAR_INVALIDPARAMERR;
    const uint32_t L = bits / 8;
    unsigned char k[32], p1[64], p2[64], r[128];
    auto point = [L](const ECCPUBLICKEYBLOB* b, unsigned char* out) {
        std::memcpy(out, b->XCoordinate + 64 - L, L);
        std::memcpy(out + L, b->YCoordinate + 64 - L, L);
    };
    if (pK) std::memcpy(k, pK->PrivateKey + 64 - L, L);
    if (pP1) point(pP1, p1);
    if (pP2) point(pP2, p2);
    uint32_t rv = BSP_ECC_MultAdd(c->hCon, bits, static_cast<unsigned char>(ulSelector), pK ? k : nullptr,
                                  pP1 ? p1 : nullptr, pP2 ? p2 : nullptr, r);
    Wipe(k, sizeof k);
    if (rv) return rv;
    std::memset(pC, 0, sizeof *pC);
    pC->BitLen = bits;
    std::memcpy(pC->XCoordinate + 64 - L, r, L);
    std::memcpy(pC->YCoordinate + 64 - L, r + L, L);
    return 0;
}

// pA is required and fixes the width, while pK and pB may be null. The L-byte result is stored
// right-aligned in pC, and every secret buffer except b is wiped.
ULONG KAsym_ECCModMultAdd(tagContCtx* c, ECCPRIVATEKEYBLOB* pK, ECCPRIVATEKEYBLOB* pA, ECCPRIVATEKEYBLOB* pB,
                          ECCPRIVATEKEYBLOB* pC) {
    if (ULONG rv = ContChain(c, nullptr, false)) return rv;
    ULONG bits = pA->BitLen ? pA->BitLen : 256;
    if (bits % 8 || bits > 256) return SAR_INVALIDPARAMERR;
    const uint32_t L = bits / 8;
    unsigned char k[32], a[32], b[32], r[64];
    if (pK) std::memcpy(k, pK->PrivateKey + 64 - L, L);
    std::memcpy(a, pA->PrivateKey + 64 - L, L);
    if (pB) std::memcpy(b, pB->PrivateKey + 64 - L, L);
    uint32_t rv = BSP_ECC_ModMultAdd(c->hCon, bits, pK ? k : nullptr, a, pB ? b : nullptr, r);
    Wipe(k, sizeof k);
    Wipe(a, sizeof a);
    if (rv) return rv;
    std::memset(pC, 0, sizeof *pC);
    pC->BitLen = bits;
    std::memcpy(pC->PrivateKey + 64 - L, r, L);
    Wipe(r, sizeof r);
    return 0;
}

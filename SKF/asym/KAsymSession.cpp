// Session keys: made on the token and wrapped for an SM2 public key, or
// unwrapped by the container's exchange key.
#include <cstring>
#include <vector>

#include "AsymUtil.h"
#include "SKFFrame.h"
#include "sm2.h"

using namespace kasym;

// Draws keyLen random bytes from the device as a session key, stores them in k, and returns the
// key encrypted in software under the caller's 256-bit SM2 public key. The order matters: k is
// filled before SM2_Enc runs, and the stack copy of the key is wiped right after SM2_Enc on both
// the success and failure paths.
ULONG KAsym_ECCExportSessionKey(tagContCtx* c, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPub, PECCCIPHERBLOB pCipher,
                                tagKeyCtx* k) {
    HDEVICE hDev = nullptr;
    if (ULONG rv = ContChain(c, &hDev)) return rv;
    // SessionKeyLen yields 0 for any algorithm it does not know, and that case returns 1 before
    // any device work.
    const uint32_t keyLen = SessionKeyLen(ulAlgId);
    if (!keyLen) {
        SkfLog(1, "not support alg[%#x]\n", static_cast<unsigned>(ulAlgId));
        return 1;
    }
    SM2_PUBKEY pub;
    if (pPub->BitLen != 256) return SAR_INVALIDPARAMERR;
    pub.bits = 256;
    std::memcpy(pub.x, Right32(pPub->XCoordinate), 32);
    std::memcpy(pub.y, Right32(pPub->YCoordinate), 32);
    unsigned char key[32];
    uint32_t len = keyLen;
    uint32_t rv = BSP_GenerateRandom(hDev, key, &len);
    // A short read counts as a failure. When the call itself succeeded but returned too few bytes,
    // SAR_GENRANDERR is returned instead of 0.
    if (rv || len != keyLen) {
        SkfLog(1, "BSP_GenerateRandom err[%#x]\n", rv);
        Wipe(key, sizeof key);
        return rv ? rv : SAR_GENRANDERR;
    }
    SkfLog(4, "session key: (%u bytes)\n", static_cast<unsigned>(keyLen));
    // k takes its own reference on the application's device context through skf_retain.
    k->hDevCtx = skf_retain(c->hAppCtx->hDevCtx);
    k->ulAlgID = ulAlgId;
    std::memcpy(k->bKey, key, keyLen);
    k->ulKeyLen = keyLen;
    unsigned char soft[32 + SM2_CIPHER_OVERHEAD];
    // SM2_Enc must return exactly keyLen plus SM2_CIPHER_OVERHEAD bytes. For a 16-byte key that is
    // 16 + SM2_CIPHER_OVERHEAD, and any other length is treated as a failure.
    unsigned int softLen = keyLen + SM2_CIPHER_OVERHEAD;
    int e = SM2_Enc(&pub, key, keyLen, soft, &softLen);
    Wipe(key, sizeof key);
    if (e || softLen != keyLen + SM2_CIPHER_OVERHEAD) {
        SkfLog(1, "SM2_Enc err[%#x]\n", static_cast<unsigned>(e));
        return SAR_FAIL;
    }
    SkfLogHex(4, "sm2 enc data:", soft, softLen);
    FillCipherBlob(soft, softLen, pCipher);
    return 0;
}

// Recovers a session key that was wrapped for the container's exchange key, using the token's
// private-key operation. An RSA container expects a raw RSA block with PKCS#1 type 2 padding.
// Other container types expect an ECCCIPHERBLOB. On success k is filled just as
// KAsym_ECCExportSessionKey fills it.
ULONG KAsym_ImportSessionKey(tagContCtx* c, ULONG ulAlgId, BYTE* pbWrapped, ULONG ulWrappedLen, tagKeyCtx* k) {
    HDEVICE hDev = nullptr;
    if (ULONG rv = ContChain(c, &hDev)) return rv;
    unsigned char type = 0;
    uint32_t rv = BSP_GetContainerType(c->hCon, &type);
    if (rv) return rv;
    // A container type of 0 means no key pair has been set up, and the call returns 1.
    if (type == 0) {
        SkfLog(1, "this is a null container\n");
        return 1;
    }
    const uint32_t bits = KeyBits(c->hCon, KASYM_EXCHANGE, &rv);
    if (rv) {
        SkfLog(1, "BSP_GetKeyLen err[%#x]\n", rv);
        return rv;
    }
    if (bits == 0) {
        SkfLog(1, "not exist any key\n");
        return 2;
    }
    std::vector<unsigned char> key;
    // WipeOnExit clears the recovered key on every return path, including the early error returns.
    WipeOnExit wk{key};
    if (type == KASYM_CONT_RSA) {
        // K is the modulus length in bytes; a 2048-bit key gives 256. The wrapped input must be
        // exactly one modulus-sized block.
        const uint32_t K = bits / 8;
        if (ulWrappedLen != K) return SAR_INVALIDPARAMERR;
        std::vector<unsigned char> block(256);
        WipeOnExit wb{block};
        uint32_t outLen = static_cast<uint32_t>(block.size());
        {
            // The transaction is held only for the private-key operation. Its scope closes before
            // the error handling below.
            CBSPTransaction tx(hDev);
            if (!tx.ok()) return 0x80000010;
            rv = RsaPrivate(c->hCon, KASYM_EXCHANGE, pbWrapped, ulWrappedLen, block.data(), &outLen);
        }
        if (rv) {
            SkfLog(1, "FSP_RSAPriKeyOperate err[%#x]\n", rv);
            return rv;
        }
        // The decrypted block must span the full modulus length, and its type 2 padding must strip
        // cleanly; Pkcs1Type2Strip leaves the message bytes in key.
        if (outLen != K || !Pkcs1Type2Strip(block.data(), K, key)) {
            SkfLog(1, "CF_PKCS_Enc_Padding_Del err\n");
            return 1;
        }
    } else {
        // A cipher blob: its header, then CipherLen bytes.
        const size_t head = offsetof(ECCCIPHERBLOB, Cipher);
        if (ulWrappedLen < head) return SAR_INVALIDPARAMERR;
        // The caller's bytes are copied into a uint32_t vector so the blob header can be read
        // aligned. The length rounds up, so 150 bytes take 38 words.
        std::vector<uint32_t> aligned((ulWrappedLen + 3) / 4);
        std::memcpy(aligned.data(), pbWrapped, ulWrappedLen);
        auto* cb = reinterpret_cast<const ECCCIPHERBLOB*>(aligned.data());
        // The session key ciphertext must be 1 to 32 bytes, and the input must be long enough to
        // hold the header plus CipherLen bytes.
        if (cb->CipherLen == 0 || cb->CipherLen > 32 || ulWrappedLen < head + cb->CipherLen)
            return SAR_INVALIDPARAMERR;
        std::vector<unsigned char> ct;
        TokenCipher(cb, 32, ct);
        SkfLogHex(4, "C1C2C3 data:", ct.data(), ct.size());
        // The output starts as a 128-byte buffer. The token reports the real length, and resize
        // trims the buffer to it.
        key.assign(128, 0);
        uint32_t len = static_cast<uint32_t>(key.size());
        rv = BSP_ECC_AsyDecrypt(c->hCon, KASYM_EXCHANGE, ct.data(), static_cast<uint32_t>(ct.size()), key.data(),
                                &len);
        if (rv) {
            SkfLog(1, "BSP_ECC_AsyDecrypt err[%#x]\n", rv);
            return rv;
        }
        key.resize(len);
    }
    // The checks here apply to both paths: the recovered key must be non-empty and must fit in
    // k->bKey.
    if (key.empty() || key.size() > sizeof k->bKey) return SAR_INVALIDPARAMERR;
    SkfLog(4, "SessionKey: (%u bytes)\n", static_cast<unsigned>(key.size()));
    k->hDevCtx = skf_retain(c->hAppCtx->hDevCtx);
    k->ulAlgID = ulAlgId;
    std::memcpy(k->bKey, key.data(), key.size());
    k->ulKeyLen = static_cast<uint32_t>(key.size());
    SkfLog(4, "KAsym_ImportSessionKey end\n");
    return 0;
}

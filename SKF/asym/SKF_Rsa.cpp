// SKF exports of the RSA family.
#include <cstring>
#include <vector>

#include "AsymUtil.h"
#include "SKFFrame.h"

using namespace skf;

namespace {

// Fixes the log level at 4, so every parameter dump in this file goes out at that level.
void LogHex(const char* szCaption, const void* p, size_t n) { SkfLogHex(4, szCaption, p, n); }

}  // namespace

ULONG DEVAPI SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob) {
    return Run("SKF_GenRSAKeyPair", [&](Frame& f) -> ULONG {
        if (!f.Handle(hContainer, "hContainer") || !f.Ptr(pBlob, "pBlob")) return f.rv;
        SkfLog(4, "param ulBitsLen=[%d]\n", static_cast<int>(ulBitsLen));
        // Only the SM2 key length is refused here. Every other length is passed on for
        // KAsym_GenKeyPair to judge, and the usage is always the signing key.
        if (ulBitsLen == BSP_KEYLEN_SM2) return f.Fail(SAR_INVALIDPARAMERR, "ulBitsLen err\n");
        CtxRef<tagContCtx> cont;
        if (!f.Lookup(hContainer, cont)) return f.rv;
        ULONG rv = KAsym_GenKeyPair(cont.get(), ulBitsLen, KASYM_SIGN, pBlob);
        if (rv) return f.Inner("KAsym_GenKeyPair", rv);
        return f.End();
    });
}

ULONG DEVAPI SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob) {
    return Run("SKF_GenExtRSAKey", [&](Frame& f) -> ULONG {
        if (!f.Handle(hDev, "hDev") || !f.Ptr(pBlob, "pBlob")) return f.rv;
        // Only 1024 and 2048 bits are allowed. Any other length fails with SAR_MODULUSLENERR
        // before the device is looked up.
        if (ulBitsLen != 1024 && ulBitsLen != 2048) return f.Fail(SAR_MODULUSLENERR, "ulBitsLen err\n");
        CtxRef<tagDevCtx> dev;
        if (!f.Lookup(hDev, dev)) return f.rv;
        ULONG rv = KAsym_GenExtRSAKey(dev.get(), ulBitsLen, pBlob);
        if (rv) return f.Inner("KAsym_GenExtRSAKey", rv);
        return f.End();
    });
}

ULONG DEVAPI SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                                  BYTE* pbEncryptedData, ULONG ulEncryptedDataLen) {
    return Run("SKF_ImportRSAKeyPair", [&](Frame& f) -> ULONG {
        if (!f.Handle(hContainer, "hContainer") || !f.Ptr(pbWrappedKey, "pbWrappedKey") ||
            !f.Ptr(pbEncryptedData, "pbEncryptedData"))
            return f.rv;
        SkfLog(4, "param ulSymAlgId=[%#x]\n", static_cast<unsigned>(ulSymAlgId));
        // The wrapped key is dumped in hex, but only the length of the encrypted data is logged.
        LogHex("param pbWrappedKey:", pbWrappedKey, ulWrappedKeyLen);
        SkfLog(4, "param pbEncryptedData: (%u bytes)\n", static_cast<unsigned>(ulEncryptedDataLen));
        CtxRef<tagContCtx> cont;
        if (!f.Lookup(hContainer, cont)) return f.rv;
        ULONG rv = KAsym_ImportRSAKeyPair(cont.get(), ulSymAlgId, pbWrappedKey, ulWrappedKeyLen, pbEncryptedData,
                                          ulEncryptedDataLen);
        if (rv) return f.Inner("KAsym_ImportRSAKeyPair", rv);
        return f.End();
    });
}

ULONG DEVAPI SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                             ULONG* pulSignLen) {
    return Run("SKF_RSASignData", [&](Frame& f) -> ULONG {
        // pbSignature is not checked and goes to KAsym_RSASignData as given.
        if (!f.Handle(hContainer, "hContainer") || !f.Ptr(pbData, "pbData") || !f.Ptr(pulSignLen, "pulSignLen"))
            return f.rv;
        CtxRef<tagContCtx> cont;
        if (!f.Lookup(hContainer, cont)) return f.rv;
        ULONG rv = KAsym_RSASignData(cont.get(), pbData, ulDataLen, pbSignature, pulSignLen);
        if (rv) return f.Inner("KAsym_RSASignData", rv);
        return f.End();
    });
}

ULONG DEVAPI SKF_RSASignHash(HCONTAINER hContainer, BOOL bSign, HANDLE hHash, BYTE* pbSignature, ULONG* pulSignLen) {
    return Run(
        "SKF_RSASignHash",
        [&](Frame& f) -> ULONG {
            SkfLog(4, "%s:%d: [SKF_RSASignHash:in], bSign = %d\n", __FILE__, __LINE__, bSign);
            if (!f.Ptr(pulSignLen, "pulSignLen")) return f.rv;
            CtxRef<tagContCtx> cont;
            CtxRef<tagHashCtx> hash;
            tagOBJECTHDR* obj = nullptr;
            // Both handles are acquired straight from the handle table. A failure here returns
            // SAR_INVALIDHANDLEERR without going through the frame's error path.
            if (!acquire_handle(&g_HandleTable, hval(hContainer), CONT_CTX, &obj)) return SAR_INVALIDHANDLEERR;
            // reset hands the acquired object to the CtxRef. obj is then reused for the hash
            // lookup.
            cont.reset(reinterpret_cast<tagContCtx*>(obj));
            if (!acquire_handle(&g_HandleTable, hval(hHash), HASH_CTX, &obj)) return SAR_INVALIDHANDLEERR;
            hash.reset(reinterpret_cast<tagHashCtx*>(obj));
            // Only a hash object in state 2 that is not SM3 is accepted, the reverse of the SM3
            // rule in SKF_ECCSignHash.
            if (hash->ulState != 2 || hash->ulAlgID == SGD_SM3) return SAR_HASHOBJERR;
            // The PIN is checked only when a signature buffer is given. A call with a null buffer
            // skips the check.
            if (pbSignature) {
                if (!cont->hAppCtx) return SAR_INVALIDHANDLEERR;
                // The PIN verified in this process, else the owner is asked.
                ULONG retry = 0;
                // The cached PIN is used only if one is cached and it is a user PIN. Otherwise
                // KAuth_VerifyPIN runs with a null PIN, and the retry count it fills is not used
                // afterwards.
                ULONG rv = g_bIsCachePIN.load() && g_nCachePinType.load() == USER_TYPE ? kasym::VerifyCachedUserPin(cont->hAppCtx)
                                                : KAuth_VerifyPIN(cont->hAppCtx, USER_TYPE, nullptr, &retry);
                if (rv) {
                    SkfLog(1, "KAuth_VerifyPIN err[%#x]\n", static_cast<unsigned>(rv));
                    // The verification code is returned as is, without the frame's mapping.
                    return rv;
                }
            }
            ULONG rv = KAsym_RSASignHash(cont.get(), bSign, hash.get(), pbSignature, pulSignLen);
            // The log label names KAsym_RSASignData although KAsym_RSASignHash was called.
            if (rv) return f.Inner("KAsym_RSASignData", rv);
            return f.End("SKF_RSASignHash:out\n");
        },
        "SKF_RSASignHash start...\n");
}

ULONG DEVAPI SKF_RSASignDataEx(HCONTAINER hContainer, ULONG ulAlgID, BYTE* pbData, ULONG ulDataLen,
                               BYTE* pbSignature, ULONG* pulSignLen) {
    return Run("SKF_RSASignDataEx", [&](Frame& f) -> ULONG {
        // The switch only logs the algorithm. An unknown ID still goes on to SignDigest, which
        // decides whether it can hash with it.
        switch (ulAlgID) {
            case SGD_SM3:
                SkfLog(4, "Param  ulAlgID is SGD_SM3\n");
                break;
            case SGD_SHA1:
                SkfLog(4, "Param  ulAlgID is SGD_SHA1\n");
                break;
            case SGD_SHA256:
                SkfLog(4, "Param  ulAlgID is SGD_SHA256\n");
                break;
            default:
                SkfLog(4, "Param  ulAlgID is unknow\n");
        }
        if (!f.Handle(hContainer, "hContainer") || !f.Ptr(pbData, "pbData") || !f.Ptr(pulSignLen, "pulSignLen"))
            return f.rv;
        CtxRef<tagContCtx> cont;
        if (!f.Lookup(hContainer, cont)) return f.rv;
        if (!cont->hAppCtx) return f.Fail(SAR_INVALIDHANDLEERR, "pAppCtx null\n");
        tagDevCtx* dev = cont->hAppCtx->hDevCtx;
        if (!dev || !dev->hDev) return f.Fail(SAR_INVALIDPARAMERR, "[pDevCtx]Null Pointer: \n");
        // RSA has no SM2 public key to mix into the digest, so an all-zero blob takes its place in
        // the SignDigest call.
        ECCPUBLICKEYBLOB zero;
        std::memset(&zero, 0, sizeof zero);
        unsigned char digest[64];
        uint32_t dlen = 0;
        bool onToken = false;
        // As in SKF_SM2SignDataEx, there is no prompt. Without a cached PIN the call stops before
        // any hashing.
        if (!g_bIsCachePIN.load()) return f.Fail(SAR_USER_NOT_LOGGED_IN, "PIN is not cached\n");
        ULONG rv = kasym::SignDigest(dev, ulAlgID, &zero, pbData, ulDataLen, digest, &dlen, &onToken);
        if (rv) return f.Inner("KHash_Digest", rv);
        // The PIN is verified after the digest and just before signing, on both sign paths below.
        rv = kasym::VerifyCachedUserPin(cont->hAppCtx);
        if (rv) return f.Inner("KAuth_VerifyPIN", rv);
        // onToken is set by SignDigest when the digest stayed on the token. In that case null data
        // with length 0 asks the token to sign what it holds.
        if (onToken) {
            // The token keeps the digest and signs it after the key press.
            rv = KAsym_RSASignData(cont.get(), nullptr, 0, pbSignature, pulSignLen);
        } else {
            std::vector<unsigned char> info;
            // The digest is wrapped in a DigestInfo for ulAlgID when possible; for example, a
            // 32-byte SHA-256 digest gets the SHA-256 prefix. If DigestInfo returns false, the
            // bare dlen-byte digest is signed.
            if (!kasym::DigestInfo(ulAlgID, digest, dlen, info)) info.assign(digest, digest + dlen);
            rv = KAsym_RSASignData(cont.get(), info.data(), static_cast<ULONG>(info.size()), pbSignature, pulSignLen);
        }
        if (rv) return f.Inner("KAsym_RSASignData", rv);
        return f.End();
    });
}

ULONG DEVAPI SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                           BYTE* pbSignature, ULONG ulSignLen) {
    return Run("SKF_RSAVerify", [&](Frame& f) -> ULONG {
        if (!f.Handle(hDev, "hDev") || !f.Ptr(pRSAPubKeyBlob, "pRSAPubKeyBlob") || !f.Ptr(pbData, "pbData") ||
            !f.Ptr(pbSignature, "pbSignature"))
            return f.rv;
        // The key size, modulus, data and signature are all dumped at level 4 before the device is
        // looked up.
        SkfLog(4, "param pRSAPubKeyBlob bits: %d", static_cast<int>(pRSAPubKeyBlob->BitLen));
        LogHex("param modulus:", pRSAPubKeyBlob->Modulus, sizeof pRSAPubKeyBlob->Modulus);
        LogHex("param pbData:", pbData, ulDataLen);
        LogHex("param pbSignature:", pbSignature, ulSignLen);
        CtxRef<tagDevCtx> dev;
        if (!f.Lookup(hDev, dev)) return f.rv;
        ULONG rv = KAsym_RSAVerify(dev.get(), pRSAPubKeyBlob, pbData, ulDataLen, pbSignature, ulSignLen);
        if (rv) return f.Inner("KAsym_RSAVerify", rv);
        return f.End();
    });
}

// Every pointer, including pbData and pulDataLen, is required here, unlike the ECC export, which
// writes into a cipher blob.
ULONG DEVAPI SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                                     ULONG* pulDataLen, HANDLE* phSessionKey) {
    return Run("SKF_RSAExportSessionKey", [&](Frame& f) -> ULONG {
        if (!f.Handle(hContainer, "hContainer") || !f.Ptr(pPubKey, "pPubKey") || !f.Ptr(pbData, "pbData") ||
            !f.Ptr(pulDataLen, "pulDataLen") || !f.Ptr(phSessionKey, "phSessionKey"))
            return f.rv;
        SkfLog(4, "param ulAlgId=[%d]\n", static_cast<int>(ulAlgId));
        SkfLog(4, "param pPubKey BitLen=[%d]\n", static_cast<int>(pPubKey->BitLen));
        LogHex("param modulus:", pPubKey->Modulus, sizeof pPubKey->Modulus);
        CtxRef<tagContCtx> cont;
        if (!f.Lookup(hContainer, cont)) return f.rv;
        // The key context receives the session key, and the handle is written to *phSessionKey
        // only when the inner export succeeds.
        tagKeyCtx* key = f.New<tagKeyCtx>();
        if (!key) return f.rv;
        ULONG rv = KAsym_RSAExportSessionKey(cont.get(), ulAlgId, pPubKey, pbData, pulDataLen, key);
        if (rv) return f.Inner("KAsym_RSAExportSessionKey", rv);
        *phSessionKey = f.NewHandle();
        return f.End();
    });
}

namespace {

// External-key operations report their own failures as SAR_FAIL; refused
// arguments and short buffers keep their codes.
ULONG ExtResult(Frame& f, const char* szInner, ULONG rv) {
    // SAR_INVALIDPARAMERR and SAR_BUFFER_TOO_SMALL reach the caller unchanged, so a buffer-size
    // query still gets its code. Anything else, for example an error from the token, becomes
    // SAR_FAIL.
    if (rv == SAR_INVALIDPARAMERR || rv == SAR_BUFFER_TOO_SMALL) return f.Inner(szInner, rv, rv);
    return f.Inner(szInner, rv, SAR_FAIL);
}

}  // namespace

ULONG DEVAPI SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput,
                                       ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
    return Run("SKF_ExtRSAPubKeyOperation", [&](Frame& f) -> ULONG {
        // pbOutput is not checked and goes to the inner call as given. Only the length pointer is
        // required.
        if (!f.Handle(hDev, "hDev") || !f.Ptr(pRSAPubKeyBlob, "pRSAPubKeyBlob") || !f.Ptr(pbInput, "pbInput") ||
            !f.Ptr(pulOutputLen, "pulOutputLen"))
            return f.rv;
        CtxRef<tagDevCtx> dev;
        if (!f.Lookup(hDev, dev)) return f.rv;
        ULONG rv =
            KAsym_ExtRSAPubKeyOperation(dev.get(), pRSAPubKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen);
        // The failure goes through ExtResult, which maps every code except the two it keeps to
        // SAR_FAIL.
        if (rv) return ExtResult(f, "KAsym_ExtRSAPubKeyOperation", rv);
        return f.End();
    });
}

ULONG DEVAPI SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput,
                                       ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
    return Run("SKF_ExtRSAPriKeyOperation", [&](Frame& f) -> ULONG {
        if (!f.Handle(hDev, "hDev") || !f.Ptr(pRSAPriKeyBlob, "pRSAPriKeyBlob") || !f.Ptr(pbInput, "pbInput") ||
            !f.Ptr(pulOutputLen, "pulOutputLen"))
            return f.rv;
        CtxRef<tagDevCtx> dev;
        if (!f.Lookup(hDev, dev)) return f.rv;
        ULONG rv =
            KAsym_ExtRSAPriKeyOperation(dev.get(), pRSAPriKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen);
        // This call does not use ExtResult. The failure goes through f.Inner with the two-argument
        // form, unlike the public-key operation.
        if (rv) return f.Inner("KAsym_ExtRSAPriKeyOperation", rv);
        return f.End();
    });
}

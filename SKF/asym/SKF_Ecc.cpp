// SKF exports of the SM2 family and the session keys.
#include <cstring>

#include "AsymUtil.h"
#include "SKFFrame.h"

using namespace skf;

// Accepts an SM2 algorithm ID only, picks the key usage from it, and creates the key pair in the
// container. The public half is written to pBlob.
ULONG DEVAPI SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
    return Run("SKF_GenECCKeyPair", [&](Frame& f) -> ULONG {
        if (!f.Handle(hContainer, "hContainer") || !f.Ptr(pBlob, "pBlob")) return f.rv;
        ULONG usage = 0;
        // Both SGD_SM2_1 and SGD_SM2_2 map to the signing key, and 0x00020800 maps to the exchange
        // key. Any other ID is refused before the container handle is looked up.
        if (ulAlgId == SGD_SM2_1 || ulAlgId == SGD_SM2_2)
            usage = KASYM_SIGN;
        else if (ulAlgId == 0x00020800)
            usage = KASYM_EXCHANGE;
        else {
            SkfLog(1, "ulAlgId err[%#x]\n", static_cast<unsigned>(ulAlgId));
            return f.rv = SAR_INVALIDPARAMERR;
        }
        CtxRef<tagContCtx> cont;
        if (!f.Lookup(hContainer, cont)) return f.rv;
        // The key length is always BSP_KEYLEN_SM2, whatever the ID. Only the usage differs between
        // the accepted IDs.
        ULONG rv = KAsym_GenKeyPair(cont.get(), BSP_KEYLEN_SM2, usage, pBlob);
        if (rv) return f.Inner("KAsym_GenKeyPair", rv);
        // The global flag is raised only after the token reports success. A failed generation
        // leaves it as it was.
        g_bGenEccKeyPair = 1;
        return f.End();
    });
}

// Returns both halves of the new pair to the caller, unlike SKF_GenECCKeyPair, which returns only
// the public key.
ULONG DEVAPI SKF_GenECCKeyPairEx(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKeyBlob,
                                 ECCPRIVATEKEYBLOB* pPrivKeyBlob) {
    return Run("SKF_GenECCKeyPairEx", [&](Frame& f) -> ULONG {
        if (!f.Handle(hContainer, "hContainer") || !f.Ptr(pPubKeyBlob, "pPubKeyBlob") ||
            !f.Ptr(pPrivKeyBlob, "pPrivKeyBlob"))
            return f.rv;
        // Only SGD_SM2_2 is accepted here, and the ID is passed on unchanged to
        // KAsym_GenECCKeyPairEx.
        if (ulAlgId != SGD_SM2_2) {
            SkfLog(1, "ulAlgId not support[%#x]\n", static_cast<unsigned>(ulAlgId));
            return f.rv = SAR_INVALIDPARAMERR;
        }
        CtxRef<tagContCtx> cont;
        if (!f.Lookup(hContainer, cont)) return f.rv;
        ULONG rv = KAsym_GenECCKeyPairEx(cont.get(), ulAlgId, pPubKeyBlob, pPrivKeyBlob);
        if (rv) return f.Inner("KAsym_GenECCKeyPairEx", rv);
        return f.End();
    });
}

ULONG DEVAPI SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob) {
    return Run("SKF_ImportECCKeyPair", [&](Frame& f) -> ULONG {
        if (!f.Handle(hContainer, "hContainer") || !f.Ptr(pEnvelopedKeyBlob, "pEnvelopedKeyBlob")) return f.rv;
        const ULONG alg = pEnvelopedKeyBlob->ulSymmAlgID;
        // A request is refused only when both tests hold: the low byte is not 1 and bit 0 is set.
        // For example, 0x401 passes and 0x403 is refused. 0x402 also passes, because its bit 0 is
        // clear. SKF_ImportECCKeyPair2 uses the stricter low-byte test alone.
        if ((alg & 0xFF) != 1 && (alg & 1) != 0) return f.Fail(SAR_INVALIDPARAMERR, "symmkey alg mode only ECB\n");
        CtxRef<tagContCtx> cont;
        if (!f.Lookup(hContainer, cont)) return f.rv;
        ULONG rv = KAsym_ImportECCKeyPair(cont.get(), pEnvelopedKeyBlob);
        if (rv) return f.Inner("KAsym_ImportECCKeyPair", rv);
        return f.End();
    });
}

ULONG DEVAPI SKF_ImportECCKeyPair2(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob) {
    return Run("SKF_ImportECCKeyPair2", [&](Frame& f) -> ULONG {
        if (!f.Handle(hContainer, "hContainer") || !f.Ptr(pEnvelopedKeyBlob, "pEnvelopedKeyBlob")) return f.rv;
        // Any ID whose low byte is not 1 is refused here. For example, 0x402 fails here but passes
        // SKF_ImportECCKeyPair.
        if ((pEnvelopedKeyBlob->ulSymmAlgID & 0xFF) != 1)
            return f.Fail(SAR_INVALIDPARAMERR, "symmkey alg mode only ECB\n");
        CtxRef<tagContCtx> cont;
        if (!f.Lookup(hContainer, cont)) return f.rv;
        ULONG rv = KAsym_ImportECCKeyPair2(cont.get(), pEnvelopedKeyBlob);
        if (rv) return f.Inner("KAsym_ImportECCKeyPair2", rv);
        return f.End();
    });
}

ULONG DEVAPI SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
    return Run("SKF_ECCSignData", [&](Frame& f) -> ULONG {
        if (!f.Handle(hContainer, "hContainer") || !f.Ptr(pbData, "pbData") || !f.Ptr(pSignature, "pSignature"))
            return f.rv;
        CtxRef<tagContCtx> cont;
        if (!f.Lookup(hContainer, cont)) return f.rv;
        // The last argument 0 hands the raw data to the sign call. SKF_SM2SignDataEx passes 1 with
        // a digest it has already computed.
        ULONG rv = KAsym_ECCSign(cont.get(), pbData, ulDataLen, pSignature, 0);
        if (rv) return f.Inner("KAsym_ECCSign", rv);
        return f.End();
    });
}

// The container handle gets no separate null check; the Lookup below alone decides whether it is
// valid.
ULONG DEVAPI SKF_ECCSignHash(HCONTAINER hContainer, BOOL bSign, HANDLE hHash, PECCSIGNATUREBLOB pblkSignature) {
    return Run(
        "SKF_ECCSignHash",
        [&](Frame& f) -> ULONG {
            SkfLog(4, "%s:%d: [SKF_ECCSignHash:in], bSign = %d\n", __FILE__, __LINE__, bSign);
            if (!f.Ptr(pblkSignature, "pblkSignature")) return f.rv;
            CtxRef<tagContCtx> cont;
            CtxRef<tagHashCtx> hash;
            if (!f.Lookup(hContainer, cont)) return f.rv;
            if (!f.Lookup(hHash, hash)) return f.rv;
            // Only an SM3 hash object in state 2 can be signed here. The RSA counterpart refuses
            // SM3 hashes instead.
            if (hash->ulState != 2 || hash->ulAlgID != SGD_SM3) return f.rv = SAR_HASHOBJERR;
            ULONG rv = KAsym_ECCSignHash(cont.get(), bSign, hash.get(), pblkSignature);
            // The log label names KAsym_ECCSign even though KAsym_ECCSignHash was the call.
            if (rv) return f.Inner("KAsym_ECCSign", rv);
            return f.End("SKF_ECCSignHash:out\n");
        },
        "SKF_ECCSignHash start...\n");
}

// Computes the digest with the container's public key and verifies the cached user PIN. It then
// asks the token to sign that digest.
ULONG DEVAPI SKF_SM2SignDataEx(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
    return Run("SKF_SM2SignDataEx", [&](Frame& f) -> ULONG {
        if (!f.Handle(hContainer, "hContainer") || !f.Ptr(pbData, "pbData") || !f.Ptr(pSignature, "pSignature"))
            return f.rv;
        CtxRef<tagContCtx> cont;
        if (!f.Lookup(hContainer, cont)) return f.rv;
        // The application context is needed twice below: for its device, and for verifying the
        // cached PIN.
        if (!cont->hAppCtx) return f.Fail(SAR_INVALIDHANDLEERR, "pAppCtx null\n");
        ECCPUBLICKEYBLOB pub;
        ULONG len = sizeof pub;
        // The signing public key is tried first. If that export fails, the encryption public key
        // is used instead.
        ULONG rv = KAsym_ExportPublicKey(cont.get(), TRUE, reinterpret_cast<BYTE*>(&pub), &len);
        if (rv) {
            SkfLog(1, "KAsym_ExportPublicKey err[%#x]\n", static_cast<unsigned>(rv));
            // len is reset because the failed first call may have changed it. Without the reset,
            // the second export would see a wrong capacity.
            len = sizeof pub;
            rv = KAsym_ExportPublicKey(cont.get(), FALSE, reinterpret_cast<BYTE*>(&pub), &len);
            if (rv) return f.Inner("KAsym_ExportPublicKey", rv);
        }
        // Only a full-size ECCPUBLICKEYBLOB is accepted. A shorter export means the key is not an
        // SM2 key, and the call fails.
        if (len != sizeof pub) return f.rv = SAR_KEYINFOTYPEERR;
        tagDevCtx* dev = cont->hAppCtx->hDevCtx;
        if (!dev || !dev->hDev) return f.Fail(SAR_INVALIDPARAMERR, "[pDevCtx]Null Pointer: \n");
        // Without a PIN cached in this process the call fails at once. No prompt is shown.
        if (!g_bIsCachePIN.load()) return f.Fail(SAR_USER_NOT_LOGGED_IN, "PIN is not cached\n");
        unsigned char digest[64];
        uint32_t dlen = 0;
        bool onToken = false;
        // The digest goes into a 64-byte buffer and dlen receives its length. onToken is filled in
        // but not read on this path.
        rv = kasym::SignDigest(dev, SGD_SM3, &pub, pbData, ulDataLen, digest, &dlen, &onToken);
        if (rv) return f.Inner("KHash_Digest", rv);
        // The cached PIN is verified after hashing and directly before the sign, so the login is
        // fresh for KAsym_ECCSign.
        rv = kasym::VerifyCachedUserPin(cont->hAppCtx);
        if (rv) return f.Inner("KAuth_VerifyPIN", rv);
        // Flag 1 tells the sign call that the input is an already computed digest of dlen bytes.
        rv = KAsym_ECCSign(cont.get(), digest, dlen, pSignature, 1);
        if (rv) return f.Inner("KAsym_ECCSign", rv);
        return f.End();
    });
}

// The verify runs on the device handle with a caller-supplied public key, so no container is
// involved.
ULONG DEVAPI SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                           PECCSIGNATUREBLOB pSignature) {
    return Run("SKF_ECCVerify", [&](Frame& f) -> ULONG {
        if (!f.Handle(hDev, "hDev") || !f.Ptr(pECCPubKeyBlob, "pECCPubKeyBlob") || !f.Ptr(pbData, "pbData") ||
            !f.Ptr(pSignature, "pSignature"))
            return f.rv;
        CtxRef<tagDevCtx> dev;
        if (!f.Lookup(hDev, dev)) return f.rv;
        ULONG rv = KAsym_ECCVerify(dev.get(), pECCPubKeyBlob, pbData, ulDataLen, pSignature);
        if (rv) return f.Inner("KAsym_ECCVerify", rv);
        return f.End();
    });
}

// Uses the same argument checks and device lookup as SKF_ECCVerify but calls the external-key
// verify routine.
ULONG DEVAPI SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                              PECCSIGNATUREBLOB pSignature) {
    return Run("SKF_ExtECCVerify", [&](Frame& f) -> ULONG {
        if (!f.Handle(hDev, "hDev") || !f.Ptr(pECCPubKeyBlob, "pECCPubKeyBlob") || !f.Ptr(pbData, "pbData") ||
            !f.Ptr(pSignature, "pSignature"))
            return f.rv;
        CtxRef<tagDevCtx> dev;
        if (!f.Lookup(hDev, dev)) return f.rv;
        ULONG rv = KAsym_ExtECCVerify(dev.get(), pECCPubKeyBlob, pbData, ulDataLen, pSignature);
        if (rv) return f.Inner("KAsym_ExtECCVerify", rv);
        return f.End();
    });
}

// The private key comes from the caller's blob rather than from a container, so only a device
// handle is needed.
ULONG DEVAPI SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData, ULONG ulDataLen,
                            PECCSIGNATUREBLOB pSignature) {
    return Run("SKF_ExtECCSign", [&](Frame& f) -> ULONG {
        if (!f.Handle(hDev, "hDev") || !f.Ptr(pECCPriKeyBlob, "pECCPriKeyBlob") || !f.Ptr(pbData, "pbData") ||
            !f.Ptr(pSignature, "pSignature"))
            return f.rv;
        CtxRef<tagDevCtx> dev;
        if (!f.Lookup(hDev, dev)) return f.rv;
        ULONG rv = KAsym_ExtECCSign(dev.get(), pECCPriKeyBlob, pbData, ulDataLen, pSignature);
        if (rv) return f.Inner("KAsym_ExtECCSign", rv);
        return f.End();
    });
}

// Encrypts under a caller-supplied public key on the device. The whole cipher blob is filled by
// KAsym_ExtECCEncrypt.
ULONG DEVAPI SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,
                               ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText) {
    return Run("SKF_ExtECCEncrypt", [&](Frame& f) -> ULONG {
        if (!f.Handle(hDev, "hDev") || !f.Ptr(pECCPubKeyBlob, "pECCPubKeyBlob") || !f.Ptr(pbPlainText, "pbPlainText") ||
            !f.Ptr(pCipherText, "pCipherText"))
            return f.rv;
        CtxRef<tagDevCtx> dev;
        if (!f.Lookup(hDev, dev)) return f.rv;
        ULONG rv = KAsym_ExtECCEncrypt(dev.get(), pECCPubKeyBlob, pbPlainText, ulPlainTextLen, pCipherText);
        if (rv) return f.Inner("KAsym_ExtECCEncrypt", rv);
        return f.End();
    });
}

ULONG DEVAPI SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, PECCCIPHERBLOB pCipherText,
                               BYTE* pbPlainText, ULONG* pulPlainTextLen) {
    return Run("SKF_ExtECCDecrypt", [&](Frame& f) -> ULONG {
        // pbPlainText is not checked and goes to the inner call as given. Only the length pointer
        // is required.
        if (!f.Handle(hDev, "hDev") || !f.Ptr(pECCPriKeyBlob, "pECCPriKeyBlob") || !f.Ptr(pCipherText, "pCipherText") ||
            !f.Ptr(pulPlainTextLen, "pulPlainTextLen"))
            return f.rv;
        CtxRef<tagDevCtx> dev;
        if (!f.Lookup(hDev, dev)) return f.rv;
        ULONG rv = KAsym_ExtECCDecrypt(dev.get(), pECCPriKeyBlob, pCipherText, pbPlainText, pulPlainTextLen);
        if (rv) return f.Inner("KAsym_ExtECCDecrypt", rv);
        return f.End();
    });
}

ULONG DEVAPI SKF_ECCDecrypt(HCONTAINER hContainer, PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                            ULONG* pulPlainTextLen) {
    return Run("SKF_ECCDecrypt", [&](Frame& f) -> ULONG {
        // As with the external decrypt, pbPlainText is passed through unchecked while
        // pulPlainTextLen is required.
        if (!f.Handle(hContainer, "hContainer") || !f.Ptr(pCipherText, "pCipherText") ||
            !f.Ptr(pulPlainTextLen, "pulPlainTextLen"))
            return f.rv;
        CtxRef<tagContCtx> cont;
        if (!f.Lookup(hContainer, cont)) return f.rv;
        ULONG rv = KAsym_ECCDecrypt(cont.get(), pCipherText, pbPlainText, pulPlainTextLen);
        if (rv) return f.Inner("KAsym_ECCDecrypt", rv);
        return f.End();
    });
}

ULONG DEVAPI SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen) {
    return Run("SKF_ExportPublicKey", [&](Frame& f) -> ULONG {
        // pbBlob is not checked here and reaches KAsym_ExportPublicKey as given.
        if (!f.Handle(hContainer, "hContainer") || !f.Ptr(pulBlobLen, "pulBlobLen")) return f.rv;
        // The log shows the signing key only when bSignFlag is exactly 1; any other value is
        // logged as the encryption key. The flag itself is passed on unchanged.
        SkfLog(4, "param bSignFlag=[%s]\n", bSignFlag == 1 ? "签名公钥" : "加密公钥");
        CtxRef<tagContCtx> cont;
        if (!f.Lookup(hContainer, cont)) return f.rv;
        ULONG rv = KAsym_ExportPublicKey(cont.get(), bSignFlag, pbBlob, pulBlobLen);
        if (rv) return f.Inner("KAsym_ExportPublicKey", rv);
        return f.End();
    });
}

ULONG DEVAPI SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey,
                                     PECCCIPHERBLOB pData, HANDLE* phSessionKey) {
    return Run("SKF_ECCExportSessionKey", [&](Frame& f) -> ULONG {
        if (!f.Handle(hContainer, "hContainer") || !f.Ptr(pPubKey, "pPubKey") || !f.Ptr(pData, "pData") ||
            !f.Ptr(phSessionKey, "phSessionKey"))
            return f.rv;
        CtxRef<tagContCtx> cont;
        if (!f.Lookup(hContainer, cont)) return f.rv;
        // The key context is created before the inner call so that it can receive the session key.
        // If New fails, its own rv is returned.
        tagKeyCtx* key = f.New<tagKeyCtx>();
        if (!key) return f.rv;
        ULONG rv = KAsym_ECCExportSessionKey(cont.get(), ulAlgId, pPubKey, pData, key);
        if (rv) return f.Inner("KAsym_ECCExportSessionKey", rv);
        *phSessionKey = f.NewHandle();
        return f.End();
    });
}

ULONG DEVAPI SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData, ULONG ulWrapedLen,
                                  HANDLE* phKey) {
    return Run("SKF_ImportSessionKey", [&](Frame& f) -> ULONG {
        if (!f.Handle(hContainer, "hContainer") || !f.Ptr(pbWrapedData, "pbWrapedData") || !f.Ptr(phKey, "phKey"))
            return f.rv;
        CtxRef<tagContCtx> cont;
        if (!f.Lookup(hContainer, cont)) return f.rv;
        // As in SKF_ECCExportSessionKey, the context receives the unwrapped key and the handle is
        // written only on success.
        tagKeyCtx* key = f.New<tagKeyCtx>();
        if (!key) return f.rv;
        ULONG rv = KAsym_ImportSessionKey(cont.get(), ulAlgId, pbWrapedData, ulWrapedLen, key);
        if (rv) return f.Inner("KAsym_ImportSessionKey", rv);
        *phKey = f.NewHandle();
        return f.End();
    });
}

ULONG DEVAPI SKF_ECCMultAdd(HCONTAINER hContainer, ULONG ulSelector, ECCPRIVATEKEYBLOB* pK, ECCPUBLICKEYBLOB* pP1,
                            ECCPUBLICKEYBLOB* pP2, ECCPUBLICKEYBLOB* pC) {
    return Run("SKF_ECCMultAdd", [&](Frame& f) -> ULONG {
        // Only the result point is required. pK, pP1 and pP2 may be null and are handed to
        // KAsym_ECCMultAdd as given.
        if (!f.Handle(hContainer, "hContainer") || !f.Ptr(pC, "pC")) return f.rv;
        // Selectors 0, 1 and 2 are accepted; any larger value is refused before the lookup.
        if (ulSelector > 2) return f.rv = SAR_INVALIDPARAMERR;
        CtxRef<tagContCtx> cont;
        if (!f.Lookup(hContainer, cont)) return f.rv;
        ULONG rv = KAsym_ECCMultAdd(cont.get(), ulSelector, pK, pP1, pP2, pC);
        // Any inner failure is reported to the caller as SAR_FAIL.
        if (rv) return f.Inner("KAsym_ECCMultAdd", rv, SAR_FAIL);
        return f.End();
    });
}

ULONG DEVAPI SKF_ECCModMultAdd(HCONTAINER hContainer, ECCPRIVATEKEYBLOB* pK, ECCPRIVATEKEYBLOB* pA,
                               ECCPRIVATEKEYBLOB* pB, ECCPRIVATEKEYBLOB* pC) {
    return Run("SKF_ECCModMultAdd", [&](Frame& f) -> ULONG {
        // Only pA and pC are checked; pK and pB pass through as given. Inner failures again become
        // SAR_FAIL.
        if (!f.Handle(hContainer, "hContainer") || !f.Ptr(pA, "pA") || !f.Ptr(pC, "pC")) return f.rv;
        CtxRef<tagContCtx> cont;
        if (!f.Lookup(hContainer, cont)) return f.rv;
        ULONG rv = KAsym_ECCModMultAdd(cont.get(), pK, pA, pB, pC);
        if (rv) return f.Inner("KAsym_ECCModMultAdd", rv, SAR_FAIL);
        return f.End();
    });
}

// Key agreement is not offered by this token family.
ULONG DEVAPI SKF_GenerateAgreementDataWithECC(HCONTAINER, ULONG, ECCPUBLICKEYBLOB*, BYTE*, ULONG, HANDLE*) {
    // All arguments are ignored; the result comes from NotSupported alone.
    return NotSupported("SKF_GenerateAgreementDataWithECC");
}
ULONG DEVAPI SKF_GenerateAgreementDataAndKeyWithECC(HANDLE, ULONG, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*,
                                                    ECCPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG, HANDLE*) {
    return NotSupported("SKF_GenerateAgreementDataAndKeyWithECC");
}
ULONG DEVAPI SKF_GenerateKeyWithECC(HANDLE, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*, BYTE*, ULONG, HANDLE*) {
    return NotSupported("SKF_GenerateKeyWithECC");
}

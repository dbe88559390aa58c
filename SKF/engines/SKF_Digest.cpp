// SKF digest exports.
#include "KHash.h"
#include "SKFFrame.h"

using skf::CtxRef;
using skf::Frame;
using skf::Run;

ULONG DEVAPI SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID,
                            ULONG ulIDLen, HANDLE* phHash) {
    return Run("SKF_DigestInit", [&](Frame& f) -> ULONG {
        if (!f.Handle(hDev, "hDev") || !f.Ptr(phHash, "phHash")) return f.rv;
        SkfLog(4, "param ulAlgID=[%#x]\n", static_cast<unsigned>(ulAlgID));
        // Only algorithm identifier 1 with a nonzero ID length requires the public key and ID
        // pointers. In every other case they go to KHash_DigestInit unchecked and are not logged.
        if (ulAlgID == 1 && ulIDLen != 0) {
            if (!f.Ptr(pPubKey, "pPubKey") || !f.Ptr(pucID, "pucID")) return f.rv;
            SkfLog(4, "param pPubKey bits=[%#x]\n", static_cast<unsigned>(pPubKey->BitLen));
            SkfLogHex(4, "param pPubKey x:", pPubKey->XCoordinate, sizeof pPubKey->XCoordinate);
            SkfLogHex(4, "param pPubKey y:", pPubKey->YCoordinate, sizeof pPubKey->YCoordinate);
            SkfLogHex(4, "param ID", pucID, ulIDLen);
        }
        CtxRef<tagDevCtx> dev;
        if (!f.Lookup(hDev, dev)) return f.rv;
        // The context comes from the frame, and a null result already carries its code in f.rv.
        // The handle is written to *phHash only after KHash_DigestInit succeeds, so on any failure
        // *phHash is left untouched.
        tagHashCtx* hash = f.New<tagHashCtx>();
        if (!hash) return f.rv;
        ULONG rv = KHash_DigestInit(dev.get(), ulAlgID, pPubKey, pucID, ulIDLen, hash);
        if (rv) return f.Inner("KHash_DigestInit", rv);
        *phHash = f.NewHandle();
        return f.End();
    });
}

ULONG DEVAPI SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen) {
    return Run("SKF_Digest", [&](Frame& f) -> ULONG {
        if (!f.Handle(hHash, "hHash") || !f.Ptr(pbData, "pbData") || !f.Ptr(pulHashLen, "pulHashLen")) return f.rv;
        SkfLog(4, "param ulDataLen=[%u]\n", static_cast<unsigned>(ulDataLen));
        CtxRef<tagHashCtx> hash;
        if (!f.Lookup(hHash, hash)) return f.rv;
        // The caller's capacity passes through a local unsigned int. The length KHash_Digest
        // reports is copied back before the result is checked, so the caller sees it whether the
        // call fails or not. pbHashData itself is not checked and goes through as given.
        unsigned int len = *pulHashLen;
        ULONG rv = KHash_Digest(hash.get(), pbData, ulDataLen, pbHashData, &len);
        *pulHashLen = len;
        if (rv) return f.Inner("KHash_Digest", rv);
        return f.End();
    });
}

ULONG DEVAPI SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) {
    return Run("SKF_DigestUpdate", [&](Frame& f) -> ULONG {
        if (!f.Handle(hHash, "hHash") || !f.Ptr(pbData, "pbData")) return f.rv;
        SkfLog(4, "param ulDataLen=[%u]\n", static_cast<unsigned>(ulDataLen));
        CtxRef<tagHashCtx> hash;
        if (!f.Lookup(hHash, hash)) return f.rv;
        ULONG rv = KHash_DigestUpdate(hash.get(), pbData, ulDataLen);
        if (rv) return f.Inner("KHash_DigestUpdate", rv);
        return f.End();
    });
}

ULONG DEVAPI SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) {
    return Run("SKF_DigestFinal", [&](Frame& f) -> ULONG {
        if (!f.Handle(hHash, "hHash") || !f.Ptr(pulHashLen, "pulHashLen")) return f.rv;
        CtxRef<tagHashCtx> hash;
        if (!f.Lookup(hHash, hash)) return f.rv;
        unsigned int len = *pulHashLen;
        // As in SKF_Digest, the reported length is written back before the result is checked.
        // pHashData is not required, so a null buffer reaches KHash_DigestFinal as is.
        ULONG rv = KHash_DigestFinal(hash.get(), pHashData, &len);
        *pulHashLen = len;
        if (rv) return f.Inner("KHash_DigestFinal", rv);
        // The hash is logged only when a buffer was given, because pHashData may be null here.
        if (pHashData) SkfLogHex(4, "HASH data:", pHashData, len);
        return f.End();
    });
}

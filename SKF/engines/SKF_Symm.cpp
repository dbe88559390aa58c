// SKF exports of session keys, block ciphers and random numbers. The MAC
// calls are not offered.
#include <cstring>

#include "KSymm.h"
#include "SKFFrame.h"

using skf::CtxRef;
using skf::Frame;
using skf::Run;

// The device handle and output pointer are checked first. The device context is then resolved, and
// KSymm_GenRandom fills ulRandomLen bytes of pbRandom.
ULONG DEVAPI SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
    return Run("SKF_GenRandom", [&](Frame& f) -> ULONG {
        if (!f.Handle(hDev, "hDev") || !f.Ptr(pbRandom, "pbRandom")) return f.rv;
        SkfLog(4, "param ulRandomLen=[%u]\n", static_cast<unsigned>(ulRandomLen));
        CtxRef<tagDevCtx> dev;
        if (!f.Lookup(hDev, dev)) return f.rv;
        ULONG rv = KSymm_GenRandom(dev.get(), pbRandom, ulRandomLen);
        if (rv) return f.Inner("KSymm_GenRandom", rv);
        return f.End();
    });
}

ULONG DEVAPI SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
    return Run("SKF_SetSymmKey", [&](Frame& f) -> ULONG {
        if (!f.Handle(hDev, "hDev") || !f.Ptr(pbKey, "pbKey") || !f.Ptr(phKey, "phKey")) return f.rv;
        SkfLog(4, "param ulAlgID=[%#x]\n", static_cast<unsigned>(ulAlgID));
        // The log gets a fixed placeholder word instead of the key bytes, so the key value never
        // reaches the log.
        SkfLogSecret("parma key:%s\n", "key");
        CtxRef<tagDevCtx> dev;
        if (!f.Lookup(hDev, dev)) return f.rv;
        // As in SKF_DigestInit, the key context is created before the key is set. *phKey gets a
        // handle only after KSymm_SetSymmKey succeeds.
        tagKeyCtx* key = f.New<tagKeyCtx>();
        if (!key) return f.rv;
        ULONG rv = KSymm_SetSymmKey(dev.get(), pbKey, ulAlgID, key);
        if (rv) return f.Inner("KSymm_SetSymmKey", rv);
        *phKey = f.NewHandle();
        return f.End();
    });
}

namespace {

// This is the shared body of SKF_EncryptInit and SKF_DecryptInit. ulDirection is 0 for encryption
// and 1 for decryption, the values of SYMM_ENCRYPT and SYMM_DECRYPT. szName is both the traced
// name and the logged name.
ULONG CipherInit(const char* szName, HANDLE hKey, const BLOCKCIPHERPARAM& param, unsigned int ulDirection) {
    return Run(szName, [&](Frame& f) -> ULONG {
        if (!f.Handle(hKey, "hKey")) return f.rv;
        SkfLog(4, "param paddingType[%d]\n", static_cast<int>(param.PaddingType));
        // The logged IV length is capped at the size of the IV array, so an IVLen larger than the
        // array never reads past it.
        SkfLogHex(4, "param IV:", param.IV, param.IVLen < sizeof param.IV ? param.IVLen : sizeof param.IV);
        CtxRef<tagKeyCtx> key;
        if (!f.Lookup(hKey, key)) return f.rv;
        ULONG rv = KSymm_Init(key.get(), ulDirection, param);
        if (rv) return f.Inner("KSymm_Init", rv);
        return f.End();
    });
}

using PFN_CALC = ULONG (*)(tagKeyCtx*, unsigned char*, unsigned int, unsigned int, unsigned char*, unsigned int*);

// This is the shared body of the one-shot and Update exports. pfn chooses KSymm_Calc or
// KSymm_Update, and szInner is only the name used when reporting its failure. szInName and
// szLenName name the checked parameters in the logs. pbOut is not checked, so a null output
// reaches pfn.
ULONG CipherData(const char* szName, const char* szInner, PFN_CALC pfn, unsigned int ulDirection, HANDLE hKey,
                 BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen, const char* szInName,
                 const char* szLenName) {
    return Run(szName, [&](Frame& f) -> ULONG {
        if (!f.Handle(hKey, "hKey") || !f.Ptr(pbIn, szInName) || !f.Ptr(pulOutLen, szLenName)) return f.rv;
        SkfLog(4, "param ulDataLen=[%u]\n", static_cast<unsigned>(ulInLen));
        CtxRef<tagKeyCtx> key;
        if (!f.Lookup(hKey, key)) return f.rv;
        unsigned int len = *pulOutLen;
        ULONG rv = pfn(key.get(), pbIn, ulInLen, ulDirection, pbOut, &len);
        // Only SAR_BUFFER_TOO_SMALL reports a length back, so the caller learns the size it needs.
        // On any other failure *pulOutLen keeps the caller's value.
        if (rv == SAR_BUFFER_TOO_SMALL) *pulOutLen = len;
        if (rv) return f.Inner(szInner, rv);
        *pulOutLen = len;
        return f.End();
    });
}

ULONG CipherFinal(const char* szName, unsigned int ulDirection, HANDLE hKey, BYTE* pbOut, ULONG* pulOutLen,
                  const char* szLenName) {
    // This is the Final counterpart of CipherData. There is no input, and pbOut is passed on
    // unchecked. The length handling is the same: written back on SAR_BUFFER_TOO_SMALL and on
    // success only.
    return Run(szName, [&](Frame& f) -> ULONG {
        if (!f.Handle(hKey, "hKey") || !f.Ptr(pulOutLen, szLenName)) return f.rv;
        CtxRef<tagKeyCtx> key;
        if (!f.Lookup(hKey, key)) return f.rv;
        unsigned int len = *pulOutLen;
        ULONG rv = KSymm_Final(key.get(), ulDirection, pbOut, &len);
        if (rv == SAR_BUFFER_TOO_SMALL) *pulOutLen = len;
        if (rv) return f.Inner("KSymm_Final", rv);
        *pulOutLen = len;
        return f.End();
    });
}

}  // namespace

ULONG DEVAPI SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
    // Direction 0 selects encryption in KSymm_Init.
    return CipherInit("SKF_EncryptInit", hKey, EncryptParam, 0);
}

ULONG DEVAPI SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
    // Direction 1 selects decryption in KSymm_Init.
    return CipherInit("SKF_DecryptInit", hKey, DecryptParam, 1);
}

ULONG DEVAPI SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
    // The one-shot calls share KSymm_Calc with the direction as the only difference.
    return CipherData("SKF_Encrypt", "KSymm_Calc", KSymm_Calc, 0, hKey, pbData, ulDataLen, pbEncryptedData,
                      pulEncryptedLen, "pbData", "pulEncryptedLen");
}

ULONG DEVAPI SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen) {
    return CipherData("SKF_Decrypt", "KSymm_Calc", KSymm_Calc, 1, hKey, pbEncryptedData, ulEncryptedLen, pbData,
                      pulDataLen, "pbEncryptedData", "pulDataLen");
}

ULONG DEVAPI SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                               ULONG* pulEncryptedLen) {
    // Update calls go through KSymm_Update with the same argument order as the one-shot calls.
    return CipherData("SKF_EncryptUpdate", "KSymm_Update", KSymm_Update, 0, hKey, pbData, ulDataLen, pbEncryptedData,
                      pulEncryptedLen, "pbData", "pulEncryptedLen");
}

ULONG DEVAPI SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                               ULONG* pulDataLen) {
    return CipherData("SKF_DecryptUpdate", "KSymm_Update", KSymm_Update, 1, hKey, pbEncryptedData, ulEncryptedLen,
                      pbData, pulDataLen, "pbEncryptedData", "pulDataLen");
}

ULONG DEVAPI SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen) {
    return CipherFinal("SKF_EncryptFinal", 0, hKey, pbEncryptedData, pulEncryptedDataLen, "pulEncryptedDataLen");
}

ULONG DEVAPI SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen) {
    return CipherFinal("SKF_DecryptFinal", 1, hKey, pbDecryptedData, pulDecryptedDataLen, "pulDecryptedDataLen");
}

// The MAC exports ignore all their arguments and return whatever skf::NotSupported gives for the
// named call.
ULONG DEVAPI SKF_MacInit(HANDLE, BLOCKCIPHERPARAM*, HANDLE*) { return skf::NotSupported("SKF_MacInit"); }
ULONG DEVAPI SKF_Mac(HANDLE, BYTE*, ULONG, BYTE*, ULONG*) { return skf::NotSupported("SKF_Mac"); }
ULONG DEVAPI SKF_MacUpdate(HANDLE, BYTE*, ULONG) { return skf::NotSupported("SKF_MacUpdate"); }
ULONG DEVAPI SKF_MacFinal(HANDLE, BYTE*, ULONG*) { return skf::NotSupported("SKF_MacFinal"); }

// SKF exports whose engines are not offered by this build yet. Each keeps
// the common frame (start and end lines) and answers SAR_NOTSUPPORTYETERR;
// an engine that lands replaces its entries here.
#include <cstring>

#include "SKFFrame.h"

void Destory_Key_Handle(tagOBJECTHDR* pObj) {
    auto* ctx = reinterpret_cast<tagKeyCtx*>(pObj);
    memset(ctx->bKey, 0, sizeof ctx->bKey);
    skf_release(ctx->hDevCtx);
    free(ctx);
}

void Destory_Hash_Handle(tagOBJECTHDR* pObj) {
    auto* ctx = reinterpret_cast<tagHashCtx*>(pObj);
    skf_release(ctx->hDevCtx);
    free(ctx);
}

ULONG DEVAPI SKF_GenRandom(DEVHANDLE, BYTE*, ULONG) { return skf::NotSupported("SKF_GenRandom"); }
ULONG DEVAPI SKF_GenExtRSAKey(DEVHANDLE, ULONG, RSAPRIVATEKEYBLOB*) { return skf::NotSupported("SKF_GenExtRSAKey"); }
ULONG DEVAPI SKF_GenRSAKeyPair(HCONTAINER, ULONG, RSAPUBLICKEYBLOB*) { return skf::NotSupported("SKF_GenRSAKeyPair"); }
ULONG DEVAPI SKF_ImportRSAKeyPair(HCONTAINER, ULONG, BYTE*, ULONG, BYTE*, ULONG) { return skf::NotSupported("SKF_ImportRSAKeyPair"); }
ULONG DEVAPI SKF_RSASignData(HCONTAINER, BYTE*, ULONG, BYTE*, ULONG*) { return skf::NotSupported("SKF_RSASignData"); }
ULONG DEVAPI SKF_RSASignHash(HCONTAINER, BOOL, HANDLE, BYTE*, ULONG*) { return skf::NotSupported("SKF_RSASignHash"); }
ULONG DEVAPI SKF_RSASignDataEx(HCONTAINER, ULONG, BYTE*, ULONG, BYTE*, ULONG*) { return skf::NotSupported("SKF_RSASignDataEx"); }
ULONG DEVAPI SKF_RSAVerify(DEVHANDLE, RSAPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG) { return skf::NotSupported("SKF_RSAVerify"); }
ULONG DEVAPI SKF_RSAExportSessionKey(HCONTAINER, ULONG, RSAPUBLICKEYBLOB*, BYTE*, ULONG*, HANDLE*) { return skf::NotSupported("SKF_RSAExportSessionKey"); }
ULONG DEVAPI SKF_ExtRSAPubKeyOperation(DEVHANDLE, RSAPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG*) { return skf::NotSupported("SKF_ExtRSAPubKeyOperation"); }
ULONG DEVAPI SKF_ExtRSAPriKeyOperation(DEVHANDLE, RSAPRIVATEKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG*) { return skf::NotSupported("SKF_ExtRSAPriKeyOperation"); }
ULONG DEVAPI SKF_GenECCKeyPair(HCONTAINER, ULONG, ECCPUBLICKEYBLOB*) { return skf::NotSupported("SKF_GenECCKeyPair"); }
ULONG DEVAPI SKF_GenECCKeyPairEx(HCONTAINER, ULONG, ECCPUBLICKEYBLOB*, ECCPRIVATEKEYBLOB*) { return skf::NotSupported("SKF_GenECCKeyPairEx"); }
ULONG DEVAPI SKF_ImportECCKeyPair(HCONTAINER, PENVELOPEDKEYBLOB) { return skf::NotSupported("SKF_ImportECCKeyPair"); }
ULONG DEVAPI SKF_ImportECCKeyPair2(HCONTAINER, PENVELOPEDKEYBLOB) { return skf::NotSupported("SKF_ImportECCKeyPair2"); }
ULONG DEVAPI SKF_ECCSignData(HCONTAINER, BYTE*, ULONG, PECCSIGNATUREBLOB) { return skf::NotSupported("SKF_ECCSignData"); }
ULONG DEVAPI SKF_ECCSignHash(HCONTAINER, BOOL, HANDLE, PECCSIGNATUREBLOB) { return skf::NotSupported("SKF_ECCSignHash"); }
ULONG DEVAPI SKF_SM2SignDataEx(HCONTAINER, BYTE*, ULONG, PECCSIGNATUREBLOB) { return skf::NotSupported("SKF_SM2SignDataEx"); }
ULONG DEVAPI SKF_ECCVerify(DEVHANDLE, ECCPUBLICKEYBLOB*, BYTE*, ULONG, PECCSIGNATUREBLOB) { return skf::NotSupported("SKF_ECCVerify"); }
ULONG DEVAPI SKF_ECCExportSessionKey(HCONTAINER, ULONG, ECCPUBLICKEYBLOB*, PECCCIPHERBLOB, HANDLE*) { return skf::NotSupported("SKF_ECCExportSessionKey"); }
ULONG DEVAPI SKF_ECCDecrypt(HCONTAINER, PECCCIPHERBLOB, BYTE*, ULONG*) { return skf::NotSupported("SKF_ECCDecrypt"); }
ULONG DEVAPI SKF_ExtECCEncrypt(DEVHANDLE, ECCPUBLICKEYBLOB*, BYTE*, ULONG, PECCCIPHERBLOB) { return skf::NotSupported("SKF_ExtECCEncrypt"); }
ULONG DEVAPI SKF_ExtECCDecrypt(DEVHANDLE, ECCPRIVATEKEYBLOB*, PECCCIPHERBLOB, BYTE*, ULONG*) { return skf::NotSupported("SKF_ExtECCDecrypt"); }
ULONG DEVAPI SKF_ExtECCSign(DEVHANDLE, ECCPRIVATEKEYBLOB*, BYTE*, ULONG, PECCSIGNATUREBLOB) { return skf::NotSupported("SKF_ExtECCSign"); }
ULONG DEVAPI SKF_ExtECCVerify(DEVHANDLE, ECCPUBLICKEYBLOB*, BYTE*, ULONG, PECCSIGNATUREBLOB) { return skf::NotSupported("SKF_ExtECCVerify"); }
ULONG DEVAPI SKF_GenerateAgreementDataWithECC(HCONTAINER, ULONG, ECCPUBLICKEYBLOB*, BYTE*, ULONG, HANDLE*) { return skf::NotSupported("SKF_GenerateAgreementDataWithECC"); }
ULONG DEVAPI SKF_GenerateAgreementDataAndKeyWithECC(HANDLE, ULONG, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG, HANDLE*) { return skf::NotSupported("SKF_GenerateAgreementDataAndKeyWithECC"); }
ULONG DEVAPI SKF_GenerateKeyWithECC(HANDLE, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*, BYTE*, ULONG, HANDLE*) { return skf::NotSupported("SKF_GenerateKeyWithECC"); }
ULONG DEVAPI SKF_ExportPublicKey(HCONTAINER, BOOL, BYTE*, ULONG*) { return skf::NotSupported("SKF_ExportPublicKey"); }
ULONG DEVAPI SKF_ImportSessionKey(HCONTAINER, ULONG, BYTE*, ULONG, HANDLE*) { return skf::NotSupported("SKF_ImportSessionKey"); }
ULONG DEVAPI SKF_ECCMultAdd(HCONTAINER, ULONG, ECCPRIVATEKEYBLOB*, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*) { return skf::NotSupported("SKF_ECCMultAdd"); }
ULONG DEVAPI SKF_ECCModMultAdd(HCONTAINER, ECCPRIVATEKEYBLOB*, ECCPRIVATEKEYBLOB*, ECCPRIVATEKEYBLOB*, ECCPRIVATEKEYBLOB*) { return skf::NotSupported("SKF_ECCModMultAdd"); }
ULONG DEVAPI SKF_SetSymmKey(DEVHANDLE, BYTE*, ULONG, HANDLE*) { return skf::NotSupported("SKF_SetSymmKey"); }
ULONG DEVAPI SKF_EncryptInit(HANDLE, BLOCKCIPHERPARAM) { return skf::NotSupported("SKF_EncryptInit"); }
ULONG DEVAPI SKF_Encrypt(HANDLE, BYTE*, ULONG, BYTE*, ULONG*) { return skf::NotSupported("SKF_Encrypt"); }
ULONG DEVAPI SKF_EncryptUpdate(HANDLE, BYTE*, ULONG, BYTE*, ULONG*) { return skf::NotSupported("SKF_EncryptUpdate"); }
ULONG DEVAPI SKF_EncryptFinal(HANDLE, BYTE*, ULONG*) { return skf::NotSupported("SKF_EncryptFinal"); }
ULONG DEVAPI SKF_DecryptInit(HANDLE, BLOCKCIPHERPARAM) { return skf::NotSupported("SKF_DecryptInit"); }
ULONG DEVAPI SKF_Decrypt(HANDLE, BYTE*, ULONG, BYTE*, ULONG*) { return skf::NotSupported("SKF_Decrypt"); }
ULONG DEVAPI SKF_DecryptUpdate(HANDLE, BYTE*, ULONG, BYTE*, ULONG*) { return skf::NotSupported("SKF_DecryptUpdate"); }
ULONG DEVAPI SKF_DecryptFinal(HANDLE, BYTE*, ULONG*) { return skf::NotSupported("SKF_DecryptFinal"); }
ULONG DEVAPI SKF_MacInit(HANDLE, BLOCKCIPHERPARAM*, HANDLE*) { return skf::NotSupported("SKF_MacInit"); }
ULONG DEVAPI SKF_Mac(HANDLE, BYTE*, ULONG, BYTE*, ULONG*) { return skf::NotSupported("SKF_Mac"); }
ULONG DEVAPI SKF_MacUpdate(HANDLE, BYTE*, ULONG) { return skf::NotSupported("SKF_MacUpdate"); }
ULONG DEVAPI SKF_MacFinal(HANDLE, BYTE*, ULONG*) { return skf::NotSupported("SKF_MacFinal"); }
ULONG DEVAPI SKF_DigestInit(DEVHANDLE, ULONG, ECCPUBLICKEYBLOB*, unsigned char*, ULONG, HANDLE*) { return skf::NotSupported("SKF_DigestInit"); }
ULONG DEVAPI SKF_Digest(HANDLE, BYTE*, ULONG, BYTE*, ULONG*) { return skf::NotSupported("SKF_Digest"); }
ULONG DEVAPI SKF_DigestUpdate(HANDLE, BYTE*, ULONG) { return skf::NotSupported("SKF_DigestUpdate"); }
ULONG DEVAPI SKF_DigestFinal(HANDLE, BYTE*, ULONG*) { return skf::NotSupported("SKF_DigestFinal"); }

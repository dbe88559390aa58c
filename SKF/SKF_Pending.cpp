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

// Inner operations behind the SKF digest exports, and what the signing
// calls need from a hash handle.
#pragma once

#include "SKFContext.h"

class CHashObject;

#define HASH_STATE_INIT 0u
#define HASH_STATE_DATA 1u
#define HASH_STATE_DONE 2u

TOLVA_API ULONG KHash_DigestInit(tagDevCtx* pDevCtx, unsigned int ulAlgID, ECCPUBLICKEYBLOB* pPubKey,
                                 unsigned char* pucID, unsigned int ulIDLen, tagHashCtx* pHashCtx);
TOLVA_API ULONG KHash_Digest(tagHashCtx* pHashCtx, unsigned char* pbData, unsigned int ulDataLen,
                             unsigned char* pbHashData, unsigned int* pulHashLen);
TOLVA_API ULONG KHash_DigestUpdate(tagHashCtx* pHashCtx, unsigned char* pbData, unsigned int ulDataLen);
TOLVA_API ULONG KHash_DigestFinal(tagHashCtx* pHashCtx, unsigned char* pHashData, unsigned int* pulHashLen);

// The digest a finished context (state 2) produced, for the sign-hash
// calls: 0 and the value, or SAR_HASHOBJERR when the context is not
// finished. Token digests (COS version 64 and above) are also kept by the
// token's engine for the signature that follows.
TOLVA_API ULONG KHash_GetDigest(tagHashCtx* pHashCtx, unsigned char* pbDigest, unsigned int* pulDigestLen);
// True when the context's object computes on the token.
TOLVA_API int KHash_IsOnToken(tagHashCtx* pHashCtx);

// The display document a token with a screen shows when a digest is
// signed; the length written (no NUL), or -1.
TOLVA_API int GenerateFileSignXML(char* pszTextArea, int nTextLen, char* pszHashHex, char* pszOut);
// Turns a transaction-display document into the display XML; anything else
// passes unchanged. 0, 0x0A000006 or -1.
TOLVA_API int ParseData(unsigned char* pbOut, unsigned int* pulOutLen, unsigned char* pbIn, unsigned int ulInLen);

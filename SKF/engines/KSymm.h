// Inner operations behind the SKF cipher exports, and what other callers
// (session-key import and export, enveloped key pairs, PKCS#11) use to
// create and drive symmetric keys.
#pragma once

#include "SKFContext.h"

// Fills a key context with a session key: the device context (a counted
// reference is taken), the identifier and its key length of bytes from
// pbKey. 1 (after "not support alg[%#x]\n") when the identifier is not one
// the factory accepts. Use it on a context from Frame::New<tagKeyCtx>() for
// SKF_ImportSessionKey, SKF_RSAExportSessionKey and SKF_ECCExportSessionKey.
TOLVA_API ULONG KSymm_SetSymmKey(tagDevCtx* pDevCtx, unsigned char* pbKey, unsigned int ulAlgID,
                                 tagKeyCtx* pKeyCtx);
// Key length of an accepted identifier (16, 8 or 24), else 0.
TOLVA_API ULONG KSymm_KeyLen(unsigned int ulAlgID);
TOLVA_API ULONG KSymm_Init(tagKeyCtx* pKeyCtx, unsigned int ulDirection, BLOCKCIPHERPARAM param);
TOLVA_API ULONG KSymm_Calc(tagKeyCtx* pKeyCtx, unsigned char* pbIn, unsigned int ulInLen, unsigned int ulDirection,
                           unsigned char* pbOut, unsigned int* pulOutLen);
TOLVA_API ULONG KSymm_Update(tagKeyCtx* pKeyCtx, unsigned char* pbIn, unsigned int ulInLen,
                             unsigned int ulDirection, unsigned char* pbOut, unsigned int* pulOutLen);
TOLVA_API ULONG KSymm_Final(tagKeyCtx* pKeyCtx, unsigned int ulDirection, unsigned char* pbOut,
                            unsigned int* pulOutLen);
TOLVA_API ULONG KSymm_GenRandom(tagDevCtx* pDevCtx, unsigned char* pbRandom, unsigned int ulRandomLen);
TOLVA_API ULONG KSymm_MacInit(tagKeyCtx* pKeyCtx);
TOLVA_API ULONG KSymm_Mac(tagKeyCtx* pKeyCtx);
TOLVA_API ULONG KSymm_MacUpdate(tagKeyCtx* pKeyCtx);
TOLVA_API ULONG KSymm_MacFinal(tagKeyCtx* pKeyCtx);

// One whole operation with a temporary key object: Init (no IV when pbIV is
// null), Update and Final into pbOut (capacity *pulOutLen). hDev is needed
// for SM1 and SSF33 only. The object's result codes, or SAR_BUFFER_TOO_SMALL.
TOLVA_API ULONG KSymm_CryptOnce(HDEVICE hDev, unsigned int ulAlgID, const unsigned char* pbKey,
                                unsigned int ulDirection, unsigned int ulPadType, const unsigned char* pbIV,
                                const unsigned char* pbIn, unsigned int ulInLen, unsigned char* pbOut,
                                unsigned int* pulOutLen);

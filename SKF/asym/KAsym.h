// Inner RSA and SM2 operations behind the SKF exports: key pairs in
// containers and in software, enveloped imports, signing (with the owner's
// key press where the token asks for it), verification, session keys and
// the operations with external keys.
//
// Results: 0, SAR codes, the lower layers' codes (mapped by the exports with
// CF_GetRet), and the raw refusals 1 and 2 that reach the caller unchanged.
#pragma once

#include <stdint.h>

#include "SKFContext.h"

// Key usage numbers of the base layer.
#define KASYM_EXCHANGE 1
#define KASYM_SIGN 2
// Container types.
#define KASYM_CONT_RSA 1
#define KASYM_CONT_SM2 2
// Seconds the token and the owner get for a key press.
#define KASYM_PRESS_SECONDS 60

// ---- RSA and both families ----
TOLVA_API ULONG KAsym_GenKeyPair(tagContCtx* pConCtx, ULONG ulBits, ULONG ulUsage, void* pBlob);
TOLVA_API ULONG KAsym_GenExtRSAKey(tagDevCtx* pDevCtx, ULONG ulBits, RSAPRIVATEKEYBLOB* pBlob);
TOLVA_API ULONG KAsym_ImportRSAKeyPair(tagContCtx* pConCtx, ULONG ulSymAlgId, BYTE* pbWrapped, ULONG ulWrappedLen,
                                       BYTE* pbEncrypted, ULONG ulEncryptedLen);
TOLVA_API ULONG KAsym_RSASignData(tagContCtx* pConCtx, BYTE* pbData, ULONG ulDataLen, BYTE* pbSig, ULONG* pulSigLen);
TOLVA_API ULONG KAsym_RSASignHash(tagContCtx* pConCtx, BOOL bSign, tagHashCtx* pHash, BYTE* pbSig, ULONG* pulSigLen);
TOLVA_API ULONG KAsym_RSAVerify(tagDevCtx* pDevCtx, RSAPUBLICKEYBLOB* pPub, BYTE* pbData, ULONG ulDataLen, BYTE* pbSig,
                                ULONG ulSigLen);
TOLVA_API ULONG KAsym_RSAExportSessionKey(tagContCtx* pConCtx, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPub, BYTE* pbOut,
                                          ULONG* pulOutLen, tagKeyCtx* pKeyCtx);
TOLVA_API ULONG KAsym_ExtRSAPubKeyOperation(tagDevCtx* pDevCtx, RSAPUBLICKEYBLOB* pPub, BYTE* pbIn, ULONG ulInLen,
                                            BYTE* pbOut, ULONG* pulOutLen);
TOLVA_API ULONG KAsym_ExtRSAPriKeyOperation(tagDevCtx* pDevCtx, RSAPRIVATEKEYBLOB* pPri, BYTE* pbIn, ULONG ulInLen,
                                            BYTE* pbOut, ULONG* pulOutLen);

// ---- SM2 ----
TOLVA_API ULONG KAsym_GenECCKeyPairEx(tagContCtx* pConCtx, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPub,
                                      ECCPRIVATEKEYBLOB* pPri);
TOLVA_API ULONG KAsym_ImportECCKeyPair(tagContCtx* pConCtx, PENVELOPEDKEYBLOB pEnv);
TOLVA_API ULONG KAsym_ImportECCKeyPair2(tagContCtx* pConCtx, PENVELOPEDKEYBLOB pEnv);
TOLVA_API ULONG KAsym_ECCSign(tagContCtx* pConCtx, BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSig,
                              int bUseTokenHash);
TOLVA_API ULONG KAsym_ECCSignHash(tagContCtx* pConCtx, BOOL bSign, tagHashCtx* pHash, PECCSIGNATUREBLOB pSig);
TOLVA_API ULONG KAsym_ECCVerify(tagDevCtx* pDevCtx, ECCPUBLICKEYBLOB* pPub, BYTE* pbData, ULONG ulDataLen,
                                PECCSIGNATUREBLOB pSig);
TOLVA_API ULONG KAsym_ExtECCVerify(tagDevCtx* pDevCtx, ECCPUBLICKEYBLOB* pPub, BYTE* pbData, ULONG ulDataLen,
                                   PECCSIGNATUREBLOB pSig);
TOLVA_API ULONG KAsym_ExtECCSign(tagDevCtx* pDevCtx, ECCPRIVATEKEYBLOB* pPri, BYTE* pbData, ULONG ulDataLen,
                                 PECCSIGNATUREBLOB pSig);
TOLVA_API ULONG KAsym_ExtECCEncrypt(tagDevCtx* pDevCtx, ECCPUBLICKEYBLOB* pPub, BYTE* pbPlain, ULONG ulPlainLen,
                                    PECCCIPHERBLOB pCipher);
TOLVA_API ULONG KAsym_ExtECCDecrypt(tagDevCtx* pDevCtx, ECCPRIVATEKEYBLOB* pPri, PECCCIPHERBLOB pCipher,
                                    BYTE* pbPlain, ULONG* pulPlainLen);
TOLVA_API ULONG KAsym_ECCDecrypt(tagContCtx* pConCtx, PECCCIPHERBLOB pCipher, BYTE* pbPlain, ULONG* pulPlainLen);
TOLVA_API ULONG KAsym_ExportPublicKey(tagContCtx* pConCtx, BOOL bSignFlag, BYTE* pbOut, ULONG* pulOutLen);
TOLVA_API ULONG KAsym_ECCMultAdd(tagContCtx* pConCtx, ULONG ulSelector, ECCPRIVATEKEYBLOB* pK, ECCPUBLICKEYBLOB* pP1,
                                 ECCPUBLICKEYBLOB* pP2, ECCPUBLICKEYBLOB* pC);
TOLVA_API ULONG KAsym_ECCModMultAdd(tagContCtx* pConCtx, ECCPRIVATEKEYBLOB* pK, ECCPRIVATEKEYBLOB* pA,
                                    ECCPRIVATEKEYBLOB* pB, ECCPRIVATEKEYBLOB* pC);

// ---- session keys ----
TOLVA_API ULONG KAsym_ECCExportSessionKey(tagContCtx* pConCtx, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPub,
                                          PECCCIPHERBLOB pCipher, tagKeyCtx* pKeyCtx);
TOLVA_API ULONG KAsym_ImportSessionKey(tagContCtx* pConCtx, ULONG ulAlgId, BYTE* pbWrapped, ULONG ulWrappedLen,
                                       tagKeyCtx* pKeyCtx);

// APDU command layer: one function per command of the token's card OS.
//
// Every function checks its arguments (0x8000000E, nothing sent), formats the
// command from a fixed template, exchanges it through MSP_XSendAPDU
// (0x8000000F when the exchange fails or the answer cannot be accepted) and
// returns the token's status word. Response handling (GET RESPONSE after
// 61xx, the re-send with Le = SW2 after 6Cxx) lives in one place in ASP.cpp.
//
// Output buffers: where a length is an input (Le or capacity) it bounds the
// copy; elsewhere the buffer must hold the command's largest answer, named in
// the comment of the function. A token answer longer than that is refused
// with 0x8000000F and nothing is copied. The caller's length is written only
// when the operation succeeds, except that GET RESPONSE and the 6Cxx re-send
// set it to SW2 before the follow-up exchange.
#pragma once

#include <stdint.h>

#include "tolva_export.h"

#if __has_include("MSPProvider.h")
#include "MSPProvider.h"
#elif __has_include("MSP.h")
#include "MSP.h"
#endif

#ifndef TOLVA_HTOKEN_DEFINED
#if !__has_include("MSPProvider.h") && !__has_include("MSP.h")
#define TOLVA_HTOKEN_DEFINED
struct _TokenHandle;
typedef struct _TokenHandle* HTOKEN;
TOLVA_API int MSP_XSendAPDU(HTOKEN hToken, char* szCommand, char* szReply, int* pulSW);
#endif
#endif

// 32-bit unsigned, as the SKF types.
#ifndef TOLVA_ULONG_DEFINED
#define TOLVA_ULONG_DEFINED
typedef uint32_t ULONG;
#endif

// Results besides the status word.
#define ASP_OK              0x00009000u
#define ASP_ERR_UNSUPPORTED 0x8000000Du  // valid but not done here (DES/3DES key in the clear)
#define ASP_ERR_PARAM       0x8000000Eu  // bad argument; nothing was sent
#define ASP_ERR_EXCHANGE    0x8000000Fu  // the exchange failed or its answer was unacceptable

// Largest answer of one exchange, in bytes.
#define ASP_MAX_RESPONSE    1024

typedef enum _FILE_CLASS {
    FILE_CLASS_MF = 0,
    FILE_CLASS_DF = 1,
    FILE_CLASS_EF_COMMON = 2,
    FILE_CLASS_EF_PRIVATEKEY = 3,
    FILE_CLASS_EF_FIXED_LEN_REC = 4,
    FILE_CLASS_EF_NO_FIXED_LEN_REC = 5,
    FILE_CLASS_EF_CYC_REC = 6,
    FILE_CLASS_KEY = 7,
    FILE_CLASS_EF_PRIVATEKEY_SIGN = 8,
    FILE_CLASS_EF_PUBLICKEY_SIGN = 9,
    FILE_CLASS_EF_PRIVATEKEY_EXCH = 10,
    FILE_CLASS_EF_PUBLICKEY_EXCH = 11,
} FILE_CLASS;

typedef struct _FILE_ATTR {
    FILE_CLASS enumFileType;
    uint32_t ulFileSize;              // sent as two bytes
    unsigned char bCreateOrReadRight;  // MF/DF: create right; EF: read right
    unsigned char bDeleteOrWriteRight; // MF/DF: delete right; EF: write right
    unsigned char bShortID;
    unsigned char bSecurityAttr;
    unsigned char bInitState;
    unsigned char bUsePurview;         // use right of a private-key file
    unsigned char bRFU[32];
} FILE_ATTR;

// File-space information: the ten bytes answered to 8034xx000A, 16-bit
// fields big-endian on the wire.
typedef struct _FILE_INFO {
    uint16_t wTotalSpareSize;
    uint16_t wFileSpareSize;
    uint16_t wFileRemainSpareSize;
    unsigned char bFileType;
    unsigned char bCreateOrReadRight;
    unsigned char bDeleteOrWriteRight;
    unsigned char bAppOrSafe;
} _FILE_INFO;

typedef enum _ALGO_TYPE {
    ALGO_TYPE_DES = 0,
    ALGO_TYPE_3DES = 1,
    ALGO_TYPE_SSF33 = 2,
    ALGO_TYPE_SCB2_COMMON = 3,
    ALGO_TYPE_SCB2_SPECIAL = 4,
    ALGO_TYPE_NULL = 5,
} ALGO_TYPE;

typedef enum _IMPORT_KEY_MODE {
    KEY_CUSTOMIZE = 0,
    KEY_SESSION = 1,
    KEY_SYMMETRIC = 2,
    KEY_RSA_2048 = 3,
    KEY_SM2 = 4,
} IMPORT_KEY_MODE;

typedef enum _DECRYPT_MODE {
    DEC_RSA = 0,
    DEC_SM2 = 1,
    DEC_SESSION = 2,
} DECRYPT_MODE;

// ---- response ----
// Le = *pulRespLen (1..256; 256 is sent as 00); *pulRespLen bounds the copy.
TOLVA_API ULONG ASP_GetResponse(HTOKEN hToken, unsigned char* pszResp, ULONG* pulRespLen);

// ---- files ----
// pbResp holds 256 bytes (the selection answer).
TOLVA_API_CXX ULONG ASP_SelectApp(HTOKEN hToken, unsigned short wAppID, unsigned char* pbResp,
                                  ULONG* pulRespLen);
// szAppName: hex text, 2..16 characters. A 61xx answer is fetched into pbResp (256 bytes).
TOLVA_API_CXX ULONG ASP_SelectApp(HTOKEN hToken, char* szAppName, unsigned char* pbResp,
                                  ULONG* pulRespLen);
TOLVA_API ULONG ASP_SelectFile(HTOKEN hToken, unsigned short wFileID);
// *pulFileInfoBufLen: capacity in, data length out.
TOLVA_API ULONG ASP_GetFileInfo(HTOKEN hToken, unsigned char bFileFlag, unsigned char* pFileInfoBuf,
                                ULONG* pulFileInfoBufLen);
// *pulDataLen: Le (1..255) in, data length out.
TOLVA_API ULONG ASP_ReadBinary(HTOKEN hToken, unsigned short wFileOffset, unsigned char* pbData,
                               ULONG* pulDataLen);
// 1..255 bytes.
TOLVA_API ULONG ASP_WriteBinary(HTOKEN hToken, unsigned short wFileOffset, unsigned char* pbData,
                                ULONG ulDataLen);
// FID 0 is refused except for the key file of a DF (class 7), which has FID 0000.
TOLVA_API ULONG ASP_CreateFile(HTOKEN hToken, unsigned short wFileID, FILE_ATTR stFileAttr);
TOLVA_API ULONG ASP_EraseFile(HTOKEN hToken, unsigned short wFileID);
TOLVA_API ULONG ASP_EraseDF(HTOKEN hToken);
// *pulDataLen: Le (1..255) in, data length out.
TOLVA_API ULONG ASP_ReadRecord(HTOKEN hToken, unsigned char bRecordID, unsigned char ulFlag,
                               unsigned char* pbData, ULONG* pulDataLen);
TOLVA_API ULONG ASP_UpdateRecord(HTOKEN hToken, unsigned char bSecureMsg, unsigned char bRecordID,
                                 ULONG ulFlag, unsigned char* pbData, ULONG ulDataLen);
TOLVA_API ULONG ASP_AppendRecord(HTOKEN hToken, unsigned char bSecureMsg, ULONG ulFlag,
                                 unsigned char* pbData, ULONG ulDataLen);

// ---- PINs and security state ----
// PINs (and the reload MAC) are hex text; lengths count bytes. PIN id 0 or 1.
TOLVA_API ULONG ASP_VerifyPIN(HTOKEN hToken, unsigned char bSecureMsg, unsigned char bPinID,
                              unsigned char* pbPin, ULONG ulPinLen);
TOLVA_API ULONG ASP_WaitForVerifyPIN(HTOKEN hToken, unsigned char bSecureMsg, unsigned char bPinID);
TOLVA_API ULONG ASP_ChangePIN(HTOKEN hToken, unsigned char bSecureMsg, unsigned char bPinID,
                              unsigned char* pbOldPin, ULONG ulOldLen, unsigned char* pbNewPin,
                              ULONG ulNewLen);
TOLVA_API ULONG ASP_WaitForChangePIN(HTOKEN hToken, unsigned char bSecureMsg, unsigned char bPinID);
// Secure messaging only (binary PIN and MAC); otherwise nothing is sent and
// the result is 0x8000000F.
TOLVA_API ULONG ASP_UnblockPIN(HTOKEN hToken, unsigned char bSecureMsg, unsigned char bPinID,
                               unsigned char* pbMacVal, ULONG ulMacValLen, unsigned char* pbPIN,
                               ULONG ulPINLen);
// New PIN block (8 bytes) and MAC (4 bytes) as hex text.
TOLVA_API ULONG ASP_ReloadPIN(HTOKEN hToken, unsigned char bSecureMsg, unsigned char bPinID,
                              unsigned char* pbMacVal, ULONG ulMacValLen, unsigned char* pbNewPIN,
                              ULONG ulNewPINLen);
// *pulPinInfoLen: capacity in (0 means 256), data length out.
TOLVA_API ULONG ASP_GetPinInfo(HTOKEN hToken, unsigned char bPinID, unsigned char* pPinInfo,
                               ULONG* pulPinInfoLen);
// *pulPinLen: capacity in, data length out.
TOLVA_API ULONG ASP_GetDefaultPin(HTOKEN hToken, unsigned char bPinID, unsigned char* pbPin,
                                  ULONG* pulPinLen);
TOLVA_API ULONG ASP_GetCurrentSafeState(HTOKEN hToken, unsigned char* pSafeState);
TOLVA_API ULONG ASP_ClearCurrentSafeState(HTOKEN hToken);
TOLVA_API ULONG ASP_ExternalAuth(HTOKEN hToken, unsigned char bKeyID, unsigned char* pbKeyData,
                                 unsigned char bKeyDataLen);

// ---- device information (capacity in, data length out) ----
TOLVA_API ULONG ASP_GetDeviceInfo(HTOKEN hToken, unsigned char* pDeviceInfoBuf,
                                  ULONG* pulDeviceInfoBufLen);
TOLVA_API ULONG ASP_GetChipSN(HTOKEN hToken, unsigned char* pChipSNBuf, ULONG* pulChipSNBufLen);
TOLVA_API ULONG ASP_GetATRInfo(HTOKEN hToken, unsigned char* pATRInfoBuf, ULONG* pulATRInfoBufLen);
TOLVA_API ULONG ASP_GetProductCapability(HTOKEN hToken, unsigned char* pProductCapabilityBuf,
                                         ULONG* puProductCapabilityBufLen);
TOLVA_API ULONG ASP_GetCOSVersionInfo(HTOKEN hToken, unsigned char* pATRInfoBuf,
                                      ULONG* pulATRInfoBufLen);
TOLVA_API ULONG ASP_SetDeviceInfo(HTOKEN hToken, unsigned char* pDeviceInfoBuf,
                                  ULONG ulDeviceInfoBufLen);
// *pulRandomLen: count (1..255) in, bytes received out.
TOLVA_API ULONG ASP_GenerateRandom(HTOKEN hToken, unsigned char* pRandomData, ULONG* pulRandomLen);

// ---- key generation and RSA ----
// ulKeyBitLen 15 is an SM2 pair. pbPubKey holds 512 bytes.
TOLVA_API ULONG ASP_GenerateKeyPair(HTOKEN hToken, ULONG ulKeyBitLen, unsigned short ulPrvKeyID,
                                    unsigned short ulPubKeyID, unsigned char* pbPubKey,
                                    ULONG* pulPubKeyLen);
// Input of 64, 96, 128 or 256 bytes; pbOutData holds as many bytes as the input.
TOLVA_API ULONG ASP_RSAPriKeyOperate(HTOKEN hToken, unsigned short wFileID, unsigned char* pbInData,
                                     ULONG ulInDataLen, unsigned char* pbOutData,
                                     ULONG* pulOutDataLen);
TOLVA_API ULONG ASP_RSAPubKeyOperate(HTOKEN hToken, unsigned short wFileID, unsigned char* pbInData,
                                     ULONG ulInDataLen, unsigned char* pbOutData,
                                     ULONG* pulOutDataLen);
TOLVA_API ULONG ASP_SetPriKeyAttribute(HTOKEN hToken, unsigned short wPriFileID);
TOLVA_API ULONG ASP_GetAlgIDByKeyID(HTOKEN hToken, unsigned char bKeyID, unsigned char* pbAlgID);

// ---- SM2 ----
// *pulOutDataLen: capacity in (at least input + 96), ciphertext length out.
TOLVA_API ULONG ASP_ECC_AsyEncrypt(HTOKEN hToken, unsigned char* pbPublicKey, ULONG ulPublicKeyLen,
                                   unsigned char* pbInData, ULONG ulInDataLen,
                                   unsigned char* pbOutData, ULONG* pulOutDataLen);
// Input C1 || C2 || C3 (at least 96 bytes); pbOutData holds input - 96 bytes.
TOLVA_API ULONG ASP_ECC_AsyDencrypt(HTOKEN hToken, unsigned short wPriKeyFileID,
                                    unsigned char* pbInData, ULONG ulInDataLen,
                                    unsigned char* pbOutData, ULONG* pulOutDataLen);
// 32-byte digest, or none to collect a signature started earlier; pbOutData holds 64 bytes.
TOLVA_API ULONG ASP_ECC_Sign(HTOKEN hToken, unsigned short wPriKeyFileID, unsigned char* pbInData,
                             ULONG ulInDataLen, unsigned char* pbOutData, ULONG* pulOutDataLen);
TOLVA_API ULONG ASP_ECC_VerifySign(HTOKEN hToken, unsigned char* pbPublicKey, ULONG ulPublicKeyLen,
                                   unsigned char* pbBeforeSignData, ULONG ulBeforeSignDataLen,
                                   unsigned char* pbSignedData, ULONG ulSignedDataLen);
// pbZA holds 32 bytes.
TOLVA_API ULONG ASP_ECC_GetZ(HTOKEN hToken, unsigned short wPubKeyFileID, unsigned char* pbIDA,
                             ULONG ulENTLA, unsigned char* pbZA, ULONG* pulZALen);
// 32-byte key; mode 4 carries a 16-byte IV. pbOutData holds as many bytes as the input.
TOLVA_API ULONG ASP_ECC_SM1Encrypt(HTOKEN hToken, ULONG bArithMode, unsigned char* pbKey,
                                   ULONG ulKeyLen, unsigned char* pbInData, ULONG ulInDataLen,
                                   unsigned char* pbOutData, ULONG* pulOutDataLen,
                                   unsigned char* pbCBCInitData, ULONG ulCBCInitDataLen);
TOLVA_API ULONG ASP_ECC_SM1Decrypt(HTOKEN hToken, ULONG bArithMode, unsigned char* pbKey,
                                   ULONG ulKeyLen, unsigned char* pbInData, ULONG ulInDataLen,
                                   unsigned char* pbOutData, ULONG* pulOutDataLen,
                                   unsigned char* pbCBCInitData, ULONG ulCBCInitDataLen);

// ---- digest engine ----
TOLVA_API ULONG ASP_DigestInit(HTOKEN hToken, unsigned char bAlgID);
// A multiple of 64 bytes, at most 192 per command.
TOLVA_API ULONG ASP_DigestUpdate(HTOKEN hToken, unsigned char bAlgID, unsigned char* pData,
                                 ULONG ulDataLen);
// pDigest holds 64 bytes.
TOLVA_API ULONG ASP_DigestFinal(HTOKEN hToken, unsigned char bAlgID, unsigned char* pData,
                                ULONG ulDataLen, unsigned char* pDigest, ULONG* pulDigestLen);

// ---- symmetric ----
// Outputs hold as many bytes as the input.
TOLVA_API ULONG ASP_SymmetricEncrypt(HTOKEN hToken, ALGO_TYPE EnAlgType, unsigned char nKeyID,
                                     unsigned char* pbKey, ULONG ulKeyLen, unsigned char* pData,
                                     ULONG ulDataLen, unsigned char* pEncryptedData,
                                     ULONG* pulEncryptedDataLen);
TOLVA_API ULONG ASP_SymmetricDecrypt(HTOKEN hToken, ALGO_TYPE EnAlgType, unsigned char nKeyID,
                                     unsigned char* pbKey, ULONG ulKeyLen, unsigned char* pData,
                                     ULONG ulDataLen, unsigned char* pDecryptedData,
                                     ULONG* pulDecryptedDataLen);
TOLVA_API ULONG ASP_InternalAuth(HTOKEN hToken, unsigned char bKeyID, unsigned char* pbInData,
                                 ULONG ulInDataLen, unsigned char* pbOutData, ULONG* pulOutDataLen);
TOLVA_API ULONG ASPPri_SymmetricKeyIDOperate(HTOKEN hToken, unsigned char OpType,
                                             unsigned char ulKeyID, unsigned char* pbInData,
                                             ULONG ulInDataLen, unsigned char* pbOutData,
                                             ULONG* pulOutDataLen);
TOLVA_API ULONG ASPPri_SSF33Operate(HTOKEN hToken, unsigned char OpType, unsigned char* pbKey,
                                    ULONG ulKeyLen, unsigned char* pbInData, ULONG ulInDataLen,
                                    unsigned char* pbOutData, ULONG* pulOutDataLen);
TOLVA_API ULONG ASPPri_SCB2Operate(HTOKEN hToken, unsigned char OpType, unsigned char* pbEKey,
                                   ULONG ulEKeyLen, unsigned char* pbAKey, ULONG ulAKeyLen,
                                   unsigned char* pbInData, ULONG ulInDataLen,
                                   unsigned char* pbOutData, ULONG* pulOutDataLen);

// ---- key management ----
// A key of 8 or 16 bytes goes to key id bKeyID (not 0); a longer key record
// (1..64 bytes, e.g. header and key) carries its own id and may use P2 00.
TOLVA_API ULONG ASP_WriteKey(HTOKEN hToken, unsigned char bSecureMsg, ULONG ulFlag,
                             unsigned char bKeyID, unsigned char* pbKey, ULONG ulKeyLen);
TOLVA_API ULONG ASP_SetKeyImportMode(HTOKEN hToken, unsigned char bKeyType, unsigned char bDecMode,
                                     unsigned short wDecPriFID, unsigned short wPriFID,
                                     unsigned short wPubFID);
// pbData: hex text of ulDataLen bytes.
TOLVA_API ULONG ASP_PutData(HTOKEN hToken, unsigned char bDataType, unsigned char bBlockCtrl,
                            unsigned char bBlockCount, ULONG ulDataTotalLen, unsigned char* pbData,
                            ULONG ulDataLen);

// ---- key and display ----
TOLVA_API ULONG ASP_WaitForKeyPress(HTOKEN hToken, unsigned short wPriFileID, ULONG ulKeyLen);
TOLVA_API ULONG ASP_CancelKeyPress(HTOKEN hToken);
TOLVA_API ULONG ASP_SetWaitTimeForKeyPress(HTOKEN hToken, unsigned char bTimeToSet);
TOLVA_API ULONG ASP_SendToDisplay(HTOKEN hToken);
TOLVA_API ULONG ASP_LcdDisplay(HTOKEN hToken, unsigned char bCodetype, unsigned char bDisplayTime,
                               unsigned char* pDataTodisplayBuf, ULONG ulDataTodisplayBufLen);
// *pulPicDataLen: capacity in, data length out.
TOLVA_API ULONG ASP_GetPicture(HTOKEN hToken, unsigned short bSegIndex, unsigned char* pbPicData,
                               ULONG* pulPicDataLen);
TOLVA_API ULONG ASP_VerifyPicture(HTOKEN hToken, unsigned char* pbData, ULONG ulDataLen);
TOLVA_API ULONG ASP_GetPictureFormatInfo(HTOKEN hToken, unsigned char* pbPicFormatInfoBuf,
                                         ULONG* pulPicFormatInfoBufLen);

// File service: the command layer seen through the base layer's device and
// container handles. Splits long reads (180 bytes) and writes (128 bytes)
// into single APDUs, runs the exchanges that follow a key press on the token
// and turns the status word 0x9000 into 0; every other result is passed up.
#pragma once

#include "ASP.h"
#include "tolva_export.h"

#define FSP_OK                0x00000000u
#define FSP_ERR_KEYLEN        0x80000000u  // the container's key length is unknown (0)
#define FSP_ERR_RANGE         0x8000000Bu  // offset + length beyond the file
#define FSP_ERR_PARAM         0x8000000Eu
#define FSP_ERR_EXCHANGE      0x8000000Fu

#define FSP_READ_CHUNK        180
#define FSP_WRITE_CHUNK       128
#define FSP_DIGEST_CHUNK      128

// Key usage: 1 the exchange pair, 2 the signature pair.
#define FSP_KEY_EXCHANGE      1
#define FSP_KEY_SIGN          2

// Returns MSP_XSendAPDU's result unchanged (data bytes or a negative value).
// szReply must hold 2048 characters and a NUL.
TOLVA_API int FSP_XSendAPDU(void* hDevice, char* szCommand, char* szReply, unsigned int* pulSW);

TOLVA_API unsigned int FSP_SelectApp(void* hDevice, unsigned short wAppID, unsigned char* pbResp,
                                     unsigned int* pulRespLen);
TOLVA_API unsigned int FSP_EraseFile(void* hDevice, unsigned short wFileID);
TOLVA_API unsigned int FSP_LcdDisplay(void* hDevice, unsigned char bCodetype,
                                      unsigned char bDisplayTime, unsigned char* pDataTodisplayBuf,
                                      unsigned int ulDataTodisplayBufLen);
TOLVA_API unsigned int FSP_DigestInit(void* hDevice, unsigned char bAlgID);
// A multiple of 128 bytes, sent 128 at a time; 0 bytes send nothing.
TOLVA_API unsigned int FSP_DigestUpdate(void* hDevice, unsigned char bAlgID, unsigned char* pData,
                                        unsigned int ulDataLen);
TOLVA_API unsigned int FSP_DigestFinal(void* hDevice, unsigned char bAlgID, unsigned char* pData,
                                       unsigned int ulDataLen, unsigned char* pDigest,
                                       unsigned int* pulDigestLen);
TOLVA_API unsigned int FSP_SetWaitTimeForKeyPress(void* hDevice, unsigned char bTimeToSet);
// Tells a token that waits for its key to stop waiting.
TOLVA_API unsigned int FSP_CancelKeyPress(void* hDevice);
TOLVA_API unsigned int FSP_SetPriKeyAttribute(void* hContainer, unsigned char bKeyUsage);
TOLVA_API unsigned int FSP_GetCurrentSafeState(void* hDevice, unsigned char* pSafeState);
TOLVA_API unsigned int FSP_ClearCurrentSafeState(void* hDevice);
TOLVA_API unsigned int FSP_GetDefaultPin(void* hDevice, unsigned char bPinID, unsigned char* pbPin,
                                         unsigned int* pulPinLen);
TOLVA_API unsigned int FSP_GetPinInfo(void* hDevice, unsigned char bPinID, unsigned char* pPinInfo,
                                      unsigned int* pulPinInfoLen);
TOLVA_API unsigned int FSP_WaitForVerifyPIN(void* hDevice, unsigned char bSecureMsg,
                                            unsigned char bPinID);
TOLVA_API unsigned int FSP_WaitForChangePIN(void* hDevice, unsigned char bSecureMsg,
                                            unsigned char bPinID);
// File-space information of the selected file (flag 1 for an EF). 0, or the
// status word / command-layer code; *pFileInfo is zeroed on failure.
TOLVA_API unsigned int FSP_GetFileInfo(void* hDevice, unsigned char bFileFlag, _FILE_INFO* pFileInfo);

// *pulDataLen: bytes wanted in, bytes moved out (also after a failure).
TOLVA_API unsigned int FSP_ReadBinary(void* hDevice, unsigned short wFileID,
                                      unsigned short wFileOffset, unsigned char* pbData,
                                      unsigned int* pulDataLen);
TOLVA_API unsigned int FSP_WriteBinary(void* hDevice, unsigned short wFileID,
                                       unsigned short wFileOffset, unsigned char* pbData,
                                       unsigned int* pulDataLen);

// Input of 64, 96, 128 or 256 bytes; *pulOutDataLen is the output capacity
// (at least the input length). Input length 0 polls an operation that waits
// for the owner's key press: 6Cxx while the token still waits, 0 with the
// result (fetched from the token) once it is ready.
TOLVA_API unsigned int FSP_RSAPriKeyOperate(void* hContainer, unsigned char bKeyUsage,
                                            unsigned char* pbInData, unsigned int ulInDataLen,
                                            unsigned char* pbOutData, unsigned int* pulOutDataLen,
                                            unsigned int (*extendKeyFun)(void*, void*));
// Collects the result of an operation confirmed by a key press;
// pbSignedDataBuf holds 256 bytes.
TOLVA_API unsigned int FSP_WaitForKeyPress(void* hContainer, unsigned char bKeyUsage,
                                           unsigned char* pbSignedDataBuf,
                                           unsigned int* pulSignedDataBufLen);

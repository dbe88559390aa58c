// SM2 operations and ECC point operations on the token, the token's
// symmetric engine and random numbers, through a container's key sets.
#pragma once

#include <stdint.h>

#include "BSPLower.h"  // before BSPProvider.h: the link-state names
#include "BSPProvider.h"
#include "tolva_export.h"

// *pulOutDataLen: capacity in (at least input + 96), ciphertext C1 || C2 || C3 out.
TOLVA_API uint32_t BSP_ECC_AsyEncrypt(HDEVICE hDevice, unsigned char* pbPubKey, uint32_t ulPubKeyLen,
                                      unsigned char* pbInData, uint32_t ulInDataLen, unsigned char* pbOutData,
                                      uint32_t* pulOutDataLen);
// With the set's private key (usage 1 exchange, 2 signature).
TOLVA_API uint32_t BSP_ECC_AsyDecrypt(HCONTAINER hContainer, unsigned char bKeyUsage, unsigned char* pbInData,
                                      uint32_t ulInDataLen, unsigned char* pbOutData, uint32_t* pulOutDataLen);
// A 32-byte digest (or none: collect a signature started earlier); r || s out.
TOLVA_API uint32_t BSP_ECC_SignData(HCONTAINER hContainer, unsigned char bKeyUsage, unsigned char* pbData,
                                    uint32_t ulDataLen, unsigned char* pbSignature, uint32_t* pulSignatureLen);
TOLVA_API uint32_t BSP_ECC_VerifySign(HDEVICE hDevice, unsigned char* pbPubKey, uint32_t ulPubKeyLen,
                                      unsigned char* pbData, uint32_t ulDataLen, unsigned char* pbSignature,
                                      uint32_t ulSignatureLen);
// Z of the set's public key for the identity pbID (1..32 bytes).
TOLVA_API uint32_t BSP_ECC_GetZ(HCONTAINER hContainer, unsigned char bKeyUsage, unsigned char* pbID, uint32_t ulIDLen,
                                unsigned char* pbZ, uint32_t* pulZLen);
TOLVA_API uint32_t BSP_ECC_SM1Encrypt(HDEVICE hDevice, uint32_t ulMode, unsigned char* pbKey, uint32_t ulKeyLen,
                                      unsigned char* pbInData, uint32_t ulInDataLen, unsigned char* pbOutData,
                                      uint32_t* pulOutDataLen, unsigned char* pbIV, uint32_t ulIVLen);
TOLVA_API uint32_t BSP_ECC_SM1Decrypt(HDEVICE hDevice, uint32_t ulMode, unsigned char* pbKey, uint32_t ulKeyLen,
                                      unsigned char* pbInData, uint32_t ulInDataLen, unsigned char* pbOutData,
                                      uint32_t* pulOutDataLen, unsigned char* pbIV, uint32_t ulIVLen);
// k * P1 + P2 on the token; bKeySel 1 / 2 uses the exchange / signature
// private key as k. pbResult receives the point (2 * bits / 8 bytes).
TOLVA_API uint32_t BSP_ECC_MultAdd(HCONTAINER hContainer, uint32_t ulBitLen, unsigned char bKeySel,
                                   unsigned char* pbK, unsigned char* pbP1, unsigned char* pbP2,
                                   unsigned char* pbResult);
// k * a + b modulo the order; pbResult receives bits / 8 bytes.
TOLVA_API uint32_t BSP_ECC_ModMultAdd(HCONTAINER hContainer, uint32_t ulBitLen, unsigned char* pbK,
                                      unsigned char* pbA, unsigned char* pbB, unsigned char* pbResult);
// The token's symmetric engine in place: mode 0 ECB, 1 CBC (with IV).
// Every failure is 0x80000000.
TOLVA_API uint32_t BSP_SymEncDec(HDEVICE hDevice, uint32_t ulAlg, uint32_t ulMode, int bEncrypt,
                                 unsigned char* pbKey, uint32_t ulKeyLen, unsigned char* pbIV, uint32_t ulIVLen,
                                 unsigned char* pbData, uint32_t* pulDataLen);
// *pulLen bytes of the token's random numbers.
TOLVA_API uint32_t BSP_GenerateRandom(HDEVICE hDevice, unsigned char* pbData, uint32_t* pulLen);

// Kept for callers of tokens with a display; they do nothing.
TOLVA_API uint32_t BSP_GetPressKeyData(HDEVICE hDevice, unsigned char* pbData, uint32_t* pulLen);
TOLVA_API uint32_t BSP_GetPictureData(HDEVICE hDevice, unsigned char* pbData, uint32_t* pulLen);
TOLVA_API uint32_t BSP_GetVerifyKeySignedData(HDEVICE hDevice, unsigned char* pbData, uint32_t* pulLen);

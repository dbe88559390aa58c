// Token frame of the PKCS#11 module: the only way the module reaches a token.
// Every exchange runs inside a base-layer transaction. Results: 0, -255
// generic failure, -2 container not found, -3 object not present, unless
// a function says otherwise.
#pragma once

#include <stdint.h>

#include "BSPLower.h"  // before BSPProvider.h: the link-state names
#include "BSPProvider.h"
#include "tolva_export.h"

#define K_FAIL       (-255)
#define K_NO_CONTAINER (-2)
#define K_NO_OBJECT  (-3)
#define K_PIN_LOCKED 8

// Kind bits of a container's objects.
#define KOBJ_SIGN_PRI  1
#define KOBJ_SIGN_PUB  2
#define KOBJ_SIGN_CERT 4
#define KOBJ_EXCH_PRI  8
#define KOBJ_EXCH_PUB  16
#define KOBJ_EXCH_CERT 32

// Kinds of a token object record.
#define KOBJ_DATA 0
#define KOBJ_CERT 1
#define KOBJ_PUB  2
#define KOBJ_PRI  3

// Backing token object. Freed with KFreeObj.
typedef struct tagKOBJ {
    int nKind;               // KOBJ_DATA .. KOBJ_PRI
    unsigned char bKeySpec;  // 1 exchange, 2 signature
    HDEVICE hDevice;
    HCONTAINER hContainer;   // kinds 1..3
    unsigned char bDataNo;   // kind 0
} KOBJ;

#define K_MAX_SLOTS 200
#define K_DEFAULT_USER_PIN "36052917"

// ---- devices and PINs ----
// Slot list: pointers to device strings that stay valid until the next call.
TOLVA_API int KEnumDevice(const char** ids, uint32_t* pulCount);
// 0, K_PIN_LOCKED when the user PIN is blocked (the device is closed again), else the open result.
TOLVA_API int KOpenDevice(const char* szDevice, HDEVICE* phDevice);
TOLVA_API void KCloseDevice(HDEVICE hDevice);
// serial: at least 65 bytes, label: at least 65 bytes.
TOLVA_API int KGetKeyInfo(HDEVICE hDevice, char* szSerial, char* szLabel);
// 0, or -1 with *pRemaining set (0 when blocked).
TOLVA_API int KVerifyPass(HDEVICE hDevice, const unsigned char* pbPin, uint32_t ulLen, int flag, int* pRemaining);
TOLVA_API int KModifyPass(HDEVICE hDevice, const unsigned char* pbOld, uint32_t ulOldLen, const unsigned char* pbNew,
                          uint32_t ulNewLen, int flag, int* pRemaining);
TOLVA_API int KUnLockPin(HDEVICE hDevice, const unsigned char* pbPin, uint32_t ulLen);
// Ends the user's security state on the token.
TOLVA_API int KLogout(HDEVICE hDevice);
// 1 when the model asks for its key to be pressed before a private-key operation.
TOLVA_API int KWillPress(HDEVICE hDevice);
TOLVA_API int KGetKeyID(HDEVICE hDevice, int which, char* out, uint32_t cap);
TOLVA_API int SetPriFileProperty(HDEVICE hDevice, HCONTAINER hContainer, unsigned char bAttribute);

// ---- objects ----
// names: consecutive NUL-terminated names (cap bytes); *pulCount: containers found.
TOLVA_API int KEnumContainer(HDEVICE hDevice, char* szNames, uint32_t cap, uint32_t* pulCount);
TOLVA_API int KGetObjFromContainer(HDEVICE hDevice, const char* szName, int nKind, KOBJ** ppObj);
// Every object of one container with a single read of the container table:
// ppObjs[i] for the kinds KOBJ_SIGN_PRI, _PUB, _CERT, KOBJ_EXCH_PRI, _PUB, _CERT
// (null where absent); *pRecord gets the container's record. 0, -2.
TOLVA_API int KGetContainerObjs(HDEVICE hDevice, const char* szName, KOBJ* ppObjs[6], tagCONTAINER* pRecord);
TOLVA_API int KCreatePubObj(HDEVICE hDevice, const char* szName, unsigned char bKeySpec, KOBJ** ppObj);
TOLVA_API int KCreatePriObj(HDEVICE hDevice, const char* szName, unsigned char bKeySpec, KOBJ** ppObj);
TOLVA_API int KCreateCerObj(HDEVICE hDevice, const char* szName, unsigned char bKeySpec, KOBJ** ppObj);
TOLVA_API int KCreateDataObj(HDEVICE hDevice, KOBJ** ppObj);
TOLVA_API void KFreeObj(KOBJ* pObj);
// The container of the name, created when missing (failures logged under szCaller).
int KOpenOrCreateContainer(HDEVICE hDevice, const char* szName, const char* szCaller, HCONTAINER* ph);
// The public and private objects of a container's key set (1 exchange, 2 signature).
int KGetKeySetObjs(HDEVICE hDevice, const char* szName, unsigned char bKeySpec, KOBJ** ppPub, KOBJ** ppPri);
// 1 RSA, 2 SM2, -1.
TOLVA_API int KGetObjKeyType(const KOBJ* pObj);
TOLVA_API int KGetBits(const KOBJ* pObj);
// *pulLen: capacity in, length out; a null buffer asks for the length.
TOLVA_API int KGetObjData(const KOBJ* pObj, unsigned char* pbBuf, uint32_t* pulLen);
TOLVA_API int KSetObjData(const KOBJ* pObj, const unsigned char* pbBuf, uint32_t ulLen);
TOLVA_API int KGetObjAttr(const KOBJ* pObj, unsigned char* pbBuf, uint32_t* pulLen);
// Writing needs the user logged in on the token; a zero length writes nothing.
TOLVA_API int KSetObjAttr(const KOBJ* pObj, const unsigned char* pbBuf, uint32_t ulLen);
TOLVA_API int KEnumCerObj(HDEVICE hDevice, KOBJ** ppObjs, uint32_t* pulCount);
// numbers: at least 255 bytes.
TOLVA_API int KEnumDataObj(HDEVICE hDevice, unsigned char* pbNumbers, uint32_t* pulCount);
TOLVA_API int KDeleteObj(const KOBJ* pObj);
// bits 512..2048, or 15 for SM2; keySpec 1 exchange, 2 signature.
TOLVA_API int KGenerateKeyPairs(HDEVICE hDevice, const char* szName, uint32_t ulBits, unsigned char bKeySpec,
                                KOBJ** ppPub, KOBJ** ppPri);
// A DER-coded key pair into the set of a container (created when missing):
// PKCS#1 RSAPrivateKey or PKCS#8 for RSA, ECPrivateKey or PKCS#8 for SM2.
// 0, -255, or -4 when the key material is not a key pair the token can use.
TOLVA_API int KWritePubPriObj(HDEVICE hDevice, const char* szName, unsigned char bKeySpec,
                              const unsigned char* pbDer, uint32_t ulDerLen, KOBJ** ppPub, KOBJ** ppPri);
TOLVA_API int KWriteSM2PubPriObj(HDEVICE hDevice, const char* szName, unsigned char bKeySpec,
                                 const unsigned char* pbDer, uint32_t ulDerLen, KOBJ** ppPub, KOBJ** ppPri);

// ---- computations ----
// Raw RSA block of the key's length: public keys in software, private keys
// on the token (waiting for the owner's key where the model has one).
TOLVA_API int KRSACal(const KOBJ* pObj, const unsigned char* pbIn, uint32_t ulInLen, unsigned char* pbOut,
                      uint32_t* pulOutLen);
// Operation 0 encrypt, 1 decrypt, 2 sign (32-byte e in, r || s out), 3 verify (r || s in pbOut).
TOLVA_API int KSM2Cal(const KOBJ* pObj, const unsigned char* pbIn, uint32_t ulInLen, unsigned char* pbOut,
                      uint32_t* pulOutLen, int nOperation);
TOLVA_API int KSM2GetZ(const KOBJ* pObj, const unsigned char* pbId, uint32_t ulIdLen, unsigned char* pbZ,
                       uint32_t* pulZLen);
// Last token status of a failed key-press wait (0 when none).
TOLVA_API uint32_t KLastPressStatus(void);

// Token-side digests.
typedef struct tagKHASH {
    HDEVICE hDevice;
    unsigned char bAlg;          // 0 SHA-1, 1 SHA-256, 4 SM3
    unsigned char carry[128];
    uint32_t ulCarry;
    int bFinished;
} KHASH;
TOLVA_API int KInternalHash(HDEVICE hDevice, unsigned hashId);
TOLVA_API int KInitHash(KHASH** ppRecord, HDEVICE hDevice, unsigned hashId, int bWithZ, const KOBJ* pKey);
TOLVA_API int KUpdateHash(KHASH* pRecord, const unsigned char* pbData, uint32_t ulLen);
// digest: 32 bytes.
TOLVA_API int KEndHash(KHASH* pRecord, unsigned char* pbDigest, uint32_t* pulLen);
TOLVA_API void KReleaseHash(KHASH* pRecord);

TOLVA_API int KGenRandom(HDEVICE hDevice, unsigned char* pbOut, uint32_t ulLen);

// Kept for callers of the seal functions; they do nothing.
TOLVA_API int KGetSealNo(void);
TOLVA_API int KGetSealData(void);
TOLVA_API int KSetSealData(void);
TOLVA_API int KDelSeal(void);
TOLVA_API int KDelSealAll(void);
TOLVA_API int KGetPinStatus(void);
TOLVA_API int KInternalCal(void);
TOLVA_API int KInitEnv(void);
TOLVA_API int KUnInitEnv(void);

// Formats the token whose device name is szDeviceName: 0, -5 enumeration
// failed, -2 no token, -3 an open failed, -1 no such token, -4 formatting failed.
TOLVA_API int DLX_InitToken(const char* szDeviceName);

// Public key of a key object: RSA modulus, or X || Y of an SM2 key (64 bytes).
// out: at least 256 bytes.
TOLVA_API int KGetPublicKey(const KOBJ* pObj, unsigned char* pbOut, uint32_t* pulLen);

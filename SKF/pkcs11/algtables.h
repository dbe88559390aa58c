// Mechanism, hash, key-type and PBE tables of the module and their lookups.
#pragma once

#include "p11api.h"

#include <cstddef>

// Vendor mechanisms and key type of SM2 / SM3.
#define CKM_TOLVA_SM2_SM3_SIGN      0x10004UL
#define CKM_TOLVA_SM3               0x10005UL
#define CKM_TOLVA_SM2_KEY_PAIR_GEN  0x10009UL
#define CKM_TOLVA_SM2_KEY_PAIR_GEN2 0x80000080UL
#define CKM_TOLVA_SM2_SM3_SIGN2     0x80000081UL
#define CKK_TOLVA_SM2               0x10001UL
// Vendor attributes: the SM2 public point's coordinates.
#define CKA_TOLVA_SM2_X             0x10002UL
#define CKA_TOLVA_SM2_Y             0x10003UL

// Algorithm identifiers (class and type bits as in the CryptoAPI scheme).
#define ALG_TYPE_MASK   0x0E00u
#define ALG_TYPE_RSA    0x0400u
#define ALG_TYPE_BLOCK  0x0600u
#define ALG_TYPE_STREAM 0x0800u
#define ALG_RSA_KEYX    0xA400u
#define ALG_RSA_SIGN    0x2400u
#define ALG_SM2         0x1E00u
#define ALG_SM2_SIGN    0x3E00u
#define ALG_DES         0x6601u
#define ALG_RC2         0x6602u
#define ALG_3DES        0x6603u
#define ALG_RC4         0x6801u

#define HASH_MD2    0x8001u
#define HASH_MD5    0x8003u
#define HASH_SHA1   0x8004u
#define HASH_SHA256 0x800Cu
#define HASH_SHA384 0x800Du
#define HASH_SHA512 0x800Eu
#define HASH_SM3    0x800Fu

struct tagPV_MECHANISM {
    CK_MECHANISM_TYPE type;
    CK_ULONG ulDefault, ulMinKeySize, ulMaxKeySize;
    CK_FLAGS flags;
    const char* szName;
};
#define PV_MECHANISM_COUNT 27
extern const tagPV_MECHANISM g_ProvEnumMECHANISM[PV_MECHANISM_COUNT];
const tagPV_MECHANISM* FindMechanism(CK_MECHANISM_TYPE type);

struct tagKEY_MECHANISM {
    long lMechanism;  // -1 ends the table
    unsigned uAlgId;
    int nMode;        // 1 CBC, 2 ECB, 0 none
    unsigned uFlag;   // 1: padded
};
extern const tagKEY_MECHANISM g_keyMechnism[];

struct tagHASH_ALG {
    long lHashId;  // -1 ends the table
    CK_MECHANISM_TYPE mechanism;
    const char* szName;
    unsigned uDigestLen;
    bool bHmac;
};
extern const tagHASH_ALG g_HashAlg[];

struct tagKEY_ALG_TYPE {
    long lAlgId;  // -1 ends the table
    CK_KEY_TYPE keyType;
};
extern const tagKEY_ALG_TYPE g_keyAlgTypes[];

struct tagPBE_MECHANISM {
    long lHashId;  // -1 ends the table
    CK_MECHANISM_TYPE mechanism;
    int nDerive;  // 0 PBKDF1, 1 PKCS#12
};
extern const tagPBE_MECHANISM g_PBEMechnism[];

// Null when the mechanism is in no table.
const tagKEY_MECHANISM* GetKeyAlgFromMechanish(CK_MECHANISM_TYPE mech);
const tagHASH_ALG* GetHashAlgFromMechanish(CK_MECHANISM_TYPE mech);
const tagHASH_ALG* GetHashById(unsigned hashId);
// CK_UNAVAILABLE_INFORMATION for an unknown identifier.
CK_KEY_TYPE getAlgIdFromType(unsigned algId);
// 0 for an unknown key type.
unsigned GetAlgIdFromKeyType(CK_KEY_TYPE type);
const tagPBE_MECHANISM* GetPBEMechansim(CK_MECHANISM_TYPE mech);

// DigestInfo prefix of a PKCS#1 v1.5 signature for the hash, or null.
const unsigned char* DigestInfoPrefix(unsigned hashId, size_t* pLen);

/*
 * Static tables describe the mechanisms this module supports, and small linear-scan lookups join
 * them. A mechanism number leads to its enumeration entry, its cipher and mode, its hash or its
 * PBE derivation. An algorithm identifier and a key type map to each other through one table.
 * Every scan returns the first matching row. All tables except the enumeration list end in a -1
 * sentinel row; that list has a fixed count of 27. The DigestInfo prefixes are built-in byte
 * arrays chosen by hash identifier.
 */
#include "algtables.h"

// Key-pair generators carry CKF_GENERATE_KEY_PAIR: with CKF_GENERATE alone
// clients refuse to generate pairs.
const tagPV_MECHANISM g_ProvEnumMECHANISM[PV_MECHANISM_COUNT] = {
    {0x5, 1024, 1024, 1024, 0x62F01, "MD5_RSA_PKCS"},
    {0x6, 1024, 1024, 1024, 0x62F01, "SHA1_RSA_PKCS"},
    {0x40, 1024, 1024, 1024, 0x62F01, "SHA256_RSA_PKCS"},
    {0x41, 1024, 1024, 1024, 0x62F01, "SHA384_RSA_PKCS"},
    {0x42, 1024, 1024, 1024, 0x62F01, "SHA512_RSA_PKCS"},
    {0x121, 64, 64, 64, 0x60301, "DES_ECB"},
    {0x122, 64, 64, 64, 0x60301, "DES_CBC"},
    {0x132, 192, 192, 192, 0x60301, "DES3_ECB"},
    {0x102, 128, 40, 128, 0x60301, "RC2_CBC"},
    {0x101, 128, 40, 128, 0x60301, "RC2_ECB"},
    {0x111, 0, 0, 0, 0x60301, "RC4_CBC"},
    {0x210, 128, 128, 128, 0x400, "MD5"},
    {0x220, 160, 160, 160, 0x400, "SHA_1"},
    {0x250, 256, 256, 256, 0x400, "SHA_256"},
    {0x260, 384, 384, 384, 0x400, "SHA_384"},
    {0x270, 512, 512, 512, 0x400, "SHA_512"},
    {0x10005, 256, 256, 256, 0x400, "SM3"},
    {0x0, 1024, 1024, 1024, CKF_GENERATE_KEY_PAIR, "RSA_PKCS_KEY_PAIR_GEN"},
    {0x1, 1024, 1024, 1024, 0x62800, "RSA_PKCS"},
    {0x131, 64, 64, 64, 0x8000, "DES3_KEY_GEN"},
    {0x120, 64, 64, 64, 0x8000, "DES_KEY_GEN"},
    {0x110, 0, 0, 0, 0x8000, "RC4_KEY_GEN"},
    {0x100, 128, 40, 128, 0x8000, "RC2_KEY_GEN"},
    {0x10009, 256, 256, 256, CKF_GENERATE_KEY_PAIR, "SM2_KEY_PAIR_GEN"},
    {0x10004, 256, 256, 256, 0x2800, "SM2_SM3_SIGN_VERIFY"},
    {0x80000080, 256, 256, 256, CKF_GENERATE_KEY_PAIR, "SM2_KEY_PAIR_GEN"},
    {0x80000081, 256, 256, 256, 0x2800, "SM2_SM3_SIGN_VERIFY"},
};

// nMode and uFlag follow the header's legend. The PBE mechanisms also appear here so that their
// cipher can be found. Row 0x350 carries algorithm 0, which has no row in g_keyAlgTypes, so
// getAlgIdFromType(0) yields CK_UNAVAILABLE_INFORMATION.
const tagKEY_MECHANISM g_keyMechnism[] = {
    {0x101, ALG_RC2, 2, 0},   {0x102, ALG_RC2, 1, 0},   {0x121, ALG_DES, 2, 0},   {0x122, ALG_DES, 1, 0},
    {0x132, ALG_3DES, 2, 0},  {0x133, ALG_3DES, 1, 0},  {0x111, ALG_RC4, 0, 0},   {0x350, 0, 0, 0},
    {0x105, ALG_RC2, 1, 1},   {0x125, ALG_DES, 1, 1},   {0x136, ALG_3DES, 1, 1},  {0x100, ALG_RC2, 1, 1},
    {0x120, ALG_DES, 1, 1},   {0x131, ALG_3DES, 1, 1},  {0x110, ALG_RC4, 0, 0},   {0x3A0, ALG_DES, 1, 0},
    {0x3A1, ALG_DES, 1, 0},   {0x3A8, ALG_3DES, 1, 0},  {0x3A6, ALG_RC4, 2, 0},   {0x3A7, ALG_RC4, 2, 0},
    {0x3AA, ALG_RC2, 1, 0},   {0x1, ALG_TYPE_RSA, 0, 0x101}, {0x3, ALG_TYPE_RSA, 0, 0x201},
    {0x4, ALG_TYPE_RSA, 0, 1}, {0x5, ALG_TYPE_RSA, 0, 1}, {0x6, ALG_TYPE_RSA, 0, 1}, {0x40, ALG_TYPE_RSA, 0, 1},
    {0x41, ALG_TYPE_RSA, 0, 1}, {0x42, ALG_TYPE_RSA, 0, 1}, {0x10004, ALG_SM2, 0, 0}, {0x80000081, ALG_SM2, 0, 0},
    {-1, 0, 0, 0},
};

// Several mechanisms name the same hash: plain digests, RSA signature mechanisms and HMAC rows
// marked bHmac. For example, both 0x250 and 0x40 resolve to SHA-256 with 32 bytes. The SM3 digest
// and both SM2 signing mechanisms all resolve to SM3.
const tagHASH_ALG g_HashAlg[] = {
    {HASH_MD2, 0x200, "MD2", 16, false},      {HASH_MD5, 0x210, "MD5", 16, false},
    {HASH_SHA1, 0x220, "SHA-1", 20, false},   {HASH_SHA256, 0x250, "SHA-256", 32, false},
    {HASH_SHA384, 0x260, "SHA-384", 48, false}, {HASH_SHA512, 0x270, "SHA-512", 64, false},
    {HASH_MD2, 0x4, "MD2", 16, false},        {HASH_MD5, 0x5, "MD5", 16, false},
    {HASH_SHA1, 0x6, "SHA-1", 20, false},     {HASH_SHA256, 0x40, "SHA-256", 32, false},
    {HASH_SHA384, 0x41, "SHA-384", 48, false}, {HASH_SHA512, 0x42, "SHA-512", 64, false},
    {HASH_MD5, 0x211, "MD5", 16, true},       {HASH_SHA1, 0x221, "SHA-1", 20, true},
    {HASH_SHA256, 0x251, "SHA-256", 32, true}, {HASH_SHA384, 0x261, "SHA-384", 48, true},
    {HASH_SHA512, 0x271, "SHA-512", 64, true}, {HASH_SM3, 0x10005, "SM3", 32, false},
    {HASH_SM3, 0x10004, "SM3", 32, false},    {HASH_SM3, 0x80000081, "SM3", 32, false},
    {-1, 0, nullptr, 0, false},
};

// One row per algorithm serves both directions, for example ALG_3DES to CKK_DES3 and CKK_TOLVA_SM2
// back to ALG_SM2.
const tagKEY_ALG_TYPE g_keyAlgTypes[] = {
    {ALG_DES, CKK_DES}, {ALG_3DES, CKK_DES3}, {ALG_RC2, CKK_RC2}, {ALG_RC4, CKK_RC4},
    {ALG_TYPE_RSA, CKK_RSA}, {ALG_SM2, CKK_TOLVA_SM2}, {-1, 0},
};

// nDerive selects the key derivation. Every SHA-1 PBE row uses 1 and both older-hash rows use 0.
const tagPBE_MECHANISM g_PBEMechnism[] = {
    {HASH_MD2, 0x3A0, 0},  {HASH_MD5, 0x3A1, 0},  {HASH_SHA1, 0x3A8, 1}, {HASH_SHA1, 0x3A9, 1},
    {HASH_SHA1, 0x3A6, 1}, {HASH_SHA1, 0x3A7, 1}, {HASH_SHA1, 0x3AA, 1}, {HASH_SHA1, 0x3AB, 1},
    {-1, 0, 0},
};

// The scan runs over all PV_MECHANISM_COUNT entries rather than to a sentinel. The two rows named
// SM2_KEY_PAIR_GEN have distinct types, so each is still found.
const tagPV_MECHANISM* FindMechanism(CK_MECHANISM_TYPE type) {
    for (const auto& m : g_ProvEnumMECHANISM)
        if (m.type == type) return &m;
    return nullptr;
}

// lMechanism is cast to the mechanism type before comparing, because the table stores it as long
// to allow the -1 sentinel.
const tagKEY_MECHANISM* GetKeyAlgFromMechanish(CK_MECHANISM_TYPE mech) {
    for (const tagKEY_MECHANISM* p = g_keyMechnism; p->lMechanism != -1; ++p)
        if (static_cast<CK_MECHANISM_TYPE>(p->lMechanism) == mech) return p;
    return nullptr;
}

// This can return an HMAC row. Callers that need a plain digest can tell the two apart by bHmac.
const tagHASH_ALG* GetHashAlgFromMechanish(CK_MECHANISM_TYPE mech) {
    for (const tagHASH_ALG* p = g_HashAlg; p->lHashId != -1; ++p)
        if (p->mechanism == mech) return p;
    return nullptr;
}

// HMAC rows are skipped, so the first plain row for the identifier wins. For example, HASH_SM3
// yields the 0x10005 row.
const tagHASH_ALG* GetHashById(unsigned hashId) {
    for (const tagHASH_ALG* p = g_HashAlg; p->lHashId != -1; ++p)
        if (static_cast<unsigned>(p->lHashId) == hashId && !p->bHmac) return p;
    return nullptr;
}

// The name is used as it stands; the function maps an algorithm identifier to a key type.
CK_KEY_TYPE getAlgIdFromType(unsigned algId) {
    for (const tagKEY_ALG_TYPE* p = g_keyAlgTypes; p->lAlgId != -1; ++p)
        if (static_cast<unsigned>(p->lAlgId) == algId) return p->keyType;
    return CK_UNAVAILABLE_INFORMATION;
}

// A result of 0 cannot be confused with a real identifier, since no row uses 0.
unsigned GetAlgIdFromKeyType(CK_KEY_TYPE type) {
    for (const tagKEY_ALG_TYPE* p = g_keyAlgTypes; p->lAlgId != -1; ++p)
        if (p->keyType == type) return static_cast<unsigned>(p->lAlgId);
    return 0;
}

// A null result means the mechanism is not a PBE mechanism.
const tagPBE_MECHANISM* GetPBEMechansim(CK_MECHANISM_TYPE mech) {
    for (const tagPBE_MECHANISM* p = g_PBEMechnism; p->lHashId != -1; ++p)
        if (p->mechanism == mech) return p;
    return nullptr;
}

// Only the six hashes in the switch have a prefix. HASH_SM3 and unknown identifiers return null
// with a length of 0. pLen may be null when only the pointer is wanted.
const unsigned char* DigestInfoPrefix(unsigned hashId, size_t* pLen) {
    static const unsigned char md2[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                        0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
    static const unsigned char md5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                        0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
    static const unsigned char sha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                         0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    static const unsigned char sha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                           0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    static const unsigned char sha384[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                           0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
    static const unsigned char sha512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                           0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
    const unsigned char* p = nullptr;
    size_t n = 0;
    switch (hashId) {
        case HASH_MD2: p = md2, n = sizeof md2; break;
        case HASH_MD5: p = md5, n = sizeof md5; break;
        case HASH_SHA1: p = sha1, n = sizeof sha1; break;
        case HASH_SHA256: p = sha256, n = sizeof sha256; break;
        case HASH_SHA384: p = sha384, n = sizeof sha384; break;
        case HASH_SHA512: p = sha512, n = sizeof sha512; break;
        default: break;
    }
    // The length is the sizeof of the chosen static array, so it always matches the bytes
    // returned.
    if (pLen) *pLen = n;
    return p;
}

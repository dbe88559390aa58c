// Hash objects: SM3, SHA-1 and SHA-256 on the host, or on the token's digest
// engine (which keeps its state between commands).
#pragma once

#include "sha.h"
#include "sha2.h"
#include "sm3.h"

struct tagDEVICE;

// SKF digest identifiers.
#define HASH_ALG_SM3 1u
#define HASH_ALG_SHA1 2u
#define HASH_ALG_SHA256 4u

#define HASH_MAX_SIZE 64u
// The token's engine takes data in commands of this many bytes.
#define HASH_DEV_CHUNK 128u

class CHashObject {
public:
    virtual ~CHashObject() = default;
    virtual unsigned int GetHashType() = 0;
    virtual unsigned int GetHashSize() = 0;
    virtual unsigned int HashInit() = 0;
    virtual unsigned int HashUpdate(unsigned char* pbData, unsigned int ulDataLen) = 0;
    // Null pbDigest: only the length. *pulDigestLen is the capacity on input.
    virtual unsigned int HashFinal(unsigned char* pbDigest, unsigned int* pulDigestLen) = 0;

    // The value of the last completed digest (kept for the sign-hash calls).
    void KeepDigest(const unsigned char* pb, unsigned int n);
    unsigned int KeptDigest(unsigned char* pb, unsigned int cap) const;

private:
    unsigned char m_bKept[HASH_MAX_SIZE] = {0};
    unsigned int m_ulKeptLen = 0;
};

class CSM3Obj : public CHashObject {
public:
    unsigned int GetHashType() override { return HASH_ALG_SM3; }
    unsigned int GetHashSize() override { return SM3_DIGEST_LEN; }
    unsigned int HashInit() override;
    unsigned int HashUpdate(unsigned char* pbData, unsigned int ulDataLen) override;
    unsigned int HashFinal(unsigned char* pbDigest, unsigned int* pulDigestLen) override;

private:
    SM3Context m_ctx{};
};

class CSHA1Obj : public CHashObject {
public:
    unsigned int GetHashType() override { return HASH_ALG_SHA1; }
    unsigned int GetHashSize() override { return A_SHA_DIGEST_LEN; }
    unsigned int HashInit() override;
    unsigned int HashUpdate(unsigned char* pbData, unsigned int ulDataLen) override;
    unsigned int HashFinal(unsigned char* pbDigest, unsigned int* pulDigestLen) override;

private:
    A_SHA_CTX m_ctx{};
};

class CSHA256Obj : public CHashObject {
public:
    unsigned int GetHashType() override { return HASH_ALG_SHA256; }
    unsigned int GetHashSize() override { return SHA256_DIGEST_LEN; }
    unsigned int HashInit() override;
    unsigned int HashUpdate(unsigned char* pbData, unsigned int ulDataLen) override;
    unsigned int HashFinal(unsigned char* pbDigest, unsigned int* pulDigestLen) override;

private:
    SHA256Context m_ctx{};
};

class CDevHashObj : public CHashObject {
public:
    // Engine codes: 0 SHA-1, 1 SHA-256, 4 SM3 (2 and 3 have no type).
    CDevHashObj(tagDEVICE* hDev, unsigned char bEngine) : m_hDev(hDev), m_bEngine(bEngine) {}
    ~CDevHashObj() override;
    unsigned int GetHashType() override;
    unsigned int GetHashSize() override;
    unsigned int HashInit() override;
    unsigned int HashUpdate(unsigned char* pbData, unsigned int ulDataLen) override;
    unsigned int HashFinal(unsigned char* pbDigest, unsigned int* pulDigestLen) override;

    unsigned int Pending() const { return m_ulBufLen; }

private:
    // The token keeps one digest: a later HashInit on the same device takes
    // the engine over, and this object then refuses to go on.
    bool OwnsEngine() const;
    tagDEVICE* m_hDev;
    unsigned char m_bEngine;
    unsigned char m_bBuf[HASH_DEV_CHUNK] = {0};
    unsigned int m_ulBufLen = 0;
};

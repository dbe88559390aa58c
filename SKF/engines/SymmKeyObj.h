// Symmetric key objects: SM4, DES and triple DES on the host, SM1 and SSF33
// block by block on the token. CKeyFactory creates them from an SKF
// algorithm identifier; the SKF key context owns one.
#pragma once

#include <tomcrypt.h>

#include "PadObj.h"
#include "sm4.h"

struct tagDEVICE;

// Modes (the low byte of the identifier).
#define SYMM_MODE_ECB 1u
#define SYMM_MODE_CBC 2u
#define SYMM_MODE_CFB 4u   // full-block cipher feedback
#define SYMM_MODE_OFB 8u   // accepted by the factory, refused by every Init

#define SYMM_ENCRYPT 0u
#define SYMM_DECRYPT 1u

#define SYMM_MAX_KEY 128u
#define SYMM_MAX_IV 128u

class CSymmKeyObj {
public:
    CSymmKeyObj(unsigned int ulKeyLen, unsigned int ulBlockLen);
    virtual ~CSymmKeyObj();
    CSymmKeyObj(const CSymmKeyObj&) = delete;
    CSymmKeyObj& operator=(const CSymmKeyObj&) = delete;

    virtual unsigned int GenKey(unsigned char* pbKey, unsigned int* pulKeyLen);
    virtual unsigned int GetOutLen(unsigned int ulInLen);
    virtual unsigned int GetKeyType() = 0;
    virtual void SetKeyValue(unsigned char* pbKey, unsigned int ulKeyLen);
    virtual unsigned int Init(void* hDev, unsigned int ulDirection, unsigned int ulPadType, unsigned char bMode,
                              unsigned char* pbIV);
    virtual unsigned int Update(unsigned char* pbIn, unsigned int ulInLen, unsigned char* pbOut,
                                unsigned int* pulOutLen);
    virtual unsigned int Final(unsigned char* pbOut, unsigned int* pulOutLen);

    // Most that Final can write once ulInLen more bytes went through Update.
    unsigned int GetFinalMaxLenAfter(unsigned int ulInLen) const;
    unsigned int KeyLen() const { return m_ulKeyLen; }
    unsigned int BlockLen() const { return m_ulBlockLen; }
    unsigned char Mode() const { return m_bMode; }
    bool HasPad() const { return m_pPad != nullptr; }

protected:
    // Whether Init accepts the mode.
    virtual bool ModeAccepted(unsigned char bMode) const;
    // Builds the key schedule after the padding object is in place.
    virtual unsigned int Schedule() { return SYMM_OK; }
    // The raw block function in the given direction (one block, in place allowed).
    virtual unsigned int Block(bool bEncrypt, const unsigned char* pbIn, unsigned char* pbOut) = 0;
    // Whole blocks in the object's mode; pbIn and pbOut may be the same.
    virtual unsigned int Blocks(const unsigned char* pbIn, unsigned int ulLen, unsigned char* pbOut);

    CPadObj* m_pPad = nullptr;
    unsigned char m_bKey[SYMM_MAX_KEY] = {0};
    unsigned int m_ulKeyLen;
    unsigned int m_ulDirection = SYMM_ENCRYPT;
    unsigned int m_ulPadType = 0;
    unsigned int m_ulBlockLen;
    unsigned char m_bMode = 0;
    unsigned char m_bIV[SYMM_MAX_IV] = {0};
    // Result of Final when the last block fails while decrypting.
    unsigned int m_ulFinalDecryptErr = SYMM_ERR_BUFFER;
    const char* m_szName = "CSymmKeyObj";
};

class CSM4Obj : public CSymmKeyObj {
public:
    CSM4Obj();
    ~CSM4Obj() override;
    unsigned int GetKeyType() override { return 17; }

protected:
    bool ModeAccepted(unsigned char bMode) const override;
    unsigned int Schedule() override;
    unsigned int Block(bool bEncrypt, const unsigned char* pbIn, unsigned char* pbOut) override;
    unsigned int Blocks(const unsigned char* pbIn, unsigned int ulLen, unsigned char* pbOut) override;

private:
    sm4_context m_ctx{};
};

class CDesObj : public CSymmKeyObj {
public:
    CDesObj();
    ~CDesObj() override;
    unsigned int GetKeyType() override { return 2; }

protected:
    unsigned int Schedule() override;
    unsigned int Block(bool bEncrypt, const unsigned char* pbIn, unsigned char* pbOut) override;

private:
    symmetric_key m_sk{};
};

class C3DesObj : public CSymmKeyObj {
public:
    C3DesObj();
    ~C3DesObj() override;
    unsigned int GetKeyType() override { return 4; }

protected:
    unsigned int Schedule() override;
    unsigned int Block(bool bEncrypt, const unsigned char* pbIn, unsigned char* pbOut) override;

private:
    symmetric_key m_sk{};
};

// The token computes one block per exchange (two APDUs: the command and
// its GET RESPONSE), inside its own device transaction.
class CTokenSymmObj : public CSymmKeyObj {
public:
    CTokenSymmObj() : CSymmKeyObj(16, 16) {}
    unsigned int Init(void* hDev, unsigned int ulDirection, unsigned int ulPadType, unsigned char bMode,
                      unsigned char* pbIV) override;

protected:
    unsigned int Block(bool bEncrypt, const unsigned char* pbIn, unsigned char* pbOut) override;
    // The command text for one block.
    virtual void Command(bool bEncrypt, const unsigned char* pbBlock, char* szCmd, unsigned int cap) = 0;
    tagDEVICE* m_hDev = nullptr;
};

class CSM1Obj : public CTokenSymmObj {
public:
    CSM1Obj() { m_szName = "CSM1Obj"; }
    unsigned int GetKeyType() override { return 7; }

protected:
    void Command(bool bEncrypt, const unsigned char* pbBlock, char* szCmd, unsigned int cap) override;
};

class CSSF33Obj : public CTokenSymmObj {
public:
    CSSF33Obj() { m_szName = "CSSF33Obj"; }
    unsigned int GetKeyType() override { return 6; }

protected:
    void Command(bool bEncrypt, const unsigned char* pbBlock, char* szCmd, unsigned int cap) override;
};

// Padding objects under the symmetric key objects: they buffer what is not
// yet a whole block and add or strip PKCS#5 padding at the end.
#pragma once

// Results shared with the key objects (0 = success).
#define SYMM_OK 0u
#define SYMM_ERR_MODE 1u        // unsupported mode
#define SYMM_ERR_BUFFER 2u      // output too small, block failed, mode refused in Update/Final
#define SYMM_ERR_NOPAD 3u       // no padding object; SM4 decryption failed
#define SYMM_ERR_KEY 4u         // key schedule failed, padding not removable
#define SYMM_ERR_SM4UPDATE 5u   // SM4 Update failed; token: no response pending
#define SYMM_ERR_TOKEN_SW 6u    // token: GET RESPONSE failed
#define SYMM_ERR_TOKEN_LEN 7u   // token: answer of the wrong length

#define SYMM_MAX_BLOCK 16u

class CPadObj {
public:
    virtual ~CPadObj();
    virtual unsigned int GetOutputLen(unsigned int ulInLen) = 0;
    virtual unsigned int Init(unsigned int ulDirection, unsigned int ulBlockLen);
    virtual unsigned int Update(unsigned char* pbIn, unsigned int ulInLen, unsigned char* pbOut,
                                unsigned int* pulOutLen);
    virtual unsigned int Final(unsigned char* pbOut, unsigned int* pulOutLen) = 0;
    virtual unsigned int RemovePad(unsigned char* pbIn, unsigned int ulInLen, unsigned char* pbOut,
                                   unsigned int* pulOutLen) = 0;

    unsigned int Buffered() const { return m_ulBufLen; }
    // Bytes left in the buffer once ulInLen more bytes went through Update.
    unsigned int BufferedAfter(unsigned int ulInLen) const;

protected:
    // Bytes to keep back when k bytes are at hand.
    virtual unsigned int KeepBack(unsigned int k) const = 0;
    const char* m_szName = "CPadObj";
    unsigned int m_ulDirection = 0;
    unsigned int m_ulBlockLen = 0;
    unsigned int m_ulBufLen = 0;
    unsigned char m_bBuf[SYMM_MAX_BLOCK] = {0};
};

class CNoPadObj : public CPadObj {
public:
    CNoPadObj() { m_szName = "CNoPadObj"; }
    unsigned int GetOutputLen(unsigned int ulInLen) override;
    unsigned int Final(unsigned char* pbOut, unsigned int* pulOutLen) override;
    unsigned int RemovePad(unsigned char* pbIn, unsigned int ulInLen, unsigned char* pbOut,
                           unsigned int* pulOutLen) override;

protected:
    unsigned int KeepBack(unsigned int k) const override;
};

class CPKCS5PadObj : public CPadObj {
public:
    CPKCS5PadObj() { m_szName = "CPKCS5PadObj"; }
    unsigned int GetOutputLen(unsigned int ulInLen) override;
    unsigned int Final(unsigned char* pbOut, unsigned int* pulOutLen) override;
    unsigned int RemovePad(unsigned char* pbIn, unsigned int ulInLen, unsigned char* pbOut,
                           unsigned int* pulOutLen) override;

protected:
    unsigned int KeepBack(unsigned int k) const override;
};

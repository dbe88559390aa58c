/*
 * Buffers data between the cipher and its padding scheme. CPadObj holds back input between Update
 * calls and releases whole blocks; each subclass decides through KeepBack how much to hold and
 * what Final emits. Init must run first, since a zero block length makes Update fail. Final and
 * the destructor wipe the buffer. After decryption, RemovePad strips PKCS#5 padding from the final
 * block.
 */
#include "PadObj.h"

#include <cstdio>
#include <cstring>

#include "SKFFrame.h"

CPadObj::~CPadObj() { memset(m_bBuf, 0, sizeof m_bBuf); }

unsigned int CPadObj::Init(unsigned int ulDirection, unsigned int ulBlockLen) {
    // The block length must fit m_bBuf, which holds SYMM_MAX_BLOCK bytes.
    if (ulBlockLen == 0 || ulBlockLen > SYMM_MAX_BLOCK) return SYMM_ERR_BUFFER;
    m_ulDirection = ulDirection;
    m_ulBlockLen = ulBlockLen;
    m_ulBufLen = 0;
    memset(m_bBuf, 0, sizeof m_bBuf);
    return SYMM_OK;
}

unsigned int CPadObj::Update(unsigned char* pbIn, unsigned int ulInLen, unsigned char* pbOut,
                             unsigned int* pulOutLen) {
    SkfLog(4, "%s::Update\n", m_szName);
    if (!pulOutLen || (ulInLen && !pbIn) || m_ulBlockLen == 0) return SYMM_ERR_BUFFER;
    // The output capacity must cover the input plus one block; the 64-bit sum cannot wrap.
    if (static_cast<unsigned long long>(*pulOutLen) < static_cast<unsigned long long>(ulInLen) + m_ulBlockLen)
        return SYMM_ERR_BUFFER;
    const unsigned long long k = static_cast<unsigned long long>(m_ulBufLen) + ulInLen;
    // Example without padding: block 16, 5 bytes held and 30 new gives k 35 and r 3. The call
    // writes 5+27 = 32 bytes and keeps the last 3.
    const unsigned int r = KeepBack(static_cast<unsigned int>(k % 0x100000000ull));
    // When r is not less than k no whole block is ready, so nothing is written.
    if (r >= k) {
        // Nothing whole yet: everything waits in the buffer (k <= one block).
        if (ulInLen) memcpy(m_bBuf + m_ulBufLen, pbIn, ulInLen);
        m_ulBufLen = static_cast<unsigned int>(k);
        *pulOutLen = 0;
        return SYMM_OK;
    }
    if (!pbOut) return SYMM_ERR_BUFFER;
    const unsigned int fromIn = ulInLen - r;  // r < k and r <= block, so r <= ulInLen here
    memcpy(pbOut, m_bBuf, m_ulBufLen);
    if (fromIn) memcpy(pbOut + m_ulBufLen, pbIn, fromIn);
    *pulOutLen = m_ulBufLen + fromIn;
    if (r) memcpy(m_bBuf, pbIn + fromIn, r);
    m_ulBufLen = r;
    return SYMM_OK;
}

// Gives the number of bytes Update would leave held for this input, without changing any state.
unsigned int CPadObj::BufferedAfter(unsigned int ulInLen) const {
    if (m_ulBlockLen == 0) return 0;
    const unsigned long long k = static_cast<unsigned long long>(m_ulBufLen) + ulInLen;
    const unsigned int r = KeepBack(static_cast<unsigned int>(k % 0x100000000ull));
    return r >= k ? static_cast<unsigned int>(k) : r;
}

// ---- no padding ----

unsigned int CNoPadObj::KeepBack(unsigned int k) const { return k % m_ulBlockLen; }

unsigned int CNoPadObj::GetOutputLen(unsigned int ulInLen) {
    if (m_ulBlockLen == 0) return 0;
    unsigned long long k = static_cast<unsigned long long>(m_ulBufLen) + ulInLen;
    // Without padding the output is every whole block in k; for example k 35 with block 16 gives
    // 32.
    return static_cast<unsigned int>(m_ulBlockLen * (k / m_ulBlockLen));
}

// Returns the held bytes as they are, so a partial block comes out unpadded.
unsigned int CNoPadObj::Final(unsigned char* pbOut, unsigned int* pulOutLen) {
    if (!pbOut || !pulOutLen) return SYMM_ERR_BUFFER;
    memcpy(pbOut, m_bBuf, m_ulBufLen);
    *pulOutLen = m_ulBufLen;
    m_ulBufLen = 0;
    memset(m_bBuf, 0, sizeof m_bBuf);
    return SYMM_OK;
}

unsigned int CNoPadObj::RemovePad(unsigned char* pbIn, unsigned int ulInLen, unsigned char* pbOut,
                                  unsigned int* pulOutLen) {
    if (!pulOutLen || (ulInLen && (!pbIn || !pbOut))) return SYMM_ERR_BUFFER;
    if (ulInLen) memmove(pbOut, pbIn, ulInLen);
    *pulOutLen = ulInLen;
    return SYMM_OK;
}

// ---- PKCS#5 ----

unsigned int CPKCS5PadObj::KeepBack(unsigned int k) const {
    // Decrypting keeps the last whole block back: it holds the padding.
    if (m_ulDirection == 1 && k % m_ulBlockLen == 0) return m_ulBlockLen;
    return k % m_ulBlockLen;
}

// Decrypting holds the last block back; with block 16 and k 32, decrypt gives 16 and encrypt gives
// 32.
unsigned int CPKCS5PadObj::GetOutputLen(unsigned int ulInLen) {
    if (m_ulBlockLen == 0) return 0;
    unsigned long long k = static_cast<unsigned long long>(m_ulBufLen) + ulInLen;
    if (m_ulDirection == 1) return k == 0 ? 0 : static_cast<unsigned int>(m_ulBlockLen * ((k - 1) / m_ulBlockLen));
    return static_cast<unsigned int>(m_ulBlockLen * (k / m_ulBlockLen));
}

unsigned int CPKCS5PadObj::Final(unsigned char* pbOut, unsigned int* pulOutLen) {
    if (!pbOut || !pulOutLen) return SYMM_ERR_BUFFER;
    if (m_ulDirection == 1) {
        // The held block still carries its padding; RemovePad strips it.
        memcpy(pbOut, m_bBuf, m_ulBufLen);
        *pulOutLen = m_ulBufLen;
    } else {
        // pad is between 1 and the block length; with 13 bytes held and block 16, three bytes of
        // 0x03 are added, and an empty buffer gives a whole block of 16s.
        const unsigned int pad = m_ulBlockLen - m_ulBufLen;
        memcpy(pbOut, m_bBuf, m_ulBufLen);
        memset(pbOut + m_ulBufLen, static_cast<int>(pad), pad);
        *pulOutLen = m_ulBlockLen;
    }
    m_ulBufLen = 0;
    memset(m_bBuf, 0, sizeof m_bBuf);
    return SYMM_OK;
}

unsigned int CPKCS5PadObj::RemovePad(unsigned char* pbIn, unsigned int ulInLen, unsigned char* pbOut,
                                     unsigned int* pulOutLen) {
    if (!pulOutLen || !pbIn || !pbOut || ulInLen == 0) return SYMM_ERR_BUFFER;
    // Only the last byte is read; a value of 4 removes 4 bytes.
    const unsigned int p = pbIn[ulInLen - 1];
    // A pad byte of 0 would hand the padding back as data.
    if (p > m_ulBlockLen || p == 0 || p > ulInLen) return SYMM_ERR_BUFFER;
    memmove(pbOut, pbIn, ulInLen - p);
    *pulOutLen = ulInLen - p;
    return SYMM_OK;
}

/*
 * Computes digests either on the host, with SM3, SHA-1 or SHA-256 contexts, or on the token's
 * digest engine. Host objects feed their context directly. The token object buffers input and
 * sends whole chunks inside a device transaction. A process-wide map records, per device, which
 * object last started the engine. Update and Final return SAR_HASHOBJERR to any object whose
 * digest another HashInit on the same device has displaced. A successful Final, or the destructor,
 * releases the entry.
 */
#include "HashObj.h"

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "SKFFrame.h"

namespace {
// Host digests write their whole size; a smaller capacity is refused.
bool FinalFits(unsigned int size, unsigned char* pbDigest, unsigned int* pulDigestLen, unsigned int* rv) {
    *rv = 0;
    // The order of outcomes is: a null length gives FSP_ERR_PARAM; a null digest is a size query
    // returning 0; a small buffer gives SAR_BUFFER_TOO_SMALL with the size. Only a true result
    // lets the caller finalise, so a query or refusal leaves the context open for another call.
    if (!pulDigestLen) {
        *rv = FSP_ERR_PARAM;
        return false;
    }
    if (!pbDigest) {
        *pulDigestLen = size;
        return false;
    }
    if (*pulDigestLen < size) {
        *pulDigestLen = size;
        *rv = SAR_BUFFER_TOO_SMALL;
        return false;
    }
    *pulDigestLen = size;
    return true;
}
}  // namespace

void CHashObject::KeepDigest(const unsigned char* pb, unsigned int n) {
    // Clamped to the kept buffer's size. A null pb records the length but copies nothing, which
    // leaves the earlier bytes in place.
    m_ulKeptLen = n > sizeof m_bKept ? static_cast<unsigned int>(sizeof m_bKept) : n;
    if (pb) memcpy(m_bKept, pb, m_ulKeptLen);
}

unsigned int CHashObject::KeptDigest(unsigned char* pb, unsigned int cap) const {
    // Returns 0 both when there is no room and when nothing was kept.
    if (!pb || cap < m_ulKeptLen) return 0;
    memcpy(pb, m_bKept, m_ulKeptLen);
    return m_ulKeptLen;
}

unsigned int CSM3Obj::HashInit() {
    SM3_Init(&m_ctx);
    return 0;
}
unsigned int CSM3Obj::HashUpdate(unsigned char* pbData, unsigned int ulDataLen) {
    if (ulDataLen) SM3_Update(&m_ctx, pbData, ulDataLen);
    return 0;
}
unsigned int CSM3Obj::HashFinal(unsigned char* pbDigest, unsigned int* pulDigestLen) {
    unsigned int rv = 0;
    if (FinalFits(SM3_DIGEST_LEN, pbDigest, pulDigestLen, &rv)) SM3_Final(&m_ctx, pbDigest);
    return rv;
}

unsigned int CSHA1Obj::HashInit() {
    A_SHAInit(&m_ctx);
    return 0;
}
unsigned int CSHA1Obj::HashUpdate(unsigned char* pbData, unsigned int ulDataLen) {
    if (ulDataLen) A_SHAUpdate(&m_ctx, pbData, ulDataLen);
    return 0;
}
unsigned int CSHA1Obj::HashFinal(unsigned char* pbDigest, unsigned int* pulDigestLen) {
    unsigned int rv = 0;
    if (FinalFits(A_SHA_DIGEST_LEN, pbDigest, pulDigestLen, &rv)) A_SHAFinal(&m_ctx, pbDigest);
    return rv;
}

unsigned int CSHA256Obj::HashInit() {
    SHA256_Init(&m_ctx);
    return 0;
}
unsigned int CSHA256Obj::HashUpdate(unsigned char* pbData, unsigned int ulDataLen) {
    if (ulDataLen) SHA256_Update(&m_ctx, pbData, ulDataLen);
    return 0;
}
unsigned int CSHA256Obj::HashFinal(unsigned char* pbDigest, unsigned int* pulDigestLen) {
    unsigned int rv = 0;
    if (FinalFits(SHA256_DIGEST_LEN, pbDigest, pulDigestLen, &rv)) SHA256_Final(pbDigest, &m_ctx);
    return rv;
}

// ---- the token's digest engine ----

namespace {
// Guards g_engineOwner, which objects on any thread read and change.
std::mutex g_engineLock;
// Per device, the object whose digest the token's engine holds.
std::map<const tagDEVICE*, const CDevHashObj*> g_engineOwner;
}  // namespace

CDevHashObj::~CDevHashObj() {
    std::lock_guard<std::mutex> lock(g_engineLock);
    auto it = g_engineOwner.find(m_hDev);
    // Erases only its own entry, so destroying a displaced object never releases the newer owner.
    if (it != g_engineOwner.end() && it->second == this) g_engineOwner.erase(it);
    memset(m_bBuf, 0, sizeof m_bBuf);
}

bool CDevHashObj::OwnsEngine() const {
    std::lock_guard<std::mutex> lock(g_engineLock);
    auto it = g_engineOwner.find(m_hDev);
    return it != g_engineOwner.end() && it->second == this;
}

// Only engine codes 0, 1 and 4 are known; any other yields type 0 and, in GetHashSize, size 0.
unsigned int CDevHashObj::GetHashType() {
    switch (m_bEngine) {
        case 0:
            return HASH_ALG_SHA1;
        case 1:
            return HASH_ALG_SHA256;
        case 4:
            return HASH_ALG_SM3;
        default:
            return 0;
    }
}

unsigned int CDevHashObj::GetHashSize() {
    switch (m_bEngine) {
        case 0:
            return 20;
        case 1:
        case 4:
            return 32;
        default:
            return 0;
    }
}

unsigned int CDevHashObj::HashInit() {
    // The buffer is emptied before the transaction, so a failed init keeps no old input. Ownership
    // is taken only when the token accepts the init.
    m_ulBufLen = 0;
    CBSPTransaction tx(m_hDev, 300000);
    if (!tx.ok()) return BSP_ERR_TRANSACTION;
    unsigned int rv = FSP_DigestInit(m_hDev, m_bEngine);
    if (rv == 0) {
        std::lock_guard<std::mutex> lock(g_engineLock);
        g_engineOwner[m_hDev] = this;
    }
    return rv;
}

unsigned int CDevHashObj::HashUpdate(unsigned char* pbData, unsigned int ulDataLen) {
    if (ulDataLen && !pbData) return FSP_ERR_PARAM;
    if (!OwnsEngine()) return SAR_HASHOBJERR;
    const unsigned long long total = static_cast<unsigned long long>(m_ulBufLen) + ulDataLen;
    // Below one chunk, input is only buffered and the token is not contacted.
    if (total < HASH_DEV_CHUNK) {
        if (ulDataLen) memcpy(m_bBuf + m_ulBufLen, pbData, ulDataLen);
        m_ulBufLen = static_cast<unsigned int>(total);
        return 0;
    }
    // Send the largest multiple of 128 bytes; the rest waits here.
    const unsigned long long send = total - total % HASH_DEV_CHUNK;
    const unsigned int keep = static_cast<unsigned int>(total - send);
    std::vector<unsigned char> joined(static_cast<size_t>(send));
    memcpy(joined.data(), m_bBuf, m_ulBufLen);
    // Example with a 128-byte chunk: 100 bytes buffered and 50 new make total 150, so send is 128
    // (the 100 buffered plus the first 28 new) and the last 22 are kept. On failure the buffer
    // stays unchanged, so the new data counts as not added.
    memcpy(joined.data() + m_ulBufLen, pbData, static_cast<size_t>(send) - m_ulBufLen);
    unsigned int rv;
    {
        CBSPTransaction tx(m_hDev, 300000);
        if (!tx.ok()) return BSP_ERR_TRANSACTION;
        rv = FSP_DigestUpdate(m_hDev, m_bEngine, joined.data(), static_cast<unsigned int>(send));
    }
    if (rv) return rv;
    memcpy(m_bBuf, pbData + (ulDataLen - keep), keep);
    m_ulBufLen = keep;
    return 0;
}

unsigned int CDevHashObj::HashFinal(unsigned char* pbDigest, unsigned int* pulDigestLen) {
    if (!pulDigestLen) return FSP_ERR_PARAM;
    const unsigned int size = GetHashSize();
    // The size query needs neither ownership nor the token and depends only on the engine code.
    if (!pbDigest) {
        *pulDigestLen = size;
        return 0;
    }
    if (!OwnsEngine()) return SAR_HASHOBJERR;
    unsigned char digest[HASH_MAX_SIZE] = {0};
    unsigned int len = sizeof digest;
    unsigned int rv;
    {
        CBSPTransaction tx(m_hDev, 300000);
        if (!tx.ok()) return BSP_ERR_TRANSACTION;
        rv = FSP_DigestFinal(m_hDev, m_bEngine, m_bBuf, m_ulBufLen, digest, &len);
    }
    // A failed final keeps both the buffer and the ownership.
    if (rv) return rv;
    m_ulBufLen = 0;
    {
        // The engine's digest is over: the next HashInit starts afresh.
        std::lock_guard<std::mutex> lock(g_engineLock);
        auto it = g_engineOwner.find(m_hDev);
        if (it != g_engineOwner.end() && it->second == this) g_engineOwner.erase(it);
    }
    if (len > sizeof digest) return FSP_ERR_EXCHANGE;
    // The length the token returned decides here, not GetHashSize.
    if (*pulDigestLen < len) {
        *pulDigestLen = len;
        return SAR_BUFFER_TOO_SMALL;
    }
    memcpy(pbDigest, digest, len);
    *pulDigestLen = len;
    return 0;
}

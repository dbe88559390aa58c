/*
 * Produces the digest that the hash-and-sign calls sign, and wraps host digests for PKCS#1
 * signing. SignDigest maps the algorithm to an engine code and, for SM3, puts Z in front of the
 * data. It then hashes either on the token's engine inside a transaction (COS version 64 or later)
 * or with the host SM3, SHA-1 or SHA-256 code, and reports through onToken which path ran.
 * DigestInfo puts a fixed prefix in front of a SHA-1 or SHA-256 digest.
 */
#include <cstring>
#include <vector>

#include "AsymUtil.h"
#include "SKFFrame.h"
#include "sha.h"
#include "sha2.h"
#include "sm2.h"
#include "sm3.h"

namespace kasym {

namespace {

// Default user identifier of GM/T 0009.
const unsigned char kDefaultId[16] = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};

// Digest engine codes of the token.
int EngineCode(ULONG alg) {
    // Any other algorithm gives -1, which SignDigest turns into SAR_INVALIDPARAMERR before
    // anything is hashed.
    switch (alg) {
        case SGD_SM3:
            return 4;
        case SGD_SHA1:
            return 0;
        case SGD_SHA256:
            return 1;
        default:
            return -1;
    }
}

}  // namespace

ULONG SignDigest(tagDevCtx* d, ULONG alg, const ECCPUBLICKEYBLOB* pPub, const BYTE* data, ULONG len,
                 unsigned char* out, uint32_t* outLen, bool* onToken) {
    const int code = EngineCode(alg);
    if (code < 0 || !d || !d->hDev) return SAR_INVALIDPARAMERR;
    std::vector<unsigned char> in;
    // For SM3 the first 32 bytes of the hashed input are Z. Z comes from the right-hand 32 bytes
    // of each public-key coordinate and the default identifier, and the data follows it.
    if (alg == SGD_SM3) {
        SM2_PUBKEY k;
        k.bits = 256;
        std::memcpy(k.x, pPub->XCoordinate + 32, 32);
        std::memcpy(k.y, pPub->YCoordinate + 32, 32);
        in.resize(32);
        if (SM2_GetZVal(&k, kDefaultId, sizeof kDefaultId, in.data()) != 0) return SAR_HASHERR;
    }
    in.insert(in.end(), data, data + len);
    *onToken = d->ulCOSVersion >= 64;
    if (*onToken) {
        CBSPTransaction tx(d->hDev);
        if (!tx.ok()) return 0x80000010;
        const unsigned char c = static_cast<unsigned char>(code);
        uint32_t rv = FSP_DigestInit(d->hDev, c);
        if (rv) return rv;
        // Update takes the input rounded down to whole chunks and Final takes the rest, so with
        // 64-byte chunks 100 bytes would go as 64 then 36. With no rest, Final gets a pointer to a
        // dummy byte and length 0.
        const unsigned int whole = static_cast<unsigned int>(in.size() / FSP_DIGEST_CHUNK * FSP_DIGEST_CHUNK);
        rv = FSP_DigestUpdate(d->hDev, c, in.data(), whole);
        if (rv) return rv;
        unsigned int n = 64;
        unsigned char tail = 0;
        rv = FSP_DigestFinal(d->hDev, c, in.size() > whole ? in.data() + whole : &tail,
                             static_cast<unsigned int>(in.size() - whole), out, &n);
        if (rv) return rv;
        *outLen = n;
        return 0;
    }
    if (alg == SGD_SM3) {
        SM3_Hash(in.data(), in.size(), out);
        *outLen = 32;
    } else if (alg == SGD_SHA1) {
        A_SHA_CTX ctx;
        A_SHAInit(&ctx);
        A_SHAUpdate(&ctx, in.data(), static_cast<unsigned int>(in.size()));
        A_SHAFinal(&ctx, out);
        *outLen = 20;
    } else {
        SHA256Context ctx;
        SHA256_Init(&ctx);
        SHA256_Update(&ctx, in.data(), in.size());
        SHA256_Final(out, &ctx);
        *outLen = 32;
    }
    return 0;
}

bool DigestInfo(ULONG alg, const unsigned char* dg, uint32_t len, std::vector<unsigned char>& out) {
    static const unsigned char kSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                          0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    static const unsigned char kSha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    // A prefix is chosen only when the digest length fits the algorithm (20 for SHA-1, 32 for
    // SHA-256). SM3 or a mismatched length returns false with out untouched.
    if (alg == SGD_SHA1 && len == 20)
        out.assign(kSha1, kSha1 + sizeof kSha1);
    else if (alg == SGD_SHA256 && len == 32)
        out.assign(kSha256, kSha256 + sizeof kSha256);
    else
        return false;
    out.insert(out.end(), dg, dg + len);
    return true;
}

}  // namespace kasym

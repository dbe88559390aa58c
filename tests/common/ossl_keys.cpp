/*
 * Builds OpenSSL key objects from raw key material and converts SM2 signatures, SM2 ciphertexts
 * and private keys between raw bytes and DER. Each key builder pushes its parameters into an
 * OSSL_PARAM_BLD and hands it to FromData, which builds the key and consumes the builder. The
 * BIGNUMs and point buffer the builder points at must stay alive until that call, and are freed
 * only after it. A small DER writer (DerLen, DerItem) and reader (DerRead, Fixed32) reshape SM2
 * ciphertexts, whose DER form puts C3 before C2. Returned keys belong to the caller, and a failure
 * gives nullptr or empty bytes.
 */
#include "ossl_keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstring>

namespace tolva_test {

namespace {

// Builds the key from the builder's parameters and frees the builder.
EVP_PKEY* FromData(const char* type, OSSL_PARAM_BLD* bld, int selection) {
    // The builder is freed on every path, so callers must not touch bld afterwards. If the
    // parameter conversion, the context or the init fails, key stays nullptr and is returned as
    // the failure.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* key = nullptr;
    if (params && ctx && EVP_PKEY_fromdata_init(ctx) > 0) EVP_PKEY_fromdata(ctx, &key, selection, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return key;
}

// d may be nullptr for a public key. The builder keeps pointers to the
// point until the key is built, so it lives here.
EVP_PKEY* Sm2FromData(const unsigned char* d, const unsigned char* x, const unsigned char* y) {
    // 65 bytes are the 0x04 uncompressed-point prefix followed by x (32 bytes) and y (32 bytes).
    unsigned char point[65] = {0x04};
    memcpy(point + 1, x, 32);
    memcpy(point + 33, y, 32);
    BIGNUM* bn = d ? BN_bin2bn(d, 32, nullptr) : nullptr;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point);
    if (bn) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, bn);
    // A private value makes a key pair. Without one only the public point is imported.
    EVP_PKEY* key = FromData("SM2", bld, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
    BN_free(bn);
    return key;
}

// Short form below 0x80, else one or two length bytes after 0x81 or 0x82. For example, 200 gives
// 81 C8 and 300 gives 82 01 2C.
void DerLen(Bytes& out, size_t n) {
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<unsigned char>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(n >> 8));
        out.push_back(static_cast<unsigned char>(n));
    }
}

// v is taken by value, so trimming and padding never change the caller's bytes. For example, 00 00
// 85 trims to 00 85 and stops, because the next byte has its high bit set. A bare 85 gains a
// leading 00 so that it stays positive.
void DerItem(Bytes& out, unsigned char tag, Bytes v) {
    if (tag == 0x02) {
        // Minimal INTEGER: no redundant leading zeros, positive.
        while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) v.erase(v.begin());
        if (v[0] & 0x80) v.insert(v.begin(), 0);
    }
    out.push_back(tag);
    DerLen(out, v.size());
    out.insert(out.end(), v.begin(), v.end());
}

// Reads the item with the given tag at p; false when it is not there.
bool DerRead(const Bytes& d, size_t& p, unsigned char tag, Bytes& v) {
    // At least a tag and one length byte must remain. Long-form lengths of up to two bytes are
    // read, so 81 90 gives n = 144. p moves past the item only when true is returned.
    if (p + 2 > d.size() || d[p] != tag) return false;
    ++p;
    size_t n = d[p++];
    if (n & 0x80) {
        const size_t k = n & 0x7F;
        if (k > 2 || p + k > d.size()) return false;
        n = 0;
        for (size_t i = 0; i < k; ++i) n = n << 8 | d[p++];
    }
    if (p + n > d.size()) return false;
    v.assign(d.begin() + static_cast<long>(p), d.begin() + static_cast<long>(p + n));
    p += n;
    return true;
}

// Drops leading zero bytes, such as an INTEGER's sign byte, while the value is longer than 32
// bytes, then left-pads it to exactly 32. For example, 33 bytes starting 00 85 become 32 bytes,
// and 31 bytes gain one leading zero.
bool Fixed32(Bytes& v) {
    while (v.size() > 32 && v[0] == 0) v.erase(v.begin());
    if (v.size() > 32) return false;
    v.insert(v.begin(), 32 - v.size(), 0);
    return true;
}

}  // namespace

EVP_PKEY* RsaPublicKey(const unsigned char* n, size_t len) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM* bn = BN_bin2bn(n, static_cast<int>(len), nullptr);
    BIGNUM* e = BN_new();
    BN_set_word(e, 65537);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    EVP_PKEY* key = FromData("RSA", bld, EVP_PKEY_PUBLIC_KEY);
    BN_free(bn);
    BN_free(e);
    return key;
}

EVP_PKEY* RsaPublicKey(const Bytes& n) { return RsaPublicKey(n.data(), n.size()); }

// m is the modulus length and h the length of each CRT part. For 2048 bits, m = 256 and h = 128,
// so the five parts start at 256, 384, 512, 640 and 768, and the blob is 896 bytes. d is e's
// inverse modulo (p-1)(q-1).
EVP_PKEY* RsaKeyPairFromCrt(const unsigned char* blob, unsigned bits) {
    const unsigned m = bits / 8, h = bits / 16;
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* n = BN_bin2bn(blob, static_cast<int>(m), nullptr);
    BIGNUM* c[5];
    for (unsigned i = 0; i < 5; ++i) c[i] = BN_bin2bn(blob + m + i * h, static_cast<int>(h), nullptr);
    BIGNUM *e = BN_new(), *phi = BN_new(), *p1 = BN_new(), *q1 = BN_new(), *d = BN_new();
    BN_set_word(e, 65537);
    BN_sub(p1, c[0], BN_value_one());
    BN_sub(q1, c[1], BN_value_one());
    BN_mul(phi, p1, q1, ctx);
    BN_mod_inverse(d, e, phi, ctx);
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_D, d);
    const char* names[5] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                            OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    // names follows the blob order: p, q, dp, dq, qinv.
    for (int i = 0; i < 5; ++i) OSSL_PARAM_BLD_push_BN(b, names[i], c[i]);
    EVP_PKEY* key = FromData("RSA", b, EVP_PKEY_KEYPAIR);
    // Freed only after FromData, because the builder referenced these BIGNUMs until the key was
    // built.
    for (BIGNUM* x : {n, e, phi, p1, q1, d, c[0], c[1], c[2], c[3], c[4]}) BN_free(x);
    BN_CTX_free(ctx);
    return key;
}

EVP_PKEY* Sm2PublicKey(const unsigned char* x, const unsigned char* y) { return Sm2FromData(nullptr, x, y); }

EVP_PKEY* Sm2PublicKey(const Bytes& xy) {
    return xy.size() == 64 ? Sm2PublicKey(xy.data(), xy.data() + 32) : nullptr;
}

EVP_PKEY* Sm2KeyPair(const unsigned char* d, const unsigned char* x, const unsigned char* y) {
    return Sm2FromData(d, x, y);
}

// set0 hands both BIGNUMs to es, so freeing es frees them too. i2d allocates der, which is freed
// after it is copied.
Bytes Sm2SigToDer(const unsigned char* rs) {
    ECDSA_SIG* es = ECDSA_SIG_new();
    ECDSA_SIG_set0(es, BN_bin2bn(rs, 32, nullptr), BN_bin2bn(rs + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int derLen = i2d_ECDSA_SIG(es, &der);
    Bytes out;
    if (derLen > 0) out.assign(der, der + derLen);
    OPENSSL_free(der);
    ECDSA_SIG_free(es);
    return out;
}

// With k = 128, t = 51: byte 0 is 00 and byte 1 is 01, bytes 2 to 75 are FF, byte 76 is 00, kInfo
// fills bytes 77 to 95, and the digest fills bytes 96 to 127. k must leave room for the leading 00
// 01, the 00 separator and t bytes.
Bytes Pkcs1Sha256Block(const unsigned char* digest, size_t k) {
    static const unsigned char kInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                          0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    const size_t t = sizeof kInfo + 32;
    Bytes block(k, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[k - t - 1] = 0x00;
    memcpy(block.data() + k - t, kInfo, sizeof kInfo);
    memcpy(block.data() + k - 32, digest, 32);
    return block;
}

// Fewer than 96 bytes cannot hold x, y and the 32-byte C3. For a 100-byte input, x is bytes 0 to
// 31, y is bytes 32 to 63, C2 is bytes 64 to 67 and C3 is bytes 68 to 99. C3 is written before C2.
Bytes Sm2CipherToDer(const Bytes& raw) {
    if (raw.size() < 96) return {};
    Bytes body;
    DerItem(body, 0x02, Bytes(raw.begin(), raw.begin() + 32));
    DerItem(body, 0x02, Bytes(raw.begin() + 32, raw.begin() + 64));
    DerItem(body, 0x04, Bytes(raw.end() - 32, raw.end()));
    DerItem(body, 0x04, Bytes(raw.begin() + 64, raw.end() - 32));
    Bytes out;
    DerItem(out, 0x30, body);
    return out;
}

// The SEQUENCE's contents are read with their own offset q. Fixed32 restores x and y to 32 bytes
// after DER trimmed or sign-padded them, and the output returns to the order x, y, C2, C3.
Bytes Sm2CipherFromDer(const Bytes& der) {
    Bytes seq, x, y, c3, c2;
    size_t p = 0, q = 0;
    if (!DerRead(der, p, 0x30, seq) || !DerRead(seq, q, 0x02, x) || !DerRead(seq, q, 0x02, y) ||
        !DerRead(seq, q, 0x04, c3) || !DerRead(seq, q, 0x04, c2) || !Fixed32(x) || !Fixed32(y))
        return {};
    Bytes out(x);
    out.insert(out.end(), y.begin(), y.end());
    out.insert(out.end(), c2.begin(), c2.end());
    out.insert(out.end(), c3.begin(), c3.end());
    return out;
}

// The DER buffer holds private key material, so it is wiped as it is freed. A length of 0 is
// passed when encoding failed.
Bytes PrivateKeyDer(EVP_PKEY* k, bool pkcs8) {
    unsigned char* out = nullptr;
    int n = -1;
    if (pkcs8) {
        PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(k);
        n = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8, &out) : -1;
        PKCS8_PRIV_KEY_INFO_free(p8);
    } else {
        n = i2d_PrivateKey(k, &out);
    }
    Bytes v;
    if (n > 0) v.assign(out, out + n);
    OPENSSL_clear_free(out, n > 0 ? static_cast<size_t>(n) : 0);
    return v;
}

}  // namespace tolva_test

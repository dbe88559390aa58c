/*
 * Provides an OpenSSL-only reference for checking the token's cryptography. Public keys are built
 * from a raw RSA modulus or a 64-byte SM2 point X || Y through the tolva_test helpers. Those keys
 * then verify RSA PKCS#1 v1.5 SHA-256 signatures and SM2 signatures over a given digest, or
 * encrypt with RSA PKCS#1 or SM2. New keys are generated and laid out in the token's key-file
 * record formats, and those records can be parsed back. Each OpenSSL object is held by a
 * unique_ptr with its own deleter, so every early return frees it. Failures come back as false or
 * an empty Bytes, never as an OpenSSL error code.
 */
#include "bsp_openssl.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>

#include "ossl_keys.h"

namespace bsptest {
namespace {

// Deleters let each function return early at any point without leaking OpenSSL objects.
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct CtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// A null key from the helper stays null here; every caller checks it before use.
Pkey RsaPublic(const Bytes& n) { return Pkey(tolva_test::RsaPublicKey(n)); }

Pkey Sm2Public(const Bytes& xy) { return Pkey(tolva_test::Sm2PublicKey(xy)); }

}  // namespace

// Hashes msg and leaves padding to the helper; k is the block length in bytes, normally the
// modulus size.
Bytes Pkcs1Sha256Block(const std::string& msg, size_t k) {
    unsigned char h[32];
    SHA256(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), h);
    return tolva_test::Pkcs1Sha256Block(h, k);
}

bool RsaVerifySha256(const Bytes& n, const std::string& msg, const Bytes& sig) {
    Pkey key = RsaPublic(n);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    if (!key || !md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) <= 0) return false;
    // Only a return of 1 is success; 0 means mismatch and a negative value means error, and both
    // are reported as false.
    return EVP_DigestVerify(md.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                            msg.size()) == 1;
}

bool Sm2VerifyDigest(const Bytes& xy, const Bytes& e, const Bytes& rs) {
    Pkey key = Sm2Public(xy);
    // rs must be r || s, 32 bytes each; EVP expects a DER signature, so it is converted first.
    if (!key || rs.size() != 64) return false;
    Bytes der = tolva_test::Sm2SigToDer(rs.data());
    Ctx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0) return false;
    // EVP_PKEY_verify does no hashing: e must already be the SM2 digest.
    return EVP_PKEY_verify(ctx.get(), der.data(), der.size(), e.data(), e.size()) == 1;
}

bool Sm2NewKey(Bytes* d, Bytes* xy) {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    if (!key) return false;
    BIGNUM* priv = nullptr;
    if (!EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv)) return false;
    // BN_bn2binpad left-pads with zeros, so a small private key still fills 32 bytes.
    d->assign(32, 0);
    BN_bn2binpad(priv, d->data(), 32);
    // The clearing free wipes the private key from memory before releasing it.
    BN_clear_free(priv);
    unsigned char pub[65];
    size_t len = 0;
    // 65 bytes is an uncompressed point: 04 || X || Y.
    if (!EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof(pub), &len) || len != 65)
        return false;
    // Drops the 04 prefix to give the 64-byte X || Y used everywhere here.
    xy->assign(pub + 1, pub + 65);
    return true;
}

Bytes Sm2EncryptRaw(const Bytes& xy, const std::string& msg) {
    Pkey key = Sm2Public(xy);
    // A null key leads to a null context, which the next check turns into an empty result.
    Ctx ctx(key ? EVP_PKEY_CTX_new(key.get(), nullptr) : nullptr);
    size_t len = 0;
    const unsigned char* m = reinterpret_cast<const unsigned char*>(msg.data());
    // The first encrypt call, with a null output, only reports the maximum ciphertext length.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || EVP_PKEY_encrypt(ctx.get(), nullptr, &len, m, msg.size()) <= 0)
        return {};
    Bytes der(len);
    if (EVP_PKEY_encrypt(ctx.get(), der.data(), &len, m, msg.size()) <= 0) return {};
    // The second call writes the real length, which can be below the first estimate.
    der.resize(len);
    // Converts OpenSSL's DER ciphertext to the raw C1 || C2 || C3 layout.
    return tolva_test::Sm2CipherFromDer(der);
}

// Key-file records of the token: RSA public 81 len n 82 03 01 00 01; SM2
// public 78 20 X 79 20 Y; SM2 private 64 20 d.
Bytes RsaModulusFromRecord(const Bytes& rec, size_t k) {
    // A length byte of 0 stands for 256, so k = 256 needs rec[1] = 0 and k = 128 needs 0x80; the
    // exponent bytes after n are not checked.
    if (rec.size() < 2 + k || rec[0] != 0x81 || (rec[1] ? rec[1] : 256) != k) return {};
    return Bytes(rec.begin() + 2, rec.begin() + 2 + static_cast<long>(k));
}

Bytes Sm2PointFromRecord(const Bytes& rec) {
    // 68 = 2 + 32 + 2 + 32, with the tag and length bytes checked at offsets 0, 1, 34 and 35.
    if (rec.size() < 68 || rec[0] != 0x78 || rec[1] != 0x20 || rec[34] != 0x79 || rec[35] != 0x20) return {};
    Bytes xy(rec.begin() + 2, rec.begin() + 34);
    xy.insert(xy.end(), rec.begin() + 36, rec.begin() + 68);
    return xy;
}

// The length byte is always 0x20, so d is expected to be the 32 bytes Sm2NewKey gives.
Bytes Sm2PrivateRecord(const Bytes& d) {
    Bytes r = {0x64, 0x20};
    r.insert(r.end(), d.begin(), d.end());
    return r;
}

Bytes Sm2PublicRecord(const Bytes& xy) {
    Bytes r = {0x78, 0x20};
    // xy must hold 64 bytes: X is the first 32 and Y the rest.
    r.insert(r.end(), xy.begin(), xy.begin() + 32);
    r.insert(r.end(), {0x79, 0x20});
    r.insert(r.end(), xy.begin() + 32, xy.end());
    return r;
}

namespace {
Bytes BnFixed(const BIGNUM* bn, size_t len) {
    Bytes out(len);
    // BN_bn2binpad returns -1 when the number does not fit in len bytes, and that becomes an empty
    // result.
    if (BN_bn2binpad(bn, out.data(), static_cast<int>(len)) < 0) out.clear();
    return out;
}
}  // namespace

bool RsaNewKey(unsigned bits, Bytes* pubRec, Bytes* priRec, Bytes* n) {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
    if (!key) return false;
    // The order of these names fixes the record tags C1 to C5: p, q, dp, dq, qinv.
    const char* names[] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &bn) != 1) return false;
    *n = BnFixed(bn, bits / 8);
    BN_free(bn);
    // The length byte is truncated to one byte, so 2048 bits gives 256 & 0xFF = 0, matching the
    // 0-means-256 rule of RsaModulusFromRecord.
    pubRec->assign({0x81, static_cast<unsigned char>((bits / 8) & 0xFF)});
    pubRec->insert(pubRec->end(), n->begin(), n->end());
    // Tag 82, length 3, then 01 00 01, the exponent 65537.
    pubRec->insert(pubRec->end(), {0x82, 0x03, 0x01, 0x00, 0x01});
    priRec->clear();
    for (int i = 0; i < 5; ++i) {
        bn = nullptr;
        if (EVP_PKEY_get_bn_param(key.get(), names[i], &bn) != 1) return false;
        // Each CRT component is padded to half the modulus length, e.g. 128 bytes for a 2048-bit
        // key.
        Bytes v = BnFixed(bn, bits / 16);
        BN_free(bn);
        if (v.empty()) return false;
        priRec->push_back(static_cast<unsigned char>(0xC1 + i));
        priRec->push_back(static_cast<unsigned char>(bits / 16));
        priRec->insert(priRec->end(), v.begin(), v.end());
    }
    // An empty n left by a failed BnFixed fails the result here.
    return n->size() == bits / 8;
}

Bytes RsaEncryptPkcs1(const Bytes& n, const std::string& msg) {
    Pkey key = RsaPublic(n);
    if (!key) return {};
    Ctx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    size_t len = 0;
    // The size query with a null output must succeed before the buffer is allocated.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1)
        return {};
    Bytes out(len);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1)
        return {};
    // Trims the buffer to the length the second call actually wrote.
    out.resize(len);
    return out;
}

}  // namespace bsptest

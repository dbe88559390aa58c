// Independent cryptography for the tests: OpenSSL EVP only.
#pragma once

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

#include "CardTypes.h"
#include "ossl_keys.h"

namespace vt {
namespace test {

// Lets Pkey release its key through EVP_PKEY_free when it goes out of scope.
struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline Pkey RsaPublicKey(const Bytes& n) { return Pkey(tolva_test::RsaPublicKey(n)); }

inline Pkey Sm2PublicKey(const Bytes& x, const Bytes& y) {
    // Only 32-byte coordinates are taken; anything else yields an empty Pkey, which Sm2VerifyEvp
    // treats as a failed check.
    if (x.size() != 32 || y.size() != 32) return nullptr;
    return Pkey(tolva_test::Sm2PublicKey(x.data(), y.data()));
}

inline Bytes EvpDigest(const char* name, const Bytes& in) {
    // Sized for the largest digest, then cut to the n bytes written: 32 for "SHA256" or "SM3", 20
    // for "SHA1".
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr);
    EVP_MD_free(md);
    out.resize(n);
    return out;
}

// Two-key triple DES in ECB mode with padding off, so the input must be whole 8-byte blocks and
// the output has the same length; the extra 16 bytes are only headroom.
inline Bytes Evp3Des(const Bytes& key, const Bytes& in, bool enc) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key.data(), nullptr, enc ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(in.size() + 16);
    int n1 = 0, n2 = 0;
    EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), int(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(n1 + n2));
    return out;
}

inline Bytes RsaEncryptPkcs1(EVP_PKEY* key, const Bytes& in) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    size_t n = 0;
    // The first call passes no output buffer and only reports the size needed; if the second call
    // fails, the result is empty.
    EVP_PKEY_encrypt(ctx, nullptr, &n, in.data(), in.size());
    Bytes out(n);
    int ok = EVP_PKEY_encrypt(ctx, out.data(), &n, in.data(), in.size());
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok == 1 ? n : 0);
    return out;
}

}  // namespace test
}  // namespace vt

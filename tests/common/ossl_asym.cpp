/*
 * Wraps OpenSSL for the SM2, RSA, SM3, SHA-256 and SM4 operations the tests compare the token's
 * results with. SM2 signing and verifying go through a digest context bound to the fixed ID kId,
 * and signatures cross between the 64-byte r‖s form and DER through Sm2SigToDer and the d2i parse;
 * SM2 ciphertexts cross between raw form and DER through Sm2CipherFromDer and Sm2CipherToDer. Sm2E
 * builds by hand the digest that the SM2 signers compute from the same ID and a public key. The
 * signing, RSA and decrypting helpers give empty Bytes when an OpenSSL step fails, and the
 * verifiers give false.
 */
#include "ossl_asym.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>

namespace tolva_test {

namespace {

Bytes Digest(const EVP_MD* md, const Bytes& m) {
    // Sized for the largest digest, then cut to the n bytes written: 32 for SHA-256 and for SM3.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(m.data(), m.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

Bytes Hex(const char* h) {
    Bytes out;
    // Reads two characters at a time; a trailing odd character is dropped.
    for (size_t i = 0; h[i] && h[i + 1]; i += 2) out.push_back(static_cast<unsigned char>(std::stoi(std::string(h + i, 2), nullptr, 16)));
    return out;
}

// The same 16 bytes feed Sm2E and OpenSSL's SM2 ID, so both paths hash the same data.
const char kId[] = "1234567812345678";

}  // namespace

Bytes Sha256(const Bytes& m) { return Digest(EVP_sha256(), m); }
Bytes Sm3(const Bytes& m) { return Digest(EVP_sm3(), m); }

Bytes Sm2E(const unsigned char* x, const unsigned char* y, const Bytes& msg) {
    // 0x0080 is the ID's length in bits, 16 × 8 = 128, as two big-endian bytes.
    Bytes z = {0x00, 0x80};
    z.insert(z.end(), kId, kId + 16);
    for (const char* c : {"FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC",
                          "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93",
                          "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7",
                          "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0"}) {
        Bytes v = Hex(c);
        z.insert(z.end(), v.begin(), v.end());
    }
    z.insert(z.end(), x, x + 32);
    z.insert(z.end(), y, y + 32);
    Bytes e = Sm3(z);
    e.insert(e.end(), msg.begin(), msg.end());
    // The result is SM3 of the first hash followed by the message.
    return Sm3(e);
}

namespace {

EVP_MD_CTX* Sm2Md(EVP_PKEY* key, bool sign) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(key, nullptr);
    // The ID goes on the key context, which the digest context then uses for the init below
    // instead of making its own.
    EVP_PKEY_CTX_set1_id(pc, kId, 16);
    EVP_MD_CTX_set_pkey_ctx(md, pc);
    int ok = sign ? EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, key)
                  : EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key);
    if (ok != 1) {
        EVP_MD_CTX_free(md);
        // On failure both contexts are freed, since the digest context does not release a key
        // context attached this way.
        EVP_PKEY_CTX_free(pc);
        return nullptr;
    }
    return md;
}

void FreeSm2Md(EVP_MD_CTX* md) {
    // The key context is fetched before the digest context is freed, because only this call
    // releases it.
    EVP_PKEY_CTX* pc = EVP_MD_CTX_get_pkey_ctx(md);
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pc);
}

}  // namespace

bool OsslSm2VerifyMsg(EVP_PKEY* pub, const Bytes& msg, const unsigned char* rs) {
    EVP_MD_CTX* md = Sm2Md(pub, false);
    if (!md) return false;
    // OpenSSL verifies DER, so the 64-byte r‖s input is converted first.
    Bytes der = Sm2SigToDer(rs);
    int ok = EVP_DigestVerify(md, der.data(), der.size(), msg.data(), msg.size());
    FreeSm2Md(md);
    return ok == 1;
}

Bytes OsslSm2SignMsg(EVP_PKEY* key, const Bytes& msg) {
    EVP_MD_CTX* md = Sm2Md(key, true);
    if (!md) return {};
    size_t n = 0;
    // A first call with no buffer reports the largest DER size; the second gives the actual length
    // in n.
    EVP_DigestSign(md, nullptr, &n, msg.data(), msg.size());
    Bytes der(n);
    if (EVP_DigestSign(md, der.data(), &n, msg.data(), msg.size()) != 1) n = 0;
    FreeSm2Md(md);
    der.resize(n);
    const unsigned char* p = der.data();
    // A failed sign leaves der empty, so this parse fails and the result is empty.
    ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    if (!s) return {};
    Bytes rs(64);
    // r and s are each left-padded with zeros to 32 bytes.
    BN_bn2binpad(ECDSA_SIG_get0_r(s), rs.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(s), rs.data() + 32, 32);
    ECDSA_SIG_free(s);
    return rs;
}

Bytes OsslSm2Encrypt(EVP_PKEY* pub, const Bytes& msg) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pub, nullptr);
    size_t n = 0;
    Bytes der;
    if (EVP_PKEY_encrypt_init(c) == 1 && EVP_PKEY_encrypt(c, nullptr, &n, msg.data(), msg.size()) == 1) {
        der.resize(n);
        if (EVP_PKEY_encrypt(c, der.data(), &n, msg.data(), msg.size()) == 1)
            der.resize(n);
        else
            der.clear();
    }
    EVP_PKEY_CTX_free(c);
    // The DER ciphertext is converted out of DER here; der is empty when encryption failed.
    return Sm2CipherFromDer(der);
}

Bytes OsslSm2Decrypt(EVP_PKEY* key, const Bytes& raw) {
    // The raw input is put into DER before OpenSSL decrypts it.
    Bytes der = Sm2CipherToDer(raw);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
    size_t n = 0;
    Bytes out;
    if (EVP_PKEY_decrypt_init(c) == 1 && EVP_PKEY_decrypt(c, nullptr, &n, der.data(), der.size()) == 1) {
        out.resize(n);
        if (EVP_PKEY_decrypt(c, out.data(), &n, der.data(), der.size()) == 1)
            out.resize(n);
        else
            out.clear();
    }
    EVP_PKEY_CTX_free(c);
    return out;
}

namespace {

EVP_PKEY_CTX* RsaCtx(EVP_PKEY* k) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k, nullptr);
    return c;
}

}  // namespace

bool OsslRsaVerifySha256(EVP_PKEY* pub, const Bytes& digest, const Bytes& sig) {
    EVP_PKEY_CTX* c = RsaCtx(pub);
    // PKCS#1 v1.5 with SHA-256 named, so digest must already be the 32-byte SHA-256 of the
    // message, for example from Sha256.
    bool ok = EVP_PKEY_verify_init(c) == 1 && EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(c, EVP_sha256()) == 1 &&
              EVP_PKEY_verify(c, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(c);
    return ok;
}

Bytes OsslRsaSignSha256(EVP_PKEY* key, const Bytes& digest) {
    EVP_PKEY_CTX* c = RsaCtx(key);
    size_t n = 0;
    Bytes sig;
    if (EVP_PKEY_sign_init(c) == 1 && EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_CTX_set_signature_md(c, EVP_sha256()) == 1 &&
        EVP_PKEY_sign(c, nullptr, &n, digest.data(), digest.size()) == 1) {
        sig.resize(n);
        if (EVP_PKEY_sign(c, sig.data(), &n, digest.data(), digest.size()) != 1) sig.clear();
    }
    EVP_PKEY_CTX_free(c);
    return sig;
}

Bytes OsslRsaEncrypt(EVP_PKEY* pub, const Bytes& msg) {
    EVP_PKEY_CTX* c = RsaCtx(pub);
    size_t n = 0;
    Bytes out;
    if (EVP_PKEY_encrypt_init(c) == 1 && EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_encrypt(c, nullptr, &n, msg.data(), msg.size()) == 1) {
        out.resize(n);
        if (EVP_PKEY_encrypt(c, out.data(), &n, msg.data(), msg.size()) != 1) out.clear();
    }
    EVP_PKEY_CTX_free(c);
    return out;
}

Bytes OsslRsaDecrypt(EVP_PKEY* key, const Bytes& ct) {
    EVP_PKEY_CTX* c = RsaCtx(key);
    size_t n = 0;
    Bytes out;
    if (EVP_PKEY_decrypt_init(c) == 1 && EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_decrypt(c, nullptr, &n, ct.data(), ct.size()) == 1) {
        out.resize(n);
        if (EVP_PKEY_decrypt(c, out.data(), &n, ct.data(), ct.size()) == 1)
            out.resize(n);
        else
            out.clear();
    }
    EVP_PKEY_CTX_free(c);
    return out;
}

// Returns a key the caller frees with EVP_PKEY_free, or nullptr when generation fails.
EVP_PKEY* OsslRsaGenerate(unsigned bits, unsigned long e) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY* k = nullptr;
    BIGNUM* be = BN_new();
    BN_set_word(be, e);
    if (EVP_PKEY_keygen_init(c) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(c, static_cast<int>(bits)) == 1 &&
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(c, be) == 1)
        EVP_PKEY_keygen(c, &k);
    BN_free(be);
    EVP_PKEY_CTX_free(c);
    return k;
}

Bytes OsslRsaPrivateDer(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    // "type-specific" private key: PKCS#1 RSAPrivateKey.
    int n = i2d_PrivateKey(key, &der);
    Bytes out;
    if (n > 0) out.assign(der, der + n);
    OPENSSL_free(der);
    return out;
}

Bytes OsslRsaModulus(EVP_PKEY* key) {
    BIGNUM* n = nullptr;
    Bytes out;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1) {
        // Big-endian with no leading zero bytes, so 128 bytes for a 1024-bit modulus.
        out.resize(static_cast<size_t>(BN_num_bytes(n)));
        BN_bn2bin(n, out.data());
    }
    BN_free(n);
    return out;
}

Bytes OsslSm4Ecb(const Bytes& key, const Bytes& data) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    Bytes out(data.size() + 16);
    int n = 0, m = 0;
    // SM4 takes a 16-byte key, so key must hold at least that many bytes.
    EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, key.data(), nullptr);
    // With padding off, data must be a whole number of 16-byte blocks, and the final call writes
    // nothing.
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

}  // namespace tolva_test

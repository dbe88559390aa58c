// OpenSSL as the independent side of the RSA and SM2 cross-checks: SM2
// signatures over messages (Z and e computed by OpenSSL or from the curve
// constants here), SM2 and RSA encryption, RSA PKCS#1 signatures.
#pragma once

#include <openssl/evp.h>

#include <vector>

#include "ossl_keys.h"

namespace tolva_test {

struct PKey {
    EVP_PKEY* p = nullptr;
    explicit PKey(EVP_PKEY* k = nullptr) : p(k) {}
    ~PKey() { EVP_PKEY_free(p); }
    PKey(const PKey&) = delete;
    PKey& operator=(const PKey&) = delete;
};

Bytes Sha256(const Bytes& m);
Bytes Sm3(const Bytes& m);
// e = SM3(Z || M) with the default identifier, Z computed from the curve
// constants here (independent of the library).
Bytes Sm2E(const unsigned char* x, const unsigned char* y, const Bytes& msg);
// OpenSSL's own SM2 verification of a message (it computes Z and e itself).
bool OsslSm2VerifyMsg(EVP_PKEY* pub, const Bytes& msg, const unsigned char* rs);
// OpenSSL's SM2 signature of a message, as r || s.
Bytes OsslSm2SignMsg(EVP_PKEY* key, const Bytes& msg);
// SM2 encryption and decryption, ciphertext as x || y || C2 || C3.
Bytes OsslSm2Encrypt(EVP_PKEY* pub, const Bytes& msg);
Bytes OsslSm2Decrypt(EVP_PKEY* key, const Bytes& raw);
// RSA PKCS#1 v1.5: verification of a SHA-256 digest, signing, encryption, decryption.
bool OsslRsaVerifySha256(EVP_PKEY* pub, const Bytes& digest, const Bytes& sig);
Bytes OsslRsaSignSha256(EVP_PKEY* key, const Bytes& digest);
Bytes OsslRsaEncrypt(EVP_PKEY* pub, const Bytes& msg);
Bytes OsslRsaDecrypt(EVP_PKEY* key, const Bytes& ct);
// A generated RSA key with e = 65537 (or another exponent).
EVP_PKEY* OsslRsaGenerate(unsigned bits, unsigned long e = 65537);
// PKCS#1 RSAPrivateKey DER of a key.
Bytes OsslRsaPrivateDer(EVP_PKEY* key);
// Modulus bytes of an RSA key.
Bytes OsslRsaModulus(EVP_PKEY* key);
// SM4 ECB encryption of whole blocks.
Bytes OsslSm4Ecb(const Bytes& key, const Bytes& data);

}  // namespace tolva_test

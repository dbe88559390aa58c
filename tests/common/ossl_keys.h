// OpenSSL key objects and SM2 ciphertext conversion for cross-checks in the
// tests and benchmarks. Keys are returned owned by the caller (EVP_PKEY_free),
// nullptr on failure.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <vector>

namespace tolva_test {

using Bytes = std::vector<unsigned char>;

// RSA public key n (len bytes, big-endian), e = 65537.
EVP_PKEY* RsaPublicKey(const unsigned char* n, size_t len);
EVP_PKEY* RsaPublicKey(const Bytes& n);
// RSA key pair from n || p || q || dp || dq || qinv (bits/8 + 5 * bits/16
// bytes), e = 65537; d is derived from p and q.
EVP_PKEY* RsaKeyPairFromCrt(const unsigned char* blob, unsigned bits);
// SM2 public key from the 32-byte coordinates.
EVP_PKEY* Sm2PublicKey(const unsigned char* x, const unsigned char* y);
// The same from x || y; nullptr unless 64 bytes.
EVP_PKEY* Sm2PublicKey(const Bytes& xy);
// SM2 key pair from the 32-byte private value and coordinates.
EVP_PKEY* Sm2KeyPair(const unsigned char* d, const unsigned char* x, const unsigned char* y);

// The private key as DER: PKCS#8 PrivateKeyInfo, or the key type's own
// form (PKCS#1 RSAPrivateKey, ECPrivateKey); empty on failure.
Bytes PrivateKeyDer(EVP_PKEY* k, bool pkcs8);

// SM2 signature r || s (32 bytes each) as DER, the form OpenSSL verifies.
Bytes Sm2SigToDer(const unsigned char* rs);
// 00 01 FF.. 00 DigestInfo(SHA-256) digest (32 bytes), k bytes.
Bytes Pkcs1Sha256Block(const unsigned char* digest, size_t k);

// SM2 ciphertext x || y || C2 || C3 (C3 32 bytes) to OpenSSL's DER
// SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING C2 }.
Bytes Sm2CipherToDer(const Bytes& raw);
// The reverse; empty when the DER is not of that shape.
Bytes Sm2CipherFromDer(const Bytes& der);

}  // namespace tolva_test

// Key pairs brought onto the token from outside: the DER forms the module
// accepts and the records the token keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "token_comm.h"

// Key material that is not a usable key pair (bad encoding, sizes, exponent
// or parts that do not belong together).
#define K_BAD_KEY (-4)

inline void KWipe(void* p, size_t n) {
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n--) *v++ = 0;
}

// RSA key pair, big-endian values without leading zeros. Wiped when destroyed.
struct KRsaKey {
    std::vector<uint8_t> n, e, d, p, q, dp, dq, qinv;
    KRsaKey() = default;
    KRsaKey(const KRsaKey&) = delete;
    KRsaKey& operator=(const KRsaKey&) = delete;
    ~KRsaKey() {
        for (auto* v : {&n, &e, &d, &p, &q, &dp, &dq, &qinv}) KWipe(v->data(), v->size());
    }
};

// PKCS#1 RSAPrivateKey, or the same inside a PKCS#8 PrivateKeyInfo; bytes
// behind the outer element (block padding) are ignored.
bool KParseRSAPrivateDER(const uint8_t* pbDer, uint32_t ulLen, KRsaKey* pKey);
// PKCS#1 RSAPrivateKey of the key.
std::vector<uint8_t> KComposeRSAPrivateDER(const KRsaKey& key);
// The key as the token and the host RSA code take it: modulus of 64, 96, 128
// or 256 bytes, exponent 65537, CRT parts that agree with the modulus.
// blob: modulus || p || q || dp || dq || qinv (7 * bits / 16 bytes).
int KCheckRSAKey(const KRsaKey& key, std::vector<uint8_t>* pBlob);

// ECPrivateKey of the SM2 curve: d (32 bytes) and X || Y computed from d.
// A public key in the encoding must be that of d.
bool KParseSM2PrivateDER(const uint8_t* pbDer, uint32_t ulLen, uint8_t* pbD, uint8_t* pbXY);
std::vector<uint8_t> KComposeSM2PrivateDER(const uint8_t* pbD, const uint8_t* pbXY);
// X || Y of d; false for a d outside [1, n - 2].
bool KSM2PublicOf(const uint8_t* pbD, uint8_t* pbXY);

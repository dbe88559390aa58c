// SM2 over the recommended 256-bit curve, keys and data as big-endian bytes.
#pragma once

#include <cstdint>

constexpr int SM2_OK = 0;
constexpr int SM2_ERR_BUFFER = 1003;    // output too small, needed length stored
constexpr int SM2_ERR_VERIFY = 1005;    // signature does not verify
constexpr int SM2_ERR_C3 = 1006;        // ciphertext hash mismatch
constexpr int SM2_ERR_PARAM = 1111;     // bad argument, point at infinity, zero key stream

constexpr unsigned int SM2_CIPHER_OVERHEAD = 97;  // 04 || x1 || y1 || C3
constexpr unsigned int SM2_SIGNATURE_LEN = 64;    // r || s

struct SM2_PUBKEY {
  unsigned int bits;       // 256
  unsigned char x[32];
  unsigned char y[32];
};

struct SM2_PRIKEY {
  unsigned int bits;       // 256
  unsigned char d[32];
};

int SM2_GenKey(SM2_PRIKEY* priv, SM2_PUBKEY* pub);
// e: the 32-byte digest over Z and the message.
int SM2_Sign(const SM2_PRIKEY* priv, const unsigned char* e, unsigned int eLen, unsigned char* sig,
             unsigned int* sigLen);
int SM2_Verify(const SM2_PUBKEY* pub, const unsigned char* e, unsigned int eLen, const unsigned char* sig,
               unsigned int sigLen);
// Ciphertext: 04 || x1 || y1 || C2 || C3 (message length + 97 bytes).
int SM2_Enc(const SM2_PUBKEY* pub, const unsigned char* msg, unsigned int msgLen, unsigned char* out,
            unsigned int* outLen);
int SM2_Dec(const SM2_PRIKEY* priv, const unsigned char* cipher, unsigned int cipherLen, unsigned char* out,
            unsigned int* outLen);
// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA), 32 bytes.
int SM2_GetZVal(const SM2_PUBKEY* pub, const unsigned char* id, unsigned int idLen, unsigned char* z);
// Key derivation with SM3 and a 32-bit counter from 1.
int SM2_KDF(const unsigned char* z, unsigned int zLen, unsigned char* out, unsigned int len);
// k: random value in [1, n) of `words` 32-bit words, n and k big-endian.
int SM2_GenRand(const unsigned char* n, unsigned char* k, unsigned int words);
// Points are x || y (64 bytes). r = k * p; r = p + q.
int SM2_Mult(const unsigned char* k, const unsigned char* p, unsigned char* r);
int SM2_Add(const unsigned char* p, const unsigned char* q, unsigned char* r);

// RSA key records, result codes and the block-level RSA operations.
#pragma once

#include "r_random.h"

constexpr unsigned int MIN_RSA_MODULUS_BITS = 508;
constexpr unsigned int MAX_RSA_MODULUS_BITS = 2048;
constexpr unsigned int MAX_RSA_MODULUS_LEN = (MAX_RSA_MODULUS_BITS + 7) / 8;
constexpr unsigned int MAX_RSA_PRIME_BITS = (MAX_RSA_MODULUS_BITS + 1) / 2;
constexpr unsigned int MAX_RSA_PRIME_LEN = (MAX_RSA_PRIME_BITS + 7) / 8;

// Result codes.
constexpr int RE_CONTENT_ENCODING = 0x0400;
constexpr int RE_DATA = 0x0401;
constexpr int RE_DIGEST_ALGORITHM = 0x0402;
constexpr int RE_ENCODING = 0x0403;
constexpr int RE_KEY = 0x0404;
constexpr int RE_KEY_ENCODING = 0x0405;
constexpr int RE_LEN = 0x0406;
constexpr int RE_MODULUS_LEN = 0x0407;
constexpr int RE_NEED_RANDOM = 0x0408;
constexpr int RE_PRIVATE_KEY = 0x0409;
constexpr int RE_PUBLIC_KEY = 0x040a;
constexpr int RE_SIGNATURE = 0x040b;
constexpr int RE_SIGNATURE_ENCODING = 0x040c;
constexpr int RE_ENCRYPTION_ALGORITHM = 0x040d;

// All numbers big-endian, right-aligned in their arrays.
struct R_RSA_PUBLIC_KEY {
  unsigned int bits;
  unsigned char modulus[MAX_RSA_MODULUS_LEN];
  unsigned char exponent[MAX_RSA_MODULUS_LEN];
};

struct R_RSA_PRIVATE_KEY {
  unsigned int bits;
  unsigned char modulus[MAX_RSA_MODULUS_LEN];
  unsigned char publicExponent[MAX_RSA_MODULUS_LEN];
  unsigned char exponent[MAX_RSA_MODULUS_LEN];
  unsigned char prime[2][MAX_RSA_PRIME_LEN];           // p, q
  unsigned char primeExponent[2][MAX_RSA_PRIME_LEN];   // d mod (p-1), d mod (q-1)
  unsigned char coefficient[MAX_RSA_PRIME_LEN];        // q^-1 mod p
};

// PKCS#1 v1.5: type 02 encryption with the public key, type 01 with the
// private key; the decrypt functions check and strip the matching type.
int RSAPublicEncrypt(unsigned char* output, unsigned int* outputLen, const unsigned char* input,
                     unsigned int inputLen, const R_RSA_PUBLIC_KEY* publicKey, R_RANDOM_STRUCT* randomStruct);
int RSAPublicDecrypt(unsigned char* output, unsigned int* outputLen, const unsigned char* input,
                     unsigned int inputLen, const R_RSA_PUBLIC_KEY* publicKey);
int RSAPrivateEncrypt(unsigned char* output, unsigned int* outputLen, const unsigned char* input,
                      unsigned int inputLen, const R_RSA_PRIVATE_KEY* privateKey);
int RSAPrivateDecrypt(unsigned char* output, unsigned int* outputLen, const unsigned char* input,
                      unsigned int inputLen, const R_RSA_PRIVATE_KEY* privateKey);

// Raw operations: input as a number below the modulus; output is exactly the
// modulus length. The private one uses the CRT components only.
int RSAPublicBlock(unsigned char* output, unsigned int* outputLen, const unsigned char* input,
                   unsigned int inputLen, const R_RSA_PUBLIC_KEY* publicKey);
int RSAPrivateBlock(unsigned char* output, unsigned int* outputLen, const unsigned char* input,
                    unsigned int inputLen, const R_RSA_PRIVATE_KEY* privateKey);

// RSA key-pair generation and consistency check.
#pragma once

#include "rsa.h"

struct R_RSA_PROTO_KEY {
  unsigned int bits;   // modulus length
  int useFermat4;      // public exponent 65537 when non-zero, else 3
};

// 0 or an RE_ code.
int R_GenerateKeyPair(R_RSA_PUBLIC_KEY* publicKey, R_RSA_PRIVATE_KEY* privateKey,
                      const R_RSA_PROTO_KEY* protoKey, R_RANDOM_STRUCT* randomStruct);
// Checks that n = p*q, the CRT exponents and the coefficient agree (and the
// private exponent when present). 0 or RE_PRIVATE_KEY / RE_MODULUS_LEN.
int R_KeyPairExam(const R_RSA_PRIVATE_KEY* privateKey);

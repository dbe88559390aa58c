// Byte-string RSA interface used by the upper layers.
//
// Keys: public = modulus (bits/8 bytes, exponent 65537 implied);
// private blob = modulus || p || q || dp || dq || qinv, the last five
// bits/16 bytes each (7*bits/16 bytes in all).
// mode 1 = raw, anything else = PKCS#1 v1.5.
// Each call clears and then records the calling thread's last result code.
#pragma once

constexpr int RSA_MODE_RAW = 1;
constexpr int RSA_MODE_PKCS1 = 0;

// Return the number of bytes written to out (0 on failure).
int PublicEncrypt(unsigned int bits, const unsigned char* modulus, const unsigned char* in,
                  unsigned int inLen, unsigned char* out, int mode);
int PublicDecrypt(unsigned int bits, const unsigned char* modulus, const unsigned char* in,
                  unsigned int inLen, unsigned char* out, int mode);
int PrivateEncrypt(unsigned int bits, const unsigned char* privBlob, const unsigned char* in,
                   unsigned int inLen, unsigned char* out, int mode);
int PrivateDecrypt(unsigned int bits, const unsigned char* privBlob, const unsigned char* in,
                   unsigned int inLen, unsigned char* out, int mode);

// Writes the private blob (7*bits/16 bytes) for e = 65537; returns its
// length, 0 on failure. bits: 1024 or 2048 (any multiple of 16 from 512).
int RSAGenerateKeyPair(unsigned int bits, unsigned char* out);
// Records 0 when the blob is consistent, an RE_ code otherwise; returns 0.
int RSAKeyPairExam(unsigned int bits, const unsigned char* privBlob);

// Text of the last recorded result code, and the code itself.
const char* GetErrorString();
int GetLastRSAResult();

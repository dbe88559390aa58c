// MD5, HMAC-MD5 and MD4. Final functions take the digest first.
#pragma once

#include <cstdint>

// Call order per message: Init, then any number of Update calls, then Final; the same order holds
// for the HMAC and MD4 functions below.
constexpr unsigned int MD5_DIGEST_LEN = 16;
constexpr unsigned int MD4_DIGEST_LEN = 16;

struct MD5Context {
  // Fixed-size, 8-byte-aligned state buffer whose layout belongs to the implementation; callers
  // reach it through the functions below.
  alignas(8) unsigned char opaque[96];
};
struct MD4Context {
  alignas(8) unsigned char opaque[96];
};
struct HMacMD5Context {
  // Two separate MD5 states, named for the inner and outer passes of HMAC.
  MD5Context inner, outer;
};

void MD5Init(MD5Context* ctx);
void MD5Update(MD5Context* ctx, const unsigned char* data, unsigned int len);
void MD5Final(unsigned char digest[MD5_DIGEST_LEN], MD5Context* ctx);

void HMac_MD5Init(HMacMD5Context* ctx, const unsigned char* key, unsigned int keyLen);
void HMac_MD5Update(HMacMD5Context* ctx, const unsigned char* data, unsigned int len);
void HMac_MD5Final(unsigned char digest[MD5_DIGEST_LEN], HMacMD5Context* ctx);

void MD4Init(MD4Context* ctx);
void MD4Update(MD4Context* ctx, const unsigned char* data, unsigned int len);
void MD4Final(unsigned char digest[MD4_DIGEST_LEN], MD4Context* ctx);

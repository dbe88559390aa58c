// SHA-1 and HMAC-SHA-1.
#pragma once

#include <cstdint>

constexpr unsigned int A_SHA_DIGEST_LEN = 20;

struct A_SHA_CTX {
  // Storage for the library's SHA-1 state; sha.cpp checks at compile time that it fits. Callers
  // never read it.
  alignas(8) unsigned char opaque[104];
};

// Two SHA-1 states for HMAC; message updates go to inner only.
struct A_HMAC_SHA_CTX {
  A_SHA_CTX inner;
  A_SHA_CTX outer;
};

void A_SHAInit(A_SHA_CTX* ctx);
void A_SHAUpdate(A_SHA_CTX* ctx, const unsigned char* data, unsigned int len);
void A_SHAFinal(A_SHA_CTX* ctx, unsigned char digest[A_SHA_DIGEST_LEN]);

void A_HMac_SHAInit(A_HMAC_SHA_CTX* ctx, const unsigned char* key, unsigned int keyLen);
void A_HMac_SHAUpdate(A_HMAC_SHA_CTX* ctx, const unsigned char* data, unsigned int len);
void A_HMAC_SHAFinal(A_HMAC_SHA_CTX* ctx, unsigned char digest[A_SHA_DIGEST_LEN]);

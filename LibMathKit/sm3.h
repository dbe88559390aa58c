// SM3 hash.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr unsigned int SM3_DIGEST_LEN = 32;

struct SM3Context {
  uint32_t state[8];
  uint64_t total;            // bytes hashed so far
  unsigned char block[64];
  unsigned int used;         // bytes pending in block
};

void SM3_Init(SM3Context* ctx);
void SM3_Update(SM3Context* ctx, const unsigned char* data, size_t len);
void SM3_Final(SM3Context* ctx, unsigned char digest[SM3_DIGEST_LEN]);
// One-shot convenience.
void SM3_Hash(const unsigned char* data, size_t len, unsigned char digest[SM3_DIGEST_LEN]);

// SM4 block cipher in ECB and CBC mode.
#pragma once

#include <cstdint>

constexpr int SM4_ECB = 1;
constexpr int SM4_CBC = 2;
constexpr int SM4_ENCRYPT = 0;
constexpr int SM4_DECRYPT = 1;

// Result codes.
constexpr int SM4_ERR_PARAM = 1000;    // missing key / IV / data
constexpr int SM4_ERR_LEN = 1003;      // not a multiple of 16
constexpr int SM4_ERR_MODE = 1004;     // mode neither ECB nor CBC
constexpr int SM4_ERR_CONTEXT = 1111;  // no context, or keyed for the other direction

struct sm4_context {
  uint32_t sk[32];         // round keys in the order of use
  unsigned char iv[16];    // CBC chaining value
  int mode;                // SM4_ECB or SM4_CBC
  int decrypt;             // SM4_ENCRYPT or SM4_DECRYPT
};

int sm4_key(sm4_context* ctx, int decrypt, const unsigned char key[16], int mode, const unsigned char* iv);
// Whole blocks only; in and out may be the same buffer.
int sm4_enc(sm4_context* ctx, const unsigned char* in, unsigned int len, unsigned char* out);
int sm4_dec(sm4_context* ctx, const unsigned char* in, unsigned int len, unsigned char* out);

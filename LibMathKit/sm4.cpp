/*
 * Implements the SM4 block cipher over whole 16-byte blocks in ECB and CBC mode. sm4_key expands a
 * 16-byte key into 32 round keys, stores them reversed for decryption, and records the mode, the
 * direction and the CBC chaining value in the context. sm4_enc and sm4_dec first check that the
 * context was keyed for their own direction, then run Crypt on each block. In CBC mode the
 * context's iv is updated after every block, so a message split across several calls chains as if
 * it were sent in one. To switch direction, the context must be keyed again.
 */
#include "sm4.h"

#include <cstring>

namespace {

constexpr unsigned char kSbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48};

constexpr uint32_t kFK[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

// Masking the right shift with 31 keeps Rotl(x, 0) from shifting by 32, which is undefined; it
// then returns x unchanged.
constexpr uint32_t Rotl(uint32_t x, unsigned n) { return (x << n) | (x >> ((32 - n) & 31)); }

// Four tables combining the S-box with the linear transform L, one per byte lane.
struct Tables {
  uint32_t t[4][256];
  // Built at compile time. L is linear over XOR and commutes with rotation, so L of a byte in lane
  // k equals the lane-3 entry rotated left by 8*(3-k). That is why t[0], the top byte, holds the
  // value rotated by 24.
  constexpr Tables() : t() {
    for (unsigned i = 0; i < 256; ++i) {
      uint32_t b = kSbox[i];
      uint32_t l = b ^ Rotl(b, 2) ^ Rotl(b, 10) ^ Rotl(b, 18) ^ Rotl(b, 24);
      t[3][i] = l;
      t[2][i] = Rotl(l, 8);
      t[1][i] = Rotl(l, 16);
      t[0][i] = Rotl(l, 24);
    }
  }
};
constexpr Tables kT;

inline uint32_t Load32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void Store32(unsigned char* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// One round's nonlinear and linear step: each byte of x is looked up in its own lane table and the
// four results are XORed. This gives L applied to the S-boxed word in four lookups.
inline uint32_t T(uint32_t x) {
  return kT.t[0][x >> 24] ^ kT.t[1][(x >> 16) & 0xff] ^ kT.t[2][(x >> 8) & 0xff] ^ kT.t[3][x & 0xff];
}

// Key-schedule transform: S-box then L'.
uint32_t TPrime(uint32_t x) {
  // Substitutes each byte separately. Unlike T, it then applies the key-schedule linear step with
  // rotations 13 and 23 directly, without tables.
  uint32_t b = (uint32_t(kSbox[x >> 24]) << 24) | (uint32_t(kSbox[(x >> 16) & 0xff]) << 16) |
               (uint32_t(kSbox[(x >> 8) & 0xff]) << 8) | kSbox[x & 0xff];
  return b ^ Rotl(b, 13) ^ Rotl(b, 23);
}

// Runs 32 rounds, four per loop pass, so the four words take turns without any copying. Each round
// XORs in its round key, so the order of rk alone decides whether this encrypts or decrypts; rk
// must hold 32 words.
void Crypt(const uint32_t* rk, const unsigned char* in, unsigned char* out) {
  uint32_t x0 = Load32(in), x1 = Load32(in + 4), x2 = Load32(in + 8), x3 = Load32(in + 12);
  for (int i = 0; i < 32; i += 4) {
    x0 ^= T(x1 ^ x2 ^ x3 ^ rk[i]);
    x1 ^= T(x2 ^ x3 ^ x0 ^ rk[i + 1]);
    x2 ^= T(x3 ^ x0 ^ x1 ^ rk[i + 2]);
    x3 ^= T(x0 ^ x1 ^ x2 ^ rk[i + 3]);
  }
  // The output is the last four words in reverse order.
  Store32(out, x3);
  Store32(out + 4, x2);
  Store32(out + 8, x1);
  Store32(out + 12, x0);
}

// A zero length is accepted even with null buffers. A length that is not a multiple of 16, such as
// 20, fails before any pointer is checked.
int CheckCall(const sm4_context* ctx, int direction, const unsigned char* in, unsigned int len,
              const unsigned char* out) {
  // Also rejects a context keyed for the other direction, so calling sm4_dec on an encrypting
  // context returns SM4_ERR_CONTEXT.
  if (!ctx || ctx->decrypt != direction || (ctx->mode != SM4_ECB && ctx->mode != SM4_CBC))
    return SM4_ERR_CONTEXT;
  if (len % 16) return SM4_ERR_LEN;
  if (len && (!in || !out)) return SM4_ERR_PARAM;
  return 0;
}

}  // namespace

int sm4_key(sm4_context* ctx, int decrypt, const unsigned char key[16], int mode, const unsigned char* iv) {
  if (!ctx) return SM4_ERR_CONTEXT;
  if (mode != SM4_ECB && mode != SM4_CBC) return SM4_ERR_MODE;
  if (!key || (mode == SM4_CBC && !iv)) return SM4_ERR_PARAM;
  if (decrypt != SM4_ENCRYPT && decrypt != SM4_DECRYPT) return SM4_ERR_PARAM;
  uint32_t k[4];
  // The key is read as four big-endian words, each XORed with kFK, to start the four-word register
  // that the loop below shifts.
  for (int i = 0; i < 4; ++i) k[i] = Load32(key + 4 * i) ^ kFK[i];
  uint32_t rk[32];
  for (int i = 0; i < 32; ++i) {
    uint32_t ck = 0;
    // Byte j of the round constant is (4i+j)*7 mod 256. For i = 0 that gives 0x00070E15; for i = 9
    // the values 252, 259, 266, 273 wrap to 0xFC030A11.
    for (int j = 0; j < 4; ++j) ck = (ck << 8) | uint8_t((4 * i + j) * 7);
    uint32_t v = k[0] ^ TPrime(k[1] ^ k[2] ^ k[3] ^ ck);
    rk[i] = v;
    k[0] = k[1];
    k[1] = k[2];
    k[2] = k[3];
    k[3] = v;
  }
  // Decryption uses the same Crypt with the round keys reversed, so sk always holds them in the
  // order Crypt consumes them.
  for (int i = 0; i < 32; ++i) ctx->sk[i] = decrypt ? rk[31 - i] : rk[i];
  if (mode == SM4_CBC)
    std::memcpy(ctx->iv, iv, 16);
  else
    std::memset(ctx->iv, 0, 16);
  ctx->mode = mode;
  ctx->decrypt = decrypt;
  // Writing through a volatile pointer stops the compiler from removing the wipe of the temporary
  // round keys as a dead store.
  volatile uint32_t* v = rk;
  for (int i = 0; i < 32; ++i) v[i] = 0;
  return 0;
}

int sm4_enc(sm4_context* ctx, const unsigned char* in, unsigned int len, unsigned char* out) {
  int rc = CheckCall(ctx, SM4_ENCRYPT, in, len, out);
  if (rc) return rc;
  if (ctx->mode == SM4_ECB) {
    // Each ECB block is independent. In-place use works because Crypt loads all 16 input bytes
    // before it stores any output.
    for (unsigned int i = 0; i < len; i += 16) Crypt(ctx->sk, in + i, out + i);
    return 0;
  }
  unsigned char x[16];
  for (unsigned int i = 0; i < len; i += 16) {
    // The XOR with the chaining value goes into x before out is written, which keeps in-place use
    // correct.
    for (int j = 0; j < 16; ++j) x[j] = in[i + j] ^ ctx->iv[j];
    Crypt(ctx->sk, x, out + i);
    // The ciphertext block becomes the next chaining value and stays in ctx for the next call.
    std::memcpy(ctx->iv, out + i, 16);
  }
  return 0;
}

int sm4_dec(sm4_context* ctx, const unsigned char* in, unsigned int len, unsigned char* out) {
  int rc = CheckCall(ctx, SM4_DECRYPT, in, len, out);
  if (rc) return rc;
  if (ctx->mode == SM4_ECB) {
    for (unsigned int i = 0; i < len; i += 16) Crypt(ctx->sk, in + i, out + i);
    return 0;
  }
  unsigned char c[16], p[16];
  for (unsigned int i = 0; i < len; i += 16) {
    std::memcpy(c, in + i, 16);  // in may alias out
    Crypt(ctx->sk, c, p);
    for (int j = 0; j < 16; ++j) out[i + j] = p[j] ^ ctx->iv[j];
    // The saved ciphertext, not out, feeds the next block, because out may already have
    // overwritten it.
    std::memcpy(ctx->iv, c, 16);
  }
  return 0;
}

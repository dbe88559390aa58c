/*
 * Computes SM3 digests incrementally: a context carries the eight-word chaining state, a partial
 * 64-byte block with its fill count, and the total byte count. SM3_Update tops up a buffered
 * partial block, compresses whole blocks straight from the caller's data and buffers the tail.
 * SM3_Final pads, appends the length, compresses, writes the 32-byte digest big-endian and zeroes
 * the context, so SM3_Init is needed before reuse. Compress runs the 64 rounds fully unrolled,
 * with round constants from a compile-time table and the message schedule in sixteen rotating
 * locals.
 */
#include "sm3.h"

#include <cstring>

namespace {

// Masking the right shift with 31 keeps it defined for n = 0, where both halves are x and the
// result is x unchanged.
inline uint32_t Rotl(uint32_t x, unsigned n) { return (x << n) | (x >> ((32 - n) & 31)); }
// P0 is applied to TT2 in each round; P1 is used only in the message expansion.
inline uint32_t P0(uint32_t x) { return x ^ Rotl(x, 9) ^ Rotl(x, 17); }
inline uint32_t P1(uint32_t x) { return x ^ Rotl(x, 15) ^ Rotl(x, 23); }
// Big-endian word read; Store32 is the inverse.
inline uint32_t Load32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void Store32(unsigned char* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// T_j rotated left by j, precomputed.
struct TTable {
  // t[j] is the round constant already rotated by j mod 32, so the rounds do no extra rotation.
  uint32_t t[64];
  constexpr TTable() : t() {
    for (unsigned j = 0; j < 64; ++j) {
      // Rounds 0 to 15 use one constant and rounds 16 to 63 the other.
      uint32_t base = j < 16 ? 0x79cc4519u : 0x7a879d8au;
      unsigned n = j % 32;
      // The n == 0 case (j = 0 and j = 32) avoids a shift by 32, which is undefined for 32-bit
      // values. Example: j = 33 rotates the second constant left by 1.
      t[j] = n ? ((base << n) | (base >> (32 - n))) : base;
    }
  }
};
// Built at compile time, so no table setup runs before the first hash.
constexpr TTable kT;

// One round writes its four changed words back into B, D, F and H in place: D gets TT1 (the new
// A), H gets P0(TT2) (the new E), and B and F are rotated into the new C and G. Wi is W_j and Wj
// is W'_j = W_j ^ W_{j+4}; a12 is shared by SS1 and by SS2 = SS1 ^ a12.
#define SM3_R(A, B, C, D, E, F, G, H, j, Wi, Wj, FF, GG) \
  do {                                                   \
    uint32_t a12 = Rotl(A, 12);                          \
    uint32_t ss1 = Rotl(a12 + E + kT.t[j], 7);           \
    uint32_t tt1 = FF(A, B, C) + D + (ss1 ^ a12) + (Wj); \
    uint32_t tt2 = GG(E, F, G) + H + ss1 + (Wi);         \
    B = Rotl(B, 9);                                      \
    D = tt1;                                             \
    F = Rotl(F, 19);                                     \
    H = P0(tt2);                                         \
  } while (0)
// Rounds 0 to 15 use plain XOR for both FF and GG.
#define SM3_FF0(x, y, z) ((x) ^ (y) ^ (z))
// FF1 is the bitwise majority of x, y and z.
#define SM3_FF1(x, y, z) (((x) & (y)) | (((x) | (y)) & (z)))
// GG1 takes y where x is set and z elsewhere, the same as (x & y) | (~x & z).
#define SM3_GG1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define SM3_R0(A, B, C, D, E, F, G, H, j, Wi, Wj) SM3_R(A, B, C, D, E, F, G, H, j, Wi, Wj, SM3_FF0, SM3_FF0)
#define SM3_R1(A, B, C, D, E, F, G, H, j, Wi, Wj) SM3_R(A, B, C, D, E, F, G, H, j, Wi, Wj, SM3_FF1, SM3_GG1)
// W[k+16] from W[k], W[k+7], W[k+13], W[k+3], W[k+10].
#define SM3_EXPAND(W0, W7, W13, W3, W10) (P1((W0) ^ (W7) ^ Rotl((W13), 15)) ^ Rotl((W3), 7) ^ (W10))

// Fully unrolled, message schedule kept in a 16-word ring; the roles of
// the state words rotate (A B C D E F G H) -> (D A B C H E F G) each round
// so no registers are moved.
void Compress(uint32_t v[8], const unsigned char* p, size_t blocks) {
  // blocks counts whole 64-byte blocks; 0 leaves v untouched.
  while (blocks--) {
    uint32_t w0 = Load32(p), w1 = Load32(p + 4), w2 = Load32(p + 8), w3 = Load32(p + 12), w4 = Load32(p + 16),
             w5 = Load32(p + 20), w6 = Load32(p + 24), w7 = Load32(p + 28), w8 = Load32(p + 32),
             w9 = Load32(p + 36), w10 = Load32(p + 40), w11 = Load32(p + 44), w12 = Load32(p + 48),
             w13 = Load32(p + 52), w14 = Load32(p + 56), w15 = Load32(p + 60);
    uint32_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
    // Rounds 0 to 11 need only W_0 to W_15; each W'_j pairs W_j with W_{j+4}.
    SM3_R0(a, b, c, d, e, f, g, h, 0, w0, w0 ^ w4);
    SM3_R0(d, a, b, c, h, e, f, g, 1, w1, w1 ^ w5);
    SM3_R0(c, d, a, b, g, h, e, f, 2, w2, w2 ^ w6);
    SM3_R0(b, c, d, a, f, g, h, e, 3, w3, w3 ^ w7);
    SM3_R0(a, b, c, d, e, f, g, h, 4, w4, w4 ^ w8);
    SM3_R0(d, a, b, c, h, e, f, g, 5, w5, w5 ^ w9);
    SM3_R0(c, d, a, b, g, h, e, f, 6, w6, w6 ^ w10);
    SM3_R0(b, c, d, a, f, g, h, e, 7, w7, w7 ^ w11);
    SM3_R0(a, b, c, d, e, f, g, h, 8, w8, w8 ^ w12);
    SM3_R0(d, a, b, c, h, e, f, g, 9, w9, w9 ^ w13);
    SM3_R0(c, d, a, b, g, h, e, f, 10, w10, w10 ^ w14);
    SM3_R0(b, c, d, a, f, g, h, e, 11, w11, w11 ^ w15);
    // From here on, each expansion overwrites the slot of the word 16 positions back, which no
    // later round reads. W_16 replaces W_0 just before round 12 needs W'_12 = W_12 ^ W_16. The
    // last expansion, W_67 into w3, serves W'_63.
    w0 = SM3_EXPAND(w0, w7, w13, w3, w10);
    SM3_R0(a, b, c, d, e, f, g, h, 12, w12, w12 ^ w0);
    w1 = SM3_EXPAND(w1, w8, w14, w4, w11);
    SM3_R0(d, a, b, c, h, e, f, g, 13, w13, w13 ^ w1);
    w2 = SM3_EXPAND(w2, w9, w15, w5, w12);
    SM3_R0(c, d, a, b, g, h, e, f, 14, w14, w14 ^ w2);
    w3 = SM3_EXPAND(w3, w10, w0, w6, w13);
    SM3_R0(b, c, d, a, f, g, h, e, 15, w15, w15 ^ w3);
    w4 = SM3_EXPAND(w4, w11, w1, w7, w14);
    // From round 16 the majority and choose functions and the second constant take over.
    SM3_R1(a, b, c, d, e, f, g, h, 16, w0, w0 ^ w4);
    w5 = SM3_EXPAND(w5, w12, w2, w8, w15);
    SM3_R1(d, a, b, c, h, e, f, g, 17, w1, w1 ^ w5);
    w6 = SM3_EXPAND(w6, w13, w3, w9, w0);
    SM3_R1(c, d, a, b, g, h, e, f, 18, w2, w2 ^ w6);
    w7 = SM3_EXPAND(w7, w14, w4, w10, w1);
    SM3_R1(b, c, d, a, f, g, h, e, 19, w3, w3 ^ w7);
    w8 = SM3_EXPAND(w8, w15, w5, w11, w2);
    SM3_R1(a, b, c, d, e, f, g, h, 20, w4, w4 ^ w8);
    w9 = SM3_EXPAND(w9, w0, w6, w12, w3);
    SM3_R1(d, a, b, c, h, e, f, g, 21, w5, w5 ^ w9);
    w10 = SM3_EXPAND(w10, w1, w7, w13, w4);
    SM3_R1(c, d, a, b, g, h, e, f, 22, w6, w6 ^ w10);
    w11 = SM3_EXPAND(w11, w2, w8, w14, w5);
    SM3_R1(b, c, d, a, f, g, h, e, 23, w7, w7 ^ w11);
    w12 = SM3_EXPAND(w12, w3, w9, w15, w6);
    SM3_R1(a, b, c, d, e, f, g, h, 24, w8, w8 ^ w12);
    w13 = SM3_EXPAND(w13, w4, w10, w0, w7);
    SM3_R1(d, a, b, c, h, e, f, g, 25, w9, w9 ^ w13);
    w14 = SM3_EXPAND(w14, w5, w11, w1, w8);
    SM3_R1(c, d, a, b, g, h, e, f, 26, w10, w10 ^ w14);
    w15 = SM3_EXPAND(w15, w6, w12, w2, w9);
    SM3_R1(b, c, d, a, f, g, h, e, 27, w11, w11 ^ w15);
    w0 = SM3_EXPAND(w0, w7, w13, w3, w10);
    SM3_R1(a, b, c, d, e, f, g, h, 28, w12, w12 ^ w0);
    w1 = SM3_EXPAND(w1, w8, w14, w4, w11);
    SM3_R1(d, a, b, c, h, e, f, g, 29, w13, w13 ^ w1);
    w2 = SM3_EXPAND(w2, w9, w15, w5, w12);
    SM3_R1(c, d, a, b, g, h, e, f, 30, w14, w14 ^ w2);
    w3 = SM3_EXPAND(w3, w10, w0, w6, w13);
    SM3_R1(b, c, d, a, f, g, h, e, 31, w15, w15 ^ w3);
    w4 = SM3_EXPAND(w4, w11, w1, w7, w14);
    SM3_R1(a, b, c, d, e, f, g, h, 32, w0, w0 ^ w4);
    w5 = SM3_EXPAND(w5, w12, w2, w8, w15);
    SM3_R1(d, a, b, c, h, e, f, g, 33, w1, w1 ^ w5);
    w6 = SM3_EXPAND(w6, w13, w3, w9, w0);
    SM3_R1(c, d, a, b, g, h, e, f, 34, w2, w2 ^ w6);
    w7 = SM3_EXPAND(w7, w14, w4, w10, w1);
    SM3_R1(b, c, d, a, f, g, h, e, 35, w3, w3 ^ w7);
    w8 = SM3_EXPAND(w8, w15, w5, w11, w2);
    SM3_R1(a, b, c, d, e, f, g, h, 36, w4, w4 ^ w8);
    w9 = SM3_EXPAND(w9, w0, w6, w12, w3);
    SM3_R1(d, a, b, c, h, e, f, g, 37, w5, w5 ^ w9);
    w10 = SM3_EXPAND(w10, w1, w7, w13, w4);
    SM3_R1(c, d, a, b, g, h, e, f, 38, w6, w6 ^ w10);
    w11 = SM3_EXPAND(w11, w2, w8, w14, w5);
    SM3_R1(b, c, d, a, f, g, h, e, 39, w7, w7 ^ w11);
    w12 = SM3_EXPAND(w12, w3, w9, w15, w6);
    SM3_R1(a, b, c, d, e, f, g, h, 40, w8, w8 ^ w12);
    w13 = SM3_EXPAND(w13, w4, w10, w0, w7);
    SM3_R1(d, a, b, c, h, e, f, g, 41, w9, w9 ^ w13);
    w14 = SM3_EXPAND(w14, w5, w11, w1, w8);
    SM3_R1(c, d, a, b, g, h, e, f, 42, w10, w10 ^ w14);
    w15 = SM3_EXPAND(w15, w6, w12, w2, w9);
    SM3_R1(b, c, d, a, f, g, h, e, 43, w11, w11 ^ w15);
    w0 = SM3_EXPAND(w0, w7, w13, w3, w10);
    SM3_R1(a, b, c, d, e, f, g, h, 44, w12, w12 ^ w0);
    w1 = SM3_EXPAND(w1, w8, w14, w4, w11);
    SM3_R1(d, a, b, c, h, e, f, g, 45, w13, w13 ^ w1);
    w2 = SM3_EXPAND(w2, w9, w15, w5, w12);
    SM3_R1(c, d, a, b, g, h, e, f, 46, w14, w14 ^ w2);
    w3 = SM3_EXPAND(w3, w10, w0, w6, w13);
    SM3_R1(b, c, d, a, f, g, h, e, 47, w15, w15 ^ w3);
    w4 = SM3_EXPAND(w4, w11, w1, w7, w14);
    SM3_R1(a, b, c, d, e, f, g, h, 48, w0, w0 ^ w4);
    w5 = SM3_EXPAND(w5, w12, w2, w8, w15);
    SM3_R1(d, a, b, c, h, e, f, g, 49, w1, w1 ^ w5);
    w6 = SM3_EXPAND(w6, w13, w3, w9, w0);
    SM3_R1(c, d, a, b, g, h, e, f, 50, w2, w2 ^ w6);
    w7 = SM3_EXPAND(w7, w14, w4, w10, w1);
    SM3_R1(b, c, d, a, f, g, h, e, 51, w3, w3 ^ w7);
    w8 = SM3_EXPAND(w8, w15, w5, w11, w2);
    SM3_R1(a, b, c, d, e, f, g, h, 52, w4, w4 ^ w8);
    w9 = SM3_EXPAND(w9, w0, w6, w12, w3);
    SM3_R1(d, a, b, c, h, e, f, g, 53, w5, w5 ^ w9);
    w10 = SM3_EXPAND(w10, w1, w7, w13, w4);
    SM3_R1(c, d, a, b, g, h, e, f, 54, w6, w6 ^ w10);
    w11 = SM3_EXPAND(w11, w2, w8, w14, w5);
    SM3_R1(b, c, d, a, f, g, h, e, 55, w7, w7 ^ w11);
    w12 = SM3_EXPAND(w12, w3, w9, w15, w6);
    SM3_R1(a, b, c, d, e, f, g, h, 56, w8, w8 ^ w12);
    w13 = SM3_EXPAND(w13, w4, w10, w0, w7);
    SM3_R1(d, a, b, c, h, e, f, g, 57, w9, w9 ^ w13);
    w14 = SM3_EXPAND(w14, w5, w11, w1, w8);
    SM3_R1(c, d, a, b, g, h, e, f, 58, w10, w10 ^ w14);
    w15 = SM3_EXPAND(w15, w6, w12, w2, w9);
    SM3_R1(b, c, d, a, f, g, h, e, 59, w11, w11 ^ w15);
    w0 = SM3_EXPAND(w0, w7, w13, w3, w10);
    SM3_R1(a, b, c, d, e, f, g, h, 60, w12, w12 ^ w0);
    w1 = SM3_EXPAND(w1, w8, w14, w4, w11);
    SM3_R1(d, a, b, c, h, e, f, g, 61, w13, w13 ^ w1);
    w2 = SM3_EXPAND(w2, w9, w15, w5, w12);
    SM3_R1(c, d, a, b, g, h, e, f, 62, w14, w14 ^ w2);
    w3 = SM3_EXPAND(w3, w10, w0, w6, w13);
    SM3_R1(b, c, d, a, f, g, h, e, 63, w15, w15 ^ w3);
    // 64 rounds are 16 full turns of the four-step role rotation, so a to h again hold A to H in
    // order; XOR with the old state is the SM3 feed-forward.
    v[0] ^= a; v[1] ^= b; v[2] ^= c; v[3] ^= d;
    v[4] ^= e; v[5] ^= f; v[6] ^= g; v[7] ^= h;
    p += 64;
  }
}
#undef SM3_R
#undef SM3_R0
#undef SM3_R1
#undef SM3_FF0
#undef SM3_FF1
#undef SM3_GG1
#undef SM3_EXPAND

}  // namespace

void SM3_Init(SM3Context* ctx) {
  if (!ctx) return;
  // SM3's fixed initial value.
  static const uint32_t kIV[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                                  0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};
  std::memcpy(ctx->state, kIV, sizeof kIV);
  ctx->total = 0;
  ctx->used = 0;
}

void SM3_Update(SM3Context* ctx, const unsigned char* data, size_t len) {
  // A used count of 64 or more cannot come from SM3_Init or SM3_Update, so such a context is left
  // alone instead of being written past its block.
  if (!ctx || !data || !len || ctx->used >= 64) return;
  // total counts bytes; SM3_Final turns it into the bit length.
  ctx->total += len;
  if (ctx->used) {
    // Example: used 50 and len 100 take 14 bytes to finish the buffered block, compress one block
    // straight from data, and buffer the last 22.
    size_t take = 64 - ctx->used;
    if (take > len) take = len;
    std::memcpy(ctx->block + ctx->used, data, take);
    ctx->used += unsigned(take);
    data += take;
    len -= take;
    if (ctx->used < 64) return;
    Compress(ctx->state, ctx->block, 1);
    ctx->used = 0;
  }
  if (len >= 64) {
    Compress(ctx->state, data, len / 64);
    // Skips the len / 64 whole blocks just compressed; len & 63 is what remains.
    data += len & ~size_t(63);
    len &= 63;
  }
  if (len) {
    std::memcpy(ctx->block, data, len);
    ctx->used = unsigned(len);
  }
}

void SM3_Final(SM3Context* ctx, unsigned char digest[SM3_DIGEST_LEN]) {
  if (!ctx || !digest || ctx->used >= 64) return;
  // Bit length mod 2^64, taken before any padding is appended.
  uint64_t bits = ctx->total * 8;
  ctx->block[ctx->used++] = 0x80;
  // More than 56 bytes leaves no room for the 8-byte length, so the block is zero-filled and
  // compressed, and the length goes into a fresh block. Example: used 55 reaches 56 with 0x80 and
  // fits; used 56 reaches 57 and needs the extra block.
  if (ctx->used > 56) {
    std::memset(ctx->block + ctx->used, 0, 64 - ctx->used);
    Compress(ctx->state, ctx->block, 1);
    ctx->used = 0;
  }
  std::memset(ctx->block + ctx->used, 0, 56 - ctx->used);
  Store32(ctx->block + 56, uint32_t(bits >> 32));
  Store32(ctx->block + 60, uint32_t(bits));
  Compress(ctx->state, ctx->block, 1);
  for (int i = 0; i < 8; ++i) Store32(digest + 4 * i, ctx->state[i]);
  // Volatile stores keep the compiler from dropping the wipe of a context that is not read
  // afterwards.
  volatile unsigned char* v = reinterpret_cast<volatile unsigned char*>(ctx);
  for (size_t i = 0; i < sizeof(*ctx); ++i) v[i] = 0;
}

// Null data or zero length is ignored by SM3_Update, giving the digest of the empty message.
void SM3_Hash(const unsigned char* data, size_t len, unsigned char digest[SM3_DIGEST_LEN]) {
  SM3Context c;
  SM3_Init(&c);
  SM3_Update(&c, data, len);
  SM3_Final(&c, digest);
}

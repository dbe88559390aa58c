// Generic HMAC (RFC 2104) over a digest with Init/Update/Final callables.
// Internal to the hash sources.
#pragma once

#include <cstddef>
#include <cstring>

namespace mathkit_detail {

// Keys longer than Block are first hashed into k, with the rest left zero; shorter keys are
// zero-padded. The inner and outer contexts are then primed with k XOR 0x36 and k XOR 0x5c, so
// callers feed message data into inner only.
template <class Ctx, size_t Block, size_t Digest, class Init, class Update, class Final>
void HmacInit(Ctx& inner, Ctx& outer, const unsigned char* key, size_t keyLen, Init init, Update update,
              Final final) {
  unsigned char k[Block] = {0};
  if (key && keyLen > Block) {
    Ctx t;
    init(&t);
    update(&t, key, keyLen);
    final(&t, k);
  } else if (key && keyLen) {
    std::memcpy(k, key, keyLen);
  }
  unsigned char pad[Block];
  for (size_t i = 0; i < Block; ++i) pad[i] = k[i] ^ 0x36;
  init(&inner);
  update(&inner, pad, Block);
  for (size_t i = 0; i < Block; ++i) pad[i] = k[i] ^ 0x5c;
  init(&outer);
  update(&outer, pad, Block);
  volatile unsigned char* v = k;
  for (size_t i = 0; i < Block; ++i) v[i] = 0;
}

// Completes HMAC by hashing the inner digest with the outer context; both contexts are finalized
// by this call.
template <class Ctx, size_t Digest, class Update, class Final>
void HmacFinal(Ctx& inner, Ctx& outer, unsigned char* digest, Update update, Final final) {
  unsigned char h[Digest];
  final(&inner, h);
  update(&outer, h, Digest);
  final(&outer, digest);
}

// Lower-case hex with a terminator, so out needs 2n+1 characters.
inline void ToHex(const unsigned char* d, size_t n, char* out) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  out[2 * n] = 0;
}

}  // namespace mathkit_detail

/*
 * Implements SHA-256, SHA-384 and SHA-512, their HMACs and hex output on OpenSSL's SHA-2 routines.
 * Each public context is a byte array holding the library context, reached through the C
 * overloads. SHA-384 reuses the SHA-512 storage with its own init and final. Per-algorithm helpers
 * I, U and F make the calls, and F also wipes the context. The TOLVA_SHA2_FAMILY macro builds the
 * eight public functions of each algorithm from these helpers.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "sha2.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "hmac_detail.h"

// Compile-time checks that both library contexts fit their opaque buffers.
static_assert(sizeof(SHA256_CTX) <= sizeof(SHA256Context::opaque), "SHA256Context too small");
static_assert(sizeof(SHA512_CTX) <= sizeof(SHA512Context::opaque), "SHA512Context too small");

using mathkit_detail::HmacFinal;
using mathkit_detail::HmacInit;
using mathkit_detail::ToHex;

namespace {
SHA256_CTX* C(SHA256Context* c) { return reinterpret_cast<SHA256_CTX*>(c->opaque); }
SHA512_CTX* C(SHA512Context* c) { return reinterpret_cast<SHA512_CTX*>(c->opaque); }

void I256(SHA256Context* c) { ::SHA256_Init(C(c)); }
void U256(SHA256Context* c, const unsigned char* d, size_t n) { ::SHA256_Update(C(c), d, n); }
// Every final helper wipes the whole context after producing the digest, so the context must be
// initialised again before reuse.
void F256(SHA256Context* c, unsigned char* md) {
  ::SHA256_Final(md, C(c));
  OPENSSL_cleanse(c, sizeof(*c));
}
// SHA-384 runs on SHA512_CTX, which is why SHA384Context is the same type as SHA512Context.
void I384(SHA512Context* c) { ::SHA384_Init(C(c)); }
void U384(SHA512Context* c, const unsigned char* d, size_t n) { ::SHA384_Update(C(c), d, n); }
void F384(SHA512Context* c, unsigned char* md) {
  ::SHA384_Final(md, C(c));
  OPENSSL_cleanse(c, sizeof(*c));
}
void I512(SHA512Context* c) { ::SHA512_Init(C(c)); }
void U512(SHA512Context* c, const unsigned char* d, size_t n) { ::SHA512_Update(C(c), d, n); }
void F512(SHA512Context* c, unsigned char* md) {
  ::SHA512_Final(md, C(c));
  OPENSSL_cleanse(c, sizeof(*c));
}
}  // namespace

// Builds the public API for one algorithm: N is the name suffix, Ctx and HCtx the context types,
// Block the HMAC block size in bytes, Len the digest length and I, U and F the helpers. Final with
// a null digest still wipes the context, letting callers abandon a hash. End finalises into a
// local array, writes it as hex into buffer and wipes the array; with a null ctx it returns buffer
// untouched. Data hashes in one shot on a stack context that End wipes. HMAC updates feed only the
// inner context.
#define TOLVA_SHA2_FAMILY(N, Ctx, HCtx, Block, Len, I, U, F)                                     \
  void SHA##N##_Init(Ctx* ctx) {                                                                 \
    if (ctx) I(ctx);                                                                             \
  }                                                                                              \
  void SHA##N##_Update(Ctx* ctx, const unsigned char* data, size_t len) {                        \
    if (ctx && data && len) U(ctx, data, len);                                                   \
  }                                                                                              \
  void SHA##N##_Final(unsigned char digest[Len], Ctx* ctx) {                                     \
    if (!ctx) return;                                                                            \
    if (digest) {                                                                                \
      F(ctx, digest);                                                                            \
    } else {                                                                                     \
      OPENSSL_cleanse(ctx, sizeof(*ctx));                                                        \
    }                                                                                            \
  }                                                                                              \
  char* SHA##N##_End(Ctx* ctx, char* buffer) {                                                   \
    if (!ctx) return buffer;                                                                     \
    if (!buffer) {                                                                               \
      OPENSSL_cleanse(ctx, sizeof(*ctx));                                                        \
      return nullptr;                                                                            \
    }                                                                                            \
    unsigned char d[Len];                                                                        \
    F(ctx, d);                                                                                   \
    ToHex(d, Len, buffer);                                                                       \
    OPENSSL_cleanse(d, sizeof d);                                                                \
    return buffer;                                                                               \
  }                                                                                              \
  char* SHA##N##_Data(const unsigned char* data, size_t len, char* buffer) {                     \
    Ctx c;                                                                                       \
    I(&c);                                                                                       \
    if (data && len) U(&c, data, len);                                                           \
    return SHA##N##_End(&c, buffer);                                                             \
  }                                                                                              \
  void SHA##N##_HMac_Init(HCtx* ctx, const unsigned char* key, size_t keyLen) {                  \
    if (ctx) HmacInit<Ctx, Block, Len>(ctx->inner, ctx->outer, key, keyLen, I, U, F);            \
  }                                                                                              \
  void SHA##N##_HMac_Update(HCtx* ctx, const unsigned char* data, size_t len) {                  \
    if (ctx && data && len) U(&ctx->inner, data, len);                                           \
  }                                                                                              \
  void SHA##N##_HMac_Final(unsigned char digest[Len], HCtx* ctx) {                               \
    if (ctx && digest) HmacFinal<Ctx, Len>(ctx->inner, ctx->outer, digest, U, F);                \
  }

// Block sizes are 64 bytes for SHA-256 and 128 for SHA-384 and SHA-512. Example: SHA256_Data over
// 3 bytes needs a buffer of SHA256_DIGEST_STRING_LEN = 65 chars.
TOLVA_SHA2_FAMILY(256, SHA256Context, SHA256HMacContext, 64, SHA256_DIGEST_LEN, I256, U256, F256)
TOLVA_SHA2_FAMILY(384, SHA384Context, SHA384HMacContext, 128, SHA384_DIGEST_LEN, I384, U384, F384)
TOLVA_SHA2_FAMILY(512, SHA512Context, SHA512HMacContext, 128, SHA512_DIGEST_LEN, I512, U512, F512)

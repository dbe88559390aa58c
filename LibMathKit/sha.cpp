/*
 * Implements SHA-1 and HMAC-SHA-1 on OpenSSL's SHA1 routines, keeping a SHA_CTX inside each
 * A_SHA_CTX's opaque byte array. Small Init, Update and Final helpers do the cast. The public
 * calls skip null pointers and empty data. The HMAC calls pass the same helpers to the shared
 * HmacInit and HmacFinal templates, with block size 64 and digest length 20. Final wipes the whole
 * context after writing the digest.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "sha.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "hmac_detail.h"

// Compile-time guard that the library context fits the 104-byte buffer.
static_assert(sizeof(SHA_CTX) <= sizeof(A_SHA_CTX::opaque), "A_SHA_CTX too small");

namespace {
SHA_CTX* C(A_SHA_CTX* c) { return reinterpret_cast<SHA_CTX*>(c->opaque); }
void Init(A_SHA_CTX* c) { SHA1_Init(C(c)); }
void Update(A_SHA_CTX* c, const unsigned char* d, size_t n) { SHA1_Update(C(c), d, n); }
void Final(A_SHA_CTX* c, unsigned char* md) {
  SHA1_Final(md, C(c));
  OPENSSL_cleanse(c, sizeof(*c));
}
}  // namespace

void A_SHAInit(A_SHA_CTX* ctx) {
  if (ctx) Init(ctx);
}
void A_SHAUpdate(A_SHA_CTX* ctx, const unsigned char* data, unsigned int len) {
  if (ctx && data && len) Update(ctx, data, len);
}
void A_SHAFinal(A_SHA_CTX* ctx, unsigned char digest[A_SHA_DIGEST_LEN]) {
  if (ctx && digest) Final(ctx, digest);
}

void A_HMac_SHAInit(A_HMAC_SHA_CTX* ctx, const unsigned char* key, unsigned int keyLen) {
  if (!ctx) return;
  mathkit_detail::HmacInit<A_SHA_CTX, 64, 20>(ctx->inner, ctx->outer, key, keyLen, Init, Update, Final);
}
void A_HMac_SHAUpdate(A_HMAC_SHA_CTX* ctx, const unsigned char* data, unsigned int len) {
  // Only the inner context sees the message; the outer one is used by HmacFinal.
  if (ctx && data && len) Update(&ctx->inner, data, len);
}
void A_HMAC_SHAFinal(A_HMAC_SHA_CTX* ctx, unsigned char digest[A_SHA_DIGEST_LEN]) {
  if (!ctx || !digest) return;
  mathkit_detail::HmacFinal<A_SHA_CTX, 20>(ctx->inner, ctx->outer, digest, Update, Final);
}

/*
 * Exposes OpenSSL's low-level MD5 and MD4 through contexts whose opaque storage holds the OpenSSL
 * state, with a compile-time check that it fits. The define lets the deprecated low-level calls
 * compile. Each final call cleanses the whole context, so a context must be initialized again
 * before reuse. The HMAC-MD5 functions pass I5, U5 and F5 to the shared templates.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "md5.h"

#include <openssl/crypto.h>
#include <openssl/md4.h>
#include <openssl/md5.h>

#include "hmac_detail.h"

static_assert(sizeof(MD5_CTX) <= sizeof(MD5Context::opaque), "MD5Context too small");
static_assert(sizeof(MD4_CTX) <= sizeof(MD4Context::opaque), "MD4Context too small");

namespace {
MD5_CTX* C(MD5Context* c) { return reinterpret_cast<MD5_CTX*>(c->opaque); }
MD4_CTX* C(MD4Context* c) { return reinterpret_cast<MD4_CTX*>(c->opaque); }
void I5(MD5Context* c) { MD5_Init(C(c)); }
void U5(MD5Context* c, const unsigned char* d, size_t n) { MD5_Update(C(c), d, n); }
void F5(MD5Context* c, unsigned char* md) {
  MD5_Final(md, C(c));
  OPENSSL_cleanse(c, sizeof(*c));
}
}  // namespace

void MD5Init(MD5Context* ctx) {
  if (ctx) I5(ctx);
}
void MD5Update(MD5Context* ctx, const unsigned char* data, unsigned int len) {
  // Null data or zero length leaves the context unchanged.
  if (ctx && data && len) U5(ctx, data, len);
}
void MD5Final(unsigned char digest[MD5_DIGEST_LEN], MD5Context* ctx) {
  if (ctx && digest) F5(ctx, digest);
}

void HMac_MD5Init(HMacMD5Context* ctx, const unsigned char* key, unsigned int keyLen) {
  if (ctx) mathkit_detail::HmacInit<MD5Context, 64, 16>(ctx->inner, ctx->outer, key, keyLen, I5, U5, F5);
}
void HMac_MD5Update(HMacMD5Context* ctx, const unsigned char* data, unsigned int len) {
  // Message data goes only into the inner context; the outer one waits for HMac_MD5Final.
  if (ctx && data && len) U5(&ctx->inner, data, len);
}
void HMac_MD5Final(unsigned char digest[MD5_DIGEST_LEN], HMacMD5Context* ctx) {
  if (ctx && digest) mathkit_detail::HmacFinal<MD5Context, 16>(ctx->inner, ctx->outer, digest, U5, F5);
}

void MD4Init(MD4Context* ctx) {
  if (ctx) MD4_Init(C(ctx));
}
void MD4Update(MD4Context* ctx, const unsigned char* data, unsigned int len) {
  if (ctx && data && len) MD4_Update(C(ctx), data, len);
}
void MD4Final(unsigned char digest[MD4_DIGEST_LEN], MD4Context* ctx) {
  if (!ctx || !digest) return;
  MD4_Final(digest, C(ctx));
  OPENSSL_cleanse(ctx, sizeof(*ctx));
}

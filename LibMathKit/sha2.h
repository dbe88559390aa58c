// SHA-256/384/512, their HMAC, and hex-text helpers.
// Null contexts or data are ignored rather than asserted.
#pragma once

#include <cstddef>
#include <cstdint>

// Digest lengths in bytes, also passed as the Len argument of the macro in sha2.cpp.
constexpr unsigned int SHA256_DIGEST_LEN = 32;
constexpr unsigned int SHA384_DIGEST_LEN = 48;
constexpr unsigned int SHA512_DIGEST_LEN = 64;
// Hex text plus terminating zero.
constexpr unsigned int SHA256_DIGEST_STRING_LEN = 2 * SHA256_DIGEST_LEN + 1;
// Example: 48 digest bytes give 96 hex digits, so 97 chars with the terminating zero.
constexpr unsigned int SHA384_DIGEST_STRING_LEN = 2 * SHA384_DIGEST_LEN + 1;
constexpr unsigned int SHA512_DIGEST_STRING_LEN = 2 * SHA512_DIGEST_LEN + 1;

struct SHA256Context {
  // Holds OpenSSL's SHA256_CTX; sha2.cpp fails to compile if it does not fit.
  alignas(8) unsigned char opaque[120];
};
struct SHA512Context {
  // Sized for SHA512_CTX, which serves both SHA-384 and SHA-512.
  alignas(8) unsigned char opaque[224];
};
// Because these are one type, the compiler does not tell SHA-384 and SHA-512 contexts apart; a
// context must go to the functions of the algorithm whose Init set it up.
typedef SHA512Context SHA384Context;

// HMAC state: message bytes go to inner only, and HmacInit and HmacFinal in sha2.cpp drive both
// halves.
struct SHA256HMacContext { SHA256Context inner, outer; };
struct SHA384HMacContext { SHA384Context inner, outer; };
struct SHA512HMacContext { SHA512Context inner, outer; };

void SHA256_Init(SHA256Context* ctx);
void SHA256_Update(SHA256Context* ctx, const unsigned char* data, size_t len);
// A null digest only wipes the context; either way the context needs Init again afterwards.
void SHA256_Final(unsigned char digest[SHA256_DIGEST_LEN], SHA256Context* ctx);
// Finalises into lower-case hex (buffer of SHA256_DIGEST_STRING_LEN); with a
// null buffer only wipes the context. Returns buffer.
char* SHA256_End(SHA256Context* ctx, char* buffer);
// One-shot hash to hex; a null buffer gives a null return and no output.
char* SHA256_Data(const unsigned char* data, size_t len, char* buffer);
// keyLen is a size_t here, unlike the unsigned int taken by the SHA-1 HMAC.
void SHA256_HMac_Init(SHA256HMacContext* ctx, const unsigned char* key, size_t keyLen);
void SHA256_HMac_Update(SHA256HMacContext* ctx, const unsigned char* data, size_t len);
void SHA256_HMac_Final(unsigned char digest[SHA256_DIGEST_LEN], SHA256HMacContext* ctx);

void SHA384_Init(SHA384Context* ctx);
void SHA384_Update(SHA384Context* ctx, const unsigned char* data, size_t len);
void SHA384_Final(unsigned char digest[SHA384_DIGEST_LEN], SHA384Context* ctx);
char* SHA384_End(SHA384Context* ctx, char* buffer);
char* SHA384_Data(const unsigned char* data, size_t len, char* buffer);
void SHA384_HMac_Init(SHA384HMacContext* ctx, const unsigned char* key, size_t keyLen);
void SHA384_HMac_Update(SHA384HMacContext* ctx, const unsigned char* data, size_t len);
void SHA384_HMac_Final(unsigned char digest[SHA384_DIGEST_LEN], SHA384HMacContext* ctx);

void SHA512_Init(SHA512Context* ctx);
void SHA512_Update(SHA512Context* ctx, const unsigned char* data, size_t len);
void SHA512_Final(unsigned char digest[SHA512_DIGEST_LEN], SHA512Context* ctx);
char* SHA512_End(SHA512Context* ctx, char* buffer);
char* SHA512_Data(const unsigned char* data, size_t len, char* buffer);
void SHA512_HMac_Init(SHA512HMacContext* ctx, const unsigned char* key, size_t keyLen);
void SHA512_HMac_Update(SHA512HMacContext* ctx, const unsigned char* data, size_t len);
void SHA512_HMac_Final(unsigned char digest[SHA512_DIGEST_LEN], SHA512HMacContext* ctx);

/*
 * Puts a byte-string interface over an RSA library whose keys live in fixed-size structures.
 * Public keys arrive as a bare modulus and private keys as a packed blob; each is unpacked into
 * right-aligned key fields before every operation. Each entry point clears the calling thread's
 * result code, checks bits and pointers, runs the operation and records the library's code,
 * returning a byte count or 0. GetLastRSAResult and GetErrorString read that code back. Private
 * key copies and raw-mode work buffers are cleansed when they go out of scope.
 */
#include "uRSA.h"

#include <openssl/crypto.h>

#include <cstring>

#include "r_keygen.h"
#include "rsa.h"

namespace {

// Per thread, so that a call's code cannot be overwritten by another
// thread's call before the caller reads it.
thread_local int g_lastResult = 0;

// Used as "return Record(rc), 0;": the comma operator stores the code, and the caller then returns
// 0.
int Record(int rc) {
  g_lastResult = rc;
  return rc;
}

// Requiring a multiple of 16 makes bits/16, the length of each private half, a whole number of
// bytes; for example, 1000 fails and 1024 passes.
bool BitsOk(unsigned int bits) { return bits >= 512 && bits <= MAX_RSA_MODULUS_BITS && bits % 16 == 0; }

// Copies the modulus into the low end of the fixed big-endian field, leaving leading zeros, and
// sets the exponent bytes to 01 00 01, which is 65537.
void MakePublic(unsigned int bits, const unsigned char* modulus, R_RSA_PUBLIC_KEY* key) {
  std::memset(key, 0, sizeof(*key));
  key->bits = bits;
  std::memcpy(key->modulus + MAX_RSA_MODULUS_LEN - bits / 8, modulus, bits / 8);
  key->exponent[MAX_RSA_MODULUS_LEN - 3] = 0x01;
  key->exponent[MAX_RSA_MODULUS_LEN - 2] = 0x00;
  key->exponent[MAX_RSA_MODULUS_LEN - 1] = 0x01;
}

struct PrivateKey {
  R_RSA_PRIVATE_KEY key;
  PrivateKey() { std::memset(&key, 0, sizeof key); }
  // Unpacks modulus || p || q || dp || dq || qinv. For bits = 1024, m = 128 and h = 64, so the
  // blob must hold 128 + 5*64 = 448 bytes. Each part is right-aligned in its field.
  PrivateKey(unsigned int bits, const unsigned char* blob) {
    std::memset(&key, 0, sizeof key);
    key.bits = bits;
    const unsigned int m = bits / 8, h = bits / 16;
    std::memcpy(key.modulus + MAX_RSA_MODULUS_LEN - m, blob, m);
    blob += m;
    unsigned char* dst[5] = {key.prime[0], key.prime[1], key.primeExponent[0], key.primeExponent[1], key.coefficient};
    for (unsigned char* d : dst) {
      std::memcpy(d + MAX_RSA_PRIME_LEN - h, blob, h);
      blob += h;
    }
    // The middle byte is already zero from the memset, so the exponent is 65537, the same as in
    // MakePublic.
    key.publicExponent[MAX_RSA_MODULUS_LEN - 3] = 0x01;
    key.publicExponent[MAX_RSA_MODULUS_LEN - 1] = 0x01;
  }
  // Runs on every return path, including the early length errors in the callers.
  ~PrivateKey() { OPENSSL_cleanse(&key, sizeof key); }
};

// Common entry checks; 0 when the call may go on.
int Enter(unsigned int bits, const void* key, const unsigned char* in, unsigned int inLen, const unsigned char* out) {
  // Cleared first, so an early return leaves only this call's code.
  g_lastResult = 0;
  if (!BitsOk(bits)) return RE_MODULUS_LEN;
  // Here a null input passes only with a zero length; the two decrypt calls reject even that case
  // themselves.
  if (!key || !out || (!in && inLen)) return RE_DATA;
  return 0;
}

// Holds a full recovered block for the raw-mode header checks. It is cleansed on scope exit so the
// block is not left on the stack.
struct Block {
  unsigned char b[MAX_RSA_MODULUS_LEN];
  ~Block() { OPENSSL_cleanse(b, sizeof b); }
};

}  // namespace

int PublicEncrypt(unsigned int bits, const unsigned char* modulus, const unsigned char* in, unsigned int inLen,
                  unsigned char* out, int mode) {
  if (int rc = Enter(bits, modulus, in, inLen, out)) return Record(rc), 0;
  R_RSA_PUBLIC_KEY key;
  MakePublic(bits, modulus, &key);
  unsigned int outLen = 0;
  int rc;
  if (mode == RSA_MODE_RAW) {
    // Raw mode takes exactly one modulus-sized block.
    if (inLen != bits / 8) return Record(RE_LEN), 0;
    rc = RSAPublicBlock(out, &outLen, in, inLen, &key);
  } else {
    // PKCS#1 v1.5 padding needs 11 bytes, so a 1024-bit key takes at most 128 - 11 = 117 input
    // bytes.
    if (inLen + 11 > bits / 8) return Record(RE_LEN), 0;
    R_RANDOM_STRUCT random;
    rc = R_RandomCreate(&random);
    if (!rc) rc = RSAPublicEncrypt(out, &outLen, in, inLen, &key, &random);
    R_RandomFinal(&random);
  }
  Record(rc);
  return rc ? 0 : int(outLen);
}

int PublicDecrypt(unsigned int bits, const unsigned char* modulus, const unsigned char* in, unsigned int inLen,
                  unsigned char* out, int mode) {
  if (int rc = Enter(bits, modulus, in, inLen, out)) return Record(rc), 0;
  // Once Enter has passed, a null in here means inLen is 0, which is reported as RE_DATA; input
  // longer than the modulus is RE_LEN.
  if (!in || inLen > bits / 8) return Record(in ? RE_LEN : RE_DATA), 0;
  R_RSA_PUBLIC_KEY key;
  MakePublic(bits, modulus, &key);
  unsigned int outLen = 0;
  int rc;
  if (mode == RSA_MODE_RAW) {
    Block block;
    rc = RSAPublicBlock(block.b, &outLen, in, inLen, &key);
    // The recovered block must begin with 00 01, otherwise the result is RE_DATA and out is left
    // untouched. On success the whole block, leading bytes included, is copied to out.
    if (!rc && (block.b[0] != 0 || block.b[1] != 1)) rc = RE_DATA;
    if (!rc) std::memcpy(out, block.b, outLen);
  } else {
    rc = RSAPublicDecrypt(out, &outLen, in, inLen, &key);
  }
  Record(rc);
  return rc ? 0 : int(outLen);
}

int PrivateEncrypt(unsigned int bits, const unsigned char* privBlob, const unsigned char* in, unsigned int inLen,
                   unsigned char* out, int mode) {
  if (int rc = Enter(bits, privBlob, in, inLen, out)) return Record(rc), 0;
  PrivateKey key(bits, privBlob);
  unsigned int outLen = 0;
  int rc;
  if (mode == RSA_MODE_RAW) {
    if (inLen != bits / 8) return Record(RE_LEN), 0;
    rc = RSAPrivateBlock(out, &outLen, in, inLen, &key.key);
  } else {
    if (inLen + 11 > bits / 8) return Record(RE_LEN), 0;
    rc = RSAPrivateEncrypt(out, &outLen, in, inLen, &key.key);
  }
  Record(rc);
  return rc ? 0 : int(outLen);
}

int PrivateDecrypt(unsigned int bits, const unsigned char* privBlob, const unsigned char* in, unsigned int inLen,
                   unsigned char* out, int mode) {
  if (int rc = Enter(bits, privBlob, in, inLen, out)) return Record(rc), 0;
  if (!in || inLen > bits / 8) return Record(in ? RE_LEN : RE_DATA), 0;
  PrivateKey key(bits, privBlob);
  unsigned int outLen = 0;
  int rc;
  if (mode == RSA_MODE_RAW) {
    Block block;
    rc = RSAPrivateBlock(block.b, &outLen, in, inLen, &key.key);
    // The same check as in PublicDecrypt, but the block must begin with 00 02.
    if (!rc && (block.b[0] != 0 || block.b[1] != 2)) rc = RE_DATA;
    if (!rc) std::memcpy(out, block.b, outLen);
  } else {
    rc = RSAPrivateDecrypt(out, &outLen, in, inLen, &key.key);
  }
  Record(rc);
  return rc ? 0 : int(outLen);
}

int RSAGenerateKeyPair(unsigned int bits, unsigned char* out) {
  g_lastResult = 0;
  if (!BitsOk(bits)) return Record(RE_MODULUS_LEN), 0;
  if (!out) return Record(RE_DATA), 0;
  R_RSA_PUBLIC_KEY pub;
  PrivateKey priv;
  R_RSA_PROTO_KEY proto{bits, 1};
  R_RANDOM_STRUCT random;
  int rc = R_RandomCreate(&random);
  if (!rc) rc = R_GenerateKeyPair(&pub, &priv.key, &proto, &random);
  R_RandomFinal(&random);
  // On failure nothing has been written to out.
  if (rc) return Record(rc), 0;
  // Writes the blob in the layout PrivateKey reads, taking the low m or h bytes of each field. It
  // returns m + 5h, for example 448 for 1024 bits.
  const unsigned int m = bits / 8, h = bits / 16;
  unsigned char* p = out;
  std::memcpy(p, priv.key.modulus + MAX_RSA_MODULUS_LEN - m, m);
  p += m;
  const unsigned char* src[5] = {priv.key.prime[0], priv.key.prime[1], priv.key.primeExponent[0],
                                 priv.key.primeExponent[1], priv.key.coefficient};
  for (const unsigned char* s : src) {
    std::memcpy(p, s + MAX_RSA_PRIME_LEN - h, h);
    p += h;
  }
  return int(m + 5 * h);
}

int RSAKeyPairExam(unsigned int bits, const unsigned char* privBlob) {
  g_lastResult = 0;
  if (!BitsOk(bits)) return Record(RE_MODULUS_LEN), 0;
  if (!privBlob) return Record(RE_DATA), 0;
  PrivateKey key(bits, privBlob);
  // The verdict exists only as the recorded code; the return value is 0 either way.
  Record(R_KeyPairExam(&key.key));
  return 0;
}

// Reads only the calling thread's code, so it reflects the last call made on this thread.
int GetLastRSAResult() { return g_lastResult; }

// Maps the calling thread's last code to text. Code 0 has its own message, and any code not listed
// here gives "unknown error".
const char* GetErrorString() {
  switch (g_lastResult) {
    case 0: return "密钥参数匹配";
    case RE_CONTENT_ENCODING: return "RE_CONTENT_ENCODING 0x0400";
    case RE_DATA: return "RE_DATA 0x0401 数据错误";
    case RE_DIGEST_ALGORITHM: return "RE_DIGEST_ALGORITHM 0x0402";
    case RE_ENCODING: return "RE_ENCODING 0x0403";
    case RE_KEY: return "RE_KEY 0x0404";
    case RE_KEY_ENCODING: return "RE_KEY_ENCODING 0x0405";
    case RE_LEN: return "RE_LEN 0x0406 长度错误";
    case RE_MODULUS_LEN: return "RE_MODULUS_LEN 0x0407";
    case RE_NEED_RANDOM: return "RE_NEED_RANDOM 0x0408";
    case RE_PRIVATE_KEY: return "RE_PRIVATE_KEY 0x0409";
    case RE_PUBLIC_KEY: return "RE_PUBLIC_KEY 0x040a";
    case RE_SIGNATURE: return "RE_SIGNATURE 0x040b";
    case RE_SIGNATURE_ENCODING: return "RE_SIGNATURE_ENCODING 0x040c";
    case RE_ENCRYPTION_ALGORITHM: return "RE_ENCRYPTION_ALGORITHM 0x040d";
    default: return "unknown error";
  }
}

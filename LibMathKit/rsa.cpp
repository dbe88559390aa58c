/*
 * Implements raw and PKCS #1 v1.5-padded RSA on fixed-size, right-aligned byte key records,
 * computing with OpenSSL BIGNUMs. RSAPublicBlock and RSAPrivateBlock perform the modular
 * exponentiation of one block; the four Encrypt/Decrypt functions build or check the padding
 * around them: type 2 (random non-zero bytes) for public-key encryption, type 1 (0xFF bytes) for
 * the private-key direction. The public path reuses per-thread cached Montgomery contexts and a
 * dedicated routine for exponent 65537, while the private path uses CRT with constant-time
 * exponentiation over fresh contexts. Results are 0 or an RE_ code, and padding blocks are wiped
 * on exit.
 */
#include "rsa.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <initializer_list>

#include "bn_detail.h"

using namespace mathkit_detail;

namespace {

// Rounds up to whole bytes: 1023 or 1024 bits give 128 bytes, 1025 gives 129.
unsigned int ModulusLen(unsigned int bits) { return (bits + 7) / 8; }

bool BitsOk(unsigned int bits) { return bits >= MIN_RSA_MODULUS_BITS && bits <= MAX_RSA_MODULUS_BITS; }

// The modulus must really have `bits` bits' worth of bytes, be odd and > 1.
bool ModulusOk(const BIGNUM* n, unsigned int bits) {
  int nb = BN_num_bits(n);
  // nb may be below bits but must occupy the same byte count: with bits = 1024, a 1020-bit n
  // passes (128 bytes) while a 1016-bit n (127 bytes) is refused.
  return BN_is_odd(n) && nb > 1 && unsigned(nb) <= bits && ModulusLen(unsigned(nb)) == ModulusLen(bits);
}

// Reads the last len bytes of a right-aligned array of arrLen bytes.
Bn Right(const unsigned char* arr, size_t arrLen, size_t len) { return BnFromBytes(arr + arrLen - len, len); }

// Per-thread Montgomery contexts of the last few public moduli: the same key
// usually serves many operations in a row, and parsing the modulus and setting
// up the context each time was a good part of the operation. Moduli are
// public; a thread never sees another thread's entries.
struct PublicModulus {
  // Both pointers are owned by the thread's cache and stay valid until a later insertion on the
  // same thread evicts that entry, so callers must not free them or keep them across calls.
  const BIGNUM* n = nullptr;
  BN_MONT_CTX* mont = nullptr;
};

PublicModulus CachedModulus(const unsigned char* m, unsigned int len) {
  struct Entry {
    unsigned char mod[MAX_RSA_MODULUS_LEN];
    unsigned int len = 0;
    BIGNUM* n = nullptr;
    BN_MONT_CTX* mont = nullptr;
  };
  struct Cache {
    // Four slots; a new modulus overwrites slot next, freeing that slot's previous contents first.
    Entry e[4];
    unsigned int next = 0;  // round-robin victim
    ~Cache() {
      for (Entry& x : e) {
        BN_MONT_CTX_free(x.mont);
        BN_free(x.n);
      }
    }
  };
  thread_local Cache cache;
  for (Entry& x : cache.e)
    if (x.mont && x.len == len && std::memcmp(x.mod, m, len) == 0) return {x.n, x.mont};
  BnCtx ctx(BN_CTX_new());
  BIGNUM* n = BN_bin2bn(m, int(len), nullptr);
  BN_MONT_CTX* mont = BN_MONT_CTX_new();
  // BN_MONT_CTX_set needs an odd modulus > 1; callers check the rest.
  if (!ctx || !n || !mont || !BN_is_odd(n) || BN_is_one(n) || !BN_MONT_CTX_set(mont, n, ctx.get())) {
    // On failure nothing is cached and both returned fields are null.
    BN_MONT_CTX_free(mont);
    BN_free(n);
    return {};
  }
  Entry& x = cache.e[cache.next];
  BN_MONT_CTX_free(x.mont);
  BN_free(x.n);
  std::memcpy(x.mod, m, len);
  x.len = len;
  x.n = n;
  x.mont = mont;
  cache.next = (cache.next + 1) % 4;
  return {n, mont};
}

// True when the right-aligned exponent array holds 65537.
bool IsF4(const unsigned char* e) {
  static const unsigned char kZero[MAX_RSA_MODULUS_LEN - 3] = {};
  const unsigned char* low = e + MAX_RSA_MODULUS_LEN - 3;
  // All but the last three bytes must be zero and the last three 01 00 01, i.e. 0x010001.
  return std::memcmp(e, kZero, sizeof kZero) == 0 && low[0] == 1 && low[1] == 0 && low[2] == 1;
}

// c = m^65537 mod n (m < n): m to Montgomery form, 16 squarings, then one
// product with m itself, which also leaves Montgomery form.
bool ExpF4(BIGNUM* c, const BIGNUM* m, BN_MONT_CTX* mont, BN_CTX* ctx) {
  // With R the Montgomery radix, x starts as m*R; each Montgomery square keeps one R factor, so
  // after 16 squarings x is m^65536*R, and the product with plain m gives m^65536*R*m/R = m^65537
  // in normal form.
  BN_CTX_start(ctx);
  BIGNUM* x = BN_CTX_get(ctx);
  bool ok = x && BN_to_montgomery(x, m, mont, ctx);
  for (int i = 0; ok && i < 16; ++i) ok = BN_mod_mul_montgomery(x, x, x, mont, ctx);
  ok = ok && BN_mod_mul_montgomery(c, x, m, mont, ctx);
  // x held powers of m; it is cleared before going back to the context pool.
  if (x) BN_clear(x);
  BN_CTX_end(ctx);
  return ok;
}

// Both CRT exponentiations; OpenSSL runs equal-size halves side by side
// where the CPU allows.
bool ExpBoth(BIGNUM* r1, const BIGNUM* a1, const BIGNUM* e1, const BIGNUM* m1, BIGNUM* r2, const BIGNUM* a2,
             const BIGNUM* e2, const BIGNUM* m2, BN_CTX* ctx) {
  struct MontFree {
    void operator()(BN_MONT_CTX* m) const { BN_MONT_CTX_free(m); }
  };
  // Fresh contexts for the secret primes on each call, freed by unique_ptr on whichever path
  // returns.
  std::unique_ptr<BN_MONT_CTX, MontFree> mont1(BN_MONT_CTX_new()), mont2(BN_MONT_CTX_new());
  if (!mont1 || !mont2 || !BN_MONT_CTX_set(mont1.get(), m1, ctx) || !BN_MONT_CTX_set(mont2.get(), m2, ctx))
    return false;
  // The paired routine needs moduli of equal bit length; otherwise the two exponentiations run one
  // after the other.
  if (BN_num_bits(m1) == BN_num_bits(m2))
    return BN_mod_exp_mont_consttime_x2(r1, a1, e1, m1, mont1.get(), r2, a2, e2, m2, mont2.get(), ctx) == 1;
  return BN_mod_exp_mont_consttime(r1, a1, e1, m1, ctx, mont1.get()) &&
         BN_mod_exp_mont_consttime(r2, a2, e2, m2, ctx, mont2.get());
}

// Wipes the given buffer when it leaves scope, covering every return path of the padding
// functions.
struct Scrub {
  unsigned char* p;
  size_t n;
  ~Scrub() { OPENSSL_cleanse(p, n); }
};

}  // namespace

int RSAPublicBlock(unsigned char* output, unsigned int* outputLen, const unsigned char* input,
                   unsigned int inputLen, const R_RSA_PUBLIC_KEY* key) {
  if (!output || !outputLen || !input || !key) return RE_DATA;
  if (!BitsOk(key->bits)) return RE_MODULUS_LEN;
  unsigned int modLen = ModulusLen(key->bits);
  if (inputLen > modLen) return RE_LEN;
  // The modulus occupies the last modLen bytes of the right-aligned array.
  const unsigned char* modBytes = key->modulus + MAX_RSA_MODULUS_LEN - modLen;
  PublicModulus pm = CachedModulus(modBytes, modLen);
  Bn own;  // the modulus when it could not be cached (then refused below)
  if (!pm.n) own = BnFromBytes(modBytes, modLen);
  const BIGNUM* n = pm.n ? pm.n : own.get();
  BnCtx ctx(BN_CTX_new());
  Bn m = BnFromBytes(input, inputLen);
  Bn c = NewBn();
  if (!ctx || !n || !m || !c) return RE_DATA;
  // An even modulus or one of value 1, which the cache refuses, is caught here as RE_PUBLIC_KEY.
  if (!ModulusOk(n, key->bits)) return RE_PUBLIC_KEY;
  // The 65537 shortcut needs a cached Montgomery context; any other exponent goes through
  // BN_mod_exp_mont with the full exponent array.
  if (pm.mont && IsF4(key->exponent)) {
    // The input must be numerically below n; inputLen <= modLen alone does not ensure that.
    if (BN_cmp(m.get(), n) >= 0) return RE_DATA;
    if (!ExpF4(c.get(), m.get(), pm.mont, ctx.get())) return RE_DATA;
  } else {
    Bn e = BnFromBytes(key->exponent, MAX_RSA_MODULUS_LEN);
    if (!e) return RE_DATA;
    if (BN_is_zero(e.get())) return RE_PUBLIC_KEY;
    if (BN_cmp(m.get(), n) >= 0) return RE_DATA;
    if (!BN_mod_exp_mont(c.get(), m.get(), e.get(), n, ctx.get(), pm.mont)) return RE_DATA;
  }
  // The output is always modLen bytes long.
  if (!BnToBytes(c.get(), output, modLen)) return RE_DATA;
  *outputLen = modLen;
  return 0;
}

int RSAPrivateBlock(unsigned char* output, unsigned int* outputLen, const unsigned char* input,
                    unsigned int inputLen, const R_RSA_PRIVATE_KEY* key) {
  if (!output || !outputLen || !input || !key) return RE_DATA;
  if (!BitsOk(key->bits)) return RE_MODULUS_LEN;
  unsigned int modLen = ModulusLen(key->bits);
  if (inputLen > modLen) return RE_LEN;
  BnCtx ctx(BN_CTX_new());
  // n is read right-aligned like the public modulus; the primes and CRT values are read from their
  // full arrays.
  Bn n = Right(key->modulus, MAX_RSA_MODULUS_LEN, modLen);
  Bn p = BnFromBytes(key->prime[0], MAX_RSA_PRIME_LEN);
  Bn q = BnFromBytes(key->prime[1], MAX_RSA_PRIME_LEN);
  Bn dp = BnFromBytes(key->primeExponent[0], MAX_RSA_PRIME_LEN);
  Bn dq = BnFromBytes(key->primeExponent[1], MAX_RSA_PRIME_LEN);
  Bn qinv = BnFromBytes(key->coefficient, MAX_RSA_PRIME_LEN);
  Bn c = BnFromBytes(input, inputLen);
  Bn m1 = NewBn(), m2 = NewBn(), h = NewBn();
  if (!ctx || !n || !p || !q || !dp || !dq || !qinv || !c || !m1 || !m2 || !h) return RE_DATA;
  // Primes must be odd and above 1, since ExpBoth builds Montgomery contexts on them.
  if (!ModulusOk(n.get(), key->bits) || !BN_is_odd(p.get()) || !BN_is_odd(q.get()) || BN_is_one(p.get()) ||
      BN_is_one(q.get()))
    return RE_PRIVATE_KEY;
  if (BN_cmp(c.get(), n.get()) >= 0) return RE_DATA;
  // Secret values are flagged so OpenSSL takes its constant-time code paths for them.
  for (BIGNUM* s : {p.get(), q.get(), dp.get(), dq.get(), qinv.get()}) BN_set_flags(s, BN_FLG_CONSTTIME);
  // m1 = c^dp mod p, m2 = c^dq mod q, m = m2 + q * (qinv * (m1 - m2) mod p)
  Bn cp = NewBn(), cq = NewBn();
  // c is reduced modulo each prime first. Example: p = 5, q = 3, qinv = 2, m1 = 2, m2 = 1 gives h
  // = (2 - 1)*2 mod 5 = 2 and m = 1 + 3*2 = 7; indeed 7 mod 5 = 2 and 7 mod 3 = 1.
  if (!cp || !cq || !BN_nnmod(cp.get(), c.get(), p.get(), ctx.get()) ||
      !BN_nnmod(cq.get(), c.get(), q.get(), ctx.get()) ||
      !ExpBoth(m1.get(), cp.get(), dp.get(), p.get(), m2.get(), cq.get(), dq.get(), q.get(), ctx.get()) ||
      !BN_mod_sub(h.get(), m1.get(), m2.get(), p.get(), ctx.get()) ||
      !BN_mod_mul(h.get(), h.get(), qinv.get(), p.get(), ctx.get()) || !BN_mul(h.get(), h.get(), q.get(), ctx.get()) ||
      !BN_add(m1.get(), h.get(), m2.get()))
    return RE_DATA;
  if (BN_cmp(m1.get(), n.get()) >= 0) return RE_PRIVATE_KEY;  // components do not belong to n
  if (!BnToBytes(m1.get(), output, modLen)) return RE_DATA;
  *outputLen = modLen;
  return 0;
}

int RSAPublicEncrypt(unsigned char* output, unsigned int* outputLen, const unsigned char* input,
                     unsigned int inputLen, const R_RSA_PUBLIC_KEY* key, R_RANDOM_STRUCT* randomStruct) {
  if (!output || !outputLen || (!input && inputLen) || !key) return RE_DATA;
  if (!BitsOk(key->bits)) return RE_MODULUS_LEN;
  unsigned int modLen = ModulusLen(key->bits);
  // At least 11 bytes of overhead: 00 02, eight or more padding bytes and the 00 separator; e.g.
  // modLen 128 allows up to 117 input bytes.
  if (inputLen + 11 > modLen) return RE_LEN;
  unsigned char block[MAX_RSA_MODULUS_LEN];
  Scrub s{block, sizeof block};
  block[0] = 0;
  block[1] = 2;
  // e.g. modLen 128 and inputLen 100 give 25 padding bytes at indices 2..26, the separator at 27
  // and the data from 28.
  unsigned int padLen = modLen - inputLen - 3;
  for (unsigned int i = 2; i < 2 + padLen; ++i) {
    // Zero bytes are redrawn so the separator is the first zero after the header; without
    // randomStruct, RAND_bytes supplies the bytes, and a generator error such as RE_NEED_RANDOM is
    // returned as is.
    do {
      int rc = randomStruct ? R_GenerateBytes(&block[i], 1, randomStruct) : (RAND_bytes(&block[i], 1) == 1 ? 0 : RE_NEED_RANDOM);
      if (rc) return rc;
    } while (block[i] == 0);
  }
  block[2 + padLen] = 0;
  if (inputLen) std::memcpy(block + 3 + padLen, input, inputLen);
  // The leading 00 keeps the block below 2^(8*(modLen-1)), which n always reaches, so
  // RSAPublicBlock accepts it.
  return RSAPublicBlock(output, outputLen, block, modLen, key);
}

int RSAPublicDecrypt(unsigned char* output, unsigned int* outputLen, const unsigned char* input,
                     unsigned int inputLen, const R_RSA_PUBLIC_KEY* key) {
  if (!output || !outputLen || !input || !key) return RE_DATA;
  if (!BitsOk(key->bits)) return RE_MODULUS_LEN;
  unsigned int modLen = ModulusLen(key->bits);
  if (inputLen > modLen) return RE_LEN;
  unsigned char block[MAX_RSA_MODULUS_LEN];
  Scrub s{block, sizeof block};
  unsigned int blockLen = 0;
  int rc = RSAPublicBlock(block, &blockLen, input, inputLen, key);
  if (rc) return rc;
  // Expected layout: 00 01, 0xFF bytes, 00, data.
  if (block[0] != 0 || block[1] != 1) return RE_DATA;
  unsigned int i = 2;
  while (i < modLen && block[i] == 0xff) ++i;
  if (i >= modLen || block[i] != 0) return RE_DATA;
  ++i;
  unsigned int len = modLen - i;
  // Requires at least eight 0xFF bytes, i.e. i >= 11: with modLen 128 a separator at index 10
  // gives i = 11 and len 117, which passes, while one at index 9 gives len 118 and is refused.
  if (len + 11 > modLen) return RE_DATA;
  std::memcpy(output, block + i, len);
  *outputLen = len;
  return 0;
}

int RSAPrivateEncrypt(unsigned char* output, unsigned int* outputLen, const unsigned char* input,
                      unsigned int inputLen, const R_RSA_PRIVATE_KEY* key) {
  if (!output || !outputLen || (!input && inputLen) || !key) return RE_DATA;
  if (!BitsOk(key->bits)) return RE_MODULUS_LEN;
  unsigned int modLen = ModulusLen(key->bits);
  if (inputLen + 11 > modLen) return RE_LEN;
  unsigned char block[MAX_RSA_MODULUS_LEN];
  Scrub s{block, sizeof block};
  block[0] = 0;
  block[1] = 1;
  unsigned int padLen = modLen - inputLen - 3;
  // Type 1 padding is all 0xFF, so no random source is needed and the same input always yields the
  // same block.
  std::memset(block + 2, 0xff, padLen);
  block[2 + padLen] = 0;
  if (inputLen) std::memcpy(block + 3 + padLen, input, inputLen);
  return RSAPrivateBlock(output, outputLen, block, modLen, key);
}

int RSAPrivateDecrypt(unsigned char* output, unsigned int* outputLen, const unsigned char* input,
                      unsigned int inputLen, const R_RSA_PRIVATE_KEY* key) {
  if (!output || !outputLen || !input || !key) return RE_DATA;
  if (!BitsOk(key->bits)) return RE_MODULUS_LEN;
  unsigned int modLen = ModulusLen(key->bits);
  if (inputLen > modLen) return RE_LEN;
  unsigned char block[MAX_RSA_MODULUS_LEN];
  Scrub s{block, sizeof block};
  unsigned int blockLen = 0;
  int rc = RSAPrivateBlock(block, &blockLen, input, inputLen, key);
  if (rc) return rc;
  // Expected layout: 00 02, non-zero padding, 00, data.
  if (block[0] != 0 || block[1] != 2) return RE_DATA;
  unsigned int i = 2;
  while (i < modLen && block[i] != 0) ++i;
  // The separator must sit at index 10 or later, leaving indices 2..9 as at least eight padding
  // bytes; a block with no separator also gives RE_DATA.
  if (i >= modLen || i < 10) return RE_DATA;  // fewer than 8 padding bytes
  ++i;
  unsigned int len = modLen - i;
  // len may be zero when the separator is the last byte; output needs room for up to modLen - 11
  // bytes.
  std::memcpy(output, block + i, len);
  *outputLen = len;
  return 0;
}

/*
 * Generates RSA key pairs through OpenSSL's EVP interface and checks stored private keys for
 * internal consistency. R_GenerateKeyPair validates the requested size and, when a random
 * structure is given, that it is fully seeded; it then has OpenSSL generate the key and copies
 * each component out as bytes into the fixed-size public and private records. R_KeyPairExam reads
 * those records back into BIGNUMs, tests the arithmetic relations between the components and ends
 * with primality tests of both factors.
 */
#include "r_keygen.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>

#include "bn_detail.h"

using namespace mathkit_detail;

namespace {

// Deleters so unique_ptr frees the EVP context and key on every early return.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

// Fetches one named BIGNUM parameter from the key and writes it to dst; the fetched copy is owned
// by holder and freed on return. False when the parameter is missing or the conversion fails.
bool Param(const EVP_PKEY* pkey, const char* name, unsigned char* dst, size_t dstLen) {
  BIGNUM* b = nullptr;
  if (!EVP_PKEY_get_bn_param(pkey, name, &b)) return false;
  Bn holder(b);
  return BnToBytes(b, dst, dstLen);
}

}  // namespace

int R_GenerateKeyPair(R_RSA_PUBLIC_KEY* publicKey, R_RSA_PRIVATE_KEY* privateKey, const R_RSA_PROTO_KEY* protoKey,
                      R_RANDOM_STRUCT* randomStruct) {
  if (!publicKey || !privateKey || !protoKey) return RE_DATA;
  // Accepted sizes are multiples of 16 from 512 up to MAX_RSA_MODULUS_BITS, e.g. 1024 or 1040 but
  // not 1030.
  unsigned int bits = protoKey->bits;
  // CRT components must fit their halves of the record exactly.
  if (bits < 512 || bits > MAX_RSA_MODULUS_BITS || bits % 16) return RE_MODULUS_LEN;
  // The structure is only checked for being fully seeded; the key material itself comes from
  // OpenSSL's generator.
  if (randomStruct) {
    unsigned int needed = 0;
    R_GetRandomBytesNeeded(&needed, randomStruct);
    if (needed) return RE_NEED_RANDOM;
  }
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  Bn e = NewBn();
  // Any failure setting up the context, size or exponent maps to RE_DATA.
  if (!ctx || !e || !BN_set_word(e.get(), protoKey->useFermat4 ? 65537 : 3)) return RE_DATA;
  if (EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), int(bits)) <= 0 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) <= 0)
    return RE_DATA;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &raw) <= 0) return RE_DATA;
  // pkey owns the generated key from here, so each later return frees it.
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(raw);

  // Both records are zeroed so fields and bytes not written below start at zero.
  std::memset(publicKey, 0, sizeof(*publicKey));
  std::memset(privateKey, 0, sizeof(*privateKey));
  publicKey->bits = privateKey->bits = bits;
  // The chain stops at the first component that cannot be fetched or stored.
  bool ok = Param(pkey.get(), OSSL_PKEY_PARAM_RSA_N, publicKey->modulus, MAX_RSA_MODULUS_LEN) &&
            Param(pkey.get(), OSSL_PKEY_PARAM_RSA_E, publicKey->exponent, MAX_RSA_MODULUS_LEN) &&
            Param(pkey.get(), OSSL_PKEY_PARAM_RSA_D, privateKey->exponent, MAX_RSA_MODULUS_LEN) &&
            Param(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, privateKey->prime[0], MAX_RSA_PRIME_LEN) &&
            Param(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, privateKey->prime[1], MAX_RSA_PRIME_LEN) &&
            Param(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, privateKey->primeExponent[0], MAX_RSA_PRIME_LEN) &&
            Param(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, privateKey->primeExponent[1], MAX_RSA_PRIME_LEN) &&
            Param(pkey.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, privateKey->coefficient, MAX_RSA_PRIME_LEN);
  if (!ok) {
    // Partial private material is wiped before failure is reported.
    OPENSSL_cleanse(privateKey, sizeof(*privateKey));
    return RE_DATA;
  }
  // The private record carries its own copy of n and e, which RSAPrivateBlock and R_KeyPairExam
  // read from it.
  std::memcpy(privateKey->modulus, publicKey->modulus, MAX_RSA_MODULUS_LEN);
  std::memcpy(privateKey->publicExponent, publicKey->exponent, MAX_RSA_MODULUS_LEN);
  return 0;
}

int R_KeyPairExam(const R_RSA_PRIVATE_KEY* key) {
  if (!key) return RE_DATA;
  if (key->bits < MIN_RSA_MODULUS_BITS || key->bits > MAX_RSA_MODULUS_BITS) return RE_MODULUS_LEN;
  BnCtx ctx(BN_CTX_new());
  Bn n = BnFromBytes(key->modulus, MAX_RSA_MODULUS_LEN);
  Bn e = BnFromBytes(key->publicExponent, MAX_RSA_MODULUS_LEN);
  Bn d = BnFromBytes(key->exponent, MAX_RSA_MODULUS_LEN);
  Bn p = BnFromBytes(key->prime[0], MAX_RSA_PRIME_LEN);
  Bn q = BnFromBytes(key->prime[1], MAX_RSA_PRIME_LEN);
  Bn dp = BnFromBytes(key->primeExponent[0], MAX_RSA_PRIME_LEN);
  Bn dq = BnFromBytes(key->primeExponent[1], MAX_RSA_PRIME_LEN);
  Bn qinv = BnFromBytes(key->coefficient, MAX_RSA_PRIME_LEN);
  Bn t = NewBn(), pm1 = NewBn(), qm1 = NewBn();
  // A failed allocation is reported as RE_DATA.
  if (!ctx || !n || !e || !d || !p || !q || !dp || !dq || !qinv || !t || !pm1 || !qm1) return RE_DATA;
  // An all-zero public exponent is treated as 65537.
  if (BN_is_zero(e.get()) && !BN_set_word(e.get(), 65537)) return RE_DATA;
  // n must have exactly key->bits bits; e.g. a 1023-bit n recorded as 1024 bits is refused.
  if (unsigned(BN_num_bits(n.get())) != key->bits) return RE_MODULUS_LEN;
  if (BN_cmp(p.get(), BN_value_one()) <= 0 || BN_cmp(q.get(), BN_value_one()) <= 0) return RE_PRIVATE_KEY;
  if (!BN_mul(t.get(), p.get(), q.get(), ctx.get()) || BN_cmp(t.get(), n.get()) != 0) return RE_PRIVATE_KEY;
  // p-1 and q-1 are the moduli for the CRT exponent checks and the reduction of d below.
  if (!BN_sub(pm1.get(), p.get(), BN_value_one()) || !BN_sub(qm1.get(), q.get(), BN_value_one())) return RE_DATA;
  // e * dp = 1 mod (p-1), e * dq = 1 mod (q-1), q * qinv = 1 mod p
  if (!BN_mod_mul(t.get(), e.get(), dp.get(), pm1.get(), ctx.get()) || !BN_is_one(t.get())) return RE_PRIVATE_KEY;
  if (!BN_mod_mul(t.get(), e.get(), dq.get(), qm1.get(), ctx.get()) || !BN_is_one(t.get())) return RE_PRIVATE_KEY;
  if (!BN_mod_mul(t.get(), q.get(), qinv.get(), p.get(), ctx.get()) || !BN_is_one(t.get())) return RE_PRIVATE_KEY;
  // d is optional: when present it must reduce to dp modulo p-1 and to dq modulo q-1.
  if (!BN_is_zero(d.get())) {
    if (!BN_nnmod(t.get(), d.get(), pm1.get(), ctx.get()) || BN_cmp(t.get(), dp.get()) != 0) return RE_PRIVATE_KEY;
    if (!BN_nnmod(t.get(), d.get(), qm1.get(), ctx.get()) || BN_cmp(t.get(), dq.get()) != 0) return RE_PRIVATE_KEY;
  }
  // Primality is tested last as the costliest step; BN_check_prime returns 1 for a probable prime
  // and -1 on error, which also rejects.
  if (BN_check_prime(p.get(), ctx.get(), nullptr) != 1 || BN_check_prime(q.get(), ctx.get(), nullptr) != 1)
    return RE_PRIVATE_KEY;
  return 0;
}

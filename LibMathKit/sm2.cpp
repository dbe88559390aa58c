// EC_GROUP_precompute_mult is deprecated in OpenSSL 3 but still the way to
// get a fixed-base table for the generator.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "sm2.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <cstring>

#include "bn_detail.h"
#include "sm3.h"

using namespace mathkit_detail;

namespace {

// Deleter for Point: EC_POINT_clear_free wipes the point before freeing it, which matters for
// points derived from secret scalars, such as the shared point in encryption.
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
using Point = std::unique_ptr<EC_POINT, PointFree>;

// Curve parameters, built once and then only read (safe to share between threads).
struct Curve {
  // Curve handle, set back to null by fail() when any setup step fails; ok() reads exactly this,
  // so entry points that use the curve check C().ok() first.
  EC_GROUP* group = nullptr;
  BIGNUM* n = nullptr;
  BIGNUM* p = nullptr;
  // Curve constants as 32-byte big-endian strings: a, b and the generator coordinates feed
  // SM2_GetZVal, and nBytes is the bound RandomScalar passes to SM2_GenRand.
  unsigned char a[32], b[32], gx[32], gy[32], nBytes[32];
  Curve() {
    BnCtx ctx(BN_CTX_new());
    group = EC_GROUP_new_by_curve_name(NID_sm2);
    n = BN_new();
    p = BN_new();
    Bn A = NewBn(), B = NewBn(), X = NewBn(), Y = NewBn();
    // Any failed allocation or query goes through fail(), leaving ok() false; the error shows up
    // only there.
    if (!ctx || !group || !n || !p || !A || !B || !X || !Y) {
      fail();
      return;
    }
    if (!EC_GROUP_get_curve(group, p, A.get(), B.get(), ctx.get()) || !BN_copy(n, EC_GROUP_get0_order(group)) ||
        !EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), X.get(), Y.get(), ctx.get()) ||
        !BnToBytes(A.get(), a, 32) || !BnToBytes(B.get(), b, 32) || !BnToBytes(X.get(), gx, 32) ||
        !BnToBytes(Y.get(), gy, 32) || !BnToBytes(n, nBytes, 32))
      {
      fail();
      return;
    }
    // Fixed-base table for k*G: signing, key generation and C1.
    EC_GROUP_precompute_mult(group, ctx.get());
  }
  void fail() {
    EC_GROUP_free(group);
    group = nullptr;
  }
  bool ok() const { return group != nullptr; }
};

// Function-local static: C++ initialises it once, on the first call, even with concurrent callers,
// and every later call returns the same object.
const Curve& C() {
  static const Curve curve;
  return curve;
}

// Point from x || y; null when not a valid affine point on the curve.
Point LoadPoint(const unsigned char* x, const unsigned char* y, BN_CTX* ctx) {
  const Curve& c = C();
  Bn X = BnFromBytes(x, 32), Y = BnFromBytes(y, 32);
  Point P(EC_POINT_new(c.group));
  // Coordinates at or above p are refused rather than reduced, so each point has exactly one
  // accepted encoding.
  if (!X || !Y || !P || BN_cmp(X.get(), c.p) >= 0 || BN_cmp(Y.get(), c.p) >= 0) return nullptr;
  if (!EC_POINT_set_affine_coordinates(c.group, P.get(), X.get(), Y.get(), ctx)) return nullptr;
  // is_on_curve returns -1 on error, so comparing with 1 treats an error as rejection.
  if (EC_POINT_is_on_curve(c.group, P.get(), ctx) != 1) return nullptr;
  return P;
}

// x || y of a finite point; false at infinity.
bool StorePoint(const EC_POINT* P, unsigned char* x, unsigned char* y, BN_CTX* ctx) {
  const Curve& c = C();
  // Infinity has no affine coordinates; returning false turns results such as k*G with k a
  // multiple of n, or P + (-P), into an error for the caller.
  if (EC_POINT_is_at_infinity(c.group, P)) return false;
  Bn X = NewBn(), Y = NewBn();
  return X && Y && EC_POINT_get_affine_coordinates(c.group, P, X.get(), Y.get(), ctx) && BnToBytes(X.get(), x, 32) &&
         BnToBytes(Y.get(), y, 32);
}

// Uniform k in [1, n-1].
bool RandomScalar(BIGNUM* k) {
  unsigned char buf[32];
  // Draws 8 words (32 bytes) below nBytes through SM2_GenRand, so k is never 0 and never n or
  // above.
  bool ok = SM2_GenRand(C().nBytes, buf, 8) == 0 && BN_bin2bn(buf, 32, k) != nullptr;
  OPENSSL_cleanse(buf, sizeof buf);
  return ok;
}

// ORs every byte without an early exit, so the time taken depends only on n, not on where the
// first non-zero byte sits.
bool AllZero(const unsigned char* p, size_t n) {
  unsigned char acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

// KDF straight into out, then XOR with data (data may be null: plain KDF).
void KdfXor(const unsigned char* z, size_t zLen, const unsigned char* data, unsigned char* out, size_t len) {
  unsigned char h[SM3_DIGEST_LEN];
  // The counter is hashed big-endian after z and starts at 1; each SM3 block yields up to 32
  // bytes. Example: len 70 uses counters 1, 2 and 3, taking 32, 32 and 6 bytes.
  uint32_t ct = 1;
  for (size_t off = 0; off < len; off += SM3_DIGEST_LEN, ++ct) {
    unsigned char c[4] = {uint8_t(ct >> 24), uint8_t(ct >> 16), uint8_t(ct >> 8), uint8_t(ct)};
    SM3Context s;
    SM3_Init(&s);
    SM3_Update(&s, z, zLen);
    SM3_Update(&s, c, 4);
    SM3_Final(&s, h);
    size_t take = len - off < SM3_DIGEST_LEN ? len - off : SM3_DIGEST_LEN;
    for (size_t i = 0; i < take; ++i) out[off + i] = data ? uint8_t(data[off + i] ^ h[i]) : h[i];
  }
  OPENSSL_cleanse(h, sizeof h);
}

}  // namespace

int SM2_GenRand(const unsigned char* n, unsigned char* k, unsigned int words) {
  // words is capped at 16, so n and k span at most 64 bytes.
  if (!n || !k || words == 0 || words > 16) return SM2_ERR_PARAM;
  // len is the byte length of both n and k; words 8 gives the 32 bytes that RandomScalar uses.
  const size_t len = 4 * size_t(words);
  if (AllZero(n, len) || (AllZero(n, len - 1) && n[len - 1] == 1)) return SM2_ERR_PARAM;  // no value in [1, n)
  // Rejection sampling below the bit length of n keeps k uniform and the
  // number of draws small. Drawn from the library's CSPRNG: nonces must be
  // unbiased.
  size_t top = 0;
  while (n[top] == 0) ++top;
  // mask keeps only the bits up to the highest set bit of n's first non-zero byte. Example: n[top]
  // 0x05 gives 0x07, and 0x01 gives 0x01.
  unsigned char mask = 0xff;
  while ((mask >> 1) >= n[top]) mask >>= 1;
  for (int tries = 0; tries < 1000; ++tries) {
    // A failure of the generator ends the call at once instead of retrying.
    if (RAND_priv_bytes(k, int(len)) != 1) return SM2_ERR_PARAM;
    // Bytes above the top byte of n are cleared, so only draws within the bit length of n are
    // tested; zero and values not below n are drawn again.
    std::memset(k, 0, top);
    k[top] &= mask;
    if (!AllZero(k, len) && std::memcmp(k, n, len) < 0) return SM2_OK;
  }
  // After 1000 rejected draws the call fails, and k then holds the last rejected draw.
  return SM2_ERR_PARAM;
}

int SM2_GenKey(SM2_PRIKEY* priv, SM2_PUBKEY* pub) {
  if (!priv || !pub || !C().ok()) return SM2_ERR_PARAM;
  const Curve& c = C();
  BnCtx ctx(BN_CTX_new());
  Bn d = NewBn(), nm1 = NewBn();
  Point P(EC_POINT_new(c.group));
  // nm1 = n - 1 is the exclusive upper bound for d.
  if (!ctx || !d || !nm1 || !P || !BN_sub(nm1.get(), c.n, BN_value_one())) return SM2_ERR_PARAM;
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  // d in [1, n-2]
  do {
    // n - 1 is excluded because SM2_Sign needs 1 + d to be invertible mod n, and 1 + d = n is not.
    if (!RandomScalar(d.get())) return SM2_ERR_PARAM;
  } while (BN_cmp(d.get(), nm1.get()) >= 0);
  // P = d*G uses the generator table built by the Curve constructor.
  if (!EC_POINT_mul(c.group, P.get(), d.get(), nullptr, nullptr, ctx.get()) ||
      !StorePoint(P.get(), pub->x, pub->y, ctx.get()) || !BnToBytes(d.get(), priv->d, 32))
    return SM2_ERR_PARAM;
  priv->bits = pub->bits = 256;
  return SM2_OK;
}

int SM2_Sign(const SM2_PRIKEY* priv, const unsigned char* e, unsigned int eLen, unsigned char* sig,
             unsigned int* sigLen) {
  // e is read as a big-endian number of up to 32 bytes; a shorter e acts as if left-padded with
  // zeros.
  if (!priv || !e || !eLen || eLen > 32 || !sig || !C().ok()) return SM2_ERR_PARAM;
  const Curve& c = C();
  BnCtx ctx(BN_CTX_new());
  Bn d = BnFromBytes(priv->d, 32), E = BnFromBytes(e, eLen), k = NewBn(), x1 = NewBn(), r = NewBn(), s = NewBn(),
     t = NewBn(), dinv = NewBn(), nm1 = NewBn();
  Point R(EC_POINT_new(c.group));
  if (!ctx || !d || !E || !k || !x1 || !r || !s || !t || !dinv || !nm1 || !R) return SM2_ERR_PARAM;
  // Constant-time flags on the secret d and the nonce k select library paths whose timing does not
  // depend on their bits.
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  // Rejects d = 0 and d >= n - 1, matching the range SM2_GenKey produces.
  if (!BN_sub(nm1.get(), c.n, BN_value_one()) || BN_is_zero(d.get()) || BN_cmp(d.get(), nm1.get()) >= 0)
    return SM2_ERR_PARAM;
  // (1 + d)^-1 mod n
  if (!BN_add(dinv.get(), d.get(), BN_value_one()) || !BN_mod_inverse(dinv.get(), dinv.get(), c.n, ctx.get()))
    return SM2_ERR_PARAM;
  // Each retry draws a fresh k; after 100 rejected nonces the call fails.
  for (int tries = 0; tries < 100; ++tries) {
    if (!RandomScalar(k.get()) || !EC_POINT_mul(c.group, R.get(), k.get(), nullptr, nullptr, ctx.get()) ||
        !EC_POINT_get_affine_coordinates(c.group, R.get(), x1.get(), nullptr, ctx.get()) ||
        !BN_mod_add(r.get(), E.get(), x1.get(), c.n, ctx.get()))
      return SM2_ERR_PARAM;
    // r = (e + x1) mod n; a zero r is rejected and a new k drawn.
    if (BN_is_zero(r.get())) continue;
    if (!BN_add(t.get(), r.get(), k.get())) return SM2_ERR_PARAM;
    // r + k = n is also rejected; t is then reused to hold r*d on the next line.
    if (BN_cmp(t.get(), c.n) == 0) continue;
    // s = (1 + d)^-1 * (k - r*d) mod n
    if (!BN_mod_mul(t.get(), r.get(), d.get(), c.n, ctx.get()) || !BN_mod_sub(s.get(), k.get(), t.get(), c.n, ctx.get()) ||
        !BN_mod_mul(s.get(), s.get(), dinv.get(), c.n, ctx.get()))
      return SM2_ERR_PARAM;
    // s = 0 forces a new k as well.
    if (BN_is_zero(s.get())) continue;
    // r and s are written as two 32-byte big-endian halves; sigLen is optional.
    if (!BnToBytes(r.get(), sig, 32) || !BnToBytes(s.get(), sig + 32, 32)) return SM2_ERR_PARAM;
    if (sigLen) *sigLen = SM2_SIGNATURE_LEN;
    return SM2_OK;
  }
  return SM2_ERR_PARAM;
}

int SM2_Verify(const SM2_PUBKEY* pub, const unsigned char* e, unsigned int eLen, const unsigned char* sig,
               unsigned int sigLen) {
  // Only the first 64 bytes of sig are read, so a longer sigLen is accepted.
  if (!pub || !e || !eLen || eLen > 32 || !sig || sigLen < SM2_SIGNATURE_LEN || !C().ok()) return SM2_ERR_PARAM;
  const Curve& c = C();
  BnCtx ctx(BN_CTX_new());
  Bn r = BnFromBytes(sig, 32), s = BnFromBytes(sig + 32, 32), E = BnFromBytes(e, eLen), t = NewBn(), x1 = NewBn(),
     R = NewBn();
  if (!ctx || !r || !s || !E || !t || !x1 || !R) return SM2_ERR_PARAM;
  // r or s outside [1, n-1] is reported as SM2_ERR_PARAM, not SM2_ERR_VERIFY, so callers that test
  // only for SM2_ERR_VERIFY will not see these rejections.
  if (BN_is_zero(r.get()) || BN_is_zero(s.get()) || BN_cmp(r.get(), c.n) >= 0 || BN_cmp(s.get(), c.n) >= 0)
    return SM2_ERR_PARAM;
  // LoadPoint rejects a public key that is not on the curve.
  Point P = LoadPoint(pub->x, pub->y, ctx.get());
  Point X(EC_POINT_new(c.group));
  if (!P || !X) return SM2_ERR_PARAM;
  if (!BN_mod_add(t.get(), r.get(), s.get(), c.n, ctx.get())) return SM2_ERR_PARAM;
  // t = (r + s) mod n; t = 0 counts as a verification failure.
  if (BN_is_zero(t.get())) return SM2_ERR_VERIFY;
  // (x1, y1) = s*G + t*P
  if (!EC_POINT_mul(c.group, X.get(), s.get(), P.get(), t.get(), ctx.get())) return SM2_ERR_PARAM;
  // Infinity has no x1 to compare, so it fails verification.
  if (EC_POINT_is_at_infinity(c.group, X.get())) return SM2_ERR_VERIFY;
  if (!EC_POINT_get_affine_coordinates(c.group, X.get(), x1.get(), nullptr, ctx.get()) ||
      !BN_mod_add(R.get(), E.get(), x1.get(), c.n, ctx.get()))
    return SM2_ERR_PARAM;
  // The signature is valid exactly when (e + x1) mod n equals r.
  return BN_cmp(R.get(), r.get()) == 0 ? SM2_OK : SM2_ERR_VERIFY;
}

int SM2_Enc(const SM2_PUBKEY* pub, const unsigned char* msg, unsigned int msgLen, unsigned char* out,
            unsigned int* outLen) {
  // msg may be null only when msgLen is 0.
  if (!pub || (!msg && msgLen) || !outLen || !C().ok()) return SM2_ERR_PARAM;
  // Keeps msgLen + 97 from wrapping around in an unsigned int.
  if (msgLen > 0xffffffffu - SM2_CIPHER_OVERHEAD) return SM2_ERR_PARAM;
  const unsigned int need = msgLen + SM2_CIPHER_OVERHEAD;
  // Size query: when out is null or *outLen is too small, the needed length is stored and
  // SM2_ERR_BUFFER returned. Example: msgLen 10 gives need 107.
  if (!out || *outLen < need) {
    *outLen = need;
    return SM2_ERR_BUFFER;
  }
  const Curve& c = C();
  BnCtx ctx(BN_CTX_new());
  if (!ctx) return SM2_ERR_PARAM;
  Point P = LoadPoint(pub->x, pub->y, ctx.get());
  // The cofactor is 1: h*P at infinity means P itself is.
  if (!P || EC_POINT_is_at_infinity(c.group, P.get())) return SM2_ERR_PARAM;
  Bn k = NewBn();
  Point C1(EC_POINT_new(c.group)), S(EC_POINT_new(c.group));
  if (!k || !C1 || !S) return SM2_ERR_PARAM;
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  unsigned char xy[64];
  // Each attempt draws a new k; C1 = k*G goes straight into out[1..64], and S = k*P goes into xy
  // as x2 || y2.
  for (int tries = 0; tries < 100; ++tries) {
    if (!RandomScalar(k.get()) || !EC_POINT_mul(c.group, C1.get(), k.get(), nullptr, nullptr, ctx.get()) ||
        !EC_POINT_mul(c.group, S.get(), nullptr, P.get(), k.get(), ctx.get()))
      return SM2_ERR_PARAM;
    if (!StorePoint(C1.get(), out + 1, out + 33, ctx.get()) || !StorePoint(S.get(), xy, xy + 32, ctx.get())) {
      OPENSSL_cleanse(xy, sizeof xy);
      return SM2_ERR_PARAM;
    }
    unsigned char* c2 = out + 65;
    // The key stream is written into C2 first so it can be checked before the message is mixed in.
    KdfXor(xy, 64, nullptr, c2, msgLen);
    // An all-zero key stream would leave the message in clear, so another k is tried.
    if (msgLen && AllZero(c2, msgLen)) continue;  // zero key stream: new k
    for (unsigned int i = 0; i < msgLen; ++i) c2[i] ^= msg[i];
    // C3 = SM3(x2 || msg || y2), written right after C2 at out + 65 + msgLen.
    SM3Context h;
    SM3_Init(&h);
    SM3_Update(&h, xy, 32);
    SM3_Update(&h, msg, msgLen);
    SM3_Update(&h, xy + 32, 32);
    SM3_Final(&h, out + 65 + msgLen);
    out[0] = 0x04;
    OPENSSL_cleanse(xy, sizeof xy);
    *outLen = need;
    return SM2_OK;
  }
  OPENSSL_cleanse(xy, sizeof xy);
  return SM2_ERR_PARAM;
}

int SM2_Dec(const SM2_PRIKEY* priv, const unsigned char* cipher, unsigned int cipherLen, unsigned char* out,
            unsigned int* outLen) {
  // Anything shorter than 97 bytes cannot hold 04, C1 and C3, and is rejected outright.
  if (!priv || !cipher || cipherLen < SM2_CIPHER_OVERHEAD || !outLen || !C().ok()) return SM2_ERR_PARAM;
  const unsigned int need = cipherLen - SM2_CIPHER_OVERHEAD;
  // Size query as in SM2_Enc; out may be null when the plaintext is empty. Example: cipherLen 107
  // gives need 10.
  if ((!out && need) || *outLen < need) {
    *outLen = need;
    return SM2_ERR_BUFFER;
  }
  // Only the uncompressed 04 point format is accepted.
  if (cipher[0] != 0x04) return SM2_ERR_PARAM;
  const Curve& c = C();
  BnCtx ctx(BN_CTX_new());
  Bn d = BnFromBytes(priv->d, 32);
  if (!ctx || !d || BN_is_zero(d.get()) || BN_cmp(d.get(), c.n) >= 0) return SM2_ERR_PARAM;
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  // C1 must be a valid curve point; the shared point is then S = d*C1.
  Point C1 = LoadPoint(cipher + 1, cipher + 33, ctx.get());
  Point S(EC_POINT_new(c.group));
  if (!C1 || !S || !EC_POINT_mul(c.group, S.get(), nullptr, C1.get(), d.get(), ctx.get())) return SM2_ERR_PARAM;
  unsigned char xy[64];
  if (!StorePoint(S.get(), xy, xy + 32, ctx.get())) return SM2_ERR_PARAM;
  const unsigned char* c2 = cipher + 65;
  const unsigned char* c3 = cipher + 65 + need;
  unsigned char u[SM3_DIGEST_LEN];
  // The plaintext is built in out before C3 is checked, and each failure after this point wipes
  // it.
  KdfXor(xy, 64, nullptr, out, need);
  if (need && AllZero(out, need)) {
    OPENSSL_cleanse(out, need);
    OPENSSL_cleanse(xy, sizeof xy);
    return SM2_ERR_PARAM;
  }
  for (unsigned int i = 0; i < need; ++i) out[i] ^= c2[i];
  SM3Context h;
  SM3_Init(&h);
  SM3_Update(&h, xy, 32);
  SM3_Update(&h, out, need);
  SM3_Update(&h, xy + 32, 32);
  SM3_Final(&h, u);
  OPENSSL_cleanse(xy, sizeof xy);
  // CRYPTO_memcmp takes the same time wherever the first differing byte is.
  if (CRYPTO_memcmp(u, c3, SM3_DIGEST_LEN) != 0) {
    if (need) OPENSSL_cleanse(out, need);
    return SM2_ERR_C3;
  }
  *outLen = need;
  return SM2_OK;
}

int SM2_GetZVal(const SM2_PUBKEY* pub, const unsigned char* id, unsigned int idLen, unsigned char* z) {
  // idLen up to 0xffff / 8 = 8191 keeps ENTL, the ID length in bits, within two bytes. Example:
  // idLen 16 gives bits 128 and entl 00 80.
  if (!pub || !z || (!id && idLen) || idLen > 0xffff / 8 || !C().ok()) return SM2_ERR_PARAM;
  const Curve& c = C();
  const unsigned int bits = idLen * 8;
  unsigned char entl[2] = {uint8_t(bits >> 8), uint8_t(bits)};
  SM3Context h;
  SM3_Init(&h);
  SM3_Update(&h, entl, 2);
  SM3_Update(&h, id, idLen);
  SM3_Update(&h, c.a, 32);
  SM3_Update(&h, c.b, 32);
  SM3_Update(&h, c.gx, 32);
  SM3_Update(&h, c.gy, 32);
  // The public coordinates are hashed as stored, without a curve check.
  SM3_Update(&h, pub->x, 32);
  SM3_Update(&h, pub->y, 32);
  SM3_Final(&h, z);
  return SM2_OK;
}

int SM2_KDF(const unsigned char* z, unsigned int zLen, unsigned char* out, unsigned int len) {
  // Null buffers are allowed only with zero length.
  if ((!z && zLen) || (!out && len)) return SM2_ERR_PARAM;
  KdfXor(z, zLen, nullptr, out, len);
  return SM2_OK;
}

// Computes r = k*P when p is given and k*G when p is null; k is 32 bytes big-endian.
int SM2_Mult(const unsigned char* k, const unsigned char* p, unsigned char* r) {
  if (!k || !r || !C().ok()) return SM2_ERR_PARAM;
  const Curve& c = C();
  BnCtx ctx(BN_CTX_new());
  Bn K = BnFromBytes(k, 32);
  Point R(EC_POINT_new(c.group));
  if (!ctx || !K || !R) return SM2_ERR_PARAM;
  BN_set_flags(K.get(), BN_FLG_CONSTTIME);
  int ok;
  if (p) {  // k * P
    Point P = LoadPoint(p, p + 32, ctx.get());
    if (!P) return SM2_ERR_PARAM;
    ok = EC_POINT_mul(c.group, R.get(), nullptr, P.get(), K.get(), ctx.get());
  } else {  // k * G
    // k*G uses the precomputed generator table.
    ok = EC_POINT_mul(c.group, R.get(), K.get(), nullptr, nullptr, ctx.get());
  }
  // A result at infinity, for example with k = 0, makes StorePoint fail and the call return
  // SM2_ERR_PARAM.
  if (!ok || !StorePoint(R.get(), r, r + 32, ctx.get())) return SM2_ERR_PARAM;
  return SM2_OK;
}

int SM2_Add(const unsigned char* p, const unsigned char* q, unsigned char* r) {
  if (!p || !q || !r || !C().ok()) return SM2_ERR_PARAM;
  const Curve& c = C();
  BnCtx ctx(BN_CTX_new());
  if (!ctx) return SM2_ERR_PARAM;
  Point P = LoadPoint(p, p + 32, ctx.get()), Q = LoadPoint(q, q + 32, ctx.get());
  Point R(EC_POINT_new(c.group));
  // P + Q at infinity (Q = -P) fails the same way in StorePoint.
  if (!P || !Q || !R || !EC_POINT_add(c.group, R.get(), P.get(), Q.get(), ctx.get()) ||
      !StorePoint(R.get(), r, r + 32, ctx.get()))
    return SM2_ERR_PARAM;
  return SM2_OK;
}

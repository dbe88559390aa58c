/*
 * Wraps OpenSSL for a software token: random bytes, DES and two-key triple DES in ECB with a
 * chained MAC, SM4, and message digests. It also covers raw RSA with keys held in CRT form as
 * big-endian byte strings, plus SM2 key generation, signing, verification, user-ID hashing, point
 * arithmetic and streaming encryption. Anonymous helpers convert Bytes to BIGNUM and back at fixed
 * widths, and hold OpenSSL objects in unique_ptr with matching free functions, so those objects
 * are released on every early return. The SM2 curve group is built once and shared by all SM2
 * code. Sm2Stream is driven as BeginEncrypt or BeginDecrypt, then Process over the message, then
 * C3, then Reset.
 */
#include "CardCrypto.h"

#include <cstring>
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

namespace vt {
namespace crypto {
namespace {

// BIGNUMs and points are freed with the clearing variants, so secret values are wiped from memory
// on release.
struct BnFree { void operator()(BIGNUM* b) const { BN_clear_free(b); } };
struct CtxFree { void operator()(BN_CTX* c) const { BN_CTX_free(c); } };
struct GroupFree { void operator()(EC_GROUP* g) const { EC_GROUP_free(g); } };
struct PointFree { void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); } };
struct CipherFree { void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); } };
struct MdFree { void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); } };
struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, CtxFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

// Reads the bytes as an unsigned big-endian number; empty input gives zero.
Bn BnOf(const Bytes& b) { return Bn(BN_bin2bn(b.data(), int(b.size()), nullptr)); }
Bn BnNew() { return Bn(BN_new()); }
// Left-pads with zeros to exactly len bytes, so 0x1234 at len 4 gives 00 00 12 34. A number too
// large for len yields an empty result.
Bytes BnBytes(const BIGNUM* b, size_t len) {
    Bytes out(len);
    if (BN_bn2binpad(b, out.data(), int(len)) < 0) return {};
    return out;
}

// Padding is turned off, so the input must already be a whole number of blocks. The output is
// oversized by 32 bytes and then trimmed to what the cipher produced. An empty iv passes null for
// modes that take none.
bool Cipher(const EVP_CIPHER* type, const Bytes& key, const Bytes& iv, const Bytes& in,
            bool encrypt, Bytes& out) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || !type) return false;
    if (EVP_CipherInit_ex(ctx.get(), type, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                          encrypt ? 1 : 0) != 1)
        return false;
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    out.assign(in.size() + 32, 0);
    int n1 = 0, n2 = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n1, in.data(), int(in.size())) != 1) return false;
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) return false;
    out.resize(size_t(n1 + n2));
    return true;
}

// Built on first use and kept for the life of the program; C++ initialises a local static once,
// even with concurrent callers.
const EC_GROUP* Sm2Group() {
    static Group g(EC_GROUP_new_by_curve_name(NID_sm2));
    return g.get();
}

// Coordinates that do not form a point on the curve give null rather than a usable point.
Point PointOf(const Bytes& x, const Bytes& y, BN_CTX* ctx) {
    const EC_GROUP* g = Sm2Group();
    Point p(EC_POINT_new(g));
    Bn bx = BnOf(x), by = BnOf(y);
    if (!p || !bx || !by) return nullptr;
    if (EC_POINT_set_affine_coordinates(g, p.get(), bx.get(), by.get(), ctx) != 1) return nullptr;
    if (EC_POINT_is_on_curve(g, p.get(), ctx) != 1) return nullptr;
    return p;
}

// Coordinates come back as 32-byte big-endian strings; the point at infinity has none and is
// refused.
bool PointXY(const EC_POINT* p, Bytes& x, Bytes& y, BN_CTX* ctx) {
    Bn bx = BnNew(), by = BnNew();
    if (EC_POINT_is_at_infinity(Sm2Group(), p)) return false;
    if (EC_POINT_get_affine_coordinates(Sm2Group(), p, bx.get(), by.get(), ctx) != 1) return false;
    x = BnBytes(bx.get(), 32);
    y = BnBytes(by.get(), 32);
    return true;
}

// A random scalar in [1, n-1].
Bn RandomScalar() {
    Bn k = BnNew();
    const BIGNUM* n = EC_GROUP_get0_order(Sm2Group());
    // BN_priv_rand_range draws from [0, n), so the loop repeats only to drop zero.
    do {
        if (BN_priv_rand_range(k.get(), n) != 1) return nullptr;
    } while (BN_is_zero(k.get()));
    return k;
}

bool Sm3(const Bytes& in, Bytes& out) { return Digest("SM3", in, out); }

}  // namespace

// A zero length succeeds without calling the generator.
bool Random(uint8_t* out, size_t len) { return len == 0 || RAND_bytes(out, int(len)) == 1; }
Bytes Random(size_t len) {
    Bytes b(len);
    if (!Random(b.data(), len)) b.clear();
    return b;
}

// Wipes the contents before dropping the size, so no copy of the secret remains in that buffer.
void Cleanse(Bytes& b) {
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
    b.clear();
}

bool DesEcb(const Bytes& key, const Bytes& in, bool encrypt, Bytes& out) {
    if (in.size() % 8) return false;
    // Single DES is two-key triple DES with equal halves; the default
    // provider has no plain DES.
    Bytes k;
    if (key.size() == 8) {
        k = key;
        Append(k, key);
    } else if (key.size() == 16) {
        k = key;
    } else {
        return false;
    }
    bool ok = Cipher(EVP_des_ede_ecb(), k, {}, in, encrypt, out);
    Cleanse(k);
    return ok;
}

// Always adds 0x80, even to aligned input: 8 bytes padded to block 8 become 16, and the second
// block is 80 followed by seven zeros.
Bytes Pad80(const Bytes& in, size_t block) {
    Bytes r = in;
    r.push_back(0x80);
    while (r.size() % block) r.push_back(0);
    return r;
}

// Strips trailing zeros and then one 0x80, so "41 80 00" becomes "41". On failure, the trailing
// zeros have already been removed from data.
bool Unpad80(Bytes& data) {
    while (!data.empty() && data.back() == 0) data.pop_back();
    if (data.empty() || data.back() != 0x80) return false;
    data.pop_back();
    return true;
}

// Chains blocks from an 8-byte IV. Every block but the last is enciphered under single DES with
// the key's first 8 bytes; the last uses the whole key, which for a 16-byte key means two-key
// triple DES. With an 8-byte key, k1 is the whole key, so every block uses single DES. Data is
// padded first, so even empty data yields one block.
bool Mac9797(const Bytes& key, const Bytes& iv, const Bytes& data, Bytes& mac) {
    if ((key.size() != 8 && key.size() != 16) || iv.size() != 8) return false;
    Bytes x = iv, padded = Pad80(data);
    Bytes k1(key.begin(), key.begin() + 8);
    for (size_t off = 0; off < padded.size(); off += 8) {
        for (size_t i = 0; i < 8; ++i) x[i] ^= padded[off + i];
        bool last = off + 8 == padded.size();
        Bytes y;
        if (!DesEcb(last ? key : k1, x, true, y)) return false;
        x = y;
    }
    mac = x;
    return true;
}

// ECB ignores iv, while CBC needs 16 bytes of it. No padding is added, so callers pad beforehand.
bool Sm4(const Bytes& key, const Bytes& iv, bool cbc, const Bytes& in, bool encrypt, Bytes& out) {
    if (key.size() != 16 || in.size() % 16) return false;
    if (cbc && iv.size() != 16) return false;
    return Cipher(cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), key, cbc ? iv : Bytes(), in, encrypt, out);
}

// Maps the token's digest codes to OpenSSL names. Any other code gives null, which Digest turns
// into false.
const char* DigestName(int code) {
    switch (code) {
        case 0: return "SHA1";
        case 1: return "SHA256";
        case 4: return "SM3";
        default: return nullptr;
    }
}

// Output is sized for the largest digest and then cut to the real length: 20 bytes for SHA1, 32
// for SHA256 or SM3. It is empty on failure.
bool Digest(const char* name, const Bytes& in, Bytes& out) {
    if (!name) return false;
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (!md) return false;
    out.assign(EVP_MAX_MD_SIZE, 0);
    unsigned int n = 0;
    bool ok = EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr) == 1;
    EVP_MD_free(md);
    out.resize(ok ? n : 0);
    return ok;
}

Hasher::~Hasher() { Reset(); }

void Hasher::Reset() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    ctx_ = nullptr;
}

// Init must come first, and Update without it fails. Final frees the context, so each digest needs
// a new Init. Calling Init again discards any unfinished digest.
bool Hasher::Init(const char* name) {
    Reset();
    if (!name) return false;
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = md && ctx && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
    EVP_MD_free(md);
    if (!ok) {
        EVP_MD_CTX_free(ctx);
        return false;
    }
    ctx_ = ctx;
    return true;
}

bool Hasher::Update(const Bytes& in) {
    return ctx_ && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), in.data(), in.size()) == 1;
}

bool Hasher::Final(Bytes& out) {
    if (!ctx_) return false;
    out.assign(EVP_MAX_MD_SIZE, 0);
    unsigned int n = 0;
    bool ok = EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &n) == 1;
    out.resize(ok ? n : 0);
    Reset();
    return ok;
}

// Exports only n and the CRT values p, q, dp, dq and qinv; d and e are not exported, and RsaPublic
// uses a fixed 65537. n is written at bits / 8 bytes and the rest at bits / 16, so a 2048-bit key
// gives 256 and 128 bytes. A value that does not fit its width makes the call fail.
bool RsaGenerate(int bits, RsaKey& key) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pk(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits)));
    if (!pk) return false;
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    Bytes* outs[] = {&key.n, &key.p, &key.q, &key.dp, &key.dq, &key.qinv};
    size_t half = size_t(bits) / 16;
    for (int i = 0; i < 6; ++i) {
        BIGNUM* b = nullptr;
        if (EVP_PKEY_get_bn_param(pk.get(), names[i], &b) != 1) return false;
        Bn holder(b);
        *outs[i] = BnBytes(b, i == 0 ? size_t(bits) / 8 : half);
        if (outs[i]->empty()) return false;
    }
    return true;
}

// Rebuilds n = p * q at twice the length of p, so 128-byte primes give a 256-byte n.
bool RsaFromCrt(RsaKey& key) {
    BnCtx ctx(BN_CTX_new());
    Bn p = BnOf(key.p), q = BnOf(key.q), n = BnNew();
    if (!ctx || !p || !q || BN_is_zero(p.get()) || BN_is_zero(q.get())) return false;
    if (BN_mul(n.get(), p.get(), q.get(), ctx.get()) != 1) return false;
    key.n = BnBytes(n.get(), key.p.size() * 2);
    return !key.n.empty();
}

// Recombines through CRT: m1 = c^dp mod p, m2 = c^dq mod q, h = (m1 - m2) * qinv mod p, m = m2 + h
// * q. With p = 3, q = 5, qinv = 2, m1 = 2 and m2 = 4: h = 1 * 2 mod 3 = 2, and m = 4 + 10 = 14,
// which is 2 mod 3 and 4 mod 5. The input must be exactly as long as n and smaller than it.
bool RsaPrivate(const RsaKey& key, const Bytes& in, Bytes& out) {
    if (!key.Valid() || in.size() != key.n.size()) return false;
    BnCtx ctx(BN_CTX_new());
    Bn c = BnOf(in), n = BnOf(key.n), p = BnOf(key.p), q = BnOf(key.q), dp = BnOf(key.dp),
       dq = BnOf(key.dq), qinv = BnOf(key.qinv);
    Bn m1 = BnNew(), m2 = BnNew(), h = BnNew(), m = BnNew();
    if (!ctx || BN_is_zero(p.get()) || BN_is_zero(q.get())) return false;
    if (BN_cmp(c.get(), n.get()) >= 0) return false;
    // Marks the private exponents for constant-time exponentiation.
    BN_set_flags(dp.get(), BN_FLG_CONSTTIME);
    BN_set_flags(dq.get(), BN_FLG_CONSTTIME);
    if (BN_mod_exp(m1.get(), c.get(), dp.get(), p.get(), ctx.get()) != 1) return false;
    if (BN_mod_exp(m2.get(), c.get(), dq.get(), q.get(), ctx.get()) != 1) return false;
    if (BN_mod_sub(h.get(), m1.get(), m2.get(), p.get(), ctx.get()) != 1) return false;
    if (BN_mod_mul(h.get(), h.get(), qinv.get(), p.get(), ctx.get()) != 1) return false;
    if (BN_mul(m.get(), h.get(), q.get(), ctx.get()) != 1) return false;
    if (BN_add(m.get(), m.get(), m2.get()) != 1) return false;
    out = BnBytes(m.get(), key.n.size());
    return !out.empty();
}

// Raw public operation with the exponent fixed at 65537; input and output both have the modulus
// length.
bool RsaPublic(const Bytes& nBytes, const Bytes& in, Bytes& out) {
    if (nBytes.empty() || in.size() != nBytes.size()) return false;
    BnCtx ctx(BN_CTX_new());
    Bn c = BnOf(in), n = BnOf(nBytes), e = BnNew(), m = BnNew();
    if (!ctx || BN_is_zero(n.get()) || BN_cmp(c.get(), n.get()) >= 0) return false;
    BN_set_word(e.get(), 65537);
    if (BN_mod_exp(m.get(), c.get(), e.get(), n.get(), ctx.get()) != 1) return false;
    out = BnBytes(m.get(), nBytes.size());
    return !out.empty();
}

// Accepts a block starting 00 02, then at least eight non-zero bytes (the separating zero must sit
// at index 10 or later), then that zero. Everything after the zero is returned. The decrypted
// block is wiped whatever the outcome.
bool RsaDecryptPkcs1(const RsaKey& key, const Bytes& in, Bytes& out) {
    Bytes block;
    if (!RsaPrivate(key, in, block)) return false;
    bool ok = false;
    if (block.size() > 11 && block[0] == 0 && block[1] == 2) {
        size_t i = 2;
        while (i < block.size() && block[i] != 0) ++i;
        if (i < block.size() && i >= 10) {
            out.assign(block.begin() + i + 1, block.end());
            ok = true;
        }
    }
    Cleanse(block);
    return ok;
}

// Each engine code and digest length selects a fixed prefix placed before the digest. The result
// goes into a block 00 01 FF…FF 00 info, which is signed with the private operation. For a
// 256-byte key and SHA256, info is 19 + 32 = 51 bytes: FF fills indices 2 to 203, the zero sits at
// 204, and info occupies 205 to 255. The 11-byte margin guarantees at least eight FF bytes.
bool RsaSignDigest(const RsaKey& key, int engineCode, const Bytes& digest, Bytes& sig) {
    static const uint8_t kSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02,
                                    0x1a, 0x05, 0x00, 0x04, 0x14};
    static const uint8_t kSha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                                      0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    static const uint8_t kSm3[] = {0x30, 0x30, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x81, 0x1c, 0xcf,
                                   0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x20};
    Bytes info;
    if (engineCode == 0 && digest.size() == 20) info.assign(kSha1, kSha1 + sizeof kSha1);
    else if (engineCode == 1 && digest.size() == 32) info.assign(kSha256, kSha256 + sizeof kSha256);
    else if (engineCode == 4 && digest.size() == 32) info.assign(kSm3, kSm3 + sizeof kSm3);
    else return false;
    Append(info, digest);
    size_t k = key.n.size();
    if (info.size() + 11 > k) return false;
    Bytes block(k, 0xFF);
    block[0] = 0;
    block[1] = 1;
    block[k - info.size() - 1] = 0;
    std::memcpy(&block[k - info.size()], info.data(), info.size());
    return RsaPrivate(key, block, sig);
}

bool Sm2Generate(Sm2Key& key) {
    Bn d = RandomScalar();
    // d must also keep 1 + d invertible: d != n - 1.
    if (!d) return false;
    Bn nm1(BN_dup(EC_GROUP_get0_order(Sm2Group())));
    BN_sub_word(nm1.get(), 1);
    // Drawing n - 1 retries with a fresh scalar.
    if (BN_cmp(d.get(), nm1.get()) == 0) return Sm2Generate(key);
    key.d = BnBytes(d.get(), 32);
    return Sm2PublicFromPrivate(key);
}

// The public key is d * G, written as 32-byte x and y; a zero d is refused.
bool Sm2PublicFromPrivate(Sm2Key& key) {
    BnCtx ctx(BN_CTX_new());
    const EC_GROUP* g = Sm2Group();
    Bn d = BnOf(key.d);
    Point p(EC_POINT_new(g));
    if (!ctx || !d || !p || BN_is_zero(d.get())) return false;
    if (EC_POINT_mul(g, p.get(), d.get(), nullptr, nullptr, ctx.get()) != 1) return false;
    return PointXY(p.get(), key.x, key.y, ctx.get());
}

// e is taken as an already hashed value, read as a big-endian number. Each attempt draws a fresh
// k. An attempt is retried when r is zero, r + k equals n, or s is zero, and the call fails after
// 16 attempts. The signature is r then s, 32 bytes each, 64 bytes in all.
bool Sm2Sign(const Bytes& dBytes, const Bytes& eBytes, Bytes& rs) {
    BnCtx ctx(BN_CTX_new());
    const EC_GROUP* g = Sm2Group();
    const BIGNUM* n = EC_GROUP_get0_order(g);
    Bn d = BnOf(dBytes), e = BnOf(eBytes);
    if (!ctx || !d || !e || BN_is_zero(d.get())) return false;
    for (int attempt = 0; attempt < 16; ++attempt) {
        Bn k = RandomScalar();
        Point kg(EC_POINT_new(g));
        Bn x1 = BnNew(), r = BnNew(), s = BnNew(), t = BnNew(), inv = BnNew();
        if (!k || EC_POINT_mul(g, kg.get(), k.get(), nullptr, nullptr, ctx.get()) != 1) return false;
        if (EC_POINT_get_affine_coordinates(g, kg.get(), x1.get(), nullptr, ctx.get()) != 1) return false;
        BN_mod_add(r.get(), e.get(), x1.get(), n, ctx.get());
        BN_add(t.get(), r.get(), k.get());
        // t is r + k without reduction; both are below n, so equality with n is exactly the case r
        // + k ≡ 0 mod n.
        if (BN_is_zero(r.get()) || BN_cmp(t.get(), n) == 0) continue;
        // s = (1 + d)^-1 * (k - r d) mod n
        BN_copy(t.get(), d.get());
        BN_add_word(t.get(), 1);
        if (!BN_mod_inverse(inv.get(), t.get(), n, ctx.get())) return false;
        BN_mod_mul(t.get(), r.get(), d.get(), n, ctx.get());
        BN_mod_sub(t.get(), k.get(), t.get(), n, ctx.get());
        BN_mod_mul(s.get(), inv.get(), t.get(), n, ctx.get());
        if (BN_is_zero(s.get())) continue;
        rs = BnBytes(r.get(), 32);
        Bytes sb = BnBytes(s.get(), 32);
        Append(rs, sb);
        return true;
    }
    return false;
}

// Requires r and s in [1, n-1] and t = (r + s) mod n non-zero. It then computes s*G + t*P in one
// call and accepts when (e + x1) mod n equals r. The public point must lie on the curve.
bool Sm2Verify(const Bytes& x, const Bytes& y, const Bytes& eBytes, const Bytes& rsBytes) {
    if (rsBytes.size() != 64) return false;
    BnCtx ctx(BN_CTX_new());
    const EC_GROUP* g = Sm2Group();
    const BIGNUM* n = EC_GROUP_get0_order(g);
    Point pub = PointOf(x, y, ctx.get());
    if (!pub) return false;
    Bn r = BnOf(Slice(rsBytes, 0, 32)), s = BnOf(Slice(rsBytes, 32, 32)), e = BnOf(eBytes);
    Bn t = BnNew(), x1 = BnNew(), rr = BnNew();
    if (BN_is_zero(r.get()) || BN_cmp(r.get(), n) >= 0 || BN_is_zero(s.get()) || BN_cmp(s.get(), n) >= 0)
        return false;
    BN_mod_add(t.get(), r.get(), s.get(), n, ctx.get());
    if (BN_is_zero(t.get())) return false;
    Point sum(EC_POINT_new(g));
    if (EC_POINT_mul(g, sum.get(), s.get(), pub.get(), t.get(), ctx.get()) != 1) return false;
    if (EC_POINT_is_at_infinity(g, sum.get())) return false;
    if (EC_POINT_get_affine_coordinates(g, sum.get(), x1.get(), nullptr, ctx.get()) != 1) return false;
    BN_mod_add(rr.get(), e.get(), x1.get(), n, ctx.get());
    return BN_cmp(rr.get(), r.get()) == 0;
}

// Z is SM3 over several fields in order: the ID's bit length as a 16-bit big-endian value, the ID
// itself, curve coefficients a and b, the generator's x and y, and the public x and y, each of
// these last six being 32 bytes. A 16-byte ID gives a length field of 128 (00 80). The 8191-byte
// cap keeps the ID length times eight below 65536.
bool Sm2Z(const Bytes& x, const Bytes& y, const Bytes& id, Bytes& z) {
    if (id.size() > 8191) return false;
    BnCtx ctx(BN_CTX_new());
    const EC_GROUP* g = Sm2Group();
    Bn p = BnNew(), a = BnNew(), b = BnNew(), gx = BnNew(), gy = BnNew();
    if (EC_GROUP_get_curve(g, p.get(), a.get(), b.get(), ctx.get()) != 1) return false;
    if (EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), gx.get(), gy.get(), ctx.get()) != 1)
        return false;
    Bytes m;
    PutBe16(m, uint16_t(id.size() * 8));
    Append(m, id);
    for (const BIGNUM* v : {a.get(), b.get(), gx.get(), gy.get()}) {
        Bytes vb = BnBytes(v, 32);
        Append(m, vb);
    }
    Bytes xa = FitLeft(x, 32), ya = FitLeft(y, 32);
    Append(m, xa);
    Append(m, ya);
    return Sm3(m, z);
}

// Wipes the shared point, key stream and buffered plaintext, and sets the counter back to 1 so the
// object can start a new message.
void Sm2Stream::Reset() {
    Cleanse(x2_);
    Cleanse(y2_);
    Cleanse(stream_);
    Cleanse(message_);
    streamPos_ = 0;
    counter_ = 1;
    active_ = false;
}

// Stores the shared point's coordinates as the key-stream seed and clears earlier stream state; it
// cannot fail.
bool Sm2Stream::Derive(const Bytes& px, const Bytes& py) {
    x2_ = px;
    y2_ = py;
    stream_.clear();
    streamPos_ = 0;
    counter_ = 1;
    message_.clear();
    active_ = true;
    return true;
}

// Appends one 32-byte block, the SM3 of x2, y2 and the 32-bit big-endian counter, then advances
// the counter. A 40-byte message therefore uses counters 1 and 2 and consumes 40 of the 64 stream
// bytes.
bool Sm2Stream::NextBlock() {
    Bytes in = x2_;
    Append(in, y2_);
    for (int i = 3; i >= 0; --i) in.push_back(uint8_t(counter_ >> (8 * i)));
    ++counter_;
    Bytes block;
    if (!Sm3(in, block)) return false;
    Append(stream_, block);
    return true;
}

// Draws a random k. C1 is k*G as 64 bytes, x then y. The stream is seeded with k times the
// recipient's public point.
bool Sm2Stream::BeginEncrypt(const Bytes& x, const Bytes& y, Bytes& c1) {
    Reset();
    BnCtx ctx(BN_CTX_new());
    const EC_GROUP* g = Sm2Group();
    Point pub = PointOf(x, y, ctx.get());
    if (!pub) return false;
    Bn k = RandomScalar();
    Point kg(EC_POINT_new(g)), kp(EC_POINT_new(g));
    if (!k || EC_POINT_mul(g, kg.get(), k.get(), nullptr, nullptr, ctx.get()) != 1) return false;
    if (EC_POINT_mul(g, kp.get(), nullptr, pub.get(), k.get(), ctx.get()) != 1) return false;
    Bytes cx, cy, px, py;
    if (!PointXY(kg.get(), cx, cy, ctx.get()) || !PointXY(kp.get(), px, py, ctx.get())) return false;
    c1 = cx;
    Append(c1, cy);
    return Derive(px, py);
}

// Recovers the same shared point as d times C1; C1 must be 64 bytes and lie on the curve.
bool Sm2Stream::BeginDecrypt(const Bytes& dBytes, const Bytes& c1) {
    Reset();
    if (c1.size() != 64) return false;
    BnCtx ctx(BN_CTX_new());
    const EC_GROUP* g = Sm2Group();
    Point p = PointOf(Slice(c1, 0, 32), Slice(c1, 32, 32), ctx.get());
    Bn d = BnOf(dBytes);
    if (!p || !d) return false;
    Point dp(EC_POINT_new(g));
    if (EC_POINT_mul(g, dp.get(), nullptr, p.get(), d.get(), ctx.get()) != 1) return false;
    Bytes px, py;
    if (!PointXY(dp.get(), px, py, ctx.get())) return false;
    return Derive(px, py);
}

// XORs the input with the next stream bytes, continuing across calls, so a message can be
// processed in pieces. The plaintext side is kept for C3: the input when encrypting, the output
// when decrypting. Returns empty if a stream block cannot be made.
Bytes Sm2Stream::Process(const Bytes& in, bool encrypting) {
    Bytes out(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        while (streamPos_ >= stream_.size()) {
            if (!NextBlock()) return {};
        }
        out[i] = in[i] ^ stream_[streamPos_++];
    }
    const Bytes& plain = encrypting ? in : out;
    Append(message_, plain);
    return out;
}

// Must follow the last Process call, since it hashes x2, all buffered plaintext and y2, in that
// order.
Bytes Sm2Stream::C3() const {
    Bytes in = x2_;
    Append(in, message_);
    Append(in, y2_);
    Bytes c3;
    Sm3(in, c3);
    return c3;
}

// Computes k*P + Q. An empty px uses the generator instead of P, and an empty qx skips the
// addition. Each given point must lie on the curve, and a result at infinity fails.
bool Sm2MultAdd(const Bytes& kb, const Bytes& px, const Bytes& py, const Bytes& qx, const Bytes& qy,
                Bytes& rx, Bytes& ry) {
    BnCtx ctx(BN_CTX_new());
    const EC_GROUP* g = Sm2Group();
    Bn k = BnOf(kb);
    Point r(EC_POINT_new(g));
    if (!ctx || !k || !r) return false;
    if (px.empty()) {
        if (EC_POINT_mul(g, r.get(), k.get(), nullptr, nullptr, ctx.get()) != 1) return false;
    } else {
        Point p = PointOf(px, py, ctx.get());
        if (!p || EC_POINT_mul(g, r.get(), nullptr, p.get(), k.get(), ctx.get()) != 1) return false;
    }
    if (!qx.empty()) {
        Point q = PointOf(qx, qy, ctx.get());
        if (!q || EC_POINT_add(g, r.get(), r.get(), q.get(), ctx.get()) != 1) return false;
    }
    return PointXY(r.get(), rx, ry, ctx.get());
}

// Computes (k * a + b) mod n over the group order. An empty k counts as 1 and an empty b as 0, so
// with k empty, a = 5 and b empty, the result is 5 as a 32-byte value.
bool Sm2ModMultAdd(const Bytes& kb, const Bytes& ab, const Bytes& bb, Bytes& r) {
    BnCtx ctx(BN_CTX_new());
    const BIGNUM* n = EC_GROUP_get0_order(Sm2Group());
    Bn k = kb.empty() ? Bn(BN_new()) : BnOf(kb), a = BnOf(ab), b = bb.empty() ? Bn(BN_new()) : BnOf(bb);
    Bn out = BnNew();
    if (!ctx || !k || !a || !b) return false;
    if (kb.empty()) BN_one(k.get());
    if (BN_mod_mul(out.get(), k.get(), a.get(), n, ctx.get()) != 1) return false;
    if (BN_mod_add(out.get(), out.get(), b.get(), n, ctx.get()) != 1) return false;
    r = BnBytes(out.get(), 32);
    return true;
}

}  // namespace crypto
}  // namespace vt

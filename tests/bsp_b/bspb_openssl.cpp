/*
 * Reference cryptography on OpenSSL 3 for checking the token's results. It rebuilds RSA and SM2
 * public keys from raw bytes and verifies RSA SHA-256 signatures and raw 64-byte SM2 signatures
 * over a given digest. It also makes new keys, encrypts with them, and converts between raw values
 * and the token's key-file records. Keys are imported from parameters built in an OSSL_PARAM_BLD
 * through FromData. SM2 signatures and ciphertexts move between DER and fixed-width forms with
 * small DER helpers. Each OpenSSL object is held by a unique_ptr with its matching free function.
 */
#include "bspb_openssl.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>

namespace bspb_test {
namespace {

// Deleters, so each OpenSSL object is freed on every return path, early failures included.
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct CtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
struct BldFree { void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); } };
struct ParamFree { void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); } };
struct BnFree { void operator()(BIGNUM* p) const { BN_free(p); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Imports the built parameters as a key of `type`, giving null if building, the context or the
// import fails. The params are owned here, while bld stays with the caller.
Pkey FromData(const char* type, OSSL_PARAM_BLD* bld, int selection) {
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
    Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* pkey = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, selection, params.get()) <= 0)
        return nullptr;
    return Pkey(pkey);
}

Pkey RsaPublic(const Bytes& n) {
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
    std::unique_ptr<BIGNUM, BnFree> be(BN_new());
    // The public exponent is fixed at 65537, matching the 01 00 01 exponent the token's public
    // records carry.
    BN_set_word(be.get(), 65537);
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get());
    return FromData("RSA", bld.get(), EVP_PKEY_PUBLIC_KEY);
}

Pkey Sm2Public(const Bytes& xy) {
    // Uncompressed point form: 0x04, then 32-byte X and 32-byte Y, 65 bytes in all.
    Bytes pt(1, 0x04);
    pt.insert(pt.end(), xy.begin(), xy.end());
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pt.data(), pt.size());
    return FromData("SM2", bld.get(), EVP_PKEY_PUBLIC_KEY);
}

// DER helpers for SM2 values.
void DerLen(Bytes* out, size_t n) {
    // Short form below 128, otherwise 0x81 and one length byte, which covers lengths up to 255.
    if (n < 0x80) {
        out->push_back(static_cast<unsigned char>(n));
    } else {
        out->push_back(0x81);
        out->push_back(static_cast<unsigned char>(n));
    }
}

// Leading zero bytes are dropped, keeping at least one. A 0x00 is put back when the top bit is
// set, so the INTEGER stays positive: 00 9A… (32 bytes) becomes 9A… (31), then 00 9A… (32).
void DerInt(Bytes* out, const unsigned char* p, size_t n) {
    while (n > 1 && *p == 0) ++p, --n;
    Bytes v(p, p + n);
    if (v[0] & 0x80) v.insert(v.begin(), 0);
    out->push_back(0x02);
    DerLen(out, v.size());
    out->insert(out->end(), v.begin(), v.end());
}

bool DerRead(const Bytes& b, size_t* pos, unsigned char tag, Bytes* val) {
    // Reads one element of `tag` at *pos into val and advances *pos past it. Lengths may be short
    // form or 0x81/0x82 long form. Returns false without moving *pos when the tag differs or the
    // element runs past the end.
    if (*pos + 2 > b.size() || b[*pos] != tag) return false;
    size_t len = b[*pos + 1], hdr = 2;
    if (len == 0x81) {
        len = b[*pos + 2];
        hdr = 3;
    } else if (len == 0x82) {
        len = (b[*pos + 2] << 8) | b[*pos + 3];
        hdr = 4;
    }
    if (*pos + hdr + len > b.size()) return false;
    val->assign(b.begin() + *pos + hdr, b.begin() + *pos + hdr + len);
    *pos += hdr + len;
    return true;
}

// Right-aligns v in 32 bytes, keeping its last 32. A 33-byte INTEGER loses its leading 0x00, and a
// 31-byte one gets a zero in front.
Bytes Left32(const Bytes& v) {
    Bytes out(32, 0);
    size_t n = v.size() > 32 ? 32 : v.size();
    memcpy(out.data() + 32 - n, v.data() + v.size() - n, n);
    return out;
}

}  // namespace

// PKCS#1 v1.5 type-1 block for a k-byte modulus: 00 01, 0xFF filler, 00, then the fixed prefix and
// the 32-byte SHA-256 hash, 51 bytes together. For k = 256 the separator sits at index 204 and the
// rest fills 205 to 255.
Bytes Pkcs1Sha256Block(const std::string& msg, size_t k) {
    static const unsigned char kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    unsigned char h[32];
    SHA256(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), h);
    Bytes t(sizeof(kPrefix) + sizeof(h));
    memcpy(t.data(), kPrefix, sizeof(kPrefix));
    memcpy(t.data() + sizeof(kPrefix), h, sizeof(h));
    Bytes block(k, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[k - t.size() - 1] = 0x00;
    memcpy(block.data() + k - t.size(), t.data(), t.size());
    return block;
}

bool RsaVerifySha256(const Bytes& n, const std::string& msg, const Bytes& sig) {
    Pkey key = RsaPublic(n);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    // The digest is SHA-256 with PKCS#1 v1.5 padding, OpenSSL's default for RSA keys.
    if (!key || !md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) <= 0) return false;
    return EVP_DigestVerify(md.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                            msg.size()) == 1;
}

bool Sm2VerifyDigest(const Bytes& xy, const Bytes& e, const Bytes& rs) {
    Pkey key = Sm2Public(xy);
    // rs is r then s, 32 bytes each. They are wrapped as a DER SEQUENCE of two INTEGERs, the
    // signature form OpenSSL takes.
    if (!key || rs.size() != 64) return false;
    Bytes body;
    DerInt(&body, rs.data(), 32);
    DerInt(&body, rs.data() + 32, 32);
    Bytes der(1, 0x30);
    DerLen(&der, body.size());
    der.insert(der.end(), body.begin(), body.end());
    Ctx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0) return false;
    // e is taken as the finished digest; EVP_PKEY_verify does not hash it again.
    return EVP_PKEY_verify(ctx.get(), der.data(), der.size(), e.data(), e.size()) == 1;
}

bool Sm2NewKey(Bytes* d, Bytes* xy) {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    if (!key) return false;
    BIGNUM* priv = nullptr;
    // The private scalar is padded to 32 bytes and cleared when freed.
    if (!EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv)) return false;
    d->assign(32, 0);
    BN_bn2binpad(priv, d->data(), 32);
    BN_clear_free(priv);
    unsigned char pub[65];
    size_t len = 0;
    if (!EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof(pub), &len) || len != 65)
        return false;
    // Drops the leading 0x04 of the 65-byte point, keeping X then Y.
    xy->assign(pub + 1, pub + 65);
    return true;
}

// Empty on any failure; otherwise the DER ciphertext is rebuilt as X, Y, C2, C3.
Bytes Sm2EncryptRaw(const Bytes& xy, const std::string& msg) {
    Pkey key = Sm2Public(xy);
    Ctx ctx(key ? EVP_PKEY_CTX_new(key.get(), nullptr) : nullptr);
    size_t len = 0;
    const unsigned char* m = reinterpret_cast<const unsigned char*>(msg.data());
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || EVP_PKEY_encrypt(ctx.get(), nullptr, &len, m, msg.size()) <= 0)
        return {};
    Bytes der(len);
    if (EVP_PKEY_encrypt(ctx.get(), der.data(), &len, m, msg.size()) <= 0) return {};
    der.resize(len);
    // SEQUENCE { x INTEGER, y INTEGER, C3 OCTET STRING, C2 OCTET STRING }
    Bytes seq, x, y, c3, c2;
    size_t pos = 0, in = 0;
    if (!DerRead(der, &pos, 0x30, &seq) || !DerRead(seq, &in, 0x02, &x) || !DerRead(seq, &in, 0x02, &y) ||
        !DerRead(seq, &in, 0x04, &c3) || !DerRead(seq, &in, 0x04, &c2))
        return {};
    // X and Y are padded to 32 bytes each, then come the message-length C2 and the 32-byte C3. A
    // 5-byte message gives 32 + 32 + 5 + 32 = 101 bytes.
    Bytes out = Left32(x);
    Bytes ly = Left32(y);
    out.insert(out.end(), ly.begin(), ly.end());
    out.insert(out.end(), c2.begin(), c2.end());
    out.insert(out.end(), c3.begin(), c3.end());
    return out;
}

// Key-file records of the token: RSA public 81 len n 82 03 01 00 01; SM2
// public 78 20 X 79 20 Y; SM2 private 64 20 d.
Bytes RsaModulusFromRecord(const Bytes& rec, size_t k) {
    // A length byte of 0 stands for 256, so a 2048-bit modulus (k = 256) is stored as 81 00. A
    // record that is too short or does not match k gives an empty result.
    if (rec.size() < 2 + k || rec[0] != 0x81 || (rec[1] ? rec[1] : 256) != k) return {};
    return Bytes(rec.begin() + 2, rec.begin() + 2 + static_cast<long>(k));
}

Bytes Sm2PointFromRecord(const Bytes& rec) {
    // Needs the full 68-byte layout, with X at bytes 2–33 and Y at 36–67.
    if (rec.size() < 68 || rec[0] != 0x78 || rec[1] != 0x20 || rec[34] != 0x79 || rec[35] != 0x20) return {};
    Bytes xy(rec.begin() + 2, rec.begin() + 34);
    xy.insert(xy.end(), rec.begin() + 36, rec.begin() + 68);
    return xy;
}

// The private layout described above, with d expected to be 32 bytes.
Bytes Sm2PrivateRecord(const Bytes& d) {
    Bytes r = {0x64, 0x20};
    r.insert(r.end(), d.begin(), d.end());
    return r;
}

// Inverse of Sm2PointFromRecord: 68 bytes for a 64-byte xy.
Bytes Sm2PublicRecord(const Bytes& xy) {
    Bytes r = {0x78, 0x20};
    r.insert(r.end(), xy.begin(), xy.begin() + 32);
    r.insert(r.end(), {0x79, 0x20});
    r.insert(r.end(), xy.begin() + 32, xy.end());
    return r;
}

namespace {
// Big-endian and left-padded to len; empty if the number does not fit.
Bytes BnFixed(const BIGNUM* bn, size_t len) {
    Bytes out(len);
    if (BN_bn2binpad(bn, out.data(), static_cast<int>(len)) < 0) out.clear();
    return out;
}
}  // namespace

// Builds the token's record layouts. The public record matches RsaModulusFromRecord, since
// (bits/8)&0xFF gives the 00 length byte for 2048 bits.
bool RsaNewKey(unsigned bits, Bytes* pubRec, Bytes* priRec, Bytes* n) {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
    if (!key) return false;
    const char* names[] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &bn) != 1) return false;
    *n = BnFixed(bn, bits / 8);
    BN_free(bn);
    pubRec->assign({0x81, static_cast<unsigned char>((bits / 8) & 0xFF)});
    pubRec->insert(pubRec->end(), n->begin(), n->end());
    pubRec->insert(pubRec->end(), {0x82, 0x03, 0x01, 0x00, 0x01});
    priRec->clear();
    // The five CRT components p, q, dP, dQ and qInv, each bits/16 bytes long, tagged 0xC1 to 0xC5
    // with a length byte: 128 for 2048 bits.
    for (int i = 0; i < 5; ++i) {
        bn = nullptr;
        if (EVP_PKEY_get_bn_param(key.get(), names[i], &bn) != 1) return false;
        Bytes v = BnFixed(bn, bits / 16);
        BN_free(bn);
        if (v.empty()) return false;
        priRec->push_back(static_cast<unsigned char>(0xC1 + i));
        priRec->push_back(static_cast<unsigned char>(bits / 16));
        priRec->insert(priRec->end(), v.begin(), v.end());
    }
    // False if the modulus did not fill bits/8 bytes.
    return n->size() == bits / 8;
}

Bytes RsaEncryptPkcs1(const Bytes& n, const std::string& msg) {
    Pkey key = RsaPublic(n);
    if (!key) return {};
    Ctx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    size_t len = 0;
    // PKCS#1 v1.5 encryption padding. The first encrypt call only sizes the output.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1)
        return {};
    Bytes out(len);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1)
        return {};
    out.resize(len);
    return out;
}

}  // namespace bspb_test

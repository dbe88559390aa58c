/*
 * Tests the SM2 signature, encryption, Z-value, KDF and point routines, mostly through round trips
 * with OpenSSL on the same key. KeyPair creates our key and its OpenSSL twin. RawSig, ToDer and
 * FromDer convert signatures and ciphertexts between OpenSSL's DER and our raw layouts. The
 * remaining tests check return codes for short buffers, tampered ciphertexts, points off the curve
 * and out-of-range scalars, and check that random scalars stay below a bound.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>
#include <vector>

#include "ossl_keys.h"
#include "sm2.h"
#include "sm3.h"
#include "testutil.h"

namespace {

using Bytes_ = std::vector<unsigned char>;

// Generates a fresh key pair on construction, checks that both halves are 256-bit, and mirrors the
// pair as an OpenSSL key built from d, x and y. The destructor frees that key, so each test owns
// one pair.
struct KeyPair {
  SM2_PRIKEY priv;
  SM2_PUBKEY pub;
  EVP_PKEY* evp = nullptr;
  KeyPair() {
    EXPECT_EQ(SM2_GenKey(&priv, &pub), 0);
    EXPECT_EQ(priv.bits, 256u);
    EXPECT_EQ(pub.bits, 256u);
    evp = tolva_test::Sm2KeyPair(priv.d, pub.x, pub.y);
  }
  ~KeyPair() { EVP_PKEY_free(evp); }
};

// Turns OpenSSL's DER signature into our 64-byte layout, r then s, with each value left-padded to
// 32 bytes.
Bytes_ RawSig(const Bytes_& der) {
  const unsigned char* p = der.data();
  ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, long(der.size()));
  Bytes_ rs(64);
  BN_bn2binpad(ECDSA_SIG_get0_r(s), rs.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(s), rs.data() + 32, 32);
  ECDSA_SIG_free(s);
  return rs;
}

// OpenSSL's SM2 ciphertext is DER; ours is 04 x y C2 C3.
Bytes_ ToDer(const Bytes_& c) { return tolva_test::Sm2CipherToDer(Bytes_(c.begin() + 1, c.end())); }
// Parses DER back to the raw layout and prepends the 04 byte that ToDer stripped. An empty parse
// result means the DER was not an SM2 ciphertext.
Bytes_ FromDer(const Bytes_& der) {
  Bytes_ raw = tolva_test::Sm2CipherFromDer(der);
  EXPECT_FALSE(raw.empty()) << "not an SM2 ciphertext in DER";
  raw.insert(raw.begin(), 0x04);
  return raw;
}

TEST(Sm2, SignaturesInteroperateWithOpenSsl) {
  KeyPair k;
  for (int round = 0; round < 5; ++round) {
    unsigned char e[32];
    // Each round signs a different 32-byte e, which both libraries treat as an already-computed
    // hash.
    for (int i = 0; i < 32; ++i) e[i] = uint8_t(round * 7 + i);
    unsigned char sig[64];
    unsigned int sigLen = 0;
    ASSERT_EQ(SM2_Sign(&k.priv, e, 32, sig, &sigLen), 0);
    EXPECT_EQ(sigLen, 64u);
    EXPECT_EQ(SM2_Verify(&k.pub, e, 32, sig, 64), 0);
    // OpenSSL checks ours.
    Bytes_ der = tolva_test::Sm2SigToDer(sig);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k.evp, nullptr);
    ASSERT_GT(EVP_PKEY_verify_init(c), 0);
    EXPECT_EQ(EVP_PKEY_verify(c, der.data(), der.size(), e, 32), 1);
    // Ours checks OpenSSL's.
    ASSERT_GT(EVP_PKEY_sign_init(c), 0);
    unsigned char buf[80];
    size_t len = sizeof buf;
    ASSERT_EQ(EVP_PKEY_sign(c, buf, &len, e, 32), 1);
    EVP_PKEY_CTX_free(c);
    Bytes_ rs = RawSig(Bytes_(buf, buf + len));
    EXPECT_EQ(SM2_Verify(&k.pub, e, 32, rs.data(), 64), 0);
    // Tampering is caught.
    e[5] ^= 1;
    // Changing e makes verification fail with 1005, a code distinct from the 1111 returned for
    // malformed inputs in later tests.
    EXPECT_EQ(SM2_Verify(&k.pub, e, 32, rs.data(), 64), 1005);
  }
}

TEST(Sm2, ZValueMatchesOpenSslDigestSign) {
  KeyPair k;
  const char id[] = "1234567812345678";
  const Bytes_ msg = Bytes("message digest");
  // OpenSSL computes Z itself from the identifier.
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(k.evp, nullptr);
  EVP_PKEY_CTX_set1_id(pctx, id, 16);
  EVP_MD_CTX_set_pkey_ctx(md, pctx);
  // OpenSSL computes Z from the identifier and hashes it with the message. Our side builds SM3(Z
  // || msg) by hand from SM2_GetZVal, so verification passes only if both Z values agree.
  ASSERT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, k.evp), 1);
  unsigned char der[80];
  size_t derLen = sizeof der;
  ASSERT_EQ(EVP_DigestSign(md, der, &derLen, msg.data(), msg.size()), 1);
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX_free(pctx);

  unsigned char z[32], e[32];
  ASSERT_EQ(SM2_GetZVal(&k.pub, reinterpret_cast<const unsigned char*>(id), 16, z), 0);
  SM3Context c;
  SM3_Init(&c);
  SM3_Update(&c, z, 32);
  SM3_Update(&c, msg.data(), msg.size());
  SM3_Final(&c, e);
  Bytes_ rs = RawSig(Bytes_(der, der + derLen));
  EXPECT_EQ(SM2_Verify(&k.pub, e, 32, rs.data(), 64), 0);
}

TEST(Sm2, EncryptionInteroperatesWithOpenSsl) {
  KeyPair k;
  // The lengths straddle 32 bytes, the amount the KDF yields per counter.
  for (size_t len : {0u, 1u, 16u, 31u, 32u, 33u, 100u}) {
    Bytes_ msg(len);
    for (size_t i = 0; i < len; ++i) msg[i] = uint8_t(i * 3 + 1);
    // The ciphertext is 97 bytes longer than the message: the 04 byte, 64 bytes of C1 coordinates
    // and 32 bytes of C3. pt has one spare byte, so it is non-empty even when the message length
    // is 0.
    Bytes_ ct(len + 97);
    unsigned int ctLen = unsigned(ct.size());
    ASSERT_EQ(SM2_Enc(&k.pub, msg.data(), unsigned(len), ct.data(), &ctLen), 0);
    EXPECT_EQ(ctLen, len + 97);
    EXPECT_EQ(ct[0], 0x04);
    Bytes_ pt(len + 1);
    unsigned int ptLen = unsigned(pt.size());
    ASSERT_EQ(SM2_Dec(&k.priv, ct.data(), ctLen, pt.data(), &ptLen), 0);
    EXPECT_EQ(ptLen, len);
    EXPECT_EQ(Bytes_(pt.begin(), pt.begin() + long(len)), msg);
    if (len == 0) continue;  // OpenSSL refuses empty plaintexts
    // OpenSSL decrypts ours.
    Bytes_ der = ToDer(ct);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k.evp, nullptr);
    ASSERT_GT(EVP_PKEY_decrypt_init(c), 0);
    unsigned char buf[256];
    size_t bufLen = sizeof buf;
    ASSERT_EQ(EVP_PKEY_decrypt(c, buf, &bufLen, der.data(), der.size()), 1) << len;
    EXPECT_EQ(Bytes_(buf, buf + bufLen), msg);
    // Ours decrypts OpenSSL's.
    ASSERT_GT(EVP_PKEY_encrypt_init(c), 0);
    unsigned char eb[512];
    size_t ebLen = sizeof eb;
    ASSERT_EQ(EVP_PKEY_encrypt(c, eb, &ebLen, msg.data(), msg.size()), 1);
    EVP_PKEY_CTX_free(c);
    Bytes_ theirs = FromDer(Bytes_(eb, eb + ebLen));
    ptLen = unsigned(pt.size());
    ASSERT_EQ(SM2_Dec(&k.priv, theirs.data(), unsigned(theirs.size()), pt.data(), &ptLen), 0);
    EXPECT_EQ(Bytes_(pt.begin(), pt.begin() + long(len)), msg);
  }
}

TEST(Sm2, EncryptionEdgeCases) {
  KeyPair k;
  unsigned char ct[200];
  // An empty message needs exactly 97 bytes and succeeds with a null plaintext pointer.
  unsigned int ctLen = 97;
  ASSERT_EQ(SM2_Enc(&k.pub, nullptr, 0, ct, &ctLen), 0);
  EXPECT_EQ(ctLen, 97u);

  const Bytes_ msg = Bytes("sixteen byte key");
  ctLen = 112;  // one short
  // A 16-byte message needs 113 bytes. With 112, the call returns 1003 and writes the needed
  // length back, so repeating the call with the updated ctLen succeeds.
  EXPECT_EQ(SM2_Enc(&k.pub, msg.data(), 16, ct, &ctLen), 1003);
  EXPECT_EQ(ctLen, 113u);
  ASSERT_EQ(SM2_Enc(&k.pub, msg.data(), 16, ct, &ctLen), 0);

  unsigned char pt[16];
  unsigned int ptLen = 15;
  // Decryption likewise returns 1003 when given room for 15 bytes and reports the needed 16.
  EXPECT_EQ(SM2_Dec(&k.priv, ct, ctLen, pt, &ptLen), 1003);
  EXPECT_EQ(ptLen, 16u);

  ct[ctLen - 5] ^= 0x01;  // inside C3
  memset(pt, 0xee, sizeof pt);
  ptLen = 16;
  // Byte ctLen-5 = 108 lies in C3 (bytes 81..112), so the hash check fails with 1006. pt, filled
  // with 0xee first, must come back all zero.
  EXPECT_EQ(SM2_Dec(&k.priv, ct, ctLen, pt, &ptLen), 1006);
  EXPECT_EQ(Hex(pt, 16), std::string(32, '0'));
  // Restores the byte so the later cases start from a valid ciphertext.
  ct[ctLen - 5] ^= 0x01;

  unsigned char bad[113];
  memcpy(bad, ct, sizeof bad);
  bad[0] = 0x02;  // not an uncompressed point
  EXPECT_EQ(SM2_Dec(&k.priv, bad, 113, pt, &ptLen), 1111);
  memcpy(bad, ct, sizeof bad);
  // Byte 40 lies in x (bytes 1..32), so the point leaves the curve. The next call passes 96 bytes,
  // which is below the 97-byte minimum.
  bad[40] ^= 0x55;  // C1 off the curve
  EXPECT_EQ(SM2_Dec(&k.priv, bad, 113, pt, &ptLen), 1111);
  EXPECT_EQ(SM2_Dec(&k.priv, ct, 96, pt, &ptLen), 1111);

  SM2_PUBKEY off = k.pub;
  off.y[31] ^= 1;
  ctLen = sizeof ct;
  // Encryption refuses a public key whose y no longer matches x on the curve.
  EXPECT_EQ(SM2_Enc(&off, msg.data(), 16, ct, &ctLen), 1111);
}

TEST(Sm2, SignatureRangeAndArguments) {
  KeyPair k;
  unsigned char e[32] = {1}, sig[64];
  unsigned int sigLen = 0;
  ASSERT_EQ(SM2_Sign(&k.priv, e, 32, sig, &sigLen), 0);
  unsigned char bad[64];
  memcpy(bad, sig, 64);
  memset(bad, 0, 32);  // r = 0
  EXPECT_EQ(SM2_Verify(&k.pub, e, 32, bad, 64), 1111);
  memcpy(bad, sig, 64);
  memset(bad + 32, 0xff, 32);  // s >= n
  EXPECT_EQ(SM2_Verify(&k.pub, e, 32, bad, 64), 1111);
  EXPECT_EQ(SM2_Verify(nullptr, e, 32, sig, 64), 1111);
  EXPECT_EQ(SM2_Sign(nullptr, e, 32, sig, &sigLen), 1111);
  EXPECT_EQ(SM2_Sign(&k.priv, nullptr, 32, sig, &sigLen), 1111);
  // A zero private key is refused with the same 1111 as null arguments and out-of-range r or s.
  SM2_PRIKEY zero = k.priv;
  memset(zero.d, 0, 32);
  EXPECT_EQ(SM2_Sign(&zero, e, 32, sig, &sigLen), 1111);
}

TEST(Sm2, ZValueLayout) {
  KeyPair k;
  const unsigned char id[] = "1234567812345678";
  unsigned char z[32], manual[32];
  ASSERT_EQ(SM2_GetZVal(&k.pub, id, 16, z), 0);
  // ENTL is 00 80 for a 16-byte identifier; curve constants of the standard.
  Bytes_ in = Unhex("0080");
  in.insert(in.end(), id, id + 16);
  for (const char* h : {"FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC",
                        "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93",
                        "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7",
                        "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0"}) {
    Bytes_ v = Unhex(h);
    in.insert(in.end(), v.begin(), v.end());
  }
  // The input is ENTL || ID || the four 32-byte constants || x || y. Its byte order must match
  // what SM2_GetZVal hashes for the digests to be equal.
  in.insert(in.end(), k.pub.x, k.pub.x + 32);
  in.insert(in.end(), k.pub.y, k.pub.y + 32);
  SM3_Hash(in.data(), in.size(), manual);
  EXPECT_EQ(Hex(z, 32), Hex(manual, 32));
}

TEST(Sm2, KdfAndPointArithmetic) {
  // KDF: counter 1, 2, ... concatenated.
  const unsigned char z[4] = {1, 2, 3, 4};
  unsigned char out[70];
  // The 70 bytes take three counters: 32 + 32 + 6. Each block is SM3 of z followed by the 4-byte
  // big-endian counter, and only the first 6 bytes of the third block are kept.
  ASSERT_EQ(SM2_KDF(z, 4, out, 70), 0);
  for (uint32_t ct = 1; ct <= 3; ++ct) {
    unsigned char in[8] = {1, 2, 3, 4, 0, 0, 0, uint8_t(ct)}, h[32];
    SM3_Hash(in, 8, h);
    size_t n = ct == 3 ? 6 : 32;
    EXPECT_EQ(Hex(out + 32 * (ct - 1), n), Hex(h, n));
  }
  // k*G equals the public key; (a*G) + (b*G) == (a+b)*G.
  KeyPair k;
  unsigned char r[64];
  // A null point selects the generator. The output is x then y, and only x is compared with the
  // public key.
  ASSERT_EQ(SM2_Mult(k.priv.d, nullptr, r), 0);
  EXPECT_EQ(Hex(r, 32), Hex(k.pub.x, 32));
  unsigned char a[32] = {0}, b[32] = {0}, ab[32] = {0};
  a[31] = 5;
  b[31] = 7;
  ab[31] = 12;
  unsigned char pa[64], pb[64], pab[64], sum[64];
  ASSERT_EQ(SM2_Mult(a, nullptr, pa), 0);
  ASSERT_EQ(SM2_Mult(b, nullptr, pb), 0);
  ASSERT_EQ(SM2_Mult(ab, nullptr, pab), 0);
  ASSERT_EQ(SM2_Add(pa, pb, sum), 0);
  EXPECT_EQ(Hex(sum, 64), Hex(pab, 64));
  // 5*(7*G) == 35*G
  unsigned char c35[32] = {0}, p35[64], q35[64];
  c35[31] = 35;
  ASSERT_EQ(SM2_Mult(a, pb, p35), 0);
  ASSERT_EQ(SM2_Mult(c35, nullptr, q35), 0);
  EXPECT_EQ(Hex(p35, 64), Hex(q35, 64));
  // P + (-P) is the point at infinity.
  unsigned char neg[64];
  memcpy(neg, pa, 64);
  // Negation keeps x and replaces y with p - y, where p is the hex value below. The sum is then
  // the point at infinity, which SM2_Add reports as 1111.
  BIGNUM* p = BN_new();
  BN_hex2bn(&p, "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF");
  BIGNUM* y = BN_bin2bn(pa + 32, 32, nullptr);
  BN_sub(y, p, y);
  BN_bn2binpad(y, neg + 32, 32);
  BN_free(p);
  BN_free(y);
  EXPECT_EQ(SM2_Add(pa, neg, sum), 1111);
  // A zero scalar and a point with one flipped bit both fail with 1111.
  unsigned char zero[32] = {0};
  EXPECT_EQ(SM2_Mult(zero, nullptr, r), 1111);
  pa[10] ^= 1;
  EXPECT_EQ(SM2_Mult(a, pa, r), 1111);
}

TEST(Sm2, GenRandStaysBelowBound) {
  unsigned char n[32] = {0}, k[32];
  // With this bound, the 31 leading bytes must stay zero across 20 draws. A zero bound or a null
  // bound fails with 1111.
  n[31] = 3;  // values 1 or 2 only
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(SM2_GenRand(n, k, 8), 0);
    EXPECT_TRUE(k[31] == 1 || k[31] == 2);
    EXPECT_EQ(Hex(k, 31), std::string(62, '0'));
  }
  memset(n, 0, 32);
  EXPECT_EQ(SM2_GenRand(n, k, 8), 1111);
  EXPECT_EQ(SM2_GenRand(nullptr, k, 8), 1111);
}

}  // namespace

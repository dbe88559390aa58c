/*
 * Tests the RSA routines on generated key blobs against OpenSSL and OpenSSL's big-number
 * arithmetic. Keys are generated once per size and shared. ToEvp rebuilds the same pair as an
 * OpenSSL key, so Evp can check each operation in both directions. Other tests cover length
 * limits, malformed blocks, bad arguments and corrupted keys, reading the per-thread result code
 * through GetLastRSAResult and GetErrorString after each call. The last tests compare
 * RSAPublicBlock across many moduli and threads, and the NN_ digit helpers, with BN results.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <thread>
#include <vector>

#include "nn.h"
#include "ossl_keys.h"
#include "r_keygen.h"
#include "rsa.h"
#include "testutil.h"
#include "uRSA.h"

namespace {

using Blob = std::vector<unsigned char>;

// One key per size for the whole suite: generation is the slow part.
const Blob& Key(unsigned bits) {
  // Keys are cached in function statics, one per size, and any bits value other than 1024 uses the
  // 2048 slot. The blob is 7*bits/16 bytes (448 for 1024, 896 for 2048), and RSAGenerateKeyPair
  // returns that byte count on success.
  static Blob k1024, k2048;
  Blob& k = bits == 1024 ? k1024 : k2048;
  if (k.empty()) {
    k.resize(7 * bits / 16);
    EXPECT_EQ(RSAGenerateKeyPair(bits, k.data()), int(k.size()));
  }
  return k;
}

// The same key as an OpenSSL key object, from the blob alone.
EVP_PKEY* ToEvp(unsigned bits, const Blob& blob) { return tolva_test::RsaKeyPairFromCrt(blob.data(), bits); }

enum class Op { Encrypt, Decrypt, VerifyRecover, Sign };

// OpenSSL's view of one operation; -1 on failure.
int Evp(EVP_PKEY* k, Op op, int padding, const unsigned char* in, size_t inLen, unsigned char* out) {
  // outLen starts as the capacity OpenSSL may write. The && chain stops at the first step that
  // does not return a positive value, so the operation never runs on a half-configured context;
  // the context is freed on every path.
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k, nullptr);
  size_t outLen = 512;
  int ok = 0;
  switch (op) {
    case Op::Encrypt:
      ok = EVP_PKEY_encrypt_init(c) > 0 && EVP_PKEY_CTX_set_rsa_padding(c, padding) > 0 &&
           EVP_PKEY_encrypt(c, out, &outLen, in, inLen) > 0;
      break;
    case Op::Decrypt:
      ok = EVP_PKEY_decrypt_init(c) > 0 && EVP_PKEY_CTX_set_rsa_padding(c, padding) > 0 &&
           EVP_PKEY_decrypt(c, out, &outLen, in, inLen) > 0;
      break;
    case Op::VerifyRecover:
      ok = EVP_PKEY_verify_recover_init(c) > 0 && EVP_PKEY_CTX_set_rsa_padding(c, padding) > 0 &&
           EVP_PKEY_verify_recover(c, out, &outLen, in, inLen) > 0;
      break;
    case Op::Sign:
      ok = EVP_PKEY_sign_init(c) > 0 && EVP_PKEY_CTX_set_rsa_padding(c, padding) > 0 &&
           EVP_PKEY_sign(c, out, &outLen, in, inLen) > 0;
      break;
  }
  EVP_PKEY_CTX_free(c);
  return ok ? int(outLen) : -1;
}

class RsaBothSizes : public ::testing::TestWithParam<unsigned> {};

TEST_P(RsaBothSizes, InteroperatesWithOpenSsl) {
  // m is the modulus length in bytes, 128 or 256, which every full-block operation returns.
  const unsigned bits = GetParam(), m = bits / 8;
  const Blob& blob = Key(bits);
  // The pair self-check must leave result code 0 and its matching message before any interop runs.
  RSAKeyPairExam(bits, blob.data());
  EXPECT_EQ(GetLastRSAResult(), 0);
  EXPECT_STREQ(GetErrorString(), "密钥参数匹配");
  EVP_PKEY* k = ToEvp(bits, blob);
  ASSERT_NE(k, nullptr);
  // Public operations receive the start of the blob as the modulus, so the modulus leads the blob.
  const unsigned char* mod = blob.data();
  // In each of our calls, the final argument selects the mode. With 0, the call adds or strips
  // PKCS#1 padding and returns the 16-byte message length. With 1, it treats the input as a
  // complete m-byte block.
  Blob msg = Bytes("session key 0123");
  unsigned char out[256], back[256];

  // Ours -> OpenSSL, PKCS#1 type 2.
  ASSERT_EQ(PublicEncrypt(bits, mod, msg.data(), unsigned(msg.size()), out, 0), int(m));
  ASSERT_EQ(Evp(k, Op::Decrypt, RSA_PKCS1_PADDING, out, m, back), int(msg.size()));
  EXPECT_EQ(Blob(back, back + msg.size()), msg);
  // OpenSSL -> ours.
  ASSERT_EQ(Evp(k, Op::Encrypt, RSA_PKCS1_PADDING, msg.data(), msg.size(), out), int(m));
  ASSERT_EQ(PrivateDecrypt(bits, blob.data(), out, m, back, 0), int(msg.size()));
  EXPECT_EQ(Blob(back, back + msg.size()), msg);
  // Type 1 signature blocks, both directions.
  ASSERT_EQ(PrivateEncrypt(bits, blob.data(), msg.data(), unsigned(msg.size()), out, 0), int(m));
  ASSERT_EQ(Evp(k, Op::VerifyRecover, RSA_PKCS1_PADDING, out, m, back), int(msg.size()));
  EXPECT_EQ(Blob(back, back + msg.size()), msg);
  ASSERT_EQ(Evp(k, Op::Sign, RSA_PKCS1_PADDING, msg.data(), msg.size(), out), int(m));
  ASSERT_EQ(PublicDecrypt(bits, mod, out, m, back, 0), int(msg.size()));
  EXPECT_EQ(Blob(back, back + msg.size()), msg);
  // Raw: private op on a 00 01 block, then raw public recovers it whole.
  Blob block(m, 0xff);
  // The block is 00 01 ff..ff 5a. Its leading zero keeps it below the modulus, so raw private
  // encryption accepts it, and OpenSSL's unpadded recover must return it byte for byte.
  block[0] = 0;
  block[1] = 1;
  block[m - 1] = 0x5a;
  ASSERT_EQ(PrivateEncrypt(bits, blob.data(), block.data(), m, out, 1), int(m));
  ASSERT_EQ(Evp(k, Op::VerifyRecover, RSA_NO_PADDING, out, m, back), int(m));
  EXPECT_EQ(Blob(back, back + m), block);
  ASSERT_EQ(PublicDecrypt(bits, mod, out, m, back, 1), int(m));
  EXPECT_EQ(Blob(back, back + m), block);
  // Raw public encryption of a 00 02 block, raw private decryption keeps it whole.
  block[1] = 2;
  ASSERT_EQ(PublicEncrypt(bits, mod, block.data(), m, out, 1), int(m));
  ASSERT_EQ(PrivateDecrypt(bits, blob.data(), out, m, back, 1), int(m));
  EXPECT_EQ(Blob(back, back + m), block);
  EVP_PKEY_free(k);
}

// Runs the interop test once with 1024-bit and once with 2048-bit keys, reusing the cached keys
// that the other tests share.
INSTANTIATE_TEST_SUITE_P(Rsa, RsaBothSizes, ::testing::Values(1024u, 2048u));

TEST(Rsa, LengthAndBlockFaults) {
  const Blob& blob = Key(1024);
  const unsigned char* mod = blob.data();
  unsigned char in[128] = {0}, out[256];
  // Each row names the call, whether it takes the private blob, the input length and mode, and the
  // expected return and result code. The input comes from a 200-byte zero buffer, so lengths past
  // 128 stay in bounds.
  struct Case {
    const char* what;
    int (*fn)(unsigned, const unsigned char*, const unsigned char*, unsigned, unsigned char*, int);
    bool priv;
    unsigned len;
    int mode;
    int result;
    int code;
  } cases[] = {
      {"pkcs1 117 bytes", PublicEncrypt, false, 117, 0, 128, 0},
      {"pkcs1 118 bytes", PublicEncrypt, false, 118, 0, 0, RE_LEN},
      {"raw 127 bytes", PublicEncrypt, false, 127, 1, 0, RE_LEN},
      {"raw 129 bytes", PublicEncrypt, false, 129, 1, 0, RE_LEN},
      {"sign 118 bytes", PrivateEncrypt, true, 118, 0, 0, RE_LEN},
      {"sign 117 bytes", PrivateEncrypt, true, 117, 0, 128, 0},
      {"private raw 127", PrivateEncrypt, true, 127, 1, 0, RE_LEN},
  };
  // With a 1024-bit key, PKCS#1 mode fits at most 117 bytes (128 minus 11 bytes of padding), so
  // 118 fails with RE_LEN. Raw mode needs exactly 128 bytes, so 127 and 129 fail too.
  for (const auto& c : cases) {
    unsigned char big[200] = {0};
    int r = c.fn(1024, c.priv ? blob.data() : mod, big, c.len, out, c.mode);
    EXPECT_EQ(r, c.result) << c.what;
    EXPECT_EQ(GetLastRSAResult(), c.code) << c.what;
  }
  // The message reflects only the last failing case, the 127-byte raw private call.
  EXPECT_STREQ(GetErrorString(), "RE_LEN 0x0406 长度错误");

  // A block that does not decrypt to 00 01: raw public "decryption" of random data.
  for (int i = 0; i < 128; ++i) in[i] = uint8_t(i + 1);
  // The input runs 01 02 03 ... 80, which starts with 01 and so stays below the modulus. Raw
  // public decryption still expects a 00 01 result and fails with RE_DATA.
  in[0] = 0x01;
  EXPECT_EQ(PublicDecrypt(1024, mod, in, 128, out, 1), 0);
  EXPECT_EQ(GetLastRSAResult(), RE_DATA);
  EXPECT_STREQ(GetErrorString(), "RE_DATA 0x0401 数据错误");
  // A 00 01 block is refused by both private decryption modes.
  unsigned char block[128], cipher[128];
  memset(block, 0xff, sizeof block);
  block[0] = 0;
  block[1] = 1;
  // A zero at index 100 gives the block a separator after its padding, so the refusal rests on the
  // 01 type byte and not on malformed padding.
  block[100] = 0;
  ASSERT_EQ(PublicEncrypt(1024, mod, block, 128, cipher, 1), 128);
  for (int mode : {0, 1}) {
    EXPECT_EQ(PrivateDecrypt(1024, blob.data(), cipher, 128, out, mode), 0);
    EXPECT_EQ(GetLastRSAResult(), RE_DATA);
  }
  // Input not below the modulus.
  memset(in, 0xff, sizeof in);
  // All 0xff bytes exceed the 1024-bit modulus, so the raw public operation refuses the input.
  EXPECT_EQ(PublicEncrypt(1024, mod, in, 128, out, 1), 0);
  EXPECT_EQ(GetLastRSAResult(), RE_DATA);
  // A successful call clears the code.
  EXPECT_EQ(PublicEncrypt(1024, mod, in, 10, out, 0), 128);
  EXPECT_EQ(GetLastRSAResult(), 0);
}

TEST(Rsa, BadArgumentsAndKeys) {
  const Blob& blob = Key(1024);
  unsigned char out[256], in[128] = {0};
  // Null pointers and unsupported sizes make the calls return 0. A 1000-bit size sets
  // RE_MODULUS_LEN, while 4096 is checked only for the zero return.
  EXPECT_EQ(PublicEncrypt(1024, nullptr, in, 10, out, 0), 0);
  EXPECT_EQ(GetLastRSAResult(), RE_DATA);
  EXPECT_EQ(PublicEncrypt(1024, blob.data(), nullptr, 10, out, 0), 0);
  EXPECT_EQ(PrivateDecrypt(1024, blob.data(), in, 128, nullptr, 0), 0);
  EXPECT_EQ(PublicEncrypt(1000, blob.data(), in, 10, out, 0), 0);
  EXPECT_EQ(GetLastRSAResult(), RE_MODULUS_LEN);
  EXPECT_EQ(PublicEncrypt(4096, blob.data(), in, 10, out, 0), 0);
  EXPECT_EQ(RSAGenerateKeyPair(1000, out), 0);
  EXPECT_EQ(RSAGenerateKeyPair(1024, nullptr), 0);

  // Exam: each component corrupted in turn is caught.
  for (unsigned field = 0; field < 6; ++field) {
    Blob bad(blob);
    // The 1024-bit blob is 448 bytes: 128 bytes, then five 64-byte parts. Field 0 flips a bit at
    // offset 64, inside the first 128 bytes. Fields 1 to 5 flip at 168, 232, 296, 360 and 424,
    // which is 40 bytes into each part.
    size_t off = field == 0 ? 64 : 128 + (field - 1) * 64 + 40;
    bad[off] ^= 0x10;
    EXPECT_EQ(RSAKeyPairExam(1024, bad.data()), 0);
    EXPECT_NE(GetLastRSAResult(), 0) << "field " << field;
  }
  RSAKeyPairExam(1024, nullptr);
  EXPECT_EQ(GetLastRSAResult(), RE_DATA);
}

TEST(Rsa, ResultCodeIsPerThread) {
  const Blob& blob = Key(1024);
  unsigned char big[200] = {0}, out[256];
  // The 118-byte call fails with RE_LEN on this thread, and the other thread's later success must
  // not overwrite that code.
  EXPECT_EQ(PublicEncrypt(1024, blob.data(), big, 118, out, 0), 0);
  std::thread([&] {
    unsigned char o[256];
    EXPECT_EQ(PublicEncrypt(1024, blob.data(), big, 10, o, 0), 128);
    EXPECT_EQ(GetLastRSAResult(), 0);
  }).join();
  EXPECT_EQ(GetLastRSAResult(), RE_LEN);
}

// The public operation keeps per-thread state for recent moduli: results must
// match plain BN arithmetic whatever the order of moduli, exponents, inputs
// and threads (more moduli than it keeps, so entries are replaced).
TEST(Rsa, PublicBlockMatchesBnAcrossModuli) {
  // Each call builds its own BN context and six random odd 1024-bit moduli with the top bit set,
  // so the threads share nothing on the OpenSSL side. The loop stops at the first recorded
  // failure.
  auto check = [](unsigned round, std::string* fail) {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *n[6], *m = BN_new(), *e = BN_new(), *want = BN_new();
    for (BIGNUM*& x : n) {
      x = BN_new();
      BN_rand(x, 1024, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
    }
    const unsigned long exps[] = {65537, 3, 65539, 65537};
    for (unsigned i = 0; i < 48 && fail->empty(); ++i) {
      // Because 5 and 6 are coprime, (i*5+round)%6 visits every modulus once per six steps, in a
      // different order for each round. Meanwhile i%4 cycles the exponents, so a modulus comes
      // back with a different exponent.
      BIGNUM* mod = n[(i * 5 + round) % 6];
      R_RSA_PUBLIC_KEY key;
      memset(&key, 0, sizeof key);
      key.bits = 1024;
      BN_bn2binpad(mod, key.modulus, MAX_RSA_MODULUS_LEN);
      BN_set_word(e, exps[i % 4]);
      BN_bn2binpad(e, key.exponent, MAX_RSA_MODULUS_LEN);
      // The inputs are 0, 1, n-1, a value of at most 8 bytes whose encoding is shorter than the
      // modulus, and random values below n. Zero encodes to no bytes, so its inLen is 0.
      switch (i % 6) {
        case 0: BN_zero(m); break;
        case 1: BN_one(m); break;
        case 2: BN_sub(m, mod, BN_value_one()); break;
        case 3: BN_rand(m, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY); break;  // short input
        default: BN_rand_range(m, mod);
      }
      unsigned char in[128], out[128], ref[128];
      unsigned int inLen = unsigned(BN_num_bytes(m)), outLen = 0;
      BN_bn2bin(m, in);
      BN_mod_exp(want, m, e, mod, ctx);
      // The reference is left-padded to 128 bytes, since the block result must have the modulus
      // length even when its value is small.
      BN_bn2binpad(want, ref, 128);
      int rc = RSAPublicBlock(out, &outLen, in, inLen, &key);
      if (rc || outLen != 128 || memcmp(out, ref, 128) != 0) *fail = "case " + std::to_string(i);
      // Input not below the modulus, and an even modulus, still refused.
      BN_bn2binpad(mod, in, 128);
      if (RSAPublicBlock(out, &outLen, in, 128, &key) != RE_DATA) *fail = "n accepted, case " + std::to_string(i);
      // Flipping the low bit of the last byte turns the odd modulus even. The key is rebuilt each
      // iteration, so the change does not carry over.
      key.modulus[MAX_RSA_MODULUS_LEN - 1] ^= 1;
      if (RSAPublicBlock(out, &outLen, in, 10, &key) != RE_PUBLIC_KEY) *fail = "even n, case " + std::to_string(i);
    }
    for (BIGNUM* x : n) BN_free(x);
    BN_free(m);
    BN_free(e);
    BN_free(want);
    BN_CTX_free(ctx);
  };
  std::string fail;
  // The test runs once on this thread, then on three threads with rounds 1 to 3, so each thread
  // uses the moduli in a different order. Each thread writes only its own failure string.
  check(0, &fail);
  EXPECT_EQ(fail, "");
  std::string f[3];
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 3; ++t) threads.emplace_back(check, t + 1, &f[t]);
  for (auto& th : threads) th.join();
  for (const std::string& x : f) EXPECT_EQ(x, "");
}

// The 19 bytes decode into eight 32-bit digits, least significant first. d[0] holds the last four
// bytes and d[4] holds the leading three, 0x010203. The top byte 0x01 sits at byte 18, giving
// 18*8+1 = 145 bits.
TEST(Rsa, NaturalNumberCodec) {
  const Blob b = Unhex("0102030405060708090a0b0c0d0e0f10111213");
  NN_DIGIT d[8], e[8], sum[8];
  NN_Decode(d, 8, b.data(), unsigned(b.size()));
  EXPECT_EQ(d[0], 0x10111213u);
  EXPECT_EQ(d[4], 0x00010203u);
  unsigned char back[19];
  NN_Encode(back, 19, d, 8);
  EXPECT_EQ(Blob(back, back + 19), b);
  // (d + d) - d == d; d*d mod m matches BN.
  EXPECT_EQ(NN_Add(sum, d, d, 8), 0u);
  NN_Sub(e, sum, d, 8);
  EXPECT_EQ(NN_Cmp(e, d, 8), 0);
  EXPECT_EQ(NN_Bits(d, 8), 145u);
  // m is the 33-bit value 0x112345677 held in two digits. NN_ModExp uses it both as a 2-digit
  // exponent and as the 8-digit modulus, and BN computes the same d^m mod m for comparison.
  NN_DIGIT m[8] = {0x12345677, 0x1, 0, 0, 0, 0, 0, 0}, r[8];
  NN_ModExp(r, d, m, 2, m, 8);
  BIGNUM *bd = BN_bin2bn(b.data(), int(b.size()), nullptr), *bm = BN_new(), *br = BN_new();
  BN_set_word(bm, 0x112345677ull);
  BN_CTX* ctx = BN_CTX_new();
  BN_mod_exp(br, bd, bm, bm, ctx);
  EXPECT_EQ(uint64_t(r[0]) | (uint64_t(r[1]) << 32), BN_get_word(br));
  BN_free(bd);
  BN_free(bm);
  BN_free(br);
  BN_CTX_free(ctx);
}

}  // namespace

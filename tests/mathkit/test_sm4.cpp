/*
 * Checks the SM4 block cipher in sm4.h against fixed known answers and against OpenSSL's SM4. Each
 * test keys an sm4_context for one direction and one mode with sm4_key, then runs sm4_enc or
 * sm4_dec on it. In CBC the context carries the chaining value from one call to the next, so a
 * message split over several calls must give the same output as one call. The last test pins the
 * numeric result codes for bad arguments and for using a context in the wrong direction.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "sm4.h"
#include "testutil.h"

namespace {

// One 16-byte value used as the key and, in the known-answer tests, also as the plaintext block.
const auto kKey = Unhex("0123456789abcdeffedcba9876543210");

TEST(Sm4, StandardExample) {
  sm4_context c;
  // ECB takes no IV, so nullptr is passed; ResultCodes shows that a null IV is refused for CBC.
  ASSERT_EQ(sm4_key(&c, SM4_ENCRYPT, kKey.data(), SM4_ECB, nullptr), 0);
  unsigned char out[16];
  ASSERT_EQ(sm4_enc(&c, kKey.data(), 16, out), 0);
  EXPECT_EQ(Hex(out, 16), "681edf34d206965e86b3e94f536e4246");
  sm4_context d;
  ASSERT_EQ(sm4_key(&d, SM4_DECRYPT, kKey.data(), SM4_ECB, nullptr), 0);
  // Output and input are the same buffer here, so decryption has to work in place.
  ASSERT_EQ(sm4_dec(&d, out, 16, out), 0);  // in place
  EXPECT_EQ(Hex(out, 16), Hex(kKey));
}

TEST(Sm4, MillionIterationExample) {
  sm4_context c;
  ASSERT_EQ(sm4_key(&c, SM4_ENCRYPT, kKey.data(), SM4_ECB, nullptr), 0);
  unsigned char b[16];
  memcpy(b, kKey.data(), 16);
  // Each pass encrypts the previous ciphertext in place, and only the value after one million
  // passes is checked, so a slip in any pass changes the result.
  for (int i = 0; i < 1000000; ++i) sm4_enc(&c, b, 16, b);
  EXPECT_EQ(Hex(b, 16), "595298c7c6fd271f0402f804c33d3f66");
}

// Reference cipher through OpenSSL's EVP interface under kKey: mode "cbc" selects CBC and any
// other string selects ECB. Padding is off, so the input must be whole 16-byte blocks. The output
// is sized one block larger and then trimmed to the n + m bytes EVP wrote.
std::vector<unsigned char> EvpSm4(bool enc, const char* mode, const std::vector<unsigned char>& in,
                                  const unsigned char* iv) {
  EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* c = strcmp(mode, "cbc") == 0 ? EVP_sm4_cbc() : EVP_sm4_ecb();
  EVP_CipherInit_ex(x, c, nullptr, kKey.data(), iv, enc ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(x, 0);
  std::vector<unsigned char> out(in.size() + 16);
  int n = 0, m = 0;
  EVP_CipherUpdate(x, out.data(), &n, in.data(), int(in.size()));
  EVP_CipherFinal_ex(x, out.data() + n, &m);
  EVP_CIPHER_CTX_free(x);
  out.resize(size_t(n + m));
  return out;
}

TEST(Sm4, CbcChainsAcrossCallsAndMatchesOpenSsl) {
  // Seven blocks of the pattern i*13 mod 256, so no two blocks are alike.
  std::vector<unsigned char> msg(16 * 7);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i * 13);
  unsigned char iv[16];
  for (int i = 0; i < 16; ++i) iv[i] = uint8_t(0xa0 + i);

  sm4_context e;
  ASSERT_EQ(sm4_key(&e, SM4_ENCRYPT, kKey.data(), SM4_CBC, iv), 0);
  std::vector<unsigned char> ct(msg.size());
  // Encryption is split 32 + 80 bytes (2 + 5 blocks) and decryption 48 + 64 (3 + 4). The
  // boundaries differ, so the chaining value must carry over in the context between calls.
  ASSERT_EQ(sm4_enc(&e, msg.data(), 32, ct.data()), 0);  // split: 2 + 5 blocks
  ASSERT_EQ(sm4_enc(&e, msg.data() + 32, 80, ct.data() + 32), 0);
  EXPECT_EQ(Hex(ct), Hex(EvpSm4(true, "cbc", msg, iv)));
  // After encrypting, the context's iv field holds the last ciphertext block, and the next call
  // chains from it.
  EXPECT_EQ(Hex(e.iv, 16), Hex(ct.data() + ct.size() - 16, 16));

  sm4_context d;
  ASSERT_EQ(sm4_key(&d, SM4_DECRYPT, kKey.data(), SM4_CBC, iv), 0);
  std::vector<unsigned char> pt(ct);
  ASSERT_EQ(sm4_dec(&d, pt.data(), 48, pt.data()), 0);
  ASSERT_EQ(sm4_dec(&d, pt.data() + 48, 64, pt.data() + 48), 0);
  EXPECT_EQ(pt, msg);

  sm4_context ecb;
  ASSERT_EQ(sm4_key(&ecb, SM4_ENCRYPT, kKey.data(), SM4_ECB, nullptr), 0);
  // One ECB call over all seven blocks overwrites ct, and the result is compared with OpenSSL's
  // ECB.
  ASSERT_EQ(sm4_enc(&ecb, msg.data(), unsigned(msg.size()), ct.data()), 0);
  EXPECT_EQ(Hex(ct), Hex(EvpSm4(true, "ecb", msg, nullptr)));
}

TEST(Sm4, ResultCodes) {
  unsigned char iv[16] = {0}, buf[32] = {0};
  sm4_context c;
  // A CBC key without an IV and a key without key bytes both give 1000, the same code as a null
  // input buffer further down.
  EXPECT_EQ(sm4_key(&c, SM4_ENCRYPT, kKey.data(), SM4_CBC, nullptr), 1000);
  EXPECT_EQ(sm4_key(&c, SM4_ENCRYPT, nullptr, SM4_ECB, nullptr), 1000);
  // 3 is passed as a mode value, which must be rejected with 1004.
  EXPECT_EQ(sm4_key(&c, SM4_ENCRYPT, kKey.data(), 3, iv), 1004);
  EXPECT_EQ(sm4_key(nullptr, SM4_ENCRYPT, kKey.data(), SM4_ECB, nullptr), 1111);
  ASSERT_EQ(sm4_key(&c, SM4_ENCRYPT, kKey.data(), SM4_CBC, iv), 0);
  // A length that is not a multiple of 16 gives 1003. A length of zero is accepted and returns 0.
  EXPECT_EQ(sm4_enc(&c, buf, 17, buf), 1003);
  // A context keyed for one direction refuses the other with 1111, the same code as a null
  // context.
  EXPECT_EQ(sm4_dec(&c, buf, 16, buf), 1111);  // keyed for encryption
  EXPECT_EQ(sm4_enc(nullptr, buf, 16, buf), 1111);
  EXPECT_EQ(sm4_enc(&c, nullptr, 16, buf), 1000);
  EXPECT_EQ(sm4_enc(&c, buf, 0, buf), 0);
  sm4_context d;
  ASSERT_EQ(sm4_key(&d, SM4_DECRYPT, kKey.data(), SM4_ECB, nullptr), 0);
  EXPECT_EQ(sm4_enc(&d, buf, 16, buf), 1111);
  EXPECT_EQ(sm4_dec(&d, buf, 15, buf), 1003);
}

}  // namespace

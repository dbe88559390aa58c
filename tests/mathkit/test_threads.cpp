/*
 * Runs SM2 signing and verification, RSA encryption and decryption, DES through CGenUtil, and an
 * SM4 round trip from four threads at once. All threads share one SM2 key pair and one RSA key
 * blob, which are generated before any thread starts. Each wrong result adds to one atomic
 * counter, and the test passes only if the counter stays at zero.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "GenUtil.h"
#include "sm2.h"
#include "sm3.h"
#include "sm4.h"
#include "uRSA.h"

namespace {

// Client threads share no state through these layers: each thread's
// results must be what it would get alone.
TEST(Threads, ConcurrentOperationsStayCorrect) {
  SM2_PRIKEY priv;
  SM2_PUBKEY pub;
  ASSERT_EQ(SM2_GenKey(&priv, &pub), 0);
  std::vector<unsigned char> rsa(448);
  // For a 1024-bit modulus the key pair fills a 448-byte blob, and the call must return that
  // length.
  ASSERT_EQ(RSAGenerateKeyPair(1024, rsa.data()), 448);
  std::atomic<int> failures{0};
  auto work = [&](int id) {
    for (int i = 0; i < 20; ++i) {
      unsigned char e[32], sig[64];
      // The input bytes depend on the thread id and the round, so threads work on different data
      // and a crossed result would show.
      for (int j = 0; j < 32; ++j) e[j] = uint8_t(id * 31 + i + j);
      unsigned int sigLen = 0;
      if (SM2_Sign(&priv, e, 32, sig, &sigLen) || SM2_Verify(&pub, e, 32, sig, 64)) ++failures;

      unsigned char ct[256], pt[128];
      if (PublicEncrypt(1024, rsa.data(), e, 32, ct, 0) != 128 || GetLastRSAResult() != 0) ++failures;
      if (PrivateDecrypt(1024, rsa.data(), ct, 128, pt, 0) != 32 || memcmp(pt, e, 32) != 0) ++failures;
      unsigned char big[200] = {0};
      // 118 or 119 bytes, chosen by thread parity, must be refused for a 1024-bit key. The call
      // must return 0, and this thread's last result must then read 0x0406.
      if (PublicEncrypt(1024, rsa.data(), big, 118 + id % 2, ct, 0) != 0 || GetLastRSAResult() != 0x0406) ++failures;

      char out[40];
      unsigned long len = sizeof out;
      const char* r = CGenUtil::DES("4E6F772069732074", "0123456789ABCDEF", 1, out, &len);
      if (!r || strcmp(out, "3FA40E8A984D4815") != 0) ++failures;

      sm4_context c;
      unsigned char block[16];
      sm4_key(&c, SM4_ENCRYPT, e, SM4_ECB, nullptr);
      sm4_enc(&c, e, 16, block);
      // The same context is rekeyed for decryption, and the block must come back equal to the
      // first 16 input bytes.
      sm4_key(&c, SM4_DECRYPT, e, SM4_ECB, nullptr);
      sm4_dec(&c, block, 16, block);
      if (memcmp(block, e, 16) != 0) ++failures;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(work, t);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace

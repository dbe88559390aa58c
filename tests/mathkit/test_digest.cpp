/*
 * Checks the SM3, SHA-1, SHA-2, HMAC, MD5 and MD4 routines against fixed expected hex digests.
 * Each test drives an algorithm through its init, update and final calls, or a one-shot helper,
 * and turns the bytes into hex with Hex for comparison. One test feeds the same data in chunk
 * sizes around the block size to show that streaming matches a one-shot hash. Another passes null
 * pointers to show that the calls return without crashing.
 */
#include <gtest/gtest.h>

#include <string>

#include "md5.h"
#include "sha.h"
#include "sha2.h"
#include "sm3.h"
#include "testutil.h"

namespace {

// Hashes a string in one SM3 call and returns the 32-byte digest as hex, so tests can compare it
// against literal expected values.
std::string Sm3Hex(const std::string& m) {
  unsigned char d[32];
  SM3_Hash(reinterpret_cast<const unsigned char*>(m.data()), m.size(), d);
  return Hex(d, 32);
}

TEST(Sm3, StandardExamples) {
  EXPECT_EQ(Sm3Hex("abc"), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
  std::string m;
  for (int i = 0; i < 16; ++i) m += "abcd";
  EXPECT_EQ(Sm3Hex(m), "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732");
}

TEST(Sm3, SplitUpdatesMatchOneShot) {
  // Each byte is i*31+7 truncated to char. Because 31 is odd, the pattern repeats only every 256
  // bytes and not every 64, so each block boundary sees different data.
  std::string m(1000, '\0');
  for (size_t i = 0; i < m.size(); ++i) m[i] = char(i * 31 + 7);
  const std::string whole = Sm3Hex(m);
  // The chunk sizes straddle the 64-byte SM3 block: 63, 64 and 65 cover the short, exact and
  // overflowing cases. The 1000 bytes are 15 blocks plus 40 bytes, so step 64 ends with a 40-byte
  // tail and step 65 ends with a 25-byte tail (975 + 25).
  for (size_t step : {1u, 3u, 55u, 63u, 64u, 65u, 200u}) {
    SM3Context c;
    SM3_Init(&c);
    for (size_t off = 0; off < m.size(); off += step)
      SM3_Update(&c, reinterpret_cast<const unsigned char*>(m.data()) + off, std::min(step, m.size() - off));
    unsigned char d[32];
    SM3_Final(&c, d);
    EXPECT_EQ(Hex(d, 32), whole) << "step " << step;
  }
}

// Holds one message and its expected hex digests for four SHA variants. The test walks kSha and
// checks every column for each message.
struct ShaCase {
  const char* msg;
  const char* sha1;
  const char* sha256;
  const char* sha384;
  const char* sha512;
};

// FIPS 180-4 examples.
const ShaCase kSha[] = {
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
};

TEST(Sha, Fips180Vectors) {
  for (const auto& c : kSha) {
    const auto* m = reinterpret_cast<const unsigned char*>(c.msg);
    const size_t n = strlen(c.msg);
    // At 64 bytes, the buffer fits the largest digest, SHA-512, so one buffer serves every
    // algorithm. Hex is then told how many bytes belong to the current one.
    unsigned char d[64];
    A_SHA_CTX s1;
    A_SHAInit(&s1);
    // The SHA-1 interface takes an unsigned length and puts the context first on Final, unlike
    // SHA256_Final, which takes the output first.
    A_SHAUpdate(&s1, m, unsigned(n));
    A_SHAFinal(&s1, d);
    EXPECT_EQ(Hex(d, 20), c.sha1);

    SHA256Context s256;
    SHA256_Init(&s256);
    SHA256_Update(&s256, m, n);
    SHA256_Final(d, &s256);
    EXPECT_EQ(Hex(d, 32), c.sha256);

    // The buffer is sized for the longest hex string, so it serves the SHA-256, SHA-384 and
    // SHA-512 _Data calls in turn. Each call returns a pointer that is compared as a C string.
    char text[SHA512_DIGEST_STRING_LEN];
    EXPECT_STREQ(SHA256_Data(m, n, text), c.sha256);
    EXPECT_STREQ(SHA384_Data(m, n, text), c.sha384);
    EXPECT_STREQ(SHA512_Data(m, n, text), c.sha512);

    // The streaming SHA-384 path, finished through _End, must yield the same hex text as the
    // one-shot _Data call.
    SHA384Context s384;
    SHA384_Init(&s384);
    SHA384_Update(&s384, m, n);
    EXPECT_STREQ(SHA384_End(&s384, text), c.sha384);
  }
}

// Each API gets a null context or buffer. The test passes if nothing crashes, and it checks return
// values only where a pointer comes back.
TEST(Sha, NullArgumentsDoNotCrash) {
  SHA256_Init(nullptr);
  SHA256_Update(nullptr, nullptr, 5);
  SHA256Context c;
  SHA256_Init(&c);
  SHA256_Update(&c, nullptr, 5);  // ignored
  char text[SHA256_DIGEST_STRING_LEN];
  // The null update added nothing, so the digest equals SHA-256 of the empty message, which is the
  // same value as in the second kSha entry.
  EXPECT_STREQ(SHA256_End(&c, text), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // With a null output buffer, _End returns nullptr instead of writing text.
  EXPECT_EQ(SHA256_End(&c, nullptr), nullptr);
  EXPECT_EQ(SHA512_End(nullptr, nullptr), nullptr);
  A_SHAUpdate(nullptr, nullptr, 1);
  MD5Final(nullptr, nullptr);
}

// A null expected digest means that algorithm is skipped for that case.
struct HmacCase {
  std::string key, data;
  const char *sha1, *sha256, *sha384, *sha512, *md5;
};

TEST(Hmac, Rfc2202And4231Vectors) {
  const HmacCase cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854",
       nullptr},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737",
       "750c783e6ab0b503eaa86e310a5db738"},
      // Key longer than the block: hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First", nullptr,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598",
       nullptr},
      {std::string(16, '\x0b'), "Hi There", nullptr, nullptr, nullptr, nullptr, "9294727a3638bb1c13f48ef8158bfc9d"},
  };
  // Every algorithm present runs init, update and final on the same key and data. The length
  // passed to Hex (20, 32, 48, 64 or 16 bytes) matches each digest size.
  for (const auto& c : cases) {
    const auto* k = reinterpret_cast<const unsigned char*>(c.key.data());
    const auto* m = reinterpret_cast<const unsigned char*>(c.data.data());
    unsigned char d[64];
    if (c.sha1) {
      A_HMAC_SHA_CTX h;
      A_HMac_SHAInit(&h, k, unsigned(c.key.size()));
      A_HMac_SHAUpdate(&h, m, unsigned(c.data.size()));
      A_HMAC_SHAFinal(&h, d);
      EXPECT_EQ(Hex(d, 20), c.sha1);
    }
    if (c.sha256) {
      SHA256HMacContext h;
      SHA256_HMac_Init(&h, k, c.key.size());
      SHA256_HMac_Update(&h, m, c.data.size());
      SHA256_HMac_Final(d, &h);
      EXPECT_EQ(Hex(d, 32), c.sha256);
    }
    if (c.sha384) {
      SHA384HMacContext h;
      SHA384_HMac_Init(&h, k, c.key.size());
      SHA384_HMac_Update(&h, m, c.data.size());
      SHA384_HMac_Final(d, &h);
      EXPECT_EQ(Hex(d, 48), c.sha384);
    }
    if (c.sha512) {
      SHA512HMacContext h;
      SHA512_HMac_Init(&h, k, c.key.size());
      SHA512_HMac_Update(&h, m, c.data.size());
      SHA512_HMac_Final(d, &h);
      EXPECT_EQ(Hex(d, 64), c.sha512);
    }
    if (c.md5) {
      HMacMD5Context h;
      HMac_MD5Init(&h, k, unsigned(c.key.size()));
      HMac_MD5Update(&h, m, unsigned(c.data.size()));
      HMac_MD5Final(d, &h);
      EXPECT_EQ(Hex(d, 16), c.md5);
    }
  }
}

// The last message is 80 bytes, longer than one 64-byte block, so the padding spills into a second
// block. The empty message checks padding alone.
TEST(Md, Rfc1321And1320Vectors) {
  struct {
    const char *msg, *md5, *md4;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", "d9130a8164549fe818874806e1c7014b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a", "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto& c : cases) {
    const auto* m = reinterpret_cast<const unsigned char*>(c.msg);
    unsigned char d[16];
    MD5Context m5;
    MD5Init(&m5);
    MD5Update(&m5, m, unsigned(strlen(c.msg)));
    MD5Final(d, &m5);
    EXPECT_EQ(Hex(d, 16), c.md5);
    MD4Context m4;
    MD4Init(&m4);
    MD4Update(&m4, m, unsigned(strlen(c.msg)));
    MD4Final(d, &m4);
    EXPECT_EQ(Hex(d, 16), c.md4);
  }
}

}  // namespace

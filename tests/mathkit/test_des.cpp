/*
 * Tests CGenUtil's hex-string DES and MAC against published vectors, libtomcrypt and an
 * independent MAC. It also checks CArith's block DES and triple DES, the padding, buffer-size and
 * length-query rules, input limits, the PIN transforms, the hex and BCD conversions, and the log
 * file. Des and RefMac are the helpers the later tests build on. Des checks the pointer and length
 * of every successful call, and RefMac recomputes the MAC with libtomcrypt. WriteLogAppendsLines
 * changes the working directory and restores it at the end.
 */
#include <gtest/gtest.h>
#include <tomcrypt.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Arith.h"
#include "GenUtil.h"
#include "testutil.h"

namespace {

// Hex returns lowercase digits, for example "0aff10", while CGenUtil returns uppercase. Upper lets
// the two be compared.
std::string Upper(std::string s) {
  for (auto& c : s) c = char(toupper(static_cast<unsigned char>(c)));
  return s;
}

// DES via the hex interface; "" when it failed.
std::string Des(const std::string& data, const std::string& key, int enc) {
  // 2100 characters hold the largest accepted result, 1032 bytes as 2064 hex digits, plus a
  // terminator. On success the result must be out itself, with len equal to its strlen.
  char out[2100];
  unsigned long len = sizeof out;
  char* r = CGenUtil::DES(data.c_str(), key.c_str(), enc, out, &len);
  if (!r) return "";
  EXPECT_EQ(r, out);
  EXPECT_EQ(strlen(out), len);
  return std::string(out, len);
}

TEST(Des, PublishedVectors) {
  struct {
    const char *key, *plain, *cipher;
  } cases[] = {
      // FIPS 81 ECB example ("Now is the time for all ").
      {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
      {"0123456789ABCDEF", "4E6F77206973207468652074696D6520666F7220616C6C20",
       "3FA40E8A984D48156A271787AB8883F9893D51EC4B563B53"},
      {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
      // NIST SP 800-17 variable-plaintext entry.
      {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
  };
  for (const auto& c : cases) {
    // Mode 1 enciphers and mode 0 deciphers. Each vector is checked in both directions.
    EXPECT_EQ(Des(c.plain, c.key, 1), c.cipher) << c.key;
    EXPECT_EQ(Des(c.cipher, c.key, 0), c.plain) << c.key;
  }
}

TEST(Des, MatchesLibTomCryptOnRandomKeys) {
  // A fixed seed makes the 200 random keys and blocks the same on every run.
  std::mt19937 rng(12345);
  CArith engine;
  for (int i = 0; i < 200; ++i) {
    unsigned char key[24], block[8], ours[8], theirs[8];
    for (auto& b : key) b = uint8_t(rng());
    for (auto& b : block) b = uint8_t(rng());
    symmetric_key sk;
    // Single DES.
    ASSERT_EQ(des_setup(key, 8, 0, &sk), CRYPT_OK);
    des_ecb_encrypt(block, theirs, &sk);
    memcpy(ours, block, 8);
    engine.DES_C_DES(key, ours, 1);
    ASSERT_EQ(Hex(ours, 8), Hex(theirs, 8));
    engine.DES_C_DES(key, ours, 0);
    ASSERT_EQ(Hex(ours, 8), Hex(block, 8));
    // Two-key triple DES = K1 K2 K1.
    memcpy(key + 16, key, 8);
    ASSERT_EQ(des3_setup(key, 24, 0, &sk), CRYPT_OK);
    des3_ecb_encrypt(block, theirs, &sk);
    memcpy(ours, block, 8);
    engine.DES_C_DDES(key, ours, 1);
    ASSERT_EQ(Hex(ours, 8), Hex(theirs, 8));
    // Decryption is compared with libtomcrypt deciphering the same block, not with a round trip.
    des3_ecb_decrypt(block, theirs, &sk);
    memcpy(ours, block, 8);
    engine.DES_C_DDES(key, ours, 0);
    ASSERT_EQ(Hex(ours, 8), Hex(theirs, 8));
  }
}

TEST(Des, PaddingKeysAndBuffers) {
  const std::string k16 = "0123456789ABCDEFFEDCBA9876543210";
  // Exactly 8 bytes encipher to 16 hex digits, so no extra block is added. Nine bytes become 0x80
  // and zeros up to 16 bytes, which is 32 digits. Deciphering returns them still padded.
  EXPECT_EQ(Des("0011223344556677", k16, 1).size(), 16u);  // no padding block
  const std::string nine = Des("001122334455667788", k16, 1);
  EXPECT_EQ(nine.size(), 32u);
  EXPECT_EQ(Des(nine, k16, 0), "00112233445566778880000000000000");
  // 12-byte key: padded, not enciphered.
  EXPECT_EQ(Des("AABB", "000102030405060708090A0B", 1), "AABB800000000000");
  // Lower case accepted, upper case produced.
  EXPECT_EQ(Des("4e6f772069732074", "0123456789abcdef", 1), "3FA40E8A984D4815");

  // One character short: buffer untouched, needed length reported.
  char out[32];
  memset(out, '#', sizeof out);
  // A capacity of 31 is one short of the 32 digits. The call still returns non-null, but not out.
  // It reports 32 and leaves the buffer as it was.
  unsigned long len = 31;
  char* r = CGenUtil::DES(nine.c_str(), k16.c_str(), 1, out, &len);
  ASSERT_NE(r, nullptr);
  EXPECT_NE(r, out);
  EXPECT_EQ(len, 32u);
  EXPECT_EQ(std::string(out, 32), std::string(32, '#'));
  // Exactly the text length: copied without a terminator.
  len = 32;
  // With a capacity of exactly 32 the digits are copied into out, and out is returned.
  EXPECT_EQ(CGenUtil::DES(nine.c_str(), k16.c_str(), 1, out, &len), out);
  EXPECT_EQ(std::string(out, 32), Upper(Des(nine, k16, 1)));
  // Length query.
  len = 0;
  // A null output is a length query. One byte "00" pads to 8 bytes, which is 16 hex digits.
  EXPECT_NE(CGenUtil::DES("00", k16.c_str(), 1, nullptr, &len), nullptr);
  EXPECT_EQ(len, 16u);
}

TEST(Des, BadInputFailsCleanly) {
  const std::string big(2 * 1032, 'A');        // exactly the limit
  const std::string tooBig(2 * 1032 + 2, 'A');  // one byte over
  const std::string overAfterPad(2 * 1030 + 2, 'A');  // 1031 bytes: pads to 1032
  struct {
    const char *data, *key;
    bool ok;
  } cases[] = {
      {nullptr, "0123456789ABCDEF", false},
      {"00", nullptr, false},
      {"", "0123456789ABCDEF", false},
      {"00", "", false},
      {"0G", "0123456789ABCDEF", false},
      {"00", "0123456789ABCDEX", false},
      {big.c_str(), "0123456789ABCDEF", true},
      {tooBig.c_str(), "0123456789ABCDEF", false},
      {overAfterPad.c_str(), "0123456789ABCDEF", true},
  };
  // Each input gets a buffer big enough for any result, so only the success or failure of the call
  // is compared.
  for (const auto& c : cases) {
    std::vector<char> out(2100);
    unsigned long len = out.size();
    char* r = CGenUtil::DES(c.data, c.key, 1, out.data(), &len);
    EXPECT_EQ(r != nullptr, c.ok) << (c.data ? std::string(c.data).substr(0, 10) : "null");
  }
  unsigned long len = 16;
  char mac[17];
  // MAC rejects a null IV, non-hex data, and 1032 bytes of data, even though DES accepts that last
  // input.
  EXPECT_EQ(CGenUtil::MAC(nullptr, "00", "0123456789ABCDEF", mac, &len), nullptr);
  EXPECT_EQ(CGenUtil::MAC("0000000000000000", "zz", "0123456789ABCDEF", mac, &len), nullptr);
  EXPECT_EQ(CGenUtil::MAC("0000000000000000", big.c_str(), "0123456789ABCDEF", mac, &len), nullptr);
}

// Independent CBC-MAC (ISO/IEC 9797-1, padding 2) over libtomcrypt.
std::string RefMac(const std::vector<unsigned char>& iv, std::vector<unsigned char> data,
                   const std::vector<unsigned char>& key) {
  // The padding appends 0x80 and then zeros up to a multiple of 8. "00" stays one block, while 8
  // bytes grow to two.
  data.push_back(0x80);
  while (data.size() % 8) data.push_back(0);
  symmetric_key k1, k3;
  des_setup(key.data(), 8, 0, &k1);
  std::vector<unsigned char> k24(key);
  // With a 16-byte key, the last block is enciphered by triple DES K1 K2 K1 and every earlier
  // block by single DES with K1. With an 8-byte key, single DES is used throughout, and k3 is
  // never set up.
  if (key.size() == 16) {
    k24.insert(k24.end(), key.begin(), key.begin() + 8);
    des3_setup(k24.data(), 24, 0, &k3);
  }
  unsigned char x[8];
  memcpy(x, iv.data(), 8);
  for (size_t i = 0; i < data.size(); i += 8) {
    for (int j = 0; j < 8; ++j) x[j] ^= data[i + j];
    if (i + 8 == data.size() && key.size() == 16)
      des3_ecb_encrypt(x, x, &k3);
    else
      des_ecb_encrypt(x, x, &k1);
  }
  std::string s = Hex(x, 8);
  return Upper(s);
}

TEST(Mac, Iso9797Algorithms1And3) {
  const std::vector<std::string> keys = {"0123456789ABCDEF", "0123456789ABCDEFFEDCBA9876543210"};
  const std::vector<std::string> datas = {"00", "0011223344556677", "4E6F77206973207468652074696D6520666F7220616C6C20",
                                          "0102030405060708090A0B"};
  for (const auto& k : keys)
    for (const auto& d : datas) {
      const std::string iv = "1122334455667788";
      char mac[17];
      unsigned long len = sizeof mac;
      // Each MAC is 16 uppercase hex digits. It must match RefMac for both the 8-byte and the
      // 16-byte key over all four data strings.
      ASSERT_EQ(CGenUtil::MAC(iv.c_str(), d.c_str(), k.c_str(), mac, &len), mac);
      EXPECT_EQ(len, 16u);
      EXPECT_EQ(std::string(mac), RefMac(Unhex(iv), Unhex(d), Unhex(k))) << k << " " << d;
    }
  // 8 data bytes: the padding block is a second block (differs from a
  // single-block MAC of the same data).
  char a[17], b[17];
  unsigned long la = 17, lb = 17;
  CGenUtil::MAC("0000000000000000", "0011223344556677", "0123456789ABCDEF", a, &la);
  EXPECT_STRNE(a, Des("0011223344556677", "0123456789ABCDEF", 1).c_str());
  (void)b;
  (void)lb;
  // Short buffer: untouched, length 16.
  char small[15];
  memset(small, '#', sizeof small);
  // A 15-character buffer is too small. The call returns non-null, reports 16 and leaves the
  // buffer as it was.
  unsigned long ls = sizeof small;
  EXPECT_NE(CGenUtil::MAC("0000000000000000", "00", "0123456789ABCDEF", small, &ls), nullptr);
  EXPECT_EQ(ls, 16u);
  EXPECT_EQ(std::string(small, 15), std::string(15, '#'));
}

TEST(GenUtil, PinTransforms) {
  char block[17];
  unsigned long len = 99;
  const unsigned char pin[] = "123456";
  // The expected block is RefMac over the PIN's ASCII bytes, with a zero IV and the 8-byte key
  // shown, so single DES. A PIN of length 0 returns 0 and sets len to 0.
  ASSERT_EQ(CGenUtil::PinToMac(pin, 6, block, &len), 1);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(std::string(block), RefMac(std::vector<unsigned char>(8, 0), Unhex(Hex(pin, 6)), Unhex("5C3A91D07E24B86F")));
  len = 99;
  EXPECT_EQ(CGenUtil::PinToMac(pin, 0, block, &len), 0);
  EXPECT_EQ(len, 0u);

  unsigned char digest[16];
  len = 0;
  // Only 16 bytes are written. They match the first 16 bytes of the SHA-1 of "abc".
  ASSERT_EQ(CGenUtil::PinToSha1(reinterpret_cast<const unsigned char*>("abc"), 3, digest, &len), 1);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(Hex(digest, 16), "a9993e364706816aba3e25717850c26c");
}

TEST(GenUtil, HexConversions) {
  unsigned char b[8];
  // An odd count of digits pads the last nibble with zero, so "0aFf1" gives 0a ff 10. The 'x' in
  // "0x12" and a null destination each give -1.
  EXPECT_EQ(CGenUtil::HexToAsc(b, "0aFf1", 5), 3);
  EXPECT_EQ(Hex(b, 3), "0aff10");
  EXPECT_EQ(CGenUtil::HexToAsc(b, "0x12", 4), -1);
  EXPECT_EQ(CGenUtil::HexToAsc(nullptr, "00", 2), -1);
  char t[20];
  const unsigned char src[] = {0x00, 0xab, 0x7f};
  // AscToHex writes uppercase digits with a terminator and returns 6, the count of digits.
  EXPECT_EQ(CGenUtil::AscToHex(t, src, 3), 6);
  EXPECT_STREQ(t, "00AB7F");
  char asc[] = "deadBEEF";
  // Asc2Bcd also changes its input to uppercase in place, and returns 4 bytes.
  EXPECT_EQ(CGenUtil::Asc2Bcd(asc, 8, b), 4);
  EXPECT_STREQ(asc, "DEADBEEF");
  EXPECT_EQ(Hex(b, 4), "deadbeef");
  memset(t, 'x', sizeof t);
  // Bcd2Asc writes 4 characters and no terminator, so the fifth character stays 'x'.
  EXPECT_EQ(CGenUtil::Bcd2Asc(b, 2, t), 4);
  EXPECT_EQ(std::string(t, 5), "DEADx");
  unsigned char r[] = {1, 2, 3, 4, 5};
  CGenUtil::reverse(r, 5);
  EXPECT_EQ(Hex(r, 5), "0504030201");
  // A null pointer must be handled without a crash.
  CGenUtil::reverse(nullptr, 3);
}

TEST(GenUtil, WriteLogAppendsLines) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The temporary directory is under TOLVA_TEST_TMP, or /tmp when that is not set. The test then
  // changes into it because WriteLog appends SKF.txt in the current directory.
  std::string dir = std::string(getenv("TOLVA_TEST_TMP") ? getenv("TOLVA_TEST_TMP") : "/tmp") + "/mathkit-log-XXXXXX";
  ASSERT_EQ(system(("mkdir -p \"$(dirname " + dir + ")\"").c_str()), 0);
  std::vector<char> tmpl(dir.begin(), dir.end());
  tmpl.push_back(0);
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  ASSERT_EQ(chdir(tmpl.data()), 0);
  CGenUtil::WriteLog(1, "hello %d", 7);
  CGenUtil::WriteLog(5, "no tabs");
  FILE* f = fopen("SKF.txt", "r");
  ASSERT_NE(f, nullptr);
  char line[128];
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  // Both expected lines begin "[pid]:". At level 1 three tabs follow that prefix, and at level 5
  // none do.
  EXPECT_EQ(std::string(line), "[" + std::to_string(getpid()) + "]:\t\t\thello 7\n");
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  EXPECT_EQ(std::string(line), "[" + std::to_string(getpid()) + "]:no tabs\n");
  fclose(f);
  // Removes the log file, goes back to the original directory and removes the temporary one.
  unlink("SKF.txt");
  ASSERT_EQ(chdir(cwd), 0);
  rmdir(tmpl.data());
}

}  // namespace

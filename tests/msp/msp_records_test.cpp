// Record files of the message service: layout, session-key encoding, PIN
// block, clearing, and the safety of files in /tmp. No token needed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "GenUtil.h"
#include "MSPProvider.h"
#include "TSPMsgEnc.h"
#include "TraceMask.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Upper-case hex, two characters per byte, high nibble first; the PIN-block and RSA checks compare
// against this exact case.
std::string Hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Reads the whole file as bytes; a missing file yields an empty vector instead of an error.
Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Overwrites the record file directly, bypassing the record functions, so tests can plant
// hand-made or damaged contents.
void WriteRaw(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A device string whose record no other test (or test process) uses.
class RecordTest : public ::testing::Test {
 protected:
  // The device string mixes the pid with the test name, so no two tests or test processes share a
  // record. Any file left at that path by an earlier run is removed, so every test starts with no
  // record.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dev_ = "#/dev/msprec_" + std::to_string(getpid()) + "_" + info->name();
    char path[320];
    ASSERT_TRUE(RecordFilePath(dev_.c_str(), path, sizeof path));
    path_ = path;
    unlink(path_.c_str());
  }
  void TearDown() override { unlink(path_.c_str()); }

  // The record functions take a non-const char*, which the mutable buffer of dev_ supplies.
  char* Dev() { return dev_.data(); }
  bool WriteKey(const std::string& key) {
    return WriteFileMapping(Dev(), reinterpret_cast<unsigned char*>(const_cast<char*>(key.data())),
                            static_cast<unsigned int>(key.size()), FILEMAPPING_SESSIONKEY);
  }
  bool WritePin(const std::string& pin) {
    return WriteFileMapping(Dev(), reinterpret_cast<unsigned char*>(const_cast<char*>(pin.data())),
                            static_cast<unsigned int>(pin.size()), FILEMAPPING_PIN);
  }
  std::string ReadKey() {
    char buf[64] = {0};
    unsigned int len = sizeof buf;
    if (!ReadFileMapping(Dev(), buf, &len, FILEMAPPING_SESSIONKEY)) return "<none>";
    EXPECT_EQ(len, 32u);
    return std::string(buf, len);
  }
  // The 260-byte buffer is larger than the longest accepted PIN of 63 characters.
  std::string ReadPin() {
    char buf[260] = {0};
    unsigned int len = sizeof buf;
    if (!ReadFileMapping(Dev(), buf, &len, FILEMAPPING_PIN)) return "<none>";
    return std::string(buf, len);
  }

  std::string dev_, path_;
};

const std::string kKey = "00112233445566778899AABBCCDDEEFF";
const std::string kKey2 = "FEDCBA98765432100123456789ABCDEF";

// Independent PIN block: 3DES-ECB (two keys) under MD5(salt + name part) of
// L || PIN with 80 00.. padding, as hex text.
std::string EncryptPinPlain(const std::string& namePart, Bytes plain) {
  // The cipher key is the 16-byte MD5 of a fixed prefix plus the device's last path part. The same
  // PIN therefore gives a different block for each device name.
  std::string salted = "QxTolva05" + namePart;
  unsigned char md[16];
  unsigned int mdLen = 0;
  EVP_Digest(salted.data(), salted.size(), md, &mdLen, EVP_md5(), nullptr);
  // Padding is added only when it is needed. Seven bytes gain 80 to make a block of 8, while the
  // 64 bytes of a 63-character PIN stay as they are.
  if (plain.size() % 8) {
    plain.push_back(0x80);
    while (plain.size() % 8) plain.push_back(0);
  }
  // EVP_des_ede_ecb uses the 16-byte digest as K1 K2 with K3 = K1. OpenSSL's own padding is off
  // because the input was padded above.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr, md, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(plain.size() + 16);
  int n = 0, m = 0;
  EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  return Hex(out.data(), static_cast<size_t>(n + m));
}

// The plaintext is one length byte followed by the PIN characters. For "123456" that is 7 bytes,
// padded to 8, which gives 16 hex characters.
std::string ExpectedPinBlock(const std::string& namePart, const std::string& pin) {
  Bytes plain;
  plain.push_back(static_cast<unsigned char>(pin.size()));
  plain.insert(plain.end(), pin.begin(), pin.end());
  return EncryptPinPlain(namePart, plain);
}

TEST_F(RecordTest, KeyThenPinLayout) {
  ASSERT_TRUE(WriteKey(kKey));
  Bytes f = ReadFile(path_);
  ASSERT_EQ(f.size(), 97u);
  EXPECT_EQ(f[0], 96);
  EXPECT_EQ(ReadKey(), kKey);

  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a record holds a PIN: owner only";

  ASSERT_TRUE(WritePin("123456"));
  Bytes g = ReadFile(path_);
  ASSERT_EQ(g.size(), 128u + 16u);
  EXPECT_TRUE(std::equal(f.begin(), f.end(), g.begin())) << "session-key block kept";
  for (size_t i = 97; i < 128; ++i) EXPECT_EQ(g[i], 0) << "gap byte " << i;
  std::string block(g.begin() + 128, g.end());
  // substr from the last '/' keeps the slash itself, e.g. "/msprec_<pid>_KeyThenPinLayout".
  const std::string namePart = dev_.substr(dev_.rfind('/'));
  EXPECT_EQ(block, ExpectedPinBlock(namePart, "123456"));
  EXPECT_EQ(ReadPin(), "123456");
  EXPECT_EQ(ReadKey(), kKey);
}

// A PIN written first leaves a zero length byte at offset 0, which reads as no key. Two later key
// writes must rewrite only the head, so the file size and every byte from offset 128 on stay as
// they were.
TEST_F(RecordTest, PinFirstThenKeyKeepsPinBlockByteForByte) {
  ASSERT_TRUE(WritePin("87654321"));
  Bytes f = ReadFile(path_);
  ASSERT_GT(f.size(), 128u);
  EXPECT_EQ(f[0], 0) << "no key stored yet";
  EXPECT_EQ(ReadKey(), "<none>") << "an empty key block is not a key";

  ASSERT_TRUE(WriteKey(kKey));
  ASSERT_TRUE(WriteKey(kKey2));
  Bytes g = ReadFile(path_);
  ASSERT_EQ(g.size(), f.size());
  EXPECT_TRUE(std::equal(f.begin() + 128, f.end(), g.begin() + 128));
  EXPECT_EQ(ReadKey(), kKey2);
  EXPECT_EQ(ReadPin(), "87654321");
}

// Eight chunks of 32 characters cover all 256 byte values, so every character passes through the
// key encoding. For example, 0xFF has hi = lo = 15, giving flag bits 2 and value 16*30 mod 256 =
// 0xE0.
TEST_F(RecordTest, EveryCharacterDecodesWhateverTheRandomFlagBits) {
  // Known encodings: flag bit 0 = hi < lo, bit 1 = hi + lo > 15,
  // value = 16 (hi + lo) + |hi - lo| mod 256.
  struct { unsigned char c, flagLow, value; } known[] = {
      {'A', 0, 0x53}, {'9', 1, 0xC6}, {'F', 1, 0xA2}, {0xFF, 2, 0xE0}, {0x0F, 1, 0xFF}, {0x00, 0, 0x00}};
  for (int chunk = 0; chunk < 8; ++chunk) {
    std::string key(32, '\0');
    for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(chunk * 32 + i);
    ASSERT_TRUE(WriteKey(key));
    Bytes f = ReadFile(path_);
    for (const auto& k : known) {
      // pos is the character's place within this chunk, and only table entries that fall in the
      // chunk are checked. Character c is stored as a flag byte at 1 + 2*pos and a value byte
      // right after it.
      int pos = static_cast<int>(k.c) - chunk * 32;
      if (pos < 0 || pos >= 32) continue;
      EXPECT_EQ(f[1 + 2 * pos] & 3, k.flagLow) << "char " << int(k.c);
      EXPECT_EQ(f[2 + 2 * pos], k.value) << "char " << int(k.c);
    }
    // Every high-bit pattern of every flag byte decodes to the same text.
    for (int high = 0; high < 64; ++high) {
      Bytes g = f;
      // Only the two low flag bits carry information, so all 64 patterns in bits 2..7 must decode
      // to the same key.
      for (int i = 0; i < 32; ++i) g[1 + 2 * i] = static_cast<unsigned char>((g[1 + 2 * i] & 3) | (high << 2));
      WriteRaw(path_, g);
      ASSERT_EQ(ReadKey(), key) << "chunk " << chunk << " high bits " << high;
    }
  }
}

// Tags 0 and 3 are refused and leave every byte in place. The PIN tag keeps the first 97 key
// bytes, writes 0xFF over offsets 128..255 and makes the file 256 bytes, after which no PIN reads
// back.
TEST_F(RecordTest, ClearOnlyWithThePinTag) {
  ASSERT_TRUE(WriteKey(kKey));
  ASSERT_TRUE(WritePin("1234"));
  Bytes before = ReadFile(path_);
  for (int tag : {0, 3}) {
    EXPECT_FALSE(ClearFileMapping(Dev(), tag)) << "tag " << tag;
    EXPECT_EQ(ReadFile(path_), before) << "tag " << tag;
  }
  ASSERT_TRUE(ClearFileMapping(Dev(), FILEMAPPING_PIN));
  Bytes after = ReadFile(path_);
  ASSERT_EQ(after.size(), 256u);
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 97, after.begin()));
  for (size_t i = 128; i < 256; ++i) ASSERT_EQ(after[i], 0xFF);
  EXPECT_EQ(ReadKey(), kKey);
  EXPECT_EQ(ReadPin(), "<none>");

  // The exported form names the record by a device string with its suffix.
  ASSERT_TRUE(WritePin("1234"));
  // Appending the two-character suffix "01" to the device string still clears this record. A bare
  // suffix names no record and is refused.
  std::string withSuffix = dev_ + "01";
  EXPECT_TRUE(MSP_ClearFileMapping(nullptr, FILEMAPPING_PIN, withSuffix.data()));
  EXPECT_EQ(ReadPin(), "<none>");
  EXPECT_FALSE(MSP_ClearFileMapping(nullptr, FILEMAPPING_PIN, const_cast<char*>("01")));
}

// With a null buffer and a null length, ReadFileMapping only tests for presence. It succeeds for
// the session-key tag even when only a PIN was written, and fails again once DeleteFileMapping has
// removed the file.
TEST_F(RecordTest, ExistenceProbeAndDelete) {
  EXPECT_FALSE(ReadFileMapping(Dev(), nullptr, nullptr, FILEMAPPING_SESSIONKEY));
  ASSERT_TRUE(WritePin("0000"));
  EXPECT_TRUE(ReadFileMapping(Dev(), nullptr, nullptr, FILEMAPPING_SESSIONKEY));
  DeleteFileMapping(Dev());
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
  EXPECT_FALSE(ReadFileMapping(Dev(), nullptr, nullptr, FILEMAPPING_SESSIONKEY));
}

// A 63-character PIN is the longest accepted. The length byte plus 63 characters is 64 bytes,
// already a block multiple, so the 64 cipher bytes become 128 hex characters and the file reaches
// 128 + 128 = 256 bytes.
TEST_F(RecordTest, PinLengthLimitsAndCapacity) {
  std::string longest(63, '7');
  ASSERT_TRUE(WritePin(longest));
  EXPECT_EQ(ReadFile(path_).size(), 256u);
  EXPECT_EQ(ReadPin(), longest);
  EXPECT_FALSE(WritePin(std::string(64, '7')));
  EXPECT_EQ(ReadPin(), longest) << "a refused write leaves the record alone";

  // When the PIN does not fit the caller's buffer, the read fails and len keeps the value passed
  // in.
  char small[8];
  unsigned int len = sizeof small;
  EXPECT_FALSE(ReadFileMapping(Dev(), small, &len, FILEMAPPING_PIN)) << "PIN longer than the caller's buffer";
  EXPECT_EQ(len, sizeof small);
}

// Each row puts a hand-made PIN block after the untouched 128-byte head. Length byte 0x20 claims
// 32 characters where only 7 follow, and the third row cannot be decoded as hex.
TEST_F(RecordTest, CorruptPinBlockIsRefused) {
  ASSERT_TRUE(WritePin("123456"));
  Bytes head = ReadFile(path_);
  head.resize(128);
  const std::string namePart = dev_.substr(dev_.rfind('/'));
  struct {
    const char* what;
    std::string block;
  } rows[] = {
      {"length byte beyond the data", EncryptPinPlain(namePart, {0x20, 'a', 'b', 'c', 'd', 'e', 'f', 'g'})},
      {"length byte zero", EncryptPinPlain(namePart, {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g'})},
      {"not hexadecimal", "ZZ00ZZ00ZZ00ZZ00"},
      {"encrypted under another name", ExpectedPinBlock("/other", "123456")},
  };
  for (const auto& r : rows) {
    Bytes f = head;
    f.insert(f.end(), r.block.begin(), r.block.end());
    WriteRaw(path_, f);
    char buf[260];
    unsigned int len = sizeof buf;
    bool ok = ReadFileMapping(Dev(), buf, &len, FILEMAPPING_PIN);
    // Another key gives garbage; it must not come back as the PIN.
    EXPECT_TRUE(!ok || std::string(buf, len) != "123456") << r.what;
    // Only the row encrypted under another name may decrypt to something that passes the checks,
    // so only it is exempt from the must-fail check; its first letter 'e' picks it out.
    if (r.what[0] != 'e') {
      EXPECT_FALSE(ok) << r.what;
    }
  }
}

// The record path is /tmp/ plus the text after the last '/', with spaces dropped: "hid dev 3"
// gives /tmp/hiddev3. Strings without '#', and names that are ".." or empty, are refused.
TEST(RecordName, SpacesRemovedAndUnusableNamesRefused) {
  char path[320];
  ASSERT_TRUE(RecordFilePath("/sys/x/1-1#/dev/usb/hid dev 3", path, sizeof path));
  EXPECT_STREQ(path, "/tmp/hiddev3");
  ASSERT_TRUE(RecordFilePath("#/dev/sg2", path, sizeof path));
  EXPECT_STREQ(path, "/tmp/sg2");
  EXPECT_FALSE(RecordFilePath("nodelimiter", path, sizeof path));
  EXPECT_FALSE(RecordFilePath("#/dev/..", path, sizeof path));
  EXPECT_FALSE(RecordFilePath("#/dev/", path, sizeof path));

  // Write and read through a name with spaces: the record is the trimmed one.
  std::string dev = "#/dev/msp rec " + std::to_string(getpid());
  // The pid keeps this record apart from other processes, and the write must create the space-free
  // file.
  std::string trimmed = "/tmp/msprec" + std::to_string(getpid());
  unlink(trimmed.c_str());
  ASSERT_TRUE(WriteFileMapping(dev.data(), reinterpret_cast<unsigned char*>(const_cast<char*>(kKey.data())), 32,
                               FILEMAPPING_SESSIONKEY));
  EXPECT_EQ(access(trimmed.c_str(), F_OK), 0);
  unlink(trimmed.c_str());
}

// A link planted at the record path makes every operation fail. Delete leaves the link in place,
// and the target keeps its four bytes.
TEST_F(RecordTest, SymlinkAtTheRecordPathIsNotFollowed) {
  std::string target = path_ + ".target";
  WriteRaw(target, Bytes{'k', 'e', 'e', 'p'});
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  EXPECT_FALSE(WriteKey(kKey));
  EXPECT_FALSE(WritePin("1234"));
  EXPECT_FALSE(ClearFileMapping(Dev(), FILEMAPPING_PIN));
  EXPECT_FALSE(ReadFileMapping(Dev(), nullptr, nullptr, FILEMAPPING_SESSIONKEY));
  DeleteFileMapping(Dev());
  struct stat st;
  EXPECT_EQ(lstat(path_.c_str(), &st), 0) << "a planted link is not ours to delete";
  EXPECT_EQ(ReadFile(target), (Bytes{'k', 'e', 'e', 'p'}));
  unlink(target.c_str());
}

TEST_F(RecordTest, RecordOfAnotherOwnerIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_TRUE(WriteKey(kKey));
  ASSERT_EQ(chown(path_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  Bytes before = ReadFile(path_);
  EXPECT_FALSE(WritePin("1234"));
  EXPECT_EQ(ReadKey(), "<none>");
  EXPECT_EQ(ReadFile(path_), before);
}

TEST_F(RecordTest, LooseModeOfAnOldRecordIsTightened) {
  int fd = open(path_.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  // fchmod sets exactly 0644, since the process umask may have cleared bits from the open mode.
  // The PIN write must then tighten the mode to 0600.
  fchmod(fd, 0644);
  close(fd);
  ASSERT_TRUE(WritePin("4321"));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Two processes rewrite the two blocks of one record at the same time; with
// the lock neither loses the other's block.
TEST_F(RecordTest, ConcurrentWritersKeepBothBlocks) {
  // The parent rewrites the key block and the child the PIN block, 300 times each. i = 299 is odd
  // in both loops, so the last writes are kKey2 and "222222", and both must survive.
  ASSERT_TRUE(WriteKey(kKey));
  ASSERT_TRUE(WritePin("111111"));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = true;
    for (int i = 0; i < 300; ++i) ok = ok && WritePin(i % 2 ? "222222" : "111111");
    // _exit skips the atexit handlers and stdio buffers inherited from the parent, so the child
    // runs no test-framework teardown.
    _exit(ok ? 0 : 1);
  }
  bool ok = true;
  for (int i = 0; i < 300; ++i) ok = ok && WriteKey(i % 2 ? kKey2 : kKey);
  int st = 0;
  waitpid(child, &st, 0);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(ReadKey(), kKey2);
  EXPECT_EQ(ReadPin(), "222222");
}

// This asks for 16 random bytes and gets back 32 upper-case hex characters. The zeroed 40-byte
// buffers guarantee a NUL after them for the string constructors.
TEST(LinkCrypto, GenRandomGivesFreshUpperHex) {
  unsigned char a[40] = {0}, b[40] = {0};
  unsigned long la = 16, lb = 16;
  ASSERT_TRUE(GenRandom(a, &la));
  ASSERT_TRUE(GenRandom(b, &lb));
  EXPECT_EQ(la, 32u);
  std::string sa(reinterpret_cast<char*>(a)), sb(reinterpret_cast<char*>(b));
  EXPECT_EQ(sa.size(), 32u);
  EXPECT_EQ(sa.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_NE(sa, sb) << "two keys made in the same second must differ";
}

// The key text is hex: 4 prefix characters, 256 for the 128-byte modulus and 6 for exponent
// 010001, 266 in all. The 128-byte cipher comes back as 256 hex characters. OpenSSL decrypts it
// with PKCS#1 v1.5 padding to 16 bytes whose hex is the session-key text.
TEST(LinkCrypto, RSAPublicEncryptedDecryptsWithOpenSSL) {
  EVP_PKEY* pkey = EVP_RSA_gen(1024);
  ASSERT_NE(pkey, nullptr);
  BIGNUM* n = nullptr;
  ASSERT_TRUE(EVP_PKEY_get_bn_param(pkey, "n", &n));
  unsigned char mod[128];
  ASSERT_EQ(BN_bn2binpad(n, mod, sizeof mod), 128);
  BN_free(n);
  // The token's answer: two bytes, then the modulus (and the exponent).
  std::string keyText = "0081" + Hex(mod, sizeof mod) + "010001";
  std::string sessionKey = kKey;
  unsigned char out[300] = {0};
  unsigned long outLen = 0;
  ASSERT_TRUE(RSAPublicEncrypted(reinterpret_cast<unsigned char*>(keyText.data()), 1024,
                                 reinterpret_cast<unsigned char*>(sessionKey.data()), 32, out, &outLen));
  EXPECT_EQ(outLen, 128u);
  std::string cipherHex(reinterpret_cast<char*>(out));
  ASSERT_EQ(cipherHex.size(), 256u);
  Bytes cipher(128);
  for (size_t i = 0; i < 128; ++i) cipher[i] = static_cast<unsigned char>(std::stoi(cipherHex.substr(2 * i, 2), nullptr, 16));

  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
  unsigned char plain[128];
  size_t plainLen = sizeof plain;
  ASSERT_EQ(EVP_PKEY_decrypt(ctx, plain, &plainLen, cipher.data(), cipher.size()), 1);
  EXPECT_EQ(Hex(plain, plainLen), kKey);
  EVP_PKEY_CTX_free(ctx);

  // Only RSA-1024 with a complete key text.
  EXPECT_FALSE(RSAPublicEncrypted(reinterpret_cast<unsigned char*>(keyText.data()), 2048,
                                  reinterpret_cast<unsigned char*>(sessionKey.data()), 32, out, &outLen));
  // 200 characters cut the modulus short, so the key text is incomplete.
  std::string shortKey = keyText.substr(0, 200);
  EXPECT_FALSE(RSAPublicEncrypted(reinterpret_cast<unsigned char*>(shortKey.data()), 1024,
                                  reinterpret_cast<unsigned char*>(sessionKey.data()), 32, out, &outLen));
  EVP_PKEY_free(pkey);
}

// Two-key triple DES in ECB by OpenSSL over already padded bytes: the
// reference the table-driven engine is held to.
std::string OpenSslDesEde(const std::string& hexPadded, const char* keyHex, bool enc) {
  auto bytes = [](const std::string& h) {
    std::vector<unsigned char> b(h.size() / 2);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
    return b;
  };
  // The hex key becomes 16 bytes, which EVP_des_ede_ecb uses as K1 K2 with K3 = K1. With padding
  // off, the input must already be a multiple of 8 bytes.
  std::vector<unsigned char> in = bytes(hexPadded), key = bytes(keyHex), out(in.size() + 8);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int outl = 0, fin = 0;
  bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key.data(), nullptr, enc ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &outl, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + outl, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // The sentinel has lower-case letters and spaces, so it can never equal a hex result.
  if (!ok) return "openssl failed";
  return Hex(out.data(), static_cast<size_t>(outl + fin));
}

// The link cipher is the DES engine's two-key 3DES: both must give the same
// text, padding included, for every length, and that text must be the
// standard cipher's.
TEST(LinkCrypto, LinkDesMatchesTheDesEngine) {
  const char* key = "0123456789ABCDEFFEDCBA9876543210";
  std::string data;
  for (int len = 1; len <= 40; ++len) {
    // Each round appends one byte as two characters, the last replaced by a lower-case digit taken
    // from len % 16, so data holds len bytes; len 10, for example, ends in 'a'.
    data += Hex(reinterpret_cast<const unsigned char*>("\x5A"), 1);
    data[data.size() - 1] = "0123456789abcdef"[len % 16];  // lower case accepted too
    for (bool enc : {true, false}) {
      char mine[200], ref[200];
      size_t mineLen = 0;
      unsigned long refLen = sizeof ref;
      ASSERT_TRUE(LinkDes(data.c_str(), key, enc, mine, sizeof mine, &mineLen)) << len;
      ASSERT_NE(CGenUtil::DES(data.c_str(), key, enc ? 1 : 0, ref, &refLen), nullptr);
      EXPECT_EQ(std::string(mine, mineLen), std::string(ref, refLen)) << "len " << len << " enc " << enc;
      std::string padded = data;
      for (char& c : padded) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      // The reference pads with 80 then 00 up to an 8-byte block, only when the hex length is not
      // a multiple of 16. At len 8 nothing is added.
      if (padded.size() % 16) padded += "80";
      while (padded.size() % 16) padded += "00";
      EXPECT_EQ(std::string(mine, mineLen), OpenSslDesEde(padded, key, enc)) << "len " << len << " enc " << enc;
    }
  }
  char out[64];
  size_t n = 0;
  EXPECT_FALSE(LinkDes("0011", "0123456789ABCDEF", true, out, sizeof out, &n)) << "single-DES key";
  EXPECT_FALSE(LinkDes("00ZZ", key, true, out, sizeof out, &n));
  // Ten data bytes pad to 16, which is 32 output characters.
  EXPECT_FALSE(LinkDes("00112233445566778899", key, true, out, 32, &n)) << "no room for 32 characters and a NUL";
}

// StrTrim drops every space, inner ones too, and returns the trimmed buffer.
TEST(LinkHelpers, IsNeedLinkEncryptAndStrTrim) {
  EXPECT_FALSE(IsNeedLinkEncrypt(const_cast<char*>("80F2030001")));
  EXPECT_TRUE(IsNeedLinkEncrypt(const_cast<char*>("00A40000023F00")));
  char text[] = " a b  c ";
  EXPECT_STREQ(StrTrim(text), "abc");
}

// Answers that carry key material never reach a trace line; a GET RESPONSE
// inherits the verdict of the command it completes.
TEST(TraceMasking, RepliesWithKeyMaterial) {
  struct Row {
    const char* cmd;
    bool secret;
  } rows[] = {
      {"80C2001080" "00", true},        // raw RSA private-key operation
      {"00C0000080", true},             // ... and its GET RESPONSE
      {"00A40000023F00", false},
      {"00C0000012", false},
      {"80CE00000183", true},           // external key pair
      {"80E8010180AA", true},           // SM2 decryption
      {"0088010801AA", true},           // stored-key decryption
      {"0088000801AA", false},          // ... encryption is not secret
      {"80F4000087", false},            // the link's public key
  };
  // The mask keeps the reply's length: eight stars for the eight-character reply.
  for (const auto& r : rows) {
    char out[64];
    MaskReplyForTrace(r.cmd, "0123ABCD", out, sizeof out);
    EXPECT_STREQ(out, r.secret ? "********" : "0123ABCD") << r.cmd;
  }
}

}  // namespace

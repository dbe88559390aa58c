// The message service over the real transports and the virtual token in a
// umockdev testbed: enumeration, the link set-up for every answer the token
// can give, the encrypted exchange (cross-checked with OpenSSL), key reuse
// by a second process, corrupted answers, masking of the trace, threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "MSPProvider.h"
#include "Testbed.h"
#include "TSPMsgEnc.h"

namespace {

// The service's trace log. Tests read only what was appended after a size they recorded, so lines
// from earlier tests are ignored.
constexpr char kTraceFile[] = "/tmp/qxlogfile/MSP.txt";

// ---- child mode: a second process opening a token of the parent's testbed.
// Exit code: the link state, then 10 + n for the n-th failed check.
int ChildMain(const char* devStr) {
  HTOKEN h = MSP_OpenDevice(const_cast<char*>(devStr));
  if (!h) return 11;
  // If the exchange succeeds, the exit status is the link state itself, and the parent compares it
  // with ES_SUPPORT_AND_SET.
  int state = MSP_CreateSessionKey(h);
  char reply[MSP_APDU_TEXT + 1];
  int sw = 0;
  int n = MSP_XSendAPDU(h, const_cast<char*>("0084000008"), reply, &sw);
  MSP_CloseDevice(h);
  // Eight returned bytes and status 0x9000 are what the parent's tests also require of a good
  // exchange.
  if (n != 8 || sw != 0x9000) return 12;
  return state;
}
// Runs during static initialization, before gtest starts. When the variable names a device, the
// process is the re-executed child and leaves with ChildMain's code, so no test runs in it.
const int g_childMode = [] {
  const char* dev = getenv("MSP_LINK_TEST_CHILD");
  if (dev) _exit(ChildMain(dev));
  return 0;
}();

// One testbed for the whole run, created by TestbedEnv and used by every LinkTest. Tokens added by
// one test stay in it, which is why each test gives its tokens distinct names.
vt::Testbed* g_tb = nullptr;

class TestbedEnv : public ::testing::Environment {
 public:
  void SetUp() override { g_tb = new vt::Testbed(); }
  void TearDown() override {
    delete g_tb;
    g_tb = nullptr;
  }
};
// Registering at namespace scope hands the environment to gtest. gtest calls its SetUp before the
// first test and its TearDown after the last one.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new TestbedEnv);

using Bytes = std::vector<unsigned char>;

Bytes Unhex(const std::string& s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

std::string Hex(const Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Two-key triple DES in ECB with padding off, used to check link frames independently. The key is
// given as 32 hex digits (16 bytes), and the input must be whole 8-byte blocks.
Bytes Des3(const std::string& keyHex, const Bytes& in, bool encrypt) {
  Bytes key = Unhex(keyHex);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(in.size() + 8);
  int n = 0, m = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// Returns 0 if the trace file does not exist yet, so TraceSince then reads the file from its
// start.
size_t TraceSize() {
  struct stat st;
  return stat(kTraceFile, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}
// Everything written to the trace after offset, read in binary mode. The result is empty if the
// file is missing.
std::string TraceSince(size_t offset) {
  std::ifstream f(kTraceFile, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // g_tb is null only if the global environment did not run. A testbed that could not start
    // skips the test instead of failing it.
    ASSERT_NE(g_tb, nullptr);
    if (!g_tb->Ok()) GTEST_SKIP() << "not under umockdev-wrapper: " << g_tb->Error();
  }
  void TearDown() override {
    // Closes every handle the test left open and deletes the key record of every token it added,
    // so no record outlives the test.
    for (HTOKEN h : open_) MSP_CloseDevice(h);
    for (const auto& d : records_) DeleteFileMapping(const_cast<char*>(d.c_str()));
  }

  int Add(const std::string& name, vt::Link link, const std::string& profile) {
    vt::TokenConfig cfg;
    cfg.name = name;
    cfg.link = link;
    cfg.card.profile = profile;
    cfg.card.name = name;
    int id = g_tb->AddToken(cfg);
    EXPECT_GE(id, 0) << name;
    // The device string is kept only for tokens that were actually added, for TearDown to clean
    // up.
    if (id >= 0) records_.push_back(g_tb->DeviceString(id));
    return id;
  }

  // The token's device string as the service lists it, with its type suffix.
  std::string Listed(int id) {
    // MSP_EnumDevices writes NUL-separated strings and returns how many it wrote. The buffer is
    // zeroed first, so the strings are terminated.
    std::vector<char> buf(64 * 1024, 0);
    int n = MSP_EnumDevices(buf.data());
    std::string want = g_tb->DeviceString(id);
    const char* p = buf.data();
    for (int i = 0; i < n; ++i, p += strlen(p) + 1) {
      std::string s(p);
      // A listed string matches if, without its last two characters, it equals the testbed's
      // device string. For example, want + "02" matches, while strings of two characters or fewer
      // are skipped.
      if (s.size() > 2 && s.compare(0, s.size() - 2, want) == 0) return s;
    }
    return "";
  }

  HTOKEN Open(int id) {
    std::string s = Listed(id);
    EXPECT_FALSE(s.empty()) << "token not listed";
    // MSP_OpenDevice is given the listed form, with its type suffix. Open handles are kept so
    // TearDown closes any that a failed test leaves behind.
    HTOKEN h = MSP_OpenDevice(s.data());
    EXPECT_NE(h, nullptr);
    if (h) open_.push_back(h);
    return h;
  }
  void Close(HTOKEN h) {
    MSP_CloseDevice(h);
    // The handle is removed from open_ so TearDown does not close it a second time.
    open_.erase(std::remove(open_.begin(), open_.end(), h), open_.end());
  }

  // Commands the card received from index from onward, so a test can look at only what one call
  // sent.
  std::vector<std::string> Commands(int id, size_t from = 0) {
    std::vector<std::string> out;
    auto t = g_tb->Trace(id);
    for (size_t i = from; i < t.size(); ++i) out.push_back(t[i].command);
    return out;
  }

  // Reads the key record kept for the device, or returns empty if there is none. ReadFileMapping
  // sets len to the length read, and a link key is held as 32 hex characters, which Des3 takes as
  // 16 bytes.
  std::string StoredKey(int id) {
    char key[64] = {0};
    unsigned int len = sizeof key;
    std::string dev = g_tb->DeviceString(id);
    if (!ReadFileMapping(dev.data(), key, &len, FILEMAPPING_SESSIONKEY)) return "";
    return std::string(key, len);
  }

  // One encrypted exchange, checked against the frame the card received and
  // the answer it gave, decrypted independently.
  void CheckEncryptedExchange(HTOKEN h, int id) {
    std::string key = StoredKey(id);
    ASSERT_EQ(key.size(), 32u);
    // The trace length is taken before the call so the test can require exactly one new frame.
    size_t before = g_tb->Trace(id).size();
    char reply[MSP_APDU_TEXT + 1];
    int sw = 0;
    // The eight reply bytes come back in reply as 16 hex characters.
    ASSERT_EQ(MSP_XSendAPDU(h, const_cast<char*>("0084000008"), reply, &sw), 8);
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(strlen(reply), 16u);
    auto t = g_tb->Trace(id);
    ASSERT_EQ(t.size(), before + 1);
    Bytes frame = Unhex(t.back().command);
    ASSERT_GT(frame.size(), 1u);
    // A link frame is the byte 0x01 followed by the triple DES ciphertext.
    EXPECT_EQ(frame[0], 0x01);
    Bytes plain = Des3(key, Bytes(frame.begin() + 1, frame.end()), false);
    // The plaintext is one block: the two-byte length 0005, the 5-byte command 0084000008, and one
    // more byte.
    EXPECT_EQ(Hex(plain), "0005008400000880");
    Bytes answer = Unhex(t.back().response);
    // The answer is decrypted the same way after its first byte.
    Bytes dec = Des3(key, Bytes(answer.begin() + 1, answer.end()), false);
    ASSERT_GE(dec.size(), 12u);
    // The decrypted answer starts with the length 10: the 8 bytes the service returned in reply,
    // then two more bytes. With the length field itself that makes 12 bytes.
    EXPECT_EQ((dec[0] << 8) | dec[1], 10);
    EXPECT_EQ(Hex(Bytes(dec.begin() + 2, dec.begin() + 10)), reply);
  }

  std::vector<HTOKEN> open_;
  std::vector<std::string> records_;
};

// One expected course of MSP_CreateSessionKey. A row gives the card profile, a status word the
// card is made to return to a command starting with injectPrefix, the link state to expect, and
// the prefixes of the commands the card must see, in order.
struct SetupRow {
  const char* name;
  const char* profile;
  const char* injectPrefix;  // nullptr: none
  uint16_t injectSw;
  int state;
  std::vector<std::string> commands;  // prefixes, in order
};

TEST_F(LinkTest, CreateSessionKeyForEveryAnswer) {
  const std::vector<SetupRow> rows = {
      {"nolink", "current+nolink", nullptr, 0, ES_NOT_SUPPORT, {"80F2030001"}},
      {"linkoff", "current+linkoff", nullptr, 0, ES_SUPPORT_NOT_SET, {"80F2030001"}},
      {"fresh", "current", nullptr, 0, ES_SUPPORT_AND_SET, {"80F2030001", "80F4020000", "80F4000087", "80F4010080"}},
      {"nolinkkey", "current+nolinkkey", nullptr, 0, ES_SUPPORT_AND_SET,
       {"80F2030001", "80F4020000", "80F4000087", "80F6000000", "80F4000087", "80F4010080"}},
      {"statusother", "current", "80F2", 0x6A86, ES_SUPPORT_AND_SET,
       {"80F2030001", "80F4020000", "80F4000087", "80F4010080"}},
      {"query6d00", "current", "80F402", 0x6D00, ES_NOT_SUPPORT, {"80F2030001", "80F4020000"}},
      {"pubkeyrefused", "current", "80F400", 0x6A86, ES_SUPPORT_NOT_SET,
       {"80F2030001", "80F4020000", "80F4000087"}},
      {"genrefused", "current+nolinkkey", "80F6", 0x6A86, ES_SUPPORT_NOT_SET,
       {"80F2030001", "80F4020000", "80F4000087", "80F6000000"}},
      {"setkeyrefused", "current", "80F401", 0x6985, ES_SUPPORT_NOT_SET,
       {"80F2030001", "80F4020000", "80F4000087", "80F4010080"}},
  };
  // Each row adds its own token, so rows share no card state or key record.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    int id = Add(std::string("ck") + r.name, vt::Link::Bot, r.profile);
    ASSERT_GE(id, 0);
    // The status is injected before the handle is opened, so the card has it when the key set-up
    // runs.
    if (r.injectPrefix) g_tb->Card(id)->InjectStatus(r.injectPrefix, r.injectSw, 1);
    HTOKEN h = Open(id);
    ASSERT_NE(h, nullptr);
    size_t from = g_tb->Trace(id).size();
    // The return value and the handle's bSessionKey must both equal the row's state.
    EXPECT_EQ(MSP_CreateSessionKey(h), r.state);
    EXPECT_EQ(h->bSessionKey, r.state);
    auto cmds = Commands(id, from);
    ASSERT_EQ(cmds.size(), r.commands.size());
    // rfind(prefix, 0) == 0 tests that the command starts with the prefix. For example, row
    // query6d00 must stop after two commands with ES_NOT_SUPPORT.
    for (size_t i = 0; i < cmds.size(); ++i) EXPECT_EQ(cmds[i].rfind(r.commands[i], 0), 0u) << cmds[i];
    if (r.state == ES_SUPPORT_AND_SET) {
      CheckEncryptedExchange(h, id);
    } else {
      // Without a link no key may be recorded, and a plain exchange must reach the card unchanged
      // as 0084000008.
      EXPECT_EQ(StoredKey(id), "") << "no key recorded without a link";
      // Plain exchanges still work.
      char reply[MSP_APDU_TEXT + 1];
      int sw = 0;
      EXPECT_EQ(MSP_XSendAPDU(h, const_cast<char*>("0084000008"), reply, &sw), 8);
      EXPECT_EQ(sw, 0x9000);
      EXPECT_EQ(Commands(id).back(), "0084000008");
    }
  }
}

TEST_F(LinkTest, LinkOverHid) {
  int id = Add("ckhid", vt::Link::Hid, "current");
  ASSERT_GE(id, 0);
  std::string listed = Listed(id);
  // Over HID the listed string ends in type 02 and contains a '#'.
  ASSERT_EQ(listed.substr(listed.size() - 2), "02");
  EXPECT_NE(listed.find('#'), std::string::npos);
  HTOKEN h = Open(id);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(MSP_CreateSessionKey(h), ES_SUPPORT_AND_SET);
  CheckEncryptedExchange(h, id);
}

TEST_F(LinkTest, StoredKeyReusedWhileTheTokenHoldsIt) {
  int id = Add("ckreuse", vt::Link::Bot, "current");
  ASSERT_GE(id, 0);
  HTOKEN h = Open(id);
  ASSERT_EQ(MSP_CreateSessionKey(h), ES_SUPPORT_AND_SET);
  std::string key = StoredKey(id);
  Close(h);

  // Reopened: the token still accepts the key (6E00 through the link).
  h = Open(id);
  size_t from = g_tb->Trace(id).size();
  ASSERT_EQ(MSP_CreateSessionKey(h), ES_SUPPORT_AND_SET);
  auto cmds = Commands(id, from);
  // Only three commands are sent now. The third is already wrapped in the link, starting with 01,
  // no new key is sent, and the record stays the same.
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[0], "80F2030001");
  EXPECT_EQ(cmds[1], "80F4020000");
  EXPECT_EQ(cmds[2].substr(0, 2), "01") << "the probe goes through the link";
  EXPECT_EQ(StoredKey(id), key);
  CheckEncryptedExchange(h, id);
  Close(h);

  // Replugged, the token forgot the key: a new one is made.
  g_tb->Card(id)->PowerCycle();
  h = Open(id);
  from = g_tb->Trace(id).size();
  ASSERT_EQ(MSP_CreateSessionKey(h), ES_SUPPORT_AND_SET);
  cmds = Commands(id, from);
  // After the power cycle five commands are sent, and the fourth is 80F4000087, which also appears
  // in the fresh set-up. The stored key must then change.
  ASSERT_EQ(cmds.size(), 5u);
  EXPECT_EQ(cmds[3], "80F4000087");
  EXPECT_NE(StoredKey(id), key);
  CheckEncryptedExchange(h, id);
}

TEST_F(LinkTest, SecondProcessReusesTheStoredKey) {
  int id = Add("ckfork", vt::Link::Bot, "current");
  ASSERT_GE(id, 0);
  HTOKEN h = Open(id);
  ASSERT_EQ(MSP_CreateSessionKey(h), ES_SUPPORT_AND_SET);
  std::string key = StoredKey(id);
  std::string listed = Listed(id);
  // The trace index is taken before the child runs, so only the child's commands are checked.
  size_t from = g_tb->Trace(id).size();

  // The child re-executes this binary through /proc/self/exe with the device string in the
  // environment. The static initializer above then turns it into ChildMain before any test runs.
  // _exit(127) is reached only if execl fails.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("MSP_LINK_TEST_CHILD", listed.c_str(), 1);
    execl("/proc/self/exe", "msp_link_child", static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), ES_SUPPORT_AND_SET);
  // None of the child's commands may start with a prefix the fresh set-up uses after its key
  // query, so the child must work with the recorded key.
  for (const auto& c : Commands(id, from))
    EXPECT_FALSE(c.rfind("80F400", 0) == 0 || c.rfind("80F401", 0) == 0) << "new key sent: " << c;
  EXPECT_EQ(StoredKey(id), key);
  // The parent's handle goes on with the same key.
  CheckEncryptedExchange(h, id);
}

TEST_F(LinkTest, CorruptedEncryptedAnswer) {
  int id = Add("ckcorrupt", vt::Link::Bot, "current");
  ASSERT_GE(id, 0);
  HTOKEN h = Open(id);
  ASSERT_EQ(MSP_CreateSessionKey(h), ES_SUPPORT_AND_SET);
  std::string key = StoredKey(id);
  // An answer whose decrypted length (FFFF) exceeds what it carries.
  Bytes block = Des3(key, Bytes{0xFF, 0xFF, 0, 0, 0, 0, 0, 0}, true);
  // The filter replaces the card's answer frame with 43 00 09 01 followed by the block; 00 09
  // counts the 0x01 byte plus the 8-byte block.
  g_tb->SetFrameFilter(id, [block](vt::Bytes& frame) {
    vt::Bytes f = {0x43, 0x00, 0x09, 0x01};
    f.insert(f.end(), block.begin(), block.end());
    frame = f;
  });
  size_t traceFrom = TraceSize();
  char reply[MSP_APDU_TEXT + 1];
  int sw = 0;
  // -1 is expected for this answer. The filter is removed right after, so later exchanges reach
  // the card again.
  EXPECT_EQ(MSP_XSendAPDU(h, const_cast<char*>("0084000008"), reply, &sw), -1);
  g_tb->SetFrameFilter(id, nullptr);
  std::string trace = TraceSince(traceFrom);
  EXPECT_NE(trace.find("*********MSP::XSendAPDU Decrypt error*********"), std::string::npos);
  EXPECT_NE(trace.find("iRet=7,szBuf = FFFF000000000000,ulBufLen=10"), std::string::npos) << trace;

  // A bare status word through the link comes back untouched.
  g_tb->SetFrameFilter(id, [](vt::Bytes& frame) { frame = {0x43, 0x00, 0x02, 0x69, 0x82}; });
  EXPECT_EQ(MSP_XSendAPDU(h, const_cast<char*>("0084000008"), reply, &sw), 0);
  EXPECT_EQ(sw, 0x6982);
  g_tb->SetFrameFilter(id, nullptr);
  // A normal encrypted exchange must still work after both bad answers, so the link was kept.
  CheckEncryptedExchange(h, id);
}

TEST_F(LinkTest, PinsAndKeysAreMaskedInTheTrace) {
  int plainId = Add("ckmaskplain", vt::Link::Bot, "current+nolink");
  int linkId = Add("ckmasklink", vt::Link::Bot, "current");
  ASSERT_GE(plainId, 0);
  ASSERT_GE(linkId, 0);
  HTOKEN plain = Open(plainId);
  HTOKEN link = Open(linkId);
  ASSERT_EQ(MSP_CreateSessionKey(plain), ES_NOT_SUPPORT);
  ASSERT_EQ(MSP_CreateSessionKey(link), ES_SUPPORT_AND_SET);
  // A PIN and a key no other line of the trace will carry.
  const std::string pin = "3" + std::to_string(100000 + getpid() % 800000);  // 7 digits as text
  // Hex of the PIN's ASCII characters; for example, "3123456" becomes 33313233343536.
  std::string pinHex;
  for (char c : pin) pinHex += Hex(Bytes{static_cast<unsigned char>(c)});
  char lc[3];
  // Lc is the PIN length as two hex digits, which is 07 for 7 digits.
  snprintf(lc, sizeof lc, "%02X", static_cast<unsigned int>(pin.size()));
  std::string verify = "00200000" + std::string(lc) + pinHex;
  // A command whose data must not appear in the trace either; the test only looks for its first
  // six bytes.
  std::string writeKey = "80D4010110A1B2C3D4E5F60718293A4B5C6D7E8F90";
  size_t from = TraceSize();
  // Both tokens get both commands. The plain token logs the command as sent, and the linked token
  // logs the plaintext it wraps.
  for (HTOKEN h : {plain, link}) {
    for (const std::string& cmd : {verify, writeKey}) {
      char reply[MSP_APDU_TEXT + 1];
      int sw = 0;
      std::string c = cmd;
      // Results are ignored; only the trace is checked.
      MSP_XSendAPDU(h, c.data(), reply, &sw);
    }
  }
  std::string trace = TraceSince(from);
  EXPECT_EQ(trace.find(pinHex), std::string::npos);
  EXPECT_EQ(trace.find("A1B2C3D4E5F6"), std::string::npos);
  // Masking keeps the header and Lc and turns each hex digit of the PIN into '*', so the line
  // keeps its length.
  std::string maskedPin = "00200000" + std::string(lc) + std::string(pinHex.size(), '*');
  EXPECT_NE(trace.find("cmd=" + maskedPin), std::string::npos) << "plain line keeps its format";
  char len[5];
  // On the link the logged plaintext has a four-digit hex length prefix. For example, 00200000 +
  // 07 + 7 PIN bytes is 12 bytes, giving 000C.
  snprintf(len, sizeof len, "%04X", static_cast<unsigned int>(verify.size() / 2));
  EXPECT_NE(trace.find("cmd=" + std::string(len) + maskedPin), std::string::npos) << "link plaintext masked too";
}

// Open, exchange and close from several threads at once, each on its own
// token, while another thread keeps enumerating.
TEST_F(LinkTest, ThreadsOpenAndCloseConcurrently) {
  constexpr int kThreads = 3;
  std::vector<int> ids;
  for (int i = 0; i < kThreads; ++i) ids.push_back(Add("ckthread" + std::to_string(i), vt::Link::Bot, "current"));
  std::vector<std::string> listed;
  // Listing is done before the threads start, so workers only open, exchange and close.
  for (int id : ids) listed.push_back(Listed(id));
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::thread enumerator([&] {
    std::vector<char> buf(64 * 1024);
    while (!done) {
      std::fill(buf.begin(), buf.end(), 0);
      // Every listing during the run must still show at least the three tokens. The buffer is
      // cleared before each call.
      if (MSP_EnumDevices(buf.data()) < kThreads) ++failures;
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        // A fresh copy is made each round because MSP_OpenDevice takes a non-const char pointer.
        std::string s = listed[t];
        HTOKEN h = MSP_OpenDevice(s.data());
        if (!h) {
          ++failures;
          continue;
        }
        // Every round sets up the link again on a new handle. With 4 rounds of 3 exchanges, each
        // token sees 12 exchanges.
        if (MSP_CreateSessionKey(h) != ES_SUPPORT_AND_SET) ++failures;
        for (int k = 0; k < 3; ++k) {
          char reply[MSP_APDU_TEXT + 1];
          int sw = 0;
          if (MSP_XSendAPDU(h, const_cast<char*>("0084000008"), reply, &sw) != 8 || sw != 0x9000) ++failures;
        }
        MSP_CloseDevice(h);
      }
    });
  }
  for (auto& w : workers) w.join();
  // done is set only after all workers finish, so enumeration runs alongside the whole test.
  done = true;
  enumerator.join();
  EXPECT_EQ(failures.load(), 0);
}

// The base layer lists into a 2080-byte buffer: with more tokens than fit,
// the list stops at whole strings instead of running past it.
TEST_F(LinkTest, DeviceListStaysInsideTheCallersBuffer) {
  // 40 HID tokens give more strings than fit in MSP_ENUM_OUT_MAX bytes.
  for (int i = 0; i < 40; ++i) ASSERT_GE(Add("ckmany" + std::to_string(i), vt::Link::Hid, "current"), 0);
  std::vector<char> buf(MSP_ENUM_OUT_MAX + 512, 0);
  // The bytes after MSP_ENUM_OUT_MAX are filled with 0x5A. Any other value there afterwards means
  // the list was written past its end.
  std::fill(buf.begin() + MSP_ENUM_OUT_MAX, buf.end(), '\x5A');
  int n = MSP_EnumDevices(buf.data());
  EXPECT_GT(n, 10);
  for (size_t i = MSP_ENUM_OUT_MAX; i < buf.size(); ++i) ASSERT_EQ(buf[i], '\x5A') << "written past the list at " << i;
  const char* p = buf.data();
  for (int i = 0; i < n; ++i, p += strlen(p) + 1) {
    std::string s(p);
    ASSERT_GT(s.size(), 2u);
    std::string type = s.substr(s.size() - 2);
    EXPECT_TRUE(type == "01" || type == "02") << s;
  }
  // Walking the n strings, with their terminators, must end within MSP_ENUM_OUT_MAX.
  EXPECT_LE(static_cast<size_t>(p - buf.data()), static_cast<size_t>(MSP_ENUM_OUT_MAX));
}

TEST_F(LinkTest, NullAndStaleHandles) {
  char reply[MSP_APDU_TEXT + 1];
  int sw = 0;
  // 0x8000000E is expected alike for a null handle, an all-ones pointer value, a null command and
  // a closed handle.
  EXPECT_EQ(static_cast<unsigned int>(MSP_XSendAPDU(nullptr, const_cast<char*>("0084000008"), reply, &sw)),
            0x8000000Eu);
  EXPECT_EQ(static_cast<unsigned int>(
                MSP_XSendAPDU(reinterpret_cast<HTOKEN>(~uintptr_t{0}), const_cast<char*>("0084000008"), reply, &sw)),
            0x8000000Eu);
  int id = Add("ckstale", vt::Link::Bot, "current+nolink");
  ASSERT_GE(id, 0);
  HTOKEN h = Open(id);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(static_cast<unsigned int>(MSP_XSendAPDU(h, nullptr, reply, &sw)), 0x8000000Eu);
  // A command text with an odd number of hex digits (7 here) gives -2 instead.
  EXPECT_EQ(MSP_XSendAPDU(h, const_cast<char*>("0084000"), reply, &sw), -2);
  // A string made only of a type suffix does not open, and neither does a real device with the
  // type 07.
  EXPECT_EQ(MSP_OpenDevice(const_cast<char*>("01")), nullptr);
  std::string wrongType = g_tb->DeviceString(id) + "07";
  EXPECT_EQ(MSP_OpenDevice(wrongType.data()), nullptr);
  Close(h);
  // A second close of the same handle must be ignored. Close already removed the handle from
  // open_, so TearDown does not close it a third time.
  MSP_CloseDevice(h);  // twice: ignored
  EXPECT_EQ(static_cast<unsigned int>(MSP_XSendAPDU(h, const_cast<char*>("0084000008"), reply, &sw)), 0x8000000Eu)
      << "a closed handle is refused";
}

}  // namespace

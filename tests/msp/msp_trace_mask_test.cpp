// Key material in the message service's trace, written through the command
// and file layers against the virtual token: a private key written with
// UPDATE BINARY is starred although its header looks like any other write,
// while ordinary writes stay readable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ASP.h"
#include "CardServices.h"
#include "FSPProvider.h"
#include "MSPProvider.h"
#include "Testbed.h"
#include "Util.h"

namespace {

const char kTraceFile[] = "/tmp/qxlogfile/MSP.txt";

size_t TraceSize() {
  struct stat st;
  return stat(kTraceFile, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

std::string TraceSince(size_t offset) {
  std::ifstream f(kTraceFile, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The file layer takes a device whose first field is the token handle.
struct FakeDevice {
  void* hToken;
};

// Bytes no other line of the shared trace carries: a per-process pattern.
std::vector<unsigned char> Pattern(unsigned char tag, size_t n) {
  std::vector<unsigned char> b(n);
  unsigned int seed = static_cast<unsigned int>(getpid()) * 2654435761u + tag;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    b[i] = static_cast<unsigned char>(seed >> 16);
  }
  b[0] = tag;
  return b;
}

std::string Hex(const std::vector<unsigned char>& b) { return vt::ToHex(vt::Bytes(b.begin(), b.end())); }

class TraceMaskTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!tb.Ok()) GTEST_SKIP() << "not under umockdev-wrapper: " << tb.Error();
    vt::TokenConfig cfg;
    cfg.name = std::string("trmask") + (GetParam() ? "link" : "plain") + std::to_string(getpid());
    cfg.link = vt::Link::Bot;
    cfg.card.profile = "current";
    id = tb.AddToken(cfg);
    ASSERT_GE(id, 0) << tb.Error();
    std::string s = tb.DeviceString(id) + "01";
    h = MSP_OpenDevice(s.data());
    ASSERT_NE(h, nullptr);
    dev.hToken = h;
    if (GetParam()) {
      ASSERT_EQ(MSP_CreateSessionKey(h), ES_SUPPORT_AND_SET);
    }
    unsigned char resp[256];
    ULONG len = 0;
    ASSERT_EQ(ASP_SelectApp(h, static_cast<unsigned short>(0xADF1), resp, &len), 0x9000u);
    std::string pin = vt::ToHex(vt::PinService::DefaultUserBlock());
    ASSERT_EQ(ASP_VerifyPIN(h, 0, 0, reinterpret_cast<unsigned char*>(pin.data()), static_cast<ULONG>(pin.size() / 2)),
              0x9000u);
  }
  void TearDown() override {
    if (h) MSP_CloseDevice(h);
    if (id >= 0) DeleteFileMapping(const_cast<char*>(tb.DeviceString(id).c_str()));
  }

  ULONG Create(unsigned short fid, FILE_CLASS cls, ULONG size) {
    FILE_ATTR a{};
    a.enumFileType = cls;
    a.ulFileSize = size;
    a.bCreateOrReadRight = 0xF0;
    a.bDeleteOrWriteRight = 0xF0;
    a.bShortID = static_cast<unsigned char>(fid & 0x1F);
    a.bSecurityAttr = 0x00;
    a.bUsePurview = 0x11;
    return ASP_CreateFile(h, fid, a);
  }

  // The "cmd=" text of a write of n bytes, as the trace must show it: with
  // the link, the 2-byte length of the link plaintext comes first.
  std::string CmdLine(const std::string& apdu) const {
    std::string prefix;
    if (GetParam()) {
      char len[5];
      snprintf(len, sizeof len, "%04X", static_cast<unsigned int>(apdu.size() / 2));
      prefix = len;
    }
    return "cmd=" + prefix + apdu;
  }

  vt::Testbed tb;
  int id = -1;
  HTOKEN h = nullptr;
  FakeDevice dev{nullptr};
};

TEST_P(TraceMaskTest, PrivateKeyWriteIsStarredOrdinaryWriteIsNot) {
  const unsigned short kPriFid = 0x0E41, kPlainFid = 0x0E42;
  ASSERT_EQ(Create(kPriFid, FILE_CLASS_EF_PRIVATEKEY, 0x0100), 0x9000u);
  ASSERT_EQ(Create(kPlainFid, FILE_CLASS_EF_COMMON, 0x0100), 0x9000u);
  // More than one write chunk, so every piece of the key is checked.
  const std::vector<unsigned char> key = Pattern(0xA7, 160);
  const std::vector<unsigned char> data = Pattern(0x5C, 24);
  const std::vector<unsigned char> desKey = Pattern(0x3D, 16);

  size_t from = TraceSize();
  std::vector<unsigned char> buf = key;
  unsigned int len = static_cast<unsigned int>(buf.size());
  ASSERT_EQ(FSP_WriteBinary(&dev, kPriFid, 0, buf.data(), &len), 0u);
  buf = data;
  len = static_cast<unsigned int>(buf.size());
  ASSERT_EQ(FSP_WriteBinary(&dev, kPlainFid, 0, buf.data(), &len), 0u);
  buf = desKey;
  ASP_WriteKey(h, 0, 0x01, 0x21, buf.data(), static_cast<ULONG>(buf.size()));
  std::string trace = TraceSince(from);

  // No 8-byte run of the key appears anywhere.
  const std::string keyHex = Hex(key);
  for (size_t i = 0; i + 16 <= keyHex.size(); i += 16)
    EXPECT_EQ(trace.find(keyHex.substr(i, 16)), std::string::npos) << "key bytes " << i / 2;
  EXPECT_EQ(trace.find(Hex(desKey).substr(0, 16)), std::string::npos);
  // The header stays readable, the data field is starred: two chunks.
  EXPECT_NE(trace.find(CmdLine("00D6000080" + std::string(256, '*'))), std::string::npos) << trace;
  EXPECT_NE(trace.find(CmdLine("00D6008020" + std::string(64, '*'))), std::string::npos) << trace;
  // The marker held for those exchanges only.
  EXPECT_NE(trace.find(CmdLine("00D6000018" + Hex(data))), std::string::npos) << trace;
  EXPECT_FALSE(CUtil::TakeNextApduSecret());
}

// The marker set by a caller holds for exactly one exchange, whatever it is.
TEST_P(TraceMaskTest, MarkerCoversOneExchange) {
  const std::vector<unsigned char> select = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x01};
  const std::string apdu = Hex(select);
  char reply[MSP_APDU_TEXT + 1];
  int sw = 0;
  size_t from = TraceSize();
  CUtil::MarkNextApduSecret();
  std::string cmd = apdu;
  MSP_XSendAPDU(h, cmd.data(), reply, &sw);
  cmd = apdu;
  MSP_XSendAPDU(h, cmd.data(), reply, &sw);
  std::string trace = TraceSince(from);
  const std::string starred = CmdLine("00A4000002****");
  const std::string plain = CmdLine(apdu);
  size_t first = trace.find(starred);
  ASSERT_NE(first, std::string::npos) << trace;
  EXPECT_NE(trace.find(plain, first), std::string::npos) << "second exchange unmasked";
  // A refused call still consumes the marker.
  CUtil::MarkNextApduSecret();
  EXPECT_EQ(MSP_XSendAPDU(nullptr, cmd.data(), reply, &sw), static_cast<int>(MSP_ERR_PARAM));
  EXPECT_FALSE(CUtil::TakeNextApduSecret());
}

// The token's default PIN comes back as a PIN block: never shown in the trace.
TEST_P(TraceMaskTest, DefaultPinBlockIsStarred) {
  unsigned char pin[64];
  ULONG len = sizeof pin;
  size_t from = TraceSize();
  ASSERT_EQ(ASP_GetDefaultPin(h, 0, pin, &len), 0x9000u);
  ASSERT_GE(len, 8u);
  const std::string block = vt::ToHex(pin, len);
  std::string trace = TraceSince(from);
  EXPECT_EQ(trace.find(block), std::string::npos) << trace;
  EXPECT_NE(trace.find("szReply=" + std::string(block.size(), '*')), std::string::npos) << trace;
}

INSTANTIATE_TEST_SUITE_P(PlainAndLink, TraceMaskTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Link" : "Plain"; });

}  // namespace

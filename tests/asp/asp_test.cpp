// Command layer and file service against the virtual token, through the real
// message service and bulk-only transport over umockdev. Assertions are on
// the APDU texts the token receives and on the results.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ASP.h"
#include "CardServices.h"
#include "FSPProvider.h"
#include "MSPProvider.h"
#include "Testbed.h"
#include "ossl_keys.h"

namespace {

// Success status word; the ASP calls return the card's status word, and the tests compare against
// this value.
constexpr ULONG kOK = 0x9000;
// The code the tests expect when the ASP or FSP layer refuses an argument itself, before anything
// reaches the token.
constexpr ULONG kParam = 0x8000000E;

// Bytes go through vt::Bytes to hex text, so expected APDU strings can be built from the same
// buffers the test sent and compared with the trace.
std::string Hex(const std::vector<unsigned char>& b) { return vt::ToHex(vt::Bytes(b.begin(), b.end())); }

// Passed as the device argument of the FSP calls and as the Container's hDevice; hToken gets the
// message-service handle that Plug opens.
struct FakeDevice {
    void* hToken;
};

using Bytes = std::vector<unsigned char>;

// ---- OpenSSL side of the cross-checks ----

Bytes Sm2PublicXY(EVP_PKEY* key) {
    // OpenSSL gives the uncompressed point as 0x04, X, Y (65 bytes); dropping the leading byte
    // leaves the 64-byte X||Y that ASP_ECC_AsyEncrypt takes. Any other length gives an empty
    // result, which the caller then rejects.
    unsigned char point[65];
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &n);
    return n == 65 ? Bytes(point + 1, point + 65) : Bytes();
}

// Every test starts on a bulk-only token with the "current" profile. h and dev point at the same
// open device, and the trace is cleared after setup, so Sent() shows only the commands of the step
// under test.
class AspTest : public ::testing::Test {
protected:
    // The testbed must be up before a token can be added; a failed ASSERT here ends the test
    // before any call is made.
    void SetUp() override {
        ASSERT_TRUE(tb.Ok()) << tb.Error();
        Plug("current");
    }
    // A fresh token with the given card profile becomes the one under test.
    void Plug(const std::string& profile) {
        // Plug may run several times in one test, so the previous handle is closed first and only
        // the newest token stays open.
        if (h) MSP_CloseDevice(h);
        h = nullptr;
        vt::TokenConfig cfg;
        // The plug counter gives each added token its own name, e.g. "asp1" and then "asp2".
        cfg.name = "asp" + std::to_string(++plugs);
        cfg.link = vt::Link::Bot;
        cfg.card.profile = profile;
        id = tb.AddToken(cfg);
        ASSERT_GE(id, 0) << tb.Error();
        std::string s = tb.DeviceString(id) + "01";
        h = MSP_OpenDevice(s.data());
        ASSERT_NE(h, nullptr);
        // FSP calls reach the token only through dev, so dev has to follow the new handle.
        dev.hToken = h;
        // Opening the device sends commands of its own; clearing them keeps them out of every
        // test's expected list.
        tb.ClearTrace();
    }
    void TearDown() override {
        if (h) MSP_CloseDevice(h);
    }

    // The commands the current token received, in order, each as a hex text.
    std::vector<std::string> Sent() {
        std::vector<std::string> out;
        for (const auto& e : tb.Trace(id)) out.push_back(e.command);
        return out;
    }
    // The card behind the current token, used to inject status words for commands that start with
    // a given prefix.
    vt::VirtualCard* Card() { return tb.Card(id); }

    // Application DF with the user PIN verified (delivery PIN block).
    void OpenAppAsUser() {
        // Selects application DF ADF1, then verifies the default user PIN block. The PIN goes in
        // as its hex text with half the text length as the count, so the count is in bytes. The
        // trace is cleared afterwards, so tests that call this see only their own commands.
        unsigned char resp[256];
        ULONG len = 0;
        ASSERT_EQ(ASP_SelectApp(h, static_cast<unsigned short>(0xADF1), resp, &len), kOK);
        std::string pin = vt::ToHex(vt::PinService::DefaultUserBlock());
        ASSERT_EQ(ASP_VerifyPIN(h, 0, 0, reinterpret_cast<unsigned char*>(pin.data()),
                                static_cast<ULONG>(pin.size() / 2)),
                  kOK);
        tb.ClearTrace();
    }

    vt::Testbed tb;
    int id = -1;
    int plugs = 0;
    HTOKEN h = nullptr;
    FakeDevice dev{nullptr};
};

// Refused arguments: the code and nothing on the wire.
TEST_F(AspTest, RefusedArgumentsSendNothing) {
    // Each row's call must return its expected code and leave the trace empty, which shows the
    // refusal happens before any APDU is built. Several rows sit one step past a limit: an SM2
    // output of 195 against the 100 + 96 = 196 needed, a ciphertext of 95 against 96, a PIN of 129
    // against 128, and offset 0x8000 with bit 15 set.
    unsigned char buf[512] = {0};
    std::string pin = "3132333435363738";
    auto* p = reinterpret_cast<unsigned char*>(pin.data());
    // A handle that cannot be an open device; the layer has to reject it without dereferencing it.
    HTOKEN allOnes = reinterpret_cast<HTOKEN>(~uintptr_t{0});
    struct Row {
        const char* what;
        std::function<ULONG()> call;
        ULONG expected;
    };
    const std::vector<Row> rows = {
        {"null handle", [&] { return ASP_SelectFile(nullptr, 0x3F00); }, kParam},
        {"all-ones handle", [&] { return ASP_SelectFile(allOnes, 0x3F00); }, kParam},
        {"all-ones handle, erase", [&] { return ASP_EraseDF(allOnes); }, kParam},
        {"FID 0", [&] { return ASP_SelectFile(h, 0); }, kParam},
        {"FID 0 by app", [&] { ULONG l = 0; return ASP_SelectApp(h, static_cast<unsigned short>(0), buf, &l); }, kParam},
        {"offset 0x8000", [&] { ULONG l = 16; return ASP_ReadBinary(h, 0x8000, buf, &l); }, kParam},
        {"write offset 0xFFFF", [&] { return ASP_WriteBinary(h, 0xFFFF, buf, 1); }, kParam},
        {"PIN id 2", [&] { return ASP_VerifyPIN(h, 0, 2, p, 8); }, kParam},
        {"PIN longer than 128", [&] { return ASP_VerifyPIN(h, 0, 0, p, 129); }, kParam},
        {"unblock without secure messaging", [&] { return ASP_UnblockPIN(h, 0, 0, buf, 4, buf, 8); }, 0x8000000F},
        {"RSA input of 100 bytes", [&] { ULONG l = 0; return ASP_RSAPriKeyOperate(h, 0x10, buf, 100, buf, &l); }, kParam},
        {"3DES with a clear key", [&] { ULONG l = 0; return ASP_SymmetricEncrypt(h, ALGO_TYPE_3DES, 0x31, buf, 16, buf, 16, buf + 64, &l); }, 0x8000000D},
        {"SCB2 with a 24-byte key", [&] { ULONG l = 0; return ASP_SymmetricEncrypt(h, ALGO_TYPE_SCB2_COMMON, 0x31, buf, 24, buf, 16, buf + 64, &l); }, kParam},
        {"key id 0x40", [&] { unsigned char a = 0; return ASP_GetAlgIDByKeyID(h, 0x40, &a); }, kParam},
        {"digest update of 100 bytes", [&] { return ASP_DigestUpdate(h, 1, buf, 100); }, kParam},
        {"PUT DATA type 4 with 64 bytes", [&] { return ASP_PutData(h, 4, 0, 1, 64, p, 64); }, kParam},
        {"PUT DATA type 2", [&] { return ASP_PutData(h, 2, 3, 1, 8, p, 8); }, kParam},
        {"SM2 output below input + 96", [&] { ULONG l = 100 + 95; return ASP_ECC_AsyEncrypt(h, buf, 64, buf, 100, buf, &l); }, kParam},
        {"SM2 ciphertext below 96", [&] { ULONG l = 0; return ASP_ECC_AsyDencrypt(h, 0x10, buf, 95, buf, &l); }, kParam},
        {"file class 12", [&] { FILE_ATTR a{}; a.enumFileType = static_cast<FILE_CLASS>(12); return ASP_CreateFile(h, 0x0E01, a); }, kParam},
        {"external auth of 8 bytes", [&] { return ASP_ExternalAuth(h, 1, buf, 8); }, kParam},
        {"FSP digest update of 192", [&] { return static_cast<ULONG>(FSP_DigestUpdate(&dev, 1, buf, 192)); }, kParam},
        {"FSP write of 0 bytes", [&] { unsigned int l = 0; return static_cast<ULONG>(FSP_WriteBinary(&dev, 2, 0, buf, &l)); }, kParam},
        {"FSP read with offset bit 15", [&] { unsigned int l = 1; return static_cast<ULONG>(FSP_ReadBinary(&dev, 2, 0x8000, buf, &l)); }, kParam},
        {"FSP key usage 3", [&] { unsigned int l = 256; return static_cast<ULONG>(FSP_WaitForKeyPress(&dev, 3, buf, &l)); }, kParam},
    };
    // The trace is cleared before each row, so commands from one row cannot hide a leak in
    // another.
    for (const auto& r : rows) {
        tb.ClearTrace();
        EXPECT_EQ(r.call(), r.expected) << r.what;
        EXPECT_TRUE(Sent().empty()) << r.what;
    }
}

// Only the high byte is checked, since xx in 61xx depends on how long the MF's FCI is. The command
// is CLA 00, INS A4, P1 P2 0000, Lc 02 and the FID 3F00.
TEST_F(AspTest, SelectFileSendsTemplate) {
    // The MF answers with its FCI pending (61xx); SELECT FILE returns the status word as it is.
    EXPECT_EQ(ASP_SelectFile(h, 0x3F00) & 0xFF00, 0x6100u);
    EXPECT_EQ(Sent(), std::vector<std::string>{"00A40000023F00"});
}

// 6Cxx: the same command again with Le = SW2, the length set to SW2 first.
TEST_F(AspTest, WrongLengthIsResentWithSW2) {
    // The first request asks for FF bytes. The card answers 6C with its real length, so the second
    // command carries that length as Le, and len comes back equal to it.
    unsigned char buf[256];
    ULONG len = sizeof buf;
    // The card's own model answers FF with its real length.
    ASSERT_EQ(ASP_GetDeviceInfo(h, buf, &len), kOK);
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], "80320000FF");
    char retry[16];
    snprintf(retry, sizeof retry, "80320000%02X", static_cast<unsigned>(len));
    EXPECT_EQ(sent[1], retry);
    EXPECT_GT(len, 0u);

    // An injected 6C40 makes the retry carry Le 40; the card's answer to it is returned.
    tb.ClearTrace();
    // The real length is kept because the second round's result depends on whether it happens to
    // be 0x40.
    const ULONG realLen = len;
    // The injection fires once, for the next command starting with 80320000, so only the first GET
    // DEVICE INFO sees 6C40.
    Card()->InjectStatus("80320000", 0x6C40, 1);
    len = sizeof buf;
    const ULONG sw = ASP_GetDeviceInfo(h, buf, &len);
    sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], "8032000040");
    // There is no third command: when the real length is not 0x40, the card answers the retry with
    // 6C and its real length, and that status is returned as it is.
    if (realLen == 0x40) {
        EXPECT_EQ(sw, kOK);
        EXPECT_EQ(len, 64u);
    } else {
        EXPECT_EQ(sw, 0x6C00 | realLen);
        EXPECT_EQ(len, 0x40u);  // SW2 of the first answer
    }
}

// 61xx: length := xx and GET RESPONSE with Le xx.
TEST_F(AspTest, ResponsePendingFetchesWithGetResponse) {
    // The injected 6112 makes the layer send GET RESPONSE with Le 12. The card has nothing
    // pending, so the call fails, yet len already holds 0x12 from SW2.
    unsigned char buf[256];
    ULONG len = 0;
    Card()->InjectStatus("00A4", 0x6112, 1);
    const ULONG sw = ASP_SelectApp(h, static_cast<unsigned short>(0xADF1), buf, &len);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], "00A4000002ADF1");
    EXPECT_EQ(sent[1], "00C0000012");
    // Nothing is pending on the card, so GET RESPONSE fails; the length stays SW2.
    EXPECT_NE(sw, kOK);
    EXPECT_EQ(len, 0x12u);

    // The card's own selection of a DF answers 61xx with its FCI.
    tb.ClearTrace();
    len = 0;
    // Without injection the card's own 61xx drives the GET RESPONSE, and the length returned
    // equals the Le that command carried.
    ASSERT_EQ(ASP_SelectApp(h, static_cast<unsigned short>(0xADF1), buf, &len), kOK);
    const auto again = Sent();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1].substr(0, 8), "00C00000");
    EXPECT_EQ(std::stoul(again[1].substr(8), nullptr, 16), len);
}

// Only the CREATE FILE texts are checked; the return codes are ignored. In both, the security
// attribute 5A appears twice. The key file's 11 bytes (Lc 0B) leave out bInitState 0x77, and the
// exchange private-key file's 13 bytes (Lc 0D) add the use purview 11 near the end.
TEST_F(AspTest, KeyFileRepeatsSecurityAttribute) {
    OpenAppAsUser();
    FILE_ATTR a{};
    a.enumFileType = FILE_CLASS_KEY;
    a.ulFileSize = 0x0200;
    a.bCreateOrReadRight = 0xF0;
    a.bDeleteOrWriteRight = 0xEF;
    a.bShortID = 0x00;
    a.bSecurityAttr = 0x5A;
    a.bInitState = 0x77;  // not sent for a key file
    ASP_CreateFile(h, 0x0000, a);
    a.enumFileType = FILE_CLASS_EF_PRIVATEKEY_EXCH;
    a.bUsePurview = 0x11;
    ASP_CreateFile(h, 0x0E31, a);
    const std::vector<std::string> want = {"80E002000B1E00000200F0EF005A5A00",
                                           "80E002000D0C0E310200F0EF005A5A001100"};
    EXPECT_EQ(Sent(), want);
}

// ChangePIN takes hex text with byte counts, so 8 bytes of old PIN and 8 of new give Lc 10.
// UnblockPIN takes raw bytes: CLA 84, the 8 new-PIN bytes first and the 4 MAC bytes last, giving
// Lc 0C.
TEST_F(AspTest, PinCommandsUseTemplates) {
    OpenAppAsUser();
    std::string pin = "0102030405060708";
    auto* p = reinterpret_cast<unsigned char*>(pin.data());
    ASP_ChangePIN(h, 0, 1, p, 8, p, 8);
    unsigned char mac[4] = {1, 2, 3, 4};
    unsigned char bin[8] = {0xA0, 0, 0, 0, 0, 0, 0, 0x0B};
    ASP_UnblockPIN(h, 1, 0, mac, 4, bin, 8);
    const std::vector<std::string> want = {"805E0101100102030405060708" "0102030405060708",
                                           "842400000CA00000000000000B01020304"};
    EXPECT_EQ(Sent(), want);
}

// Reads go in pieces of 180 bytes, writes in pieces of 128 at 16-bit offsets.
TEST_F(AspTest, FileServiceChunking) {
    OpenAppAsUser();
    struct Row {
        unsigned short offset;
        unsigned int length;
        std::vector<std::string> reads;
    };
    const std::vector<Row> rows = {
        {0x0000, 360, {"00B00000B4", "00B000B4B4"}},
        {0x0000, 361, {"00B00000B4", "00B000B4B4", "00B0016801"}},
        {0x0010, 180, {"00B00010B4"}},
    };
    for (const auto& r : rows) {
        tb.ClearTrace();
        std::vector<unsigned char> buf(r.length);
        unsigned int len = r.length;
        ASSERT_EQ(FSP_ReadBinary(&dev, 0x0002, r.offset, buf.data(), &len), 0u) << r.length;
        EXPECT_EQ(len, r.length);
        auto sent = Sent();
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(sent[0], "00A40000020002");
        EXPECT_EQ(sent[1], "803401000A");
        sent.erase(sent.begin(), sent.begin() + 2);
        EXPECT_EQ(sent, r.reads);
    }

    // Write 256 bytes at 0x0010 and read them back.
    std::vector<unsigned char> data(256);
    // Since 13 is odd, i*13+5 gives 256 distinct bytes, so a chunk written at the wrong offset
    // shows up in the read-back comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 13 + 5);
    tb.ClearTrace();
    unsigned int len = 256;
    ASSERT_EQ(FSP_WriteBinary(&dev, 0x0002, 0x0010, data.data(), &len), 0u);
    EXPECT_EQ(len, 256u);
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 4u);
    // 256 bytes become two writes of 0x80 bytes at offsets 0x0010 and 0x0090 (= 0x10 + 128); the
    // first two commands are the select and file-information pair.
    EXPECT_EQ(sent[2], "00D6001080" + Hex({data.begin(), data.begin() + 128}));
    EXPECT_EQ(sent[3], "00D6009080" + Hex({data.begin() + 128, data.end()}));
    std::vector<unsigned char> back(256);
    len = 256;
    ASSERT_EQ(FSP_ReadBinary(&dev, 0x0002, 0x0010, back.data(), &len), 0u);
    EXPECT_EQ(back, data);
}

// A range one byte beyond the file: refused after select and file information.
TEST_F(AspTest, RangeBeyondFileIsRefusedBeforeReading) {
    OpenAppAsUser();
    _FILE_INFO info;
    ASSERT_EQ(ASP_SelectFile(h, 0x0002), kOK);
    ASSERT_EQ(FSP_GetFileInfo(&dev, 1, &info), 0u);
    // The limit the FSP layer checks ranges against is the file's spare size, as reported by file
    // information.
    const unsigned size = info.wFileSpareSize;
    ASSERT_GT(size, 16u);
    std::vector<unsigned char> buf(size + 1);
    for (unsigned short offset : {static_cast<unsigned short>(0), static_cast<unsigned short>(16)}) {
        tb.ClearTrace();
        // size - offset + 1 makes the range end one byte past the file, e.g. offset 16 with 0x200
        // spare bytes asks for 0x1F1.
        unsigned int len = size - offset + 1;
        // Reads and writes alike stop with 0x8000000B after only the select and information
        // commands: the range is checked before any data command.
        EXPECT_EQ(FSP_ReadBinary(&dev, 0x0002, offset, buf.data(), &len), 0x8000000Bu);
        const std::vector<std::string> want = {"00A40000020002", "803401000A"};
        EXPECT_EQ(Sent(), want);
        tb.ClearTrace();
        EXPECT_EQ(FSP_WriteBinary(&dev, 0x0002, offset, buf.data(), &len), 0x8000000Bu);
        EXPECT_EQ(Sent(), want);
    }
    // Exactly to the end is fine.
    unsigned int len = size - 16;
    EXPECT_EQ(FSP_ReadBinary(&dev, 0x0002, 16, buf.data(), &len), 0u);
    EXPECT_EQ(len, size - 16);
}

// SM2 chaining: block commands of 128 and a final command with the remainder.
TEST_F(AspTest, Sm2ChainsEndWithRemainderCommand) {
    unsigned char key[64];
    memset(key, 0x11, sizeof key);
    std::vector<unsigned char> msg(128, 0x5A);
    std::vector<unsigned char> out(128 + 96);
    ULONG len = static_cast<ULONG>(out.size());
    ASP_ECC_AsyEncrypt(h, key, 64, msg.data(), 128, out.data(), &len);
    auto sent = Sent();
    ASSERT_GE(sent.size(), 1u);
    EXPECT_EQ(sent[0], "80EA010040" + Hex({key, key + 64}));
    if (sent.size() == 3) {  // the card took the key
        EXPECT_EQ(sent[1], "80EA010180" + Hex(msg));
        EXPECT_EQ(sent[2], "80EA010200");
    }

    tb.ClearTrace();
    std::vector<unsigned char> ct(96);
    for (size_t i = 0; i < ct.size(); ++i) ct[i] = static_cast<unsigned char>(i);
    std::vector<unsigned char> plain(16);
    len = 0;
    Card()->InjectStatus("80E80100", 0x9000, 1);  // accept the C1/C3 command
    ASP_ECC_AsyDencrypt(h, 0x0010, ct.data(), 96, plain.data(), &len);
    sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    // Lc 62 = 98: the two-byte key id 0010, then all 96 ciphertext bytes. With no bytes beyond 96,
    // the closing P2 02 command carries nothing (Lc 00).
    EXPECT_EQ(sent[0], "80E80100620010" + Hex({ct.begin(), ct.begin() + 64}) +
                           Hex({ct.begin() + 64, ct.end()}));
    EXPECT_EQ(sent[1], "80E8010200");
}

// Given zero bytes, FSP_DigestUpdate returns 0 and sends nothing, while ASP_DigestUpdate still
// sends an update with Lc 00.
TEST_F(AspTest, DigestUpdatesAndEngineResult) {
    std::vector<unsigned char> data(256, 0x61);
    EXPECT_EQ(FSP_DigestUpdate(&dev, 1, data.data(), 0), 0u);
    EXPECT_TRUE(Sent().empty());
    ASP_DigestUpdate(h, 1, data.data(), 0);
    EXPECT_EQ(Sent(), std::vector<std::string>{"80C0100F00"});

    // The card's engine against OpenSSL: two updates of 128 and a tail.
    struct Row {
        unsigned char code;
        const EVP_MD* md;
    };
    // P1 is the algorithm code times 16 (00, 10, 40). The 256 bytes go as two updates with P2 01
    // and Lc 80, and the 10-byte tail goes in the final command with P2 02 and Lc 0A. The first of
    // the four commands is the init. The digest must equal OpenSSL's over all 266 bytes.
    for (const Row& r : {Row{0, EVP_sha1()}, Row{1, EVP_sha256()}, Row{4, EVP_sm3()}}) {
        tb.ClearTrace();
        ASSERT_EQ(FSP_DigestInit(&dev, r.code), 0u);
        ASSERT_EQ(FSP_DigestUpdate(&dev, r.code, data.data(), 256), 0u);
        unsigned char tail[10] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
        unsigned char digest[64];
        unsigned int dlen = 0;
        ASSERT_EQ(FSP_DigestFinal(&dev, r.code, tail, sizeof tail, digest, &dlen), 0u);
        auto sent = Sent();
        ASSERT_EQ(sent.size(), 4u);
        char p1[3];
        snprintf(p1, sizeof p1, "%02X", (r.code * 16) & 0xFF);
        EXPECT_EQ(sent[1].substr(0, 10), std::string("80C0") + p1 + "0180");
        EXPECT_EQ(sent[2].substr(0, 10), std::string("80C0") + p1 + "0180");
        EXPECT_EQ(sent[3].substr(0, 10), std::string("80C0") + p1 + "020A");
        std::vector<unsigned char> all(data);
        all.insert(all.end(), tail, tail + sizeof tail);
        unsigned char ref[EVP_MAX_MD_SIZE];
        unsigned int refLen = 0;
        ASSERT_EQ(EVP_Digest(all.data(), all.size(), ref, &refLen, r.md, nullptr), 1);
        ASSERT_EQ(dlen, refLen);
        EXPECT_EQ(0, memcmp(digest, ref, refLen)) << int(r.code);
    }
}

// The leading fields of the base layer's container handle.
struct Container {
    // The FSP calls receive a pointer to this struct in place of the base layer's handle, so the
    // order and types of these fields must match that layout. The tests fill only hDevice, signPri
    // and signLen.
    void* hDevice;
    char name[65];
    uint8_t signPub, signPri, signCert;
    uint16_t signLen;
    uint8_t exPub, exPri, exCert;
    uint16_t exLen;
};

// RSA-2048 key press: the first GET RESPONSE must answer 6180.
TEST_F(AspTest, WaitForKeyPressRsa2048) {
    // Collecting for key 0010 sends 80CA0100 with the two-byte key id. The injected 6100 is
    // followed by GET RESPONSE with Le 80, and the injected 9000 carries no data. The status word
    // comes back as the result, and len stays 0.
    Container c{};
    c.hDevice = &dev;
    c.signPri = 0x10;
    c.signLen = 2048;
    unsigned char out[256];
    unsigned int len = 0;
    Card()->InjectStatus("80CA0100", 0x6100, 1);
    Card()->InjectStatus("00C0", 0x9000, 1);
    EXPECT_EQ(FSP_WaitForKeyPress(&c, 2, out, &len), 0x9000u);
    const std::vector<std::string> want = {"80CA0100020010", "00C0000080"};
    EXPECT_EQ(Sent(), want);
    EXPECT_EQ(len, 0u);  // untouched on failure

    // A sign key length of 0 gives 0x80000000.
    c.signLen = 0;
    EXPECT_EQ(FSP_WaitForKeyPress(&c, 2, out, &len), 0x80000000u);
}

// SSF33 and SCB2 with a key in the command: the card's answer (fetched with
// GET RESPONSE) leads with a byte that is not part of the result. The card
// computes both with SM4 over the first 16 key bytes, so OpenSSL's SM4 is
// the reference. Same on every profile.
TEST_F(AspTest, Ssf33AndScb2DropTheLeadingByte) {
    // Every row's data length is a multiple of 16; the reference is SM4-ECB without padding, so
    // its output has the same length as the data.
    struct Row {
        ALGO_TYPE alg;
        size_t keyLen, dataLen;
        const char* prefix;  // of the encryption command
    };
    // The 10-byte key is filled out to 16 bytes with FF, as sm4Key is below. The 32-byte SCB2
    // special key contributes only its first 16 bytes to the reference.
    const Row rows[] = {{ALGO_TYPE_SSF33, 16, 32, "E0880000"},
                        {ALGO_TYPE_SSF33, 10, 16, "E0880000"},  // padded with FF
                        {ALGO_TYPE_SCB2_COMMON, 16, 48, "E0A00000"},
                        {ALGO_TYPE_SCB2_SPECIAL, 32, 16, "E0A00000"}};
    for (const char* profile : {"legacy", "cos40", "current"}) {
        Plug(profile);
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(profile) + " alg " + std::to_string(r.alg) + " key " + std::to_string(r.keyLen));
            Bytes key(r.keyLen), data(r.dataLen);
            for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(0x30 + i * 3);
            for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 11 + 2);
            Bytes sm4Key(key.begin(), key.begin() + std::min<size_t>(16, key.size()));
            sm4Key.resize(16, 0xFF);
            Bytes ref(data.size() + 16);
            int refLen = 0;
            EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
            ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, sm4Key.data(), nullptr), 1);
            EVP_CIPHER_CTX_set_padding(ctx, 0);
            ASSERT_EQ(EVP_EncryptUpdate(ctx, ref.data(), &refLen, data.data(), static_cast<int>(data.size())), 1);
            EVP_CIPHER_CTX_free(ctx);
            ref.resize(static_cast<size_t>(refLen));

            tb.ClearTrace();
            Bytes enc(256);
            ULONG encLen = static_cast<ULONG>(enc.size());
            ASSERT_EQ(ASP_SymmetricEncrypt(h, r.alg, 0, key.data(), static_cast<ULONG>(key.size()), data.data(),
                                           static_cast<ULONG>(data.size()), enc.data(), &encLen),
                      kOK);
            ASSERT_FALSE(Sent().empty());
            EXPECT_EQ(Sent()[0].substr(0, 8), r.prefix);
            // An output exactly as long as the data shows that the card's leading byte was removed
            // from the result.
            ASSERT_EQ(encLen, data.size());
            enc.resize(encLen);
            EXPECT_EQ(enc, ref);

            Bytes dec(256);
            ULONG decLen = static_cast<ULONG>(dec.size());
            ASSERT_EQ(ASP_SymmetricDecrypt(h, r.alg, 0, key.data(), static_cast<ULONG>(key.size()), enc.data(),
                                           encLen, dec.data(), &decLen),
                      kOK);
            dec.resize(decLen);
            EXPECT_EQ(dec, data);
        }
        // A refusal gives its status and no output.
        tb.ClearTrace();
        // 15 bytes is not a whole block, so the card refuses with 6700. outLen must stay 0 and the
        // 0xEE sentinel in out[0] must be untouched, which shows nothing was copied on failure.
        Bytes key(16, 1), data(15, 2), out(64, 0xEE);
        ULONG outLen = 0;
        EXPECT_EQ(ASP_SymmetricEncrypt(h, ALGO_TYPE_SSF33, 0, key.data(), 16, data.data(), 15, out.data(), &outLen),
                  0x6700u);
        EXPECT_EQ(outLen, 0u);
        EXPECT_EQ(out[0], 0xEE);
    }
}

// Moded SM1 (the card stands in SM4 for it): the result comes without the
// length byte of the block form, ECB for modes 1 and 2, CBC with the IV in 4.
TEST_F(AspTest, Sm1ModesGiveTheBareResult) {
    // The 32-byte key is handed to OpenSSL's SM4, which reads only its first 16 bytes. The output
    // buffer is exactly the data size, so a result that kept the length byte would not match
    // encLen or ref.
    Plug("current");
    Bytes key(32), data(48), iv(16);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(0x11 * i + 5);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 1);
    for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<unsigned char>(0xA0 + i);
    for (ULONG mode : {1u, 2u, 4u}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        const bool cbc = mode == 4;
        Bytes ref(data.size() + 16);
        int refLen = 0;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, key.data(),
                                     cbc ? iv.data() : nullptr), 1);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        ASSERT_EQ(EVP_EncryptUpdate(ctx, ref.data(), &refLen, data.data(), static_cast<int>(data.size())), 1);
        EVP_CIPHER_CTX_free(ctx);
        ref.resize(static_cast<size_t>(refLen));

        Bytes enc(data.size());
        ULONG encLen = static_cast<ULONG>(enc.size());
        ASSERT_EQ(ASP_ECC_SM1Encrypt(h, mode, key.data(), 32, data.data(), static_cast<ULONG>(data.size()),
                                     enc.data(), &encLen, cbc ? iv.data() : nullptr, cbc ? 16 : 0),
                  kOK);
        ASSERT_EQ(encLen, data.size());
        EXPECT_EQ(enc, ref);
        Bytes dec(data.size());
        ULONG decLen = static_cast<ULONG>(dec.size());
        ASSERT_EQ(ASP_ECC_SM1Decrypt(h, mode, key.data(), 32, enc.data(), encLen, dec.data(), &decLen,
                                     cbc ? iv.data() : nullptr, cbc ? 16 : 0),
                  kOK);
        ASSERT_EQ(decLen, data.size());
        EXPECT_EQ(dec, data);
    }
}

// An operation waiting for the owner's key, collected through the file
// service: still waiting (6Cxx), then pressed (result verified by OpenSSL),
// cancelled (6985) or run out (9302). Both profiles with the key; RSA up to
// 1024 bits, RSA-2048 and SM2 collect with different commands.
TEST_F(AspTest, KeyPressCollectedThroughFileService) {
    // RSA-1024 collects with 80C2001000. RSA-2048 and SM2 collect with 80CA0100 followed by the
    // two-byte private-key id. Every key runs through all three outcomes on both profiles that
    // wait for the key.
    enum Action { Pressed, Cancelled, RunOut };
    struct Key {
        ULONG bits;  // 15: SM2
        unsigned short pri, pub;
        const char* collect;  // the collecting command
    };
    const Key keys[] = {{1024, 0x0010, 0x0E20, "80C2001000"},
                        {2048, 0x0011, 0x0E21, "80CA0100020011"},
                        {15, 0x0012, 0x0E22, "80CA0100020012"}};
    for (const char* profile : {"cos40", "current"}) {
        Plug(profile);
        OpenAppAsUser();
        tb.SetKeyPolicy(id, vt::KeyPolicy::Manual);
        for (const Key& k : keys) {
            SCOPED_TRACE(std::string(profile) + " " + std::to_string(k.bits));
            if (k.bits != 1024) {  // the card fills these public-key files itself
                FILE_ATTR a{};
                a.enumFileType = FILE_CLASS_EF_COMMON;
                a.ulFileSize = 0x0200;
                a.bCreateOrReadRight = 0xF0;
                a.bDeleteOrWriteRight = 0xF1;
                a.bShortID = static_cast<unsigned char>(k.pub);
                ASSERT_EQ(ASP_CreateFile(h, k.pub, a), kOK);
            }
            unsigned char rec[512];
            ULONG recLen = 0;
            ASSERT_EQ(ASP_GenerateKeyPair(h, k.bits, k.pri, k.pub, rec, &recLen), kOK);
            // An empty record means the card wrote it to the public-key file. SM2 takes 68 bytes
            // (two 2-byte headers, each followed by a 32-byte coordinate), and RSA takes 2 + n
            // bytes, e.g. 130 for 1024 bits.
            if (recLen == 0) {
                unsigned int len = k.bits == 15 ? 68 : 2 + k.bits / 8;
                ASSERT_EQ(FSP_ReadBinary(&dev, k.pub, 0, rec, &len), 0u);
                recLen = len;
            }
            const bool sm2 = k.bits == 15;
            const size_t n = sm2 ? 64 : k.bits / 8;
            ASSERT_GE(recLen, sm2 ? 68u : 2 + n);
            // SM2 X starts at offset 2 and Y at offset 36; the RSA modulus starts at offset 2.
            EVP_PKEY* key = sm2 ? tolva_test::Sm2PublicKey(rec + 2, rec + 36)
                                : tolva_test::RsaPublicKey(rec + 2, n);
            ASSERT_NE(key, nullptr);
            Container c{};
            c.hDevice = &dev;
            c.signPri = static_cast<uint8_t>(k.pri);
            c.signLen = static_cast<uint16_t>(k.bits);

            for (Action act : {Pressed, Cancelled, RunOut}) {
                SCOPED_TRACE(act);
                unsigned char md[32];
                // Adding the action to the pattern gives each of the three runs its own digest.
                for (int i = 0; i < 32; ++i) md[i] = static_cast<unsigned char>(i * 7 + act);
                // RSA signs a full n-byte PKCS#1 block made on the host; SM2 signs the 32-byte
                // digest as it is.
                Bytes input = sm2 ? Bytes(md, md + 32) : tolva_test::Pkcs1Sha256Block(md, n);
                Bytes out(n);
                ULONG outLen = 0;
                const ULONG started = sm2 ? ASP_ECC_Sign(h, k.pri, input.data(), 32, out.data(), &outLen)
                                          : ASP_RSAPriKeyOperate(h, k.pri, input.data(), static_cast<ULONG>(n),
                                                                 out.data(), &outLen);
                // Under the Manual policy no private-key operation completes at once; the 6Cxx
                // status shows it is waiting.
                ASSERT_EQ(started & 0xFF00, 0x6C00u) << std::hex << started;
                unsigned int len = 0;
                tb.ClearTrace();
                // A poll before the press must still report waiting and leave len at 0; only then
                // is the key pressed.
                if (act == Pressed) {
                    const unsigned int waiting = FSP_WaitForKeyPress(&c, 2, out.data(), &len);
                    EXPECT_EQ(waiting & 0xFF00, 0x6C00u) << std::hex << waiting;
                    EXPECT_EQ(len, 0u);
                    tb.Press(id);
                } else if (act == Cancelled) {
                    tb.Cancel(id);
                } else {
                    tb.SetKeyPolicy(id, vt::KeyPolicy::NeverAnswer);
                }
                const unsigned int rv = FSP_WaitForKeyPress(&c, 2, out.data(), &len);
                // The policy goes back to Manual after every collect, so the next action starts
                // waiting again.
                tb.SetKeyPolicy(id, vt::KeyPolicy::Manual);
                EXPECT_EQ(Sent().at(0), k.collect);
                if (act == Cancelled) {
                    EXPECT_EQ(rv, 0x6985u);
                    EXPECT_EQ(len, 0u);
                    continue;
                }
                if (act == RunOut) {
                    EXPECT_EQ(rv, 0x9302u);
                    EXPECT_EQ(len, 0u);
                    continue;
                }
                ASSERT_EQ(rv, 0u);
                // A result that was pressed is n bytes long: 128 or 256 for RSA, 64 for SM2.
                ASSERT_EQ(len, n);
                EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(key, nullptr);
                ASSERT_EQ(EVP_PKEY_verify_init(v), 1);
                if (sm2) {
                    // The SM2 result is raw r||s; OpenSSL verifies a DER signature over md, with
                    // md taken as the digest.
                    Bytes der = tolva_test::Sm2SigToDer(out.data());
                    EXPECT_EQ(EVP_PKEY_verify(v, der.data(), der.size(), md, 32), 1);
                } else {
                    EVP_PKEY_CTX_set_rsa_padding(v, RSA_PKCS1_PADDING);
                    EVP_PKEY_CTX_set_signature_md(v, EVP_sha256());
                    EXPECT_EQ(EVP_PKEY_verify(v, out.data(), out.size(), md, 32), 1);
                }
                EVP_PKEY_CTX_free(v);
            }
            EVP_PKEY_free(key);
        }
    }
}


// Keys generated on the card; signatures verified and ciphertexts decrypted by
// OpenSSL. The card profiles differ in how a private-key operation waits for
// the owner's key: not at all, 9090 (confirmed with 80C200000101) or 6Cxx
// (the result is collected by FSP_WaitForKeyPress).
TEST_F(AspTest, RsaSignaturesVerifyWithOpenSSL) {
    struct Row {
        const char* profile;
        ULONG bits;
        unsigned short pri, pub;
    };
    const Row rows[] = {
        {"current+nokey", 1024, 0x0010, 0x0E20}, {"current+nokey", 2048, 0x0011, 0x0E21},
        {"current+key9090", 1024, 0x0010, 0x0E20}, {"current", 1024, 0x0010, 0x0E20},
        {"current", 2048, 0x0011, 0x0E21},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.profile) + " " + std::to_string(r.bits));
        Plug(r.profile);
        OpenAppAsUser();
        // ConfirmAfter with 0 is the policy for each row; how a profile waits (not at all, 9090,
        // or 6Cxx) decides which branch below runs.
        tb.SetKeyPolicy(id, vt::KeyPolicy::ConfirmAfter, 0);
        if (r.bits == 2048) {  // the card fills this public-key file itself
            FILE_ATTR a{};
            a.enumFileType = FILE_CLASS_EF_COMMON;
            a.ulFileSize = 0x0200;
            a.bCreateOrReadRight = 0xF0;
            a.bDeleteOrWriteRight = 0xF1;
            a.bShortID = static_cast<unsigned char>(r.pub);
            ASSERT_EQ(ASP_CreateFile(h, r.pub, a), kOK);
        }
        unsigned char rec[512];
        ULONG recLen = 0;
        ASSERT_EQ(ASP_GenerateKeyPair(h, r.bits, r.pri, r.pub, rec, &recLen), kOK);
        const size_t n = r.bits / 8;
        // As in the key-press test, the card can write the record, a two-byte header and then n
        // bytes of modulus, into the public-key file.
        if (recLen == 0) {  // the card wrote the public-key record into its file
            unsigned int len = static_cast<unsigned int>(2 + n);
            ASSERT_EQ(FSP_ReadBinary(&dev, r.pub, 0, rec, &len), 0u);
            recLen = len;
        }
        ASSERT_GE(recLen, 2 + n);
        EVP_PKEY* key = tolva_test::RsaPublicKey(rec + 2, n);
        ASSERT_NE(key, nullptr);

        // PKCS#1 v1.5 signature block of a SHA-256 digest, made on the host.
        const unsigned char msg[] = "signed on the virtual token";
        unsigned char md[32];
        unsigned int mdLen = 0;
        EVP_Digest(msg, sizeof msg, md, &mdLen, EVP_sha256(), nullptr);
        // The 19 bytes that go just before the 32-byte digest at the end of the block.
        static const unsigned char kInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                              0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
        // Block layout: 00 01, FF filler, a 00 separator, the 19 bytes, the digest. For n = 128, t
        // = 51, so the separator sits at index 76 and FF fills indexes 2 to 75.
        Bytes block(n, 0xFF);
        block[0] = 0x00;
        block[1] = 0x01;
        const size_t t = sizeof kInfo + 32;
        block[n - t - 1] = 0x00;
        std::copy(kInfo, kInfo + sizeof kInfo, block.end() - t);
        std::copy(md, md + 32, block.end() - 32);

        tb.ClearTrace();
        Bytes sig(n);
        ULONG sigLen = 0;
        const ULONG sw = ASP_RSAPriKeyOperate(h, r.pri, block.data(), static_cast<ULONG>(n), sig.data(), &sigLen);
        auto sent = Sent();
        // For 2048 bits, a command naming key 0011 goes first, then the 256-byte block as two
        // 128-byte commands (Lc 80).
        if (r.bits == 2048) {
            ASSERT_GE(sent.size(), 3u);
            EXPECT_EQ(sent[0], "80CA0200020011");
            EXPECT_EQ(sent[1].substr(0, 10), "80CA030080");
            EXPECT_EQ(sent[2].substr(0, 10), "80CA030280");
        }
        // Only the plain "current" profile leaves the result waiting; it is collected as in the
        // key-press test, and its length replaces sigLen.
        if (std::string(r.profile) == "current") {
            // Waits for the key: 6Cxx, then collected through the file service.
            ASSERT_EQ(sw & 0xFF00, 0x6C00u);
            Container c{};
            c.hDevice = &dev;
            c.signPri = static_cast<uint8_t>(r.pri);
            c.signLen = static_cast<uint16_t>(r.bits);
            unsigned int len = 0;
            ASSERT_EQ(FSP_WaitForKeyPress(&c, 2, sig.data(), &len), 0u);
            sigLen = len;
        } else {
            ASSERT_EQ(sw, kOK);
            // This profile confirms the key with 80C200000101, which must appear somewhere in the
            // trace.
            if (std::string(r.profile) == "current+key9090") {
                const auto all = Sent();
                EXPECT_NE(std::find(all.begin(), all.end(), "80C200000101"), all.end());
            }
        }
        ASSERT_EQ(sigLen, n);
        EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(key, nullptr);
        ASSERT_EQ(EVP_PKEY_verify_init(v), 1);
        EVP_PKEY_CTX_set_rsa_padding(v, RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(v, EVP_sha256());
        EXPECT_EQ(EVP_PKEY_verify(v, sig.data(), sig.size(), md, mdLen), 1);
        EVP_PKEY_CTX_free(v);
        EVP_PKEY_free(key);
    }
}

TEST_F(AspTest, Sm2WithOpenSSL) {
    Plug("current+nokey");
    OpenAppAsUser();
    tb.SetKeyPolicy(id, vt::KeyPolicy::ConfirmAfter, 0);
    FILE_ATTR a{};
    a.enumFileType = FILE_CLASS_EF_COMMON;
    a.ulFileSize = 0x0100;
    a.bCreateOrReadRight = 0xF0;
    a.bDeleteOrWriteRight = 0xF1;
    // Short id 0x22 matches the low byte of FID 0E22, the file that receives the generated public
    // key.
    a.bShortID = 0x22;
    ASSERT_EQ(ASP_CreateFile(h, 0x0E22, a), kOK);
    unsigned char rec[512];
    ULONG recLen = 0;
    ASSERT_EQ(ASP_GenerateKeyPair(h, 15, 0x0012, 0x0E22, rec, &recLen), kOK);
    Bytes xy;
    // Either the card returns the raw 64-byte X||Y, or it returns a tagged record of at least 68
    // bytes with X at offset 2 and Y at offset 36.
    if (recLen == 64) {
        xy.assign(rec, rec + 64);
    } else {  // tag, 32, X, tag, 32, Y
        ASSERT_GE(recLen, 68u);
        xy.assign(rec + 2, rec + 34);
        xy.insert(xy.end(), rec + 36, rec + 68);
    }
    EVP_PKEY* cardKey = tolva_test::Sm2PublicKey(xy);
    ASSERT_NE(cardKey, nullptr);

    // Signature of a 32-byte digest, verified by OpenSSL.
    unsigned char e[32];
    for (int i = 0; i < 32; ++i) e[i] = static_cast<unsigned char>(i * 5 + 1);
    unsigned char sig[64];
    ULONG sigLen = 0;
    // The card signs the 32 bytes as a digest. Its 64-byte result is r then s, and each half
    // becomes one integer of the DER sequence OpenSSL checks.
    ASSERT_EQ(ASP_ECC_Sign(h, 0x0012, e, 32, sig, &sigLen), kOK);
    ASSERT_EQ(sigLen, 64u);
    ECDSA_SIG* es = ECDSA_SIG_new();
    ECDSA_SIG_set0(es, BN_bin2bn(sig, 32, nullptr), BN_bin2bn(sig + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int derLen = i2d_ECDSA_SIG(es, &der);
    EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(cardKey, nullptr);
    ASSERT_EQ(EVP_PKEY_verify_init(v), 1);
    EXPECT_EQ(EVP_PKEY_verify(v, der, derLen, e, 32), 1);
    EVP_PKEY_CTX_free(v);
    OPENSSL_free(der);
    ECDSA_SIG_free(es);

    // The card encrypts to an OpenSSL key; OpenSSL decrypts.
    EVP_PKEY* hostKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(hostKey, nullptr);
    Bytes hostXY = Sm2PublicXY(hostKey);
    ASSERT_EQ(hostXY.size(), 64u);
    // 128 bytes fill exactly one block, so a key, a block and an empty closing command are sent;
    // 200 bytes make the chain end with a 72-byte remainder. The output is always the input plus
    // 96.
    for (size_t n : {size_t{128}, size_t{200}}) {
        Bytes msg(n);
        for (size_t i = 0; i < n; ++i) msg[i] = static_cast<unsigned char>(i ^ 0x3C);
        Bytes ct(n + 96);
        ULONG ctLen = static_cast<ULONG>(ct.size());
        tb.ClearTrace();
        ASSERT_EQ(ASP_ECC_AsyEncrypt(h, hostXY.data(), 64, msg.data(), static_cast<ULONG>(n), ct.data(), &ctLen), kOK);
        ASSERT_EQ(ctLen, n + 96);
        if (n == 128) {
            auto sent = Sent();
            ASSERT_EQ(sent.size(), 3u);
            EXPECT_EQ(sent[2], "80EA010200");
        }
        // The card's raw ciphertext is turned into the DER form that OpenSSL's SM2 decrypt reads.
        Bytes der2 = tolva_test::Sm2CipherToDer(ct);
        EVP_PKEY_CTX* d = EVP_PKEY_CTX_new(hostKey, nullptr);
        ASSERT_EQ(EVP_PKEY_decrypt_init(d), 1);
        size_t outLen = 0;
        // The first call, with no output buffer, only reports the size; the second decrypts into a
        // buffer of that size.
        ASSERT_EQ(EVP_PKEY_decrypt(d, nullptr, &outLen, der2.data(), der2.size()), 1);
        Bytes plain(outLen);
        ASSERT_EQ(EVP_PKEY_decrypt(d, plain.data(), &outLen, der2.data(), der2.size()), 1);
        plain.resize(outLen);
        EXPECT_EQ(plain, msg) << n;
        EVP_PKEY_CTX_free(d);
    }

    // OpenSSL encrypts to the card's key; the card decrypts.
    for (size_t n : {size_t{100}, size_t{300}}) {
        Bytes msg(n);
        for (size_t i = 0; i < n; ++i) msg[i] = static_cast<unsigned char>(i * 3);
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(cardKey, nullptr);
        ASSERT_EQ(EVP_PKEY_encrypt_init(c), 1);
        size_t derLen2 = 0;
        ASSERT_EQ(EVP_PKEY_encrypt(c, nullptr, &derLen2, msg.data(), n), 1);
        Bytes der3(derLen2);
        ASSERT_EQ(EVP_PKEY_encrypt(c, der3.data(), &derLen2, msg.data(), n), 1);
        der3.resize(derLen2);
        EVP_PKEY_CTX_free(c);
        Bytes raw = tolva_test::Sm2CipherFromDer(der3);
        Bytes plain(n);
        ULONG plainLen = 0;
        ASSERT_EQ(ASP_ECC_AsyDencrypt(h, 0x0012, raw.data(), static_cast<ULONG>(raw.size()), plain.data(), &plainLen), kOK);
        ASSERT_EQ(plainLen, n);
        EXPECT_EQ(plain, msg) << n;
    }
    EVP_PKEY_free(hostKey);
    EVP_PKEY_free(cardKey);
}

}  // namespace

// PIN verification, change and reload: arguments, the PIN block the token
// receives, and logs that never show a PIN.
#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <fstream>
#include <sstream>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BSPLower.h"
#include "BSPProvider.h"
#include "Log.h"
#include "bsp_fixture.h"

extern char g_szFilter[256];

namespace bsptest {
namespace {


// ISO/IEC 9797-1 MAC algorithm 1 (padding 2) with OpenSSL, as an
// independent check of the PIN block the token receives.
std::string RefPinBlock(const std::string& pin) {
    unsigned char key[8] = {0x5C, 0x3A, 0x91, 0xD0, 0x7E, 0x24, 0xB8, 0x6F};
    std::vector<unsigned char> data;
    // The block is the MAC of the PIN's hex text, taken as bytes.
    static const char hx[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char c : pin) { hex += hx[c >> 4]; hex += hx[c & 15]; }
    for (size_t i = 0; i + 1 < hex.size() + 1; i += 2) {
        unsigned v = 0;
        sscanf(hex.c_str() + i, "%2x", &v);
        data.push_back(static_cast<unsigned char>(v));
    }
    data.push_back(0x80);
    while (data.size() % 8) data.push_back(0);
    unsigned char iv[8] = {0}, out[1040];
    int outLen = 0;
    static OSSL_PROVIDER* legacyProv = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* defaultProv = OSSL_PROVIDER_load(nullptr, "default");
    (void)legacyProv;
    (void)defaultProv;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER* des = EVP_CIPHER_fetch(nullptr, "DES-CBC", "provider=legacy");
    std::string res;
    if (des && EVP_EncryptInit_ex(ctx, des, nullptr, key, iv) == 1) {
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, out, &outLen, data.data(), static_cast<int>(data.size()));
        for (int i = outLen - 8; i < outLen; ++i) { res += hx[out[i] >> 4]; res += hx[out[i] & 15]; }
    }
    EVP_CIPHER_free(des);
    EVP_CIPHER_CTX_free(ctx);
    return res;
}

class Pins : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        g_szFilter[0] = '\0';
        ASSERT_TRUE(Open(GetParam()));
        ClearTrace();
    }
};

TEST_P(Pins, PinArgumentsAndResults) {
    std::string pin128(128, '7'), pin129(129, '7');
    EXPECT_EQ(0x8000000Eu, BSP_VerifyPIN(dev_, 1, 0, U(pin129.c_str()), 129));
    EXPECT_EQ(0x8000000Eu, BSP_VerifyPIN(dev_, 1, 2, U(kUserPin), 8));
    EXPECT_EQ(0x8000000Eu, BSP_VerifyPIN(dev_, 2, 0, U(kUserPin), 8));
    EXPECT_EQ(0x8000000Eu, BSP_VerifyPIN(nullptr, 1, 0, U(kUserPin), 8));
    EXPECT_EQ(0x8000000Eu, BSP_ChangePIN(dev_, 1, 0, U(kUserPin), 8, U(pin129.c_str()), 129));
    EXPECT_TRUE(Trace().empty()) << "refused arguments reach the token";

    // 128 bytes is a PIN like any other: the token judges it (wrong: 63Cx).
    uint32_t rv = BSP_VerifyPIN(dev_, 1, 0, U(pin128.c_str()), 128);
    EXPECT_EQ(0x63C0u, rv & 0xFFF0u) << std::hex << rv;
    EXPECT_EQ(0u, Login());
}

TEST_P(Pins, PinBlockReachesTokenInTheRightForm) {
    // Without the encrypted link the trace shows the block itself; compare
    // it with an independent MAC.
    Token plain = Plug(std::string(GetParam()) + "+nolink");
    ASSERT_GE(plain.id, 0);
    std::string why;
    ASSERT_TRUE(Prepare(plain, kUserPin, &why)) << why;
    BSP_CloseDevice(dev_);
    dev_ = nullptr;
    ASSERT_EQ(0u, BSP_OpenDevice(plain.deviceStr.c_str(), &dev_));
    Bed().ClearTrace();
    ASSERT_EQ(0u, BSP_VerifyPIN(dev_, 0, 0, U(kUserPin), 8));
    std::string block = RefPinBlock(kUserPin);
    ASSERT_EQ(16u, block.size());
    std::string sent;
    for (const auto& e : bsptest::Trace(plain.id))
        if (e.command.compare(0, 10, "0020000008") == 0) sent = e.command.substr(10);
    unsigned char b[8];
    std::string legacyHex;
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(block[i]);
    static const char hx[] = "0123456789ABCDEF";
    for (unsigned char c : b) { legacyHex += hx[c >> 4]; legacyHex += hx[c & 15]; }
    bool hasEf = false;
    {
        CBSPTransaction t(dev_);
        hasEf = ASP_SelectFile(static_cast<HTOKEN>(dev_->hToken), 0x00EF) == 0x9000;
    }
    EXPECT_EQ(hasEf ? block : legacyHex, sent);
    EXPECT_EQ(std::string(GetParam()) != "legacy", hasEf);

    // An empty plain verify reads the retry state.
    uint32_t rv = BSP_VerifyPIN(dev_, 0, 0, U(""), 0);
    EXPECT_TRUE(rv == 0 || (rv & 0xFFF0u) == 0x63C0u || rv == 0x6983u) << std::hex << rv;
    BSP_CloseDevice(dev_);
    dev_ = nullptr;
    Bed().Unplug(plain.id);
}

TEST_P(Pins, ChangeAndReloadPin) {
    const char newPin[] = "24681357";
    ASSERT_EQ(0u, BSP_ChangePIN(dev_, 1, 0, U(kUserPin), 8, U(newPin), 8));
    EXPECT_EQ(0x63C0u, BSP_VerifyPIN(dev_, 1, 0, U(kUserPin), 8) & 0xFFF0u);
    EXPECT_EQ(0u, BSP_VerifyPIN(dev_, 1, 0, U(newPin), 8));
    EXPECT_EQ(0u, BSP_ChangePIN(dev_, 0, 0, U(newPin), 8, U(kUserPin), 8));
    EXPECT_EQ(0u, Login());

    // Reload (after the SO PIN) sets the user PIN without the old one.
    ASSERT_EQ(0u, BSP_VerifyPIN(dev_, 1, 1, U(kSoPin), 8));
    ASSERT_EQ(0u, BSP_ReloadPIN(dev_, 1, 0, U(newPin), 8));
    EXPECT_EQ(0u, BSP_VerifyPIN(dev_, 1, 0, U(newPin), 8));
    ASSERT_EQ(0u, BSP_VerifyPIN(dev_, 1, 1, U(kSoPin), 8));
    ASSERT_EQ(0u, BSP_ReloadPIN(dev_, 1, 0, U(kUserPin), 8));
    EXPECT_EQ(0u, Login());
}

TEST_P(Pins, LogsNeverShowPins) {
    std::string dir = TmpDir() + "/log_" + GetParam();
    LOG_SetDirectory(dir.c_str());
    std::string mspTrace = "/tmp/qxlogfile/MSP.txt";
    struct stat st{};
    off_t before = stat(mspTrace.c_str(), &st) == 0 ? st.st_size : 0;
    const char wrong[] = "97531864";
    BSP_VerifyPIN(dev_, 1, 0, U(wrong), 8);
    BSP_VerifyPIN(dev_, 0, 0, U(wrong), 8);
    ASSERT_EQ(0u, Login());
    LOG(4, __FILE__, __LINE__).WriteLog("marker %s\n", GetParam().c_str());

    char file[512];
    LOG_CurrentFileName(file, sizeof(file));
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string mine = ss.str();
    ASSERT_NE(std::string::npos, mine.find("marker"));
    std::string trace;
    std::ifstream t(mspTrace);
    if (t) {
        t.seekg(before);
        std::stringstream ts;
        ts << t.rdbuf();
        trace = ts.str();
    }
    for (const std::string& secret : {std::string(kUserPin), std::string(wrong), RefPinBlock(wrong),
                                      RefPinBlock(kUserPin)}) {
        EXPECT_EQ(std::string::npos, mine.find(secret)) << secret;
        EXPECT_EQ(std::string::npos, trace.find(secret)) << secret;
    }
    LOG_SetDirectory("/tmp/qxlogfile/");
}

// A device-information record whose element after the key serial number is
// not "0404": the open does not depend on the record, so it still succeeds
// with the serial number but without COS version and chip serial number.
INSTANTIATE_TEST_SUITE_P(Profiles, Pins, ::testing::Values("legacy", "cos40", "current"));

}  // namespace
}  // namespace bsptest

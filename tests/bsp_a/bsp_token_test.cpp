// Devices, filter, containers and PINs through the real transports and the
// message service, against the virtual token of each card profile.
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BSPLower.h"
#include "BSPProvider.h"
#include "Log.h"
#include "bsp_fixture.h"

// The library's 256-byte filter buffer. The tests read it to see what BSP_SetDeviceFilter stored,
// and zero its first byte to clear the filter. Otherwise the filter stays in force for every later
// test in the process.
extern char g_szFilter[256];

namespace {

using bspa::Bed;

// A filter of several semicolon-separated elements, one of them the label the virtual tokens
// carry. The Filter test expects it to pass, and later uses it as a filter that passes unless the
// application select is refused.
const char kProductFilter[] = "Marvole Quorvanta CSP V5.0 For TOLVA;TOLVA;";

// PINs of a token as delivered / as the tests leave it.
const char kUserPin[] = "36052917";
// SO PIN, verified before each BSP_ReloadPIN in ChangeAndReloadPin.
const char kSoPin[] = "12345678";

// Casts for the byte-pointer arguments of the PIN calls. L counts up to the terminating NUL, which
// is not part of the PIN.
const unsigned char* U(const char* s) { return reinterpret_cast<const unsigned char*>(s); }
uint32_t L(const char* s) { return static_cast<uint32_t>(strlen(s)); }

// ISO/IEC 9797-1 MAC algorithm 1 (padding 2) with OpenSSL, as an
// independent check of the PIN block the token receives.
std::string RefPinBlock(const std::string& pin) {
    // Fixed DES key of the reference MAC. With the zero IV below and single-DES CBC, the last
    // cipher block is the MAC.
    unsigned char key[8] = {0x5C, 0x3A, 0x91, 0xD0, 0x7E, 0x24, 0xB8, 0x6F};
    std::vector<unsigned char> data;
    // The block is the MAC of the PIN's hex text, taken as bytes.
    static const char hx[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char c : pin) { hex += hx[c >> 4]; hex += hx[c & 15]; }
    // Each pair of hex digits is read back into one byte. Every byte of the PIN gave exactly two
    // digits, so no single digit is left over.
    for (size_t i = 0; i + 1 < hex.size() + 1; i += 2) {
        unsigned v = 0;
        sscanf(hex.c_str() + i, "%2x", &v);
        data.push_back(static_cast<unsigned char>(v));
    }
    // Padding method 2 adds one 0x80 byte, then zeros up to a multiple of 8. An 8-byte PIN becomes
    // 8 + 1 + 7 = 16 bytes, two DES blocks.
    data.push_back(0x80);
    while (data.size() % 8) data.push_back(0);
    unsigned char iv[8] = {0}, out[1040];
    int outLen = 0;
    // Loaded once per process through function statics. DES-CBC is fetched from the legacy
    // provider, and the default provider is kept loaded beside it.
    static OSSL_PROVIDER* legacyProv = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* defaultProv = OSSL_PROVIDER_load(nullptr, "default");
    (void)legacyProv;
    (void)defaultProv;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER* des = EVP_CIPHER_fetch(nullptr, "DES-CBC", "provider=legacy");
    std::string res;
    if (des && EVP_EncryptInit_ex(ctx, des, nullptr, key, iv) == 1) {
        // The data is already padded, so the cipher must add nothing. Only EVP_EncryptUpdate runs,
        // and it emits every full block.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, out, &outLen, data.data(), static_cast<int>(data.size()));
        // The last 8 bytes of the CBC output in upper-case hex, so 16 characters whenever the
        // cipher could be set up. If it could not, the result is empty and fails the size check in
        // PinBlockReachesTokenInTheRightForm.
        for (int i = outLen - 8; i < outLen; ++i) { res += hx[out[i] >> 4]; res += hx[out[i] & 15]; }
    }
    EVP_CIPHER_free(des);
    EVP_CIPHER_CTX_free(ctx);
    return res;
}

// Run once per card profile. Each test gets a freshly plugged and prepared token, opened through
// BSP_OpenDevice into dev_, with the trace cleared so the test sees only its own commands.
class BspToken : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        ASSERT_TRUE(Bed().Ok()) << Bed().Error();
        tok_ = bspa::Plug(GetParam());
        ASSERT_GE(tok_.id, 0);
        // Clears any filter another test left, before the token is prepared and opened.
        g_szFilter[0] = '\0';
        std::string why;
        ASSERT_TRUE(bspa::Prepare(tok_, kUserPin, &why)) << why;
        ASSERT_EQ(0u, BSP_OpenDevice(tok_.deviceStr.c_str(), &dev_));
        ASSERT_NE(nullptr, dev_);
        // Drops the commands of Prepare and of the open. OpenFillsIdentity and Filter rely on an
        // empty trace to prove that a call sent nothing.
        Bed().ClearTrace();
    }
    void TearDown() override {
        // The handle is closed before the token is unplugged. Tests that close dev_ themselves set
        // it to null so it is not closed twice.
        if (dev_) BSP_CloseDevice(dev_);
        if (tok_.id >= 0) Bed().Unplug(tok_.id);
    }
    // User PIN verify, giving 0 on success. A third argument of 1 instead of 0 selects the SO PIN,
    // as in ChangeAndReloadPin.
    uint32_t Login() { return BSP_VerifyPIN(dev_, 1, 0, U(kUserPin), L(kUserPin)); }
    // Reads the container table file 0x0002 inside a transaction. The default 456 bytes are six
    // 76-byte records. The vector keeps its full size whatever length the read reports back.
    std::vector<unsigned char> RawTable(uint32_t bytes = 456) {
        std::vector<unsigned char> raw(bytes);
        unsigned int len = bytes;
        CBSPTransaction t(dev_);
        EXPECT_EQ(0u, FSP_ReadBinary(dev_, 0x0002, 0, raw.data(), &len));
        return raw;
    }
    bspa::Token tok_;
    HDEVICE dev_ = nullptr;
};

TEST_P(BspToken, OpenFillsIdentity) {
    tagDEVICE_INFOMATION info{};
    ASSERT_EQ(0u, BSP_GetDeviceInfo(dev_, &info));
    EXPECT_GT(strlen(info.szKeySerialNumber), 0u);
    EXPECT_GT(strlen(info.szChipSerialNumber), 0u);
    EXPECT_STREQ("TOLVA", info.szVenderLabel);
    EXPECT_NE(0u, info.ulCOSVersion);
    // 0x8000000E is the result these tests expect for every refused argument; here it is a null
    // output structure.
    EXPECT_EQ(0x8000000Eu, BSP_GetDeviceInfo(dev_, nullptr));
    // A device string of two characters is refused before the token is touched.
    HDEVICE h = reinterpret_cast<HDEVICE>(1);
    // h is preset to a non-null value, so the check below proves that a refused open writes null.
    EXPECT_EQ(0x8000000Eu, BSP_OpenDevice("01", &h));
    EXPECT_EQ(nullptr, h);
    // The trace was cleared in SetUp and BSP_GetDeviceInfo answers from the handle, so nothing in
    // this test may reach the token.
    EXPECT_TRUE(bspa::Trace(tok_.id).empty());
}

TEST_P(BspToken, Filter) {
    // No filter: passes without a command.
    EXPECT_TRUE(FilterDevice(tok_.deviceStr.c_str()));
    EXPECT_TRUE(bspa::Trace(tok_.id).empty());

    // Elements are compared whole and ignoring case, together with the semicolons around them. The
    // stored filter gets a leading semicolon, so "x;Tolva;y" becomes ";x;Tolva;y" and holds the
    // label between two semicolons.
    struct Case { const char* filter; bool pass; } cases[] = {
        {kProductFilter, true},
        {"tolva;", true},                  // any case; the element's semicolons match
        {"x;Tolva;y", true},
        {"TOLVA", false},                  // ";TOLVA" lacks the closing semicolon
        {"TOLVAX;", false},                // a longer element
        {"OLVA;", false},                  // a suffix
    };
    for (const Case& c : cases) {
        BSP_SetDeviceFilter(c.filter);
        EXPECT_EQ(c.pass, FilterDevice(tok_.deviceStr.c_str())) << c.filter;
    }
    // A filter of 254 characters is ignored; 253 is taken.
    BSP_SetDeviceFilter("TOLVA;");
    std::string longF(254, 'A');
    BSP_SetDeviceFilter(longF.c_str());
    // The stored filter gains a leading semicolon, so 254 characters would make 255. The call is
    // ignored and the previous filter stays.
    EXPECT_STREQ(";TOLVA;", g_szFilter);
    longF.resize(253);
    BSP_SetDeviceFilter(longF.c_str());
    // 253 characters plus the added semicolon make 254 stored.
    EXPECT_EQ(254u, strlen(g_szFilter));
    // An all-'A' filter has no element equal to the label, so the token is hidden.
    EXPECT_FALSE(FilterDevice(tok_.deviceStr.c_str()));

    // The application DF answering 6985 passes; any other refusal hides it.
    Bed().Card(tok_.id)->InjectStatus("00A4000002ADF1", 0x6985, 1);
    // The application select is forced to answer 6985, and the token then passes even under the
    // all-'A' filter still set.
    EXPECT_TRUE(FilterDevice(tok_.deviceStr.c_str()));
    // A 6A82 answer hides the token even under the product filter, which passes without the
    // injection.
    Bed().Card(tok_.id)->InjectStatus("00A4000002ADF1", 0x6A82, 1);
    BSP_SetDeviceFilter(kProductFilter);
    EXPECT_FALSE(FilterDevice(tok_.deviceStr.c_str()));
    Bed().Card(tok_.id)->ClearInjections();

    // Enumeration lists only what passes.
    std::vector<char> list(70000, 0);
    uint32_t count = 0;
    // The list is NUL-separated device strings; count says how many, and the loop below walks them
    // by it.
    ASSERT_EQ(0u, BSP_EnumDevices(list.data(), &count));
    bool found = false;
    for (const char* p = list.data(); count-- > 0; p += strlen(p) + 1) found |= tok_.deviceStr == p;
    EXPECT_TRUE(found);
    // A null list is refused.
    EXPECT_EQ(0x8000000Eu, BSP_EnumDevices(nullptr, &count));
    // Clears the filter for later tests in the process.
    g_szFilter[0] = '\0';
}

TEST_P(BspToken, LabelLengthZeroOrFFPassesAnyFilter) {
    ASSERT_EQ(0u, Login());
    // Byte 4 of file 0x0001 is the label length, as LongestLabel writes it. With 0x00 or 0xFF
    // there, a filter naming nothing of the token still passes.
    for (unsigned char lenByte : {0x00, 0xFF}) {
        {
            CBSPTransaction t(dev_);
            unsigned char b = lenByte;
            unsigned int one = 1;
            // The write has its own transaction scope, which ends before FilterDevice runs.
            ASSERT_EQ(0u, FSP_WriteBinary(dev_, 0x0001, 4, &b, &one));
        }
        BSP_SetDeviceFilter("NOTHING;");
        EXPECT_TRUE(FilterDevice(tok_.deviceStr.c_str())) << int(lenByte);
    }
    g_szFilter[0] = '\0';
}

// A label filling the whole record (71 bytes): the filter compares all of
// it, the handle keeps the first 63 characters, terminated.
TEST_P(BspToken, LongestLabel) {
    ASSERT_EQ(0u, Login());
    std::vector<unsigned char> rec(72, 'L');
    // rec[0] is the length 71, followed by 70 'L' and a final 'Z'. The 'Z' is therefore compared
    // only when the whole label is.
    rec[0] = 71;
    rec[71] = 'Z';
    {
        CBSPTransaction t(dev_);
        unsigned int len = static_cast<unsigned int>(rec.size());
        ASSERT_EQ(0u, FSP_WriteBinary(dev_, 0x0001, 4, rec.data(), &len));
    }
    const std::string label = std::string(70, 'L') + "Z";
    BSP_SetDeviceFilter(("x;" + label + ";y").c_str());
    EXPECT_TRUE(FilterDevice(tok_.deviceStr.c_str()));
    // The first 63 characters alone form a different element, so the filter fails.
    BSP_SetDeviceFilter(("x;" + label.substr(0, 63) + ";y").c_str());
    EXPECT_FALSE(FilterDevice(tok_.deviceStr.c_str()));
    g_szFilter[0] = '\0';
    HDEVICE other = nullptr;
    ASSERT_EQ(0u, BSP_OpenDevice(tok_.deviceStr.c_str(), &other));
    // The handle keeps 63 characters, which drops the 'Z' at position 71.
    EXPECT_EQ(label.substr(0, 63), other->szVenderLabel);
    BSP_CloseDevice(other);
}

TEST_P(BspToken, ContainerTable) {
    ASSERT_EQ(0u, Login());
    std::vector<HCONTAINER> made;
    const std::string name64(64, 'n');
    const std::string name70 = std::string(64, 'm') + "ignored";
    const char* names[] = {"c1", "c2", "c3", "c4", name64.c_str(), name70.c_str()};
    // Six names fill the table. name64 uses all 64 name bytes, and name70 is cut to its first 64.
    for (const char* n : names) {
        HCONTAINER c = nullptr;
        ASSERT_EQ(0u, BSP_CreateContainer(dev_, n, &c)) << n;
        made.push_back(c);
    }
    HCONTAINER extra = nullptr;
    // 0x80000006 is returned for a seventh container once all six records hold names.
    EXPECT_EQ(0x80000006u, BSP_CreateContainer(dev_, "c7", &extra));
    // Six records, the sixth without an end marker; nothing beyond.
    std::vector<unsigned char> raw = RawTable(1140);
    // 1140 bytes are fifteen records' worth. Only the names of records 4 and 5 (offsets 304 and
    // 380) are compared, each 64 bytes with no terminator.
    EXPECT_EQ(0, memcmp(raw.data() + 4 * 76, name64.data(), 64));
    EXPECT_EQ(0, memcmp(raw.data() + 5 * 76, name70.data(), 64));

    // count carries the capacity in and the number written out: 6 gives all six, 3 stops at three.
    uint32_t count = 6;
    std::vector<char> list(6 * 65, 0);
    ASSERT_EQ(0u, BSP_EnumContainers(dev_, list.data(), &count));
    EXPECT_EQ(6u, count);
    uint32_t three = 3;
    ASSERT_EQ(0u, BSP_EnumContainers(dev_, list.data(), &three));
    EXPECT_EQ(3u, three);

    HCONTAINER f = nullptr;
    ASSERT_EQ(0u, BSP_FindContainer(dev_, name64.c_str(), &f));
    char nm[65];
    // A buffer of 64 is refused for a 64-character name, because the terminator needs a 65th byte.
    EXPECT_EQ(0x8000000Eu, BSP_GetContainerName(f, nm, 64));
    ASSERT_EQ(0u, BSP_GetContainerName(f, nm, 65));
    EXPECT_EQ(name64, nm);
    // Preset to 9, so the expected 0 shows the call wrote it; a container without keys reports
    // type 0.
    unsigned char type = 9;
    EXPECT_EQ(0u, BSP_GetContainerType(f, &type));
    EXPECT_EQ(0, type);
    EXPECT_TRUE(bIsEmptyContainer(f));
    BSP_FreeContainer(f);
    ASSERT_EQ(0u, BSP_FindContainer(dev_, name70.c_str(), &f));  // found by its stored 64 characters
    BSP_FreeContainer(f);
    // 0x80000009 is returned for a name not in the table.
    EXPECT_EQ(0x80000009u, BSP_FindContainer(dev_, "nope", &f));

    // Each handle is deleted first, then freed.
    for (HCONTAINER c : made) {
        EXPECT_EQ(0u, BSP_DeleteContainer(c));
        BSP_FreeContainer(c);
    }
    // Deleting the last one leaves one end-marker record.
    raw = RawTable();
    // After the last delete, the first record's 64 name bytes are all 0xFF, which enumeration
    // treats as the end, so count comes back 0.
    for (int i = 0; i < 64; ++i) ASSERT_EQ(0xFF, raw[i]);
    count = 6;
    ASSERT_EQ(0u, BSP_EnumContainers(dev_, list.data(), &count));
    EXPECT_EQ(0u, count);

    HCONTAINER one = nullptr;
    ASSERT_EQ(0u, BSP_CreateContainer(dev_, "only", &one));
    // 0x80000008 is returned for a name already in the table.
    EXPECT_EQ(0x80000008u, BSP_CreateContainer(dev_, "only", &extra));
    EXPECT_EQ(0u, BSP_DeleteContainer(one));
    EXPECT_EQ(0x80000009u, BSP_DeleteContainer(one));  // its name is cleared
    BSP_FreeContainer(one);
    // The table is back to a single end-marker record.
    raw = RawTable();
    EXPECT_EQ(0xFF, raw[0]);
    EXPECT_EQ(0xFF, raw[63]);
}

TEST_P(BspToken, KeyLengthCodesAndFileIds) {
    ASSERT_EQ(0u, Login());
    // One transaction covers the whole test: the table writes, the file creation and the restore
    // at the end.
    CBSPTransaction t(dev_);
    // tab[1] has an all-0xFF name and is the end marker after the single record. Both are written
    // as two records.
    tagCONTAINER tab[6] = {};
    tab[0].hDevice = dev_;
    strcpy(tab[0].szContainerName, "keys");
    tab[0].wSignKeyLen = 2048;
    tab[0].wExchangeKeyLen = 15;
    tab[0].bSignPrivateKeyFileID = 0x10;
    tab[1].hDevice = dev_;
    memset(tab[1].szContainerName, 0xFF, 64);
    ASSERT_EQ(0u, UpdateContainerFile(tab, 2));
    std::vector<unsigned char> raw = RawTable();
    // 2048 is stored as code 0x04 at byte 68 of the record, while 15 is stored unchanged as 0x0F
    // at byte 73.
    EXPECT_EQ(0x04, raw[68]);
    EXPECT_EQ(0x0F, raw[73]);
    tagCONTAINER back[6];
    uint32_t n = 6;
    // Reads back with room for six records. Only "keys" comes before the end marker, so n becomes
    // 1.
    ASSERT_EQ(0u, ReadAndParseContainerFile(dev_, back, &n));
    ASSERT_EQ(1u, n);
    EXPECT_EQ(2048, back[0].wSignKeyLen);
    unsigned char type = 0;
    BSP_GetContainerType(&back[0], &type);
    // The test expects type 2 for this record.
    EXPECT_EQ(2, type);
    n = 5;
    // A capacity of 5 is refused, because the call needs room for six records.
    EXPECT_EQ(0x8000000Eu, ReadAndParseContainerFile(dev_, back, &n));

    // Checked only from COS version 0x40. The record above gives the sign private key file id
    // 0x10.
    if (dev_->ulCOSVersion >= 0x40) {
        unsigned char fid = 0;
        ASSERT_EQ(0u, GetCurrentPriFileId(dev_, 1, 0, &fid));
        EXPECT_EQ(0x12, fid);
        ASSERT_EQ(0u, GetCurrentPriFileId(dev_, 0, 0, &fid));
        EXPECT_EQ(0x11, fid);
    }
    // 0x00EF is never handed out.
    ASSERT_EQ(0u, SetCurrentFileID(dev_, 0xEE));
    FILE_ATTR attr{};
    attr.enumFileType = FILE_CLASS_EF_COMMON;
    attr.ulFileSize = 16;
    attr.bCreateOrReadRight = 0xF0;
    attr.bDeleteOrWriteRight = 0xF0;
    // The current id was set to 0xEE and file 0x00EE now exists, so the next id would be 0xEF. The
    // call is expected to skip that and return 0xF0.
    ASSERT_EQ(0x9000u, ASP_CreateFile(static_cast<HTOKEN>(dev_->hToken), 0x00EE, attr));
    unsigned char fid = 0;
    ASSERT_EQ(0u, GetCurrentFileID(dev_, &fid));
    EXPECT_EQ(0xF0, fid);
    unsigned char stored[2] = {0};
    unsigned int two = 2;
    // Byte 1 of file 0x0004 holds the stored current id.
    ASSERT_EQ(0u, FSP_ReadBinary(dev_, 0x0004, 0, stored, &two));
    EXPECT_EQ(0xF0, stored[1]);
    // The created file is erased, and the table is written back with only an end marker.
    ASP_EraseFile(static_cast<HTOKEN>(dev_->hToken), 0x00EE);
    // Put the table back as delivered.
    memset(tab[0].szContainerName, 0xFF, 64);
    UpdateContainerFile(tab, 1);
}

TEST_P(BspToken, PinArgumentsAndResults) {
    std::string pin128(128, '7'), pin129(129, '7');
    // 129 bytes are over the limit, while 128 are accepted below. Second argument 2, third
    // argument 2 and a null handle are also refused with 0x8000000E, all before any command is
    // sent.
    EXPECT_EQ(0x8000000Eu, BSP_VerifyPIN(dev_, 1, 0, U(pin129.c_str()), 129));
    EXPECT_EQ(0x8000000Eu, BSP_VerifyPIN(dev_, 1, 2, U(kUserPin), L(kUserPin)));
    EXPECT_EQ(0x8000000Eu, BSP_VerifyPIN(dev_, 2, 0, U(kUserPin), L(kUserPin)));
    EXPECT_EQ(0x8000000Eu, BSP_VerifyPIN(nullptr, 1, 0, U(kUserPin), L(kUserPin)));
    EXPECT_EQ(0x8000000Eu, BSP_ChangePIN(dev_, 1, 0, U(kUserPin), L(kUserPin), U(pin129.c_str()), 129));
    EXPECT_TRUE(bspa::Trace(tok_.id).empty()) << "refused arguments reach the token";

    // 128 bytes is a PIN like any other: the token judges it (wrong: 63Cx).
    uint32_t rv = BSP_VerifyPIN(dev_, 1, 0, U(pin128.c_str()), 128);
    // The answer is 63Cx, where x is the remaining tries, so only the upper three digits are
    // compared.
    EXPECT_EQ(0x63C0u, rv & 0xFFF0u) << std::hex << rv;
    // The correct PIN still verifies after the failed try.
    EXPECT_EQ(0u, Login());
}

TEST_P(BspToken, PinBlockReachesTokenInTheRightForm) {
    // Without the encrypted link the trace shows the block itself; compare
    // it with an independent MAC.
    bspa::Token plain = bspa::Plug(std::string(GetParam()) + "+nolink");
    ASSERT_GE(plain.id, 0);
    std::string why;
    ASSERT_TRUE(bspa::Prepare(plain, kUserPin, &why)) << why;
    // The fixture's handle is closed and nulled first, so TearDown does not close it again.
    BSP_CloseDevice(dev_);
    dev_ = nullptr;
    ASSERT_EQ(0u, BSP_OpenDevice(plain.deviceStr.c_str(), &dev_));
    Bed().ClearTrace();
    // Second argument 0, the plain verify. The last traced command starting 0020000008 (VERIFY
    // with 8 data bytes) holds the block in hex after its first 10 characters.
    ASSERT_EQ(0u, BSP_VerifyPIN(dev_, 0, 0, U(kUserPin), L(kUserPin)));
    std::string block = RefPinBlock(kUserPin);
    ASSERT_EQ(16u, block.size());
    std::string sent;
    for (const auto& e : bspa::Trace(plain.id))
        if (e.command.compare(0, 10, "0020000008") == 0) sent = e.command.substr(10);
    unsigned char b[8];
    std::string legacyHex;
    // legacyHex encodes the first 8 characters of the MAC's hex text as bytes; a block starting
    // "A1" gives "4131".
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(block[i]);
    static const char hx[] = "0123456789ABCDEF";
    for (unsigned char c : b) { legacyHex += hx[c >> 4]; legacyHex += hx[c & 15]; }
    bool hasEf = false;
    {
        CBSPTransaction t(dev_);
        // Tokens that have file 0x00EF must receive the MAC itself, and the others the legacy
        // form. The legacy profile is expected to lack that file.
        hasEf = ASP_SelectFile(static_cast<HTOKEN>(dev_->hToken), 0x00EF) == 0x9000;
    }
    EXPECT_EQ(hasEf ? block : legacyHex, sent);
    EXPECT_EQ(std::string(GetParam()) != "legacy", hasEf);

    // An empty plain verify reads the retry state.
    uint32_t rv = BSP_VerifyPIN(dev_, 0, 0, U(""), 0);
    // An empty verify only reads the retry state, so success, 63Cx and 6983 are all accepted.
    EXPECT_TRUE(rv == 0 || (rv & 0xFFF0u) == 0x63C0u || rv == 0x6983u) << std::hex << rv;
    // The second token is closed and unplugged here. TearDown still unplugs tok_ but finds dev_
    // null.
    BSP_CloseDevice(dev_);
    dev_ = nullptr;
    Bed().Unplug(plain.id);
}

TEST_P(BspToken, ChangeAndReloadPin) {
    const char newPin[] = "24681357";
    // The user PIN is changed and then changed back, so the token ends with kUserPin again.
    ASSERT_EQ(0u, BSP_ChangePIN(dev_, 1, 0, U(kUserPin), L(kUserPin), U(newPin), L(newPin)));
    // The old PIN now fails with 63Cx.
    EXPECT_EQ(0x63C0u, BSP_VerifyPIN(dev_, 1, 0, U(kUserPin), L(kUserPin)) & 0xFFF0u);
    EXPECT_EQ(0u, BSP_VerifyPIN(dev_, 1, 0, U(newPin), L(newPin)));
    EXPECT_EQ(0u, BSP_ChangePIN(dev_, 0, 0, U(newPin), L(newPin), U(kUserPin), L(kUserPin)));
    EXPECT_EQ(0u, Login());

    // Reload (after the SO PIN) sets the user PIN without the old one.
    ASSERT_EQ(0u, BSP_VerifyPIN(dev_, 1, 1, U(kSoPin), L(kSoPin)));
    // The SO verify just before is what allows the reload, which sets the user PIN without the old
    // one. A second reload puts kUserPin back.
    ASSERT_EQ(0u, BSP_ReloadPIN(dev_, 1, 0, U(newPin), L(newPin)));
    EXPECT_EQ(0u, BSP_VerifyPIN(dev_, 1, 0, U(newPin), L(newPin)));
    ASSERT_EQ(0u, BSP_VerifyPIN(dev_, 1, 1, U(kSoPin), L(kSoPin)));
    ASSERT_EQ(0u, BSP_ReloadPIN(dev_, 1, 0, U(kUserPin), L(kUserPin)));
    EXPECT_EQ(0u, Login());
}

TEST_P(BspToken, LogsNeverShowPins) {
    std::string dir = bspa::TmpDir() + "/log_" + GetParam();
    // A log directory per profile, so each profile writes its own log file.
    LOG_SetDirectory(dir.c_str());
    std::string mspTrace = "/tmp/qxlogfile/MSP.txt";
    struct stat st{};
    // The message-service trace's size before the calls; only what is appended after it is
    // searched. A missing file counts as size 0.
    off_t before = stat(mspTrace.c_str(), &st) == 0 ? st.st_size : 0;
    const char wrong[] = "97531864";
    // Two wrong verifies, one in each mode, then a correct Login, so both failing and succeeding
    // paths have had a chance to log.
    BSP_VerifyPIN(dev_, 1, 0, U(wrong), L(wrong));
    BSP_VerifyPIN(dev_, 0, 0, U(wrong), L(wrong));
    ASSERT_EQ(0u, Login());
    // A marker written after the PIN calls proves that the file read below is the one the log
    // wrote to.
    LOG(4, __FILE__, __LINE__).WriteLog("marker %s\n", GetParam());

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
    // Neither the PINs nor their reference MAC blocks may appear in the log or in the appended
    // trace. When the trace file is missing, its checks run on an empty string.
    for (const std::string& secret : {std::string(kUserPin), std::string(wrong), RefPinBlock(wrong),
                                      RefPinBlock(kUserPin)}) {
        EXPECT_EQ(std::string::npos, mine.find(secret)) << secret;
        EXPECT_EQ(std::string::npos, trace.find(secret)) << secret;
    }
    // Restores the default log directory.
    LOG_SetDirectory("/tmp/qxlogfile/");
}

// A device-information record whose element after the key serial number is
// not "0404": the open does not depend on the record, so it still succeeds
// with the serial number but without COS version and chip serial number.
TEST(BspDeviceInfo, RecordWithoutTag04StillOpens) {
    ASSERT_TRUE(Bed().Ok()) << Bed().Error();
    // Each profile runs on its own freshly plugged token.
    for (const char* profile : {"legacy+nolink", "cos40+nolink", "current+nolink"}) {
        SCOPED_TRACE(profile);
        bspa::Token tok = bspa::Plug(profile);
        ASSERT_GE(tok.id, 0);
        std::string why;
        ASSERT_TRUE(bspa::Prepare(tok, kUserPin, &why)) << why;
        HDEVICE dev = nullptr;
        ASSERT_EQ(0u, BSP_OpenDevice(tok.deviceStr.c_str(), &dev));
        // The serial from an unaltered open, kept to compare with the altered one.
        const std::string serial = dev->szKeySerialNumber;
        ASSERT_FALSE(serial.empty());
        ASSERT_NE(0u, dev->ulCOSVersion);
        BSP_CloseDevice(dev);
        dev = nullptr;

        // Frame: tag, length (2), then 01 02 .. .. 02 02 .. .. 03 L serial 04 04 ...
        // Counted on the testbed's worker thread.
        auto rewritten = std::make_shared<std::atomic<int>>(0);
        // The counter is shared because the filter runs on the testbed's worker thread and holds
        // its own copy of the pointer. The count stays valid and is read atomically.
        Bed().SetFrameFilter(tok.id, [rewritten](vt::Bytes& f) {
            if (f.size() < 14 || f[3] != 0x01 || f[4] != 0x02 || f[7] != 0x02 || f[8] != 0x02 || f[11] != 0x03)
                return;
            // t4 is the index of the element after the serial: 13 header bytes plus the serial
            // length in f[12]. A 16-byte serial gives t4 = 29.
            const size_t t4 = 13 + f[12];
            if (t4 + 1 < f.size() && f[t4] == 0x04 && f[t4 + 1] == 0x04) {
                // Changing tag 0x04 to 0x14 hides the element that carries the COS version and the
                // chip serial number.
                f[t4] = 0x14;
                ++*rewritten;
            }
        });
        ASSERT_EQ(0u, BSP_OpenDevice(tok.deviceStr.c_str(), &dev));
        ASSERT_NE(nullptr, dev);
        // At least one frame was rewritten, so the open really saw the altered record.
        EXPECT_GE(rewritten->load(), 1);
        tagDEVICE_INFOMATION info{};
        ASSERT_EQ(0u, BSP_GetDeviceInfo(dev, &info));
        EXPECT_EQ(serial, info.szKeySerialNumber);
        EXPECT_EQ(0u, info.ulCOSVersion);
        EXPECT_EQ(0u, info.ulCOSBranchVersion);
        EXPECT_EQ(0u, info.ulCOSType);
        EXPECT_STREQ("", info.szChipSerialNumber);
        EXPECT_STREQ("TOLVA", info.szVenderLabel);
        {
            CBSPTransaction t(dev);
            // Reading the device information directly fails with 0x8000000F, whereas the open
            // above still succeeded.
            EXPECT_EQ(0x8000000Fu, GetDeviceInfo(dev));
        }
        BSP_CloseDevice(dev);
        // The filter is removed before the token is unplugged.
        Bed().SetFrameFilter(tok.id, nullptr);
        Bed().Unplug(tok.id);
    }
}

// Each BspToken test runs once for each of the three profiles.
INSTANTIATE_TEST_SUITE_P(Profiles, BspToken, ::testing::Values("legacy", "cos40", "current"));

}  // namespace

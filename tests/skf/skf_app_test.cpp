// Application, file, container and certificate exports against a virtual
// token; certificates are made with OpenSSL.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "skf_fixture.h"

namespace {

using skft::Bed;
using skft::SkfTest;

// Builds a self-signed certificate with a fresh 1024-bit RSA key and a one-hour validity (version
// value 2 is X.509 v3); it returns an empty vector if key or certificate creation or signing
// fails.
std::vector<BYTE> MakeCertificate(const char* cn) {
    std::vector<BYTE> der;
    EVP_PKEY* key = EVP_RSA_gen(1024);
    X509* x = X509_new();
    if (!key || !x) return der;
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    if (X509_sign(x, key, EVP_sha256()) > 0) {
        // The first i2d_X509 call only measures the encoding; the second writes into der and
        // advances p.
        int n = i2d_X509(x, nullptr);
        der.resize(n);
        unsigned char* p = der.data();
        i2d_X509(x, &p);
    }
    X509_free(x);
    EVP_PKEY_free(key);
    return der;
}

// Walks a list of NUL-terminated names and stops at n bytes or at an empty name. For example,
// "ab\0c\0\0" with n = 6 gives {"ab", "c"}.
std::set<std::string> SplitList(const char* p, size_t n) {
    std::set<std::string> out;
    for (size_t i = 0; i < n && p[i];) {
        std::string s(p + i);
        out.insert(s);
        i += s.size() + 1;
    }
    return out;
}

class AppTest : public SkfTest {
protected:
    // Each test starts on a "current" token with QXKEY open but no PIN verified; id_ keeps the
    // test bed's index for that token.
    void SetUp() override {
        SkfTest::SetUp();
        dev_ = PlugAndConnect("current", &id_);
        ASSERT_NE(nullptr, dev_);
        char name[] = "QXKEY";
        ASSERT_EQ(SAR_OK, SKF_OpenApplication(dev_, name, &app_));
    }
    // Containers are closed before the application that holds them.
    void TearDown() override {
        for (HCONTAINER c : conts_) SKF_CloseContainer(c);
        if (app_) SKF_CloseApplication(app_);
        SkfTest::TearDown();
    }
    // The name is copied because SKF_CreateContainer takes char*; every handle it returns is kept
    // so that TearDown closes it.
    HCONTAINER Create(const std::string& name) {
        HCONTAINER h = nullptr;
        std::string n = name;
        EXPECT_EQ(SAR_OK, SKF_CreateContainer(app_, &n[0], &h)) << name;
        if (h) conts_.push_back(h);
        return h;
    }
    std::set<std::string> Containers() {
        ULONG size = 0;
        EXPECT_EQ(SAR_OK, SKF_EnumContainer(app_, nullptr, &size));
        // One extra zero byte guarantees SplitList finds a terminator even if the reported list
        // lacks its final NUL.
        std::vector<char> buf(size + 1, 0);
        EXPECT_EQ(SAR_OK, SKF_EnumContainer(app_, buf.data(), &size));
        return SplitList(buf.data(), size);
    }
    // Reaches the base-layer container behind an SKF container handle, or returns null if the
    // handle is not a container.
    static BSP_HCONTAINER BspContainer(HCONTAINER h) {
        void* obj = nullptr;
        if (!lookup_handle(&g_HandleTable, reinterpret_cast<SKF_HANDLE_VALUE>(h), CONT_CTX, &obj)) return nullptr;
        return static_cast<tagContCtx*>(obj)->hCon;
    }

    int id_ = -1;
    DEVHANDLE dev_ = nullptr;
    HAPPLICATION app_ = nullptr;
    std::vector<HCONTAINER> conts_;
};

TEST_F(AppTest, ApplicationsListAndOpen) {
    ULONG size = 0;
    ASSERT_EQ(SAR_OK, SKF_EnumApplication(dev_, nullptr, &size));
    // At least one name must be listed, so that size - 1 below is a real, too-small length.
    ASSERT_GT(size, 1u);
    std::vector<char> buf(size);
    ULONG shortSize = size - 1;
    EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_EnumApplication(dev_, buf.data(), &shortSize));
    ASSERT_EQ(SAR_OK, SKF_EnumApplication(dev_, buf.data(), &size));
    std::set<std::string> apps = SplitList(buf.data(), size);
    ASSERT_EQ(1u, apps.size());
    std::string listed = *apps.begin();
    HAPPLICATION again = nullptr;
    ASSERT_EQ(SAR_OK, SKF_OpenApplication(dev_, &listed[0], &again));
    EXPECT_EQ(SAR_OK, SKF_CloseApplication(again));
    // The same handle cannot be closed twice.
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_CloseApplication(again));

    char missing[] = "NOAPP";
    EXPECT_EQ(SAR_APPLICATION_NOT_EXISTS, SKF_OpenApplication(dev_, missing, &again));
    char name[] = "QXKEY";
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_OpenApplication(dev_, name, nullptr));
}

TEST_F(AppTest, FilesNamesRightsAndData) {
    ASSERT_TRUE(LoginUser(dev_));
    std::string n32(32, 'f'), n33(33, 'g');
    EXPECT_EQ(SAR_NAMELENERR, SKF_CreateFile(app_, &n33[0], 16, 0xFF, 0xFF));
    ASSERT_EQ(SAR_OK, SKF_CreateFile(app_, &n32[0], 64, SECURE_ADM_ACCOUNT, SECURE_USER_ACCOUNT));
    EXPECT_EQ(SAR_FILE_ALREADY_EXIST, SKF_CreateFile(app_, &n32[0], 64, 0xFF, 0xFF));
    // This 32-character name has an allowed length, yet the test expects SAR_FAIL with these
    // rights.
    EXPECT_EQ(SAR_FAIL, SKF_CreateFile(app_, &n33[1], 64, 0x02, 0xFF));

    FILEATTRIBUTE attr;
    ASSERT_EQ(SAR_OK, SKF_GetFileInfo(app_, &n32[0], &attr));
    EXPECT_EQ(64u, attr.FileSize);
    EXPECT_EQ(static_cast<ULONG>(SECURE_ADM_ACCOUNT), attr.ReadRights);
    EXPECT_EQ(static_cast<ULONG>(SECURE_USER_ACCOUNT), attr.WriteRights);
    // The reported name keeps only the first 31 of the 32 characters.
    EXPECT_EQ(n32.substr(0, 31), std::string(attr.FileName));

    char data_name[] = "notes";
    ASSERT_EQ(SAR_OK, SKF_CreateFile(app_, data_name, 300, 0xFF, 0xFF));
    std::vector<BYTE> data(300);
    // Index times 7, truncated to a byte, so that a read with an offset or order error would show
    // up as a mismatch.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 7);
    ASSERT_EQ(SAR_OK, SKF_WriteFile(app_, data_name, 0, data.data(), 300));
    std::vector<BYTE> back(300);
    ULONG len = 300;
    ASSERT_EQ(SAR_OK, SKF_ReadFile(app_, data_name, 0, 300, back.data(), &len));
    EXPECT_EQ(300u, len);
    EXPECT_EQ(data, back);

    ULONG size = 0;
    ASSERT_EQ(SAR_OK, SKF_EnumFiles(app_, nullptr, &size));
    std::vector<char> list(size);
    ASSERT_EQ(SAR_OK, SKF_EnumFiles(app_, list.data(), &size));
    EXPECT_EQ((std::set<std::string>{n32, "notes"}), SplitList(list.data(), size));

    ASSERT_EQ(SAR_OK, SKF_DeleteFile(app_, data_name));
    EXPECT_EQ(SAR_FAIL, SKF_DeleteFile(app_, data_name));
    EXPECT_EQ(SAR_FAIL, SKF_ReadFile(app_, data_name, 0, 4, back.data(), &len));
}

TEST_F(AppTest, ContainerNamesLimitsAndListing) {
    ASSERT_TRUE(LoginUser(dev_));
    HCONTAINER h = nullptr;
    char empty[] = "";
    EXPECT_EQ(SAR_NAMELENERR, SKF_CreateContainer(app_, empty, &h));
    std::string n65(65, 'c'), n64(64, 'd');
    EXPECT_EQ(SAR_NAMELENERR, SKF_CreateContainer(app_, &n65[0], &h));
    EXPECT_EQ(SAR_NAMELENERR, SKF_OpenContainer(app_, &n65[0], &h));
    // A null handle pointer is reported as SAR_INVALIDHANDLEERR, not as a parameter error.
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_CreateContainer(app_, &n64[0], nullptr));
    ASSERT_NE(nullptr, Create(n64));
    ASSERT_EQ(SAR_OK, SKF_OpenContainer(app_, &n64[0], &h));
    // Kept so that TearDown closes this second handle too.
    conts_.push_back(h);
    EXPECT_EQ(SAR_FILE_ALREADY_EXIST, SKF_CreateContainer(app_, &n64[0], &h));

    for (int i = 1; i < 6; ++i) ASSERT_NE(nullptr, Create("c" + std::to_string(i)));
    char seventh[] = "c7";
    // n64 plus c1 to c5 make six containers, so a seventh is refused.
    EXPECT_EQ(SAR_REACH_MAX_CONTAINER_COUNT, SKF_CreateContainer(app_, seventh, &h));

    ULONG size = 0;
    ASSERT_EQ(SAR_OK, SKF_EnumContainer(app_, nullptr, &size));
    // 64 characters plus NUL give 65, each of the five two-character names with NUL gives 3, and a
    // final NUL closes the list: 65 + 15 + 1 = 81.
    EXPECT_EQ(65u + 5 * 3 + 1, size);
    std::vector<char> buf(size);
    ULONG shortSize = size - 1;
    EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_EnumContainer(app_, buf.data(), &shortSize));

    char c3[] = "c3";
    ASSERT_EQ(SAR_OK, SKF_DeleteContainer(app_, c3));
    EXPECT_EQ(0u, Containers().count("c3"));
    EXPECT_EQ(SAR_FILE_NOT_EXIST, SKF_OpenContainer(app_, c3, &h));
    EXPECT_EQ(SAR_FILE_NOT_EXIST, SKF_DeleteContainer(app_, c3));
    // A container handle is not an application handle.
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_EnumContainer(conts_[0], nullptr, &size));
}

TEST_F(AppTest, CertificateRoundTripNeedsLogin) {
    ASSERT_TRUE(LoginUser(dev_));
    HCONTAINER h = Create("cert");
    ASSERT_NE(nullptr, h);
    // Clear the token's security state (CLEAR SECURITY STATE).
    BYTE clear[] = {0x80, 0xC4, 0x00, 0x00, 0x00};
    BYTE answer[8];
    ULONG answerLen = sizeof answer;
    ASSERT_EQ(SAR_OK, SKF_Transmit(dev_, clear, sizeof clear, answer, &answerLen));
    std::vector<BYTE> cert = MakeCertificate("SKF test");
    ASSERT_FALSE(cert.empty());
    // Without a verified PIN the token is not asked and the container stays.
    EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_ImportCertificate(h, TRUE, cert.data(), static_cast<ULONG>(cert.size())));
    EXPECT_EQ(1u, Containers().count("cert"));

    ASSERT_TRUE(LoginUser(dev_));
    ASSERT_EQ(SAR_OK, SKF_ImportCertificate(h, TRUE, cert.data(), static_cast<ULONG>(cert.size())));
    ULONG len = 0;
    // A null buffer asks only for the length.
    ASSERT_EQ(SAR_OK, SKF_ExportCertificate(h, TRUE, nullptr, &len));
    EXPECT_EQ(cert.size(), len);
    std::vector<BYTE> out(len);
    ULONG shortLen = len - 1;
    EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_ExportCertificate(h, TRUE, out.data(), &shortLen));
    // The import used TRUE and this export uses FALSE, yet the test expects the same bytes back.
    ASSERT_EQ(SAR_OK, SKF_ExportCertificate(h, FALSE, out.data(), &len));
    EXPECT_EQ(cert, out);
    const unsigned char* p = out.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(out.size()));
    EXPECT_NE(nullptr, x);
    X509_free(x);
}

TEST_F(AppTest, ImportRemovesSiblingsOfItsTypeAndTheFlagChoosesOnExport) {
    ASSERT_TRUE(LoginUser(dev_));
    HCONTAINER a = Create("rsaA"), b = Create("rsaB"), s = Create("sm2C");
    ASSERT_TRUE(a && b && s);
    // rsaA gets one pair and rsaB two; sm2C gets a pair created with a different second argument,
    // which gives it type 2 below.
    ASSERT_EQ(0u, BSP_GenerateKeyPair(BspContainer(a), 1024, 2));
    ASSERT_EQ(0u, BSP_GenerateKeyPair(BspContainer(b), 1024, 2));
    ASSERT_EQ(0u, BSP_GenerateKeyPair(BspContainer(b), 1024, 1));
    ASSERT_EQ(0u, BSP_GenerateKeyPair(BspContainer(s), 15, 2));
    ULONG type = 0;
    ASSERT_EQ(SAR_OK, SKF_GetContainerType(b, &type));
    EXPECT_EQ(1u, type);
    ASSERT_EQ(SAR_OK, SKF_GetContainerType(s, &type));
    EXPECT_EQ(2u, type);

    std::vector<BYTE> signCert = MakeCertificate("sign"), encCert = MakeCertificate("enc");
    ASSERT_EQ(SAR_OK, SKF_ImportCertificate(b, FALSE, encCert.data(), static_cast<ULONG>(encCert.size())));
    // Importing into rsaB removes rsaA, which has the same type, but keeps sm2C.
    EXPECT_EQ((std::set<std::string>{"rsaB", "sm2C"}), Containers());
    ASSERT_EQ(SAR_OK, SKF_ImportCertificate(b, TRUE, signCert.data(), static_cast<ULONG>(signCert.size())));
    // The flag chooses the certificate.
    for (BOOL sign : {FALSE, TRUE}) {
        std::vector<BYTE> out(4096);
        ULONG len = static_cast<ULONG>(out.size());
        ASSERT_EQ(SAR_OK, SKF_ExportCertificate(b, sign, out.data(), &len));
        out.resize(len);
        EXPECT_EQ(sign ? signCert : encCert, out);
    }
}

TEST_F(AppTest, SigningCertificateGoesBesideTheOnlyKey) {
    ASSERT_TRUE(LoginUser(dev_));
    HCONTAINER h = Create("exchOnly");
    ASSERT_NE(nullptr, h);
    // Only the pair with the last argument 1 exists, and the signing certificate is expected to be
    // stored beside it, in base-layer slot 1.
    ASSERT_EQ(0u, BSP_GenerateKeyPair(BspContainer(h), 1024, 1));
    std::vector<BYTE> cert = MakeCertificate("exch");
    ASSERT_EQ(SAR_OK, SKF_ImportCertificate(h, TRUE, cert.data(), static_cast<ULONG>(cert.size())));
    std::vector<BYTE> out(4096);
    uint32_t len = static_cast<uint32_t>(out.size());
    ASSERT_EQ(0u, BSP_ExportCert(BspContainer(h), 1, out.data(), &len));
    out.resize(len);
    EXPECT_EQ(cert, out);
}

TEST_F(AppTest, RefusedImportRemovesTheContainer) {
    ASSERT_TRUE(LoginUser(dev_));
    HCONTAINER keep = Create("keep");
    HCONTAINER h = Create("doomed");
    ASSERT_TRUE(keep && h);
    std::vector<BYTE> cert = MakeCertificate("full");
    // The token answers a command starting with 80E0 with status 0x6A84; the import reports that
    // as SAR_NO_ROOM, and the injection is cleared so that the later listing is unaffected.
    Bed().Card(id_)->InjectStatus("80E0", 0x6A84, 1);
    EXPECT_EQ(SAR_NO_ROOM, SKF_ImportCertificate(h, TRUE, cert.data(), static_cast<ULONG>(cert.size())));
    Bed().Card(id_)->ClearInjections();
    // The container whose import failed is deleted, and its sibling stays.
    EXPECT_EQ((std::set<std::string>{"keep"}), Containers());
    ULONG type = 0;
    // The handle stays open; the container behind it is gone.
    EXPECT_EQ(SAR_OK, SKF_GetContainerType(h, &type));
}

}  // namespace

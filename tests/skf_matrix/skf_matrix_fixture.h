// The client-flow suites' frame, over the shared variants and stand-ins of
// skf_matrix_common.h: the exports they use resolved by name with dlopen(),
// list and certificate helpers, and a fixture that plugs one token of the
// variant. Included by one test source per binary.
#pragma once

#include <dlfcn.h>
#include <poll.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <gtest/gtest.h>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>
#include "Testbed.h"
#include "skf_matrix_common.h"
#include "skfapi.h"

namespace skfmx {

// ---- the library, resolved by name ----

#define SKF_FUNCTIONS(X)                                                                                          \
    X(SKF_EnumDev) X(SKF_ConnectDev) X(SKF_DisConnectDev) X(SKF_GetDevInfo) X(SKF_Transmit) X(SKF_GetPINInfo)    \
    X(SKF_VerifyPIN) X(SKF_EnumApplication) X(SKF_OpenApplication) X(SKF_CloseApplication) X(SKF_CreateFile)     \
    X(SKF_EnumFiles) X(SKF_GetFileInfo) X(SKF_ReadFile) X(SKF_WriteFile) X(SKF_CreateContainer)                  \
    X(SKF_DeleteContainer) X(SKF_CloseContainer) X(SKF_EnumContainer) X(SKF_ImportCertificate)                   \
    X(SKF_ExportCertificate) X(InitUsbKey) X(GetUsbkeySN) X(SKF_DeleteApplication) X(SKF_SetLabel) \
    X(SKF_OpenContainer)

// Base-layer exports a client may use where the SKF set offers nothing yet
// (a second application, keys without generation); handles are opaque here.
using PfnBspOpenDevice = uint32_t (*)(const char*, void**);
using PfnBspCloseDevice = void (*)(void*);
using PfnBspCreateApplication = uint32_t (*)(void*, const char*, const char*, unsigned char, const char*,
                                             unsigned char, unsigned long, void**);
using PfnBspCloseApplication = uint32_t (*)(void*);
using PfnBspFindContainer = uint32_t (*)(void*, const char*, void**);
using PfnBspFreeContainer = uint32_t (*)(void*);
using PfnBspImportKey = uint32_t (*)(void*, unsigned char, unsigned char, const unsigned char*, uint32_t, uint32_t);
// Listed with explicit pointer types rather than decltype, so they need no declaration in scope;
// they are still required, and one missing name keeps g_api null.
#define BSP_FUNCTIONS(X)                                                                                          \
    X(BSP_OpenDevice, PfnBspOpenDevice) X(BSP_CloseDevice, PfnBspCloseDevice)                                     \
    X(BSP_CreateApplication, PfnBspCreateApplication) X(BSP_CloseApplication, PfnBspCloseApplication)            \
    X(BSP_FindContainer, PfnBspFindContainer) X(BSP_FreeContainer, PfnBspFreeContainer)                           \
    X(BSP_ImportKey, PfnBspImportKey)

// The SKF slots take their types from the declarations, and the base-layer slots take theirs from
// the Pfn aliases; all start null.
struct Api {
#define X(name) decltype(&::name) name = nullptr;
    SKF_FUNCTIONS(X)
#undef X
#define X(name, type) type name = nullptr;
    BSP_FUNCTIONS(X)
#undef X
};

// Inline so the header can define them; g_api becomes non-null only once FillApi has found every
// name.
inline const Api* g_api = nullptr;
inline std::string g_loadError;
using skfmatrix::g_manager;

// &= keeps resolving after a miss, so `missing` lists every absent export from both sets.
inline bool FillApi(void* lib, Api& api, std::string& missing) {
    bool all = true;
#define X(name) all &= skfmatrix::Resolve(lib, #name, api.name, missing);
    SKF_FUNCTIONS(X)
#undef X
#define X(name, type) all &= skfmatrix::Resolve(lib, #name, api.name, missing);
    BSP_FUNCTIONS(X)
#undef X
    return all;
}
inline const auto* g_env =
    ::testing::AddGlobalTestEnvironment(new skfmatrix::LibraryEnvironment<Api>(FillApi, &g_api, &g_loadError));

using skfmatrix::Bed;
using skfmatrix::Profile;
using skfmatrix::Variant;
using skfmatrix::VariantName;
using skfmatrix::Variants;

// ---- helpers ----

inline std::vector<BYTE> MakeCertificate(const char* cn) {
    // Builds a self-signed certificate: a fresh 1024-bit RSA key, version value 2 (X.509 v3),
    // serial 42, valid from now for one hour, the CN as both subject and issuer, signed with
    // SHA-256. Any failure returns an empty vector.
    std::vector<BYTE> der;
    EVP_PKEY* key = EVP_RSA_gen(1024);
    X509* x = X509_new();
    if (key && x) {
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 42);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
        X509_set_issuer_name(x, name);
        X509_set_pubkey(x, key);
        if (X509_sign(x, key, EVP_sha256()) > 0) {
            // i2d_X509 is called twice: first with null to learn the length, then to write into
            // der, which advances p.
            int n = i2d_X509(x, nullptr);
            if (n > 0) {
                der.resize(static_cast<size_t>(n));
                unsigned char* p = der.data();
                i2d_X509(x, &p);
            }
        }
    }
    X509_free(x);
    EVP_PKEY_free(key);
    return der;
}

// A double-NUL-terminated name list as a vector (order kept).
inline std::vector<std::string> SplitList(const char* p, size_t n) {
    // Stops at n or at an empty entry, that is, the second NUL: for "A\0BC\0\0" with n 6 it yields
    // A and BC. strnlen keeps an unterminated last entry within n.
    std::vector<std::string> out;
    for (size_t i = 0; i < n && p[i];) {
        std::string s(p + i, strnlen(p + i, n - i));
        out.push_back(s);
        i += s.size() + 1;
    }
    return out;
}

// Calls a list export twice (size, then data) and splits the answer.
template <typename H, typename Fn>
std::vector<std::string> List(Fn fn, H h, ULONG* rvOut) {
    // The first call passes a null buffer to learn the size. The buffer gets one extra zero byte
    // so that a list filling all `size` bytes is still terminated. On either failure the code
    // stays in *rvOut and the list is empty.
    ULONG size = 0;
    *rvOut = fn(h, nullptr, &size);
    if (*rvOut != SAR_OK) return {};
    std::vector<char> buf(size + 1, 0);
    *rvOut = fn(h, buf.data(), &size);
    if (*rvOut != SAR_OK) return {};
    return SplitList(buf.data(), size);
}

// Runs the owner's tool with `input` on standard input; its exit status.
inline int RunTool(const std::vector<std::string>& args, const std::string& input) {
    return skfmatrix::RunTool(TOLVA_TOOL_PATH, args, input);
}

// A fixed-width text field up to its first NUL, or all n bytes if there is none.
inline std::string Field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

inline bool IsUpperHex(const BYTE* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!strchr("0123456789ABCDEF", p[i]) || p[i] == 0) return false;
    return true;
}

// ---- the flow ----

class SkfMatrix : public ::testing::TestWithParam<Variant> {
protected:
    // Plugs a fresh token for each test; tokens whose private-key and erase commands wait for the
    // owner's key get a ConfirmAfter policy so those commands are answered.
    void SetUp() override {
        ASSERT_NE(nullptr, g_api) << "cannot load " << SKF_TEST_LIB << ": " << g_loadError;
        ASSERT_TRUE(g_manager && g_manager->Running()) << "no manager stand-in";
        ASSERT_TRUE(Bed().Ok()) << Bed().Error();
        const Variant& v = GetParam();
        id_ = skfmatrix::PlugVariant(v, "mx");
        ASSERT_GE(id_, 0);
        // The owner confirms quickly where the token asks for its key.
        if (v.profile.ownerKey) Bed().SetKeyPolicy(id_, vt::KeyPolicy::ConfirmAfter, 50);
    }
    // Releases in reverse order of acquisition: the application, then the device, then the token.
    void TearDown() override {
        if (app_) api().SKF_CloseApplication(app_);
        if (dev_) api().SKF_DisConnectDev(dev_);
        if (id_ >= 0 && Bed().IsPlugged(id_)) Bed().Unplug(id_);
    }
    static const Api& api() { return *g_api; }

    // The name the library lists for the token's current plug.
    std::string TokenName() const { return Bed().MspDeviceString(id_); }

    // Lists the tokens, expects exactly ours and connects to it.
    void EnumAndConnect() {
        ULONG rv = 0;
        // TRUE fills the handle position of List. The answer must be exactly one name, the bed's
        // device string for this plug, so a token left over from an earlier test fails here.
        std::vector<std::string> devs = List(api().SKF_EnumDev, TRUE, &rv);
        ASSERT_EQ(SAR_OK, rv);
        ASSERT_EQ(std::vector<std::string>{TokenName()}, devs);
        std::string name = devs[0];
        ASSERT_EQ(SAR_OK, api().SKF_ConnectDev(&name[0], &dev_));
        ASSERT_NE(nullptr, dev_);
    }

    void OpenTheApplication() {
        ULONG rv = 0;
        std::vector<std::string> apps = List(api().SKF_EnumApplication, dev_, &rv);
        ASSERT_EQ(SAR_OK, rv);
        // The token must hold exactly one application, QXKEY, which is then opened by the listed
        // name.
        ASSERT_EQ(std::vector<std::string>{"QXKEY"}, apps);
        ASSERT_EQ(SAR_OK, api().SKF_OpenApplication(dev_, &apps[0][0], &app_));
        ASSERT_NE(nullptr, app_);
    }

    // Sentinel for ExpectPinInfo meaning the remaining count must equal whatever maximum the token
    // reports.
    static constexpr ULONG kAllTries = 0xFFFFFFFFu;  // remaining == maximum
    std::vector<std::string> Containers() {
        ULONG rv = 0;
        std::vector<std::string> names = List(api().SKF_EnumContainer, app_, &rv);
        // EXPECT rather than ASSERT so the helper can return a value; on failure the list is
        // empty.
        EXPECT_EQ(SAR_OK, rv);
        return names;
    }

    void ExpectPinInfo(ULONG wantRemain, ULONG* maxOut = nullptr) {
        ULONG max = 0, remain = 0;
        // Starts at 7 so a call that leaves the default flag untouched fails the 0-or-1 check.
        BOOL def = 7;
        ASSERT_EQ(SAR_OK, api().SKF_GetPINInfo(app_, USER_TYPE, &max, &remain, &def));
        EXPECT_GT(max, 0u);
        EXPECT_LE(max, 15u);  // one nibble on the token
        EXPECT_EQ(wantRemain == kAllTries ? max : wantRemain, remain);
        EXPECT_TRUE(def == 0 || def == 1) << def;
        if (maxOut) *maxOut = max;
    }

    std::vector<BYTE> ReadAll(const char* file, ULONG offset, ULONG size) {
        std::string n = file;
        // Oversized by 16 bytes and filled with 0xEE; a reported length beyond `size` yields an
        // empty result rather than stray bytes.
        std::vector<BYTE> out(size + 16, 0xEE);
        ULONG len = size;
        EXPECT_EQ(SAR_OK, api().SKF_ReadFile(app_, &n[0], offset, size, out.data(), &len));
        out.resize(len <= size ? len : 0);
        return out;
    }

    int id_ = -1;
    DEVHANDLE dev_ = nullptr;
    HAPPLICATION app_ = nullptr;
};

}  // namespace skfmx

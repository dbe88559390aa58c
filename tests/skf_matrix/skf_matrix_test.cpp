// One client flow through the shared library, as a program that dlopen()s it
// sees it, run against every variant of the virtual token: transport
// (bulk-only, HID) x encrypted link (on, off) x card profile (legacy, cos40,
// current). HID costs about 0.2 s per command under umockdev (hundreds of
// ioctls per frame), so only two HID variants run, and those skip the steps
// whose commands do not differ between transports (initialisation,
// containers and certificates, a second read, the serial-number look-up).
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
#include "skfapi.h"

namespace {

// ---- the library, resolved by name ----

#define SKF_FUNCTIONS(X)                                                                                          \
    X(SKF_EnumDev) X(SKF_ConnectDev) X(SKF_DisConnectDev) X(SKF_GetDevInfo) X(SKF_Transmit) X(SKF_GetPINInfo)    \
    X(SKF_VerifyPIN) X(SKF_EnumApplication) X(SKF_OpenApplication) X(SKF_CloseApplication) X(SKF_CreateFile)     \
    X(SKF_EnumFiles) X(SKF_GetFileInfo) X(SKF_ReadFile) X(SKF_WriteFile) X(SKF_CreateContainer)                  \
    X(SKF_DeleteContainer) X(SKF_CloseContainer) X(SKF_EnumContainer) X(SKF_ImportCertificate)                   \
    X(SKF_ExportCertificate) X(InitUsbKey) X(GetUsbkeySN)

struct Api {
#define X(name) decltype(&::name) name = nullptr;
    SKF_FUNCTIONS(X)
#undef X
};

const Api* g_api = nullptr;
std::string g_loadError;

// A running manager holds a lock on its lock file. A child process stands in
// for it, so that the library neither starts the (scratch) manager script
// nor pauses for it on load and on each PIN verification.
pid_t g_manager = -1;

void StartManagerStandIn() {
    std::filesystem::create_directories(SKF_MANAGER_DIR);
    std::string lock = std::string(SKF_MANAGER_DIR) + "/qxtolvalockfile";
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        char ok = fd >= 0 && lockf(fd, F_LOCK, 0) == 0 ? '1' : '0';
        if (write(ready[1], &ok, 1) != 1 || ok != '1') _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char ok = '0';
    if (pid > 0 && read(ready[0], &ok, 1) == 1 && ok == '1') {
        g_manager = pid;
    } else if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    close(ready[0]);
}

class LibraryEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        StartManagerStandIn();
        handle_ = dlopen(SKF_TEST_LIB, RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            g_loadError = dlerror();
            return;
        }
        static Api api;
        bool all = true;
#define X(name)                                                                   \
    api.name = reinterpret_cast<decltype(api.name)>(dlsym(handle_, #name));      \
    if (!api.name) {                                                              \
        g_loadError += std::string(" missing ") + #name;                          \
        all = false;                                                              \
    }
        SKF_FUNCTIONS(X)
#undef X
        if (all) g_api = &api;
    }
    void TearDown() override {
        g_api = nullptr;
        if (handle_) dlclose(handle_);
        if (g_manager > 0) {
            kill(g_manager, SIGTERM);
            waitpid(g_manager, nullptr, 0);
        }
    }

private:
    void* handle_ = nullptr;
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

vt::Testbed& Bed() {
    static vt::Testbed* bed = new vt::Testbed();  // lives for the process
    return *bed;
}

// ---- variants ----

struct Profile {
    const char* base;
    bool ownerKey;        // private-key and erase commands wait for the owner's key
    bool blank;           // delivered without an application
    bool caSerial;        // delivered with the certificate-authority serial (SKF's serial number)
    const char* userPin;  // user PIN after InitUsbKey
};

// legacy tokens are formatted by the host's script, which sets its own user
// PIN; cos40 and current return to their factory contents.
constexpr Profile kLegacy{"legacy", false, true, false, "590417"};
constexpr Profile kCos40{"cos40", true, false, true, "36052917"};
constexpr Profile kCurrent{"current", true, false, true, "36052917"};

struct Variant {
    vt::Link link;
    bool encrypted;
    Profile profile;
    bool full;  // false: only the steps whose framing differs by transport
};

std::string VariantName(const ::testing::TestParamInfo<Variant>& info) {
    const Variant& v = info.param;
    return std::string(v.link == vt::Link::Hid ? "hid_" : "bot_") + v.profile.base +
           (v.encrypted ? "_link" : "_nolink");
}

void PrintTo(const Variant& v, std::ostream* os) { *os << VariantName({v, 0}); }

std::vector<Variant> Variants() {
    std::vector<Variant> out;
    for (const Profile& p : {kLegacy, kCos40, kCurrent})
        for (bool enc : {true, false}) out.push_back({vt::Link::Bot, enc, p, true});
    // HID: one modern token with the link, one old token without.
    out.push_back({vt::Link::Hid, true, kCurrent, false});
    out.push_back({vt::Link::Hid, false, kLegacy, false});
    return out;
}

// ---- helpers ----

std::vector<BYTE> MakeCertificate(const char* cn) {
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
std::vector<std::string> SplitList(const char* p, size_t n) {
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
    ULONG size = 0;
    *rvOut = fn(h, nullptr, &size);
    if (*rvOut != SAR_OK) return {};
    std::vector<char> buf(size + 1, 0);
    *rvOut = fn(h, buf.data(), &size);
    if (*rvOut != SAR_OK) return {};
    return SplitList(buf.data(), size);
}

// Runs the owner's tool with `input` on standard input; its exit status.
int RunTool(const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> store = {TOLVA_TOOL_PATH};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 1);  // its progress text; errors stay on stderr
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    ssize_t w = write(in[1], input.data(), input.size());
    close(in[1]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || w != static_cast<ssize_t>(input.size())) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

bool IsUpperHex(const BYTE* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!strchr("0123456789ABCDEF", p[i]) || p[i] == 0) return false;
    return true;
}

// ---- the flow ----

class SkfMatrix : public ::testing::TestWithParam<Variant> {
protected:
    void SetUp() override {
        ASSERT_NE(nullptr, g_api) << "cannot load " << SKF_TEST_LIB << ": " << g_loadError;
        ASSERT_NE(-1, g_manager) << "no manager stand-in";
        ASSERT_TRUE(Bed().Ok()) << Bed().Error();
        const Variant& v = GetParam();
        static int seq = 0;
        vt::TokenConfig cfg;
        cfg.name = "mx" + std::to_string(getpid()) + "_" + std::to_string(seq++);
        cfg.link = v.link;
        cfg.card.name = cfg.name;
        cfg.card.profile = std::string(v.profile.base) + (v.encrypted ? "" : "+nolink");
        id_ = Bed().AddToken(cfg);
        ASSERT_GE(id_, 0);
        // The owner confirms quickly where the token asks for its key.
        if (v.profile.ownerKey) Bed().SetKeyPolicy(id_, vt::KeyPolicy::ConfirmAfter, 50);
    }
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
        ASSERT_EQ(std::vector<std::string>{"QXKEY"}, apps);
        ASSERT_EQ(SAR_OK, api().SKF_OpenApplication(dev_, &apps[0][0], &app_));
        ASSERT_NE(nullptr, app_);
    }

    static constexpr ULONG kAllTries = 0xFFFFFFFFu;  // remaining == maximum
    std::vector<std::string> Containers() {
        ULONG rv = 0;
        std::vector<std::string> names = List(api().SKF_EnumContainer, app_, &rv);
        EXPECT_EQ(SAR_OK, rv);
        return names;
    }

    void ExpectPinInfo(ULONG wantRemain, ULONG* maxOut = nullptr) {
        ULONG max = 0, remain = 0;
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

// 400 bytes: more than three 128-byte and two 180-byte chunks.
std::vector<BYTE> FileData() {
    std::vector<BYTE> d(400);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<BYTE>(i * 37 + 11);
    return d;
}

TEST_P(SkfMatrix, ClientFlowAndPersistedState) {
    const Variant& v = GetParam();
    char fileName[] = "matrix.dat";
    char conName[] = "matrix-con";
    const std::vector<BYTE> data = FileData();

    // -- a legacy token comes blank: without an application SKF clients do
    // not see it, and the owner's tool formats it first
    if (v.profile.blank) {
        ULONG rv = 0;
        EXPECT_EQ(std::vector<std::string>{}, List(api().SKF_EnumDev, TRUE, &rv));
        EXPECT_EQ(SAR_OK, rv);
        ASSERT_EQ(0, RunTool({"format", "--yes", "--pin-stdin"}, std::string(v.profile.userPin) + "\n"));
        Bed().Card(id_)->PowerCycle();  // as after replugging: the tool's login is gone
    }

    // -- enumerate, connect, device information
    ASSERT_NO_FATAL_FAILURE(EnumAndConnect());
    DEVINFO info;
    memset(&info, 0xAB, sizeof info);
    ASSERT_EQ(SAR_OK, api().SKF_GetDevInfo(dev_, &info));
    EXPECT_EQ(1, info.Version.major);
    EXPECT_FALSE(Field(info.Manufacturer, sizeof info.Manufacturer).empty());
    EXPECT_LT(strnlen(info.Label, sizeof info.Label), sizeof info.Label);
    EXPECT_LT(strnlen(info.SerialNumber, sizeof info.SerialNumber), sizeof info.SerialNumber);
    EXPECT_GT(info.TotalSpace, 0u);
    EXPECT_LE(info.FreeSpace, info.TotalSpace);
    EXPECT_GT(info.MaxBufferSize, 0u);
    EXPECT_FALSE(Field(info.Label, sizeof info.Label).empty());
    EXPECT_EQ(v.profile.caSerial, !Field(info.SerialNumber, sizeof info.SerialNumber).empty());

    // -- initialisation: the single attached token gets its application back
    // (the same command script over either transport: bulk-only only)
    if (v.full) {
        ASSERT_EQ(0u, api().InitUsbKey());
    }
    ASSERT_NO_FATAL_FAILURE(OpenTheApplication());
    EXPECT_EQ(std::vector<std::string>{}, Containers());

    // -- PIN: a wrong one costs a try and says so, the right one restores it
    ULONG max = 0;
    ASSERT_NO_FATAL_FAILURE(ExpectPinInfo(kAllTries, &max));
    ULONG retry = 99;
    char wrong[] = "11223344";
    // The library offers the owner another try through the manager; the
    // stand-in manager reads no pipe, so the client learns of its wrong PIN.
    EXPECT_EQ(SAR_PIN_INCORRECT, api().SKF_VerifyPIN(app_, USER_TYPE, wrong, &retry));
    EXPECT_EQ(max - 1, retry);
    ASSERT_NO_FATAL_FAILURE(ExpectPinInfo(max - 1));
    std::string pin = v.profile.userPin;
    retry = 99;
    ASSERT_EQ(SAR_OK, api().SKF_VerifyPIN(app_, USER_TYPE, &pin[0], &retry));
    EXPECT_EQ(max, retry);
    ASSERT_NO_FATAL_FAILURE(ExpectPinInfo(max));

    // -- container and certificate (bulk-only only: the file steps below
    // carry the multi-frame data over HID)
    HCONTAINER con = nullptr;
    if (v.full) {
        ASSERT_EQ(SAR_OK, api().SKF_CreateContainer(app_, conName, &con));
        ASSERT_NE(nullptr, con);
        std::vector<BYTE> cert = MakeCertificate("matrix");
        ASSERT_GT(cert.size(), 300u);
        ASSERT_EQ(SAR_OK, api().SKF_ImportCertificate(con, TRUE, cert.data(), static_cast<ULONG>(cert.size())));
        ULONG certLen = 0;
        ASSERT_EQ(SAR_OK, api().SKF_ExportCertificate(con, TRUE, nullptr, &certLen));
        EXPECT_EQ(cert.size(), certLen);
        std::vector<BYTE> back(certLen + 8, 0);
        ASSERT_EQ(SAR_OK, api().SKF_ExportCertificate(con, TRUE, back.data(), &certLen));
        back.resize(certLen);
        EXPECT_EQ(cert, back);
        EXPECT_EQ(std::vector<std::string>{conName}, Containers());
    }

    // -- file round trip, whole and from the middle
    ASSERT_EQ(SAR_OK, api().SKF_CreateFile(app_, fileName, static_cast<ULONG>(data.size()), SECURE_ANYONE_ACCOUNT,
                                           SECURE_USER_ACCOUNT));
    ASSERT_EQ(SAR_OK,
              api().SKF_WriteFile(app_, fileName, 0, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size())));
    EXPECT_EQ(data, ReadAll(fileName, 0, static_cast<ULONG>(data.size())));
    if (v.full) {
        EXPECT_EQ(std::vector<BYTE>(data.begin() + 130, data.begin() + 330), ReadAll(fileName, 130, 200));
        FILEATTRIBUTE attr;
        memset(&attr, 0, sizeof attr);
        ASSERT_EQ(SAR_OK, api().SKF_GetFileInfo(app_, fileName, &attr));
        EXPECT_EQ(data.size(), attr.FileSize);
        EXPECT_STREQ(fileName, attr.FileName);
    }

    // -- raw command: GET CHALLENGE answers 8 bytes as hex text
    BYTE challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    BYTE out1[40], out2[40];
    ULONG len1 = sizeof out1, len2 = sizeof out2;
    ASSERT_EQ(SAR_OK, api().SKF_Transmit(dev_, challenge, sizeof challenge, out1, &len1));
    ASSERT_EQ(SAR_OK, api().SKF_Transmit(dev_, challenge, sizeof challenge, out2, &len2));
    ASSERT_EQ(16u, len1);
    ASSERT_EQ(16u, len2);
    EXPECT_TRUE(IsUpperHex(out1, 16)) << std::string(reinterpret_cast<char*>(out1), 16);
    EXPECT_EQ(0, out1[16]);
    EXPECT_NE(std::string(reinterpret_cast<char*>(out1), 16), std::string(reinterpret_cast<char*>(out2), 16));

    // -- delete the container, disconnect
    if (v.full) {
        EXPECT_EQ(SAR_OK, api().SKF_CloseContainer(con));
        ASSERT_EQ(SAR_OK, api().SKF_DeleteContainer(app_, conName));
        EXPECT_EQ(std::vector<std::string>{}, Containers());
    }
    EXPECT_EQ(SAR_OK, api().SKF_CloseApplication(app_));
    app_ = nullptr;
    ASSERT_EQ(SAR_OK, api().SKF_DisConnectDev(dev_));
    dev_ = nullptr;

    // -- pull the token out and back in: the next connect sees what the
    // token kept (no container, the file and its contents, the PIN tries)
    ASSERT_TRUE(Bed().Unplug(id_));
    ASSERT_TRUE(Bed().Plug(id_));
    ASSERT_NO_FATAL_FAILURE(EnumAndConnect());
    memset(&info, 0, sizeof info);
    ASSERT_EQ(SAR_OK, api().SKF_GetDevInfo(dev_, &info));
    EXPECT_FALSE(Field(info.Label, sizeof info.Label).empty());
    std::string serial = Field(info.SerialNumber, sizeof info.SerialNumber);
    EXPECT_EQ(v.profile.caSerial, !serial.empty());
    if (v.full) {
        char sn[64] = {0};
        unsigned int snLen = sizeof sn;
        ASSERT_EQ(0u, api().GetUsbkeySN(sn, &snLen));
        EXPECT_EQ(serial, std::string(sn, snLen).substr(0, sizeof info.SerialNumber - 1));
    }

    ASSERT_NO_FATAL_FAILURE(OpenTheApplication());
    EXPECT_EQ(std::vector<std::string>{}, Containers());
    ULONG rv = 0;
    std::vector<std::string> files = List(api().SKF_EnumFiles, app_, &rv);
    EXPECT_EQ(SAR_OK, rv);
    EXPECT_EQ(1u, std::set<std::string>(files.begin(), files.end()).count(fileName));
    EXPECT_EQ(data, ReadAll(fileName, 0, static_cast<ULONG>(data.size())));
    ASSERT_NO_FATAL_FAILURE(ExpectPinInfo(max));
}

INSTANTIATE_TEST_SUITE_P(Variants, SkfMatrix, ::testing::ValuesIn(Variants()), VariantName);

}  // namespace

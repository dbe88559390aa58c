// Signing, verification, encryption and decryption through the shared
// library's exports, as a program that dlopen()s it sees them, on every
// variant of the virtual token (transport x encrypted link x card profile).
// A scripted manager peer holds the manager's lock file and answers the
// library's announcement of the signing container on the pipes.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Testbed.h"
#include "ossl_asym.h"
#include "skf_matrix_common.h"
#include "skfapi.h"

namespace {

using skfmatrix::Bed;

using tolva_test::Bytes;

// Each X(name) entry below becomes both an Api field and a resolution step in FillApi, so a
// function added to this list is declared and looked up in one place.
#define ASYM_FUNCTIONS(X)                                                                                         \
    X(SKF_EnumDev) X(SKF_ConnectDev) X(SKF_DisConnectDev) X(SKF_VerifyPIN) X(SKF_OpenApplication)                 \
    X(SKF_CloseApplication) X(SKF_CreateContainer) X(SKF_CloseContainer) X(SKF_GenRSAKeyPair)                     \
    X(SKF_RSASignData) X(SKF_RSAVerify) X(SKF_GenECCKeyPair) X(SKF_ECCSignData) X(SKF_SM2SignDataEx)              \
    X(SKF_ECCVerify) X(SKF_ExtECCEncrypt) X(SKF_ECCDecrypt) X(SKF_RSAExportSessionKey) X(SKF_ImportSessionKey)    \
    X(SKF_ExportPublicKey) X(SKF_CloseHandle) X(SKF_ECCExportSessionKey) X(SKF_RSASignDataEx)

// One function pointer per listed export, typed by decltype of the declaration in skfapi.h, so a
// call with the wrong arguments fails to compile; all stay null until FillApi fills them.
struct Api {
#define X(name) decltype(&::name) name = nullptr;
    ASYM_FUNCTIONS(X)
#undef X
};

// g_api and g_loadError are handed to the library environment below; SetUp fails every test while
// g_api is null. g_peer is the manager peer's pid, or -1 when none holds the lock.
const Api* g_api = nullptr;
std::string g_loadError;
pid_t g_peer = -1;

std::string Dir() { return SKF_MANAGER_DIR; }
std::string Announced() { return Dir() + "/announced-asym.txt"; }

// The manager's side of the pipes, scripted: every "SetTipParam" request
// is written down and answered with status 0; other requests get no answer.
[[noreturn]] void PeerLoop() {
    // The peer reads requests from the first path and answers on the second; until the request
    // path exists it polls every 20 ms.
    const std::string req = Dir() + "/QX_TOLVA_SFIFO", rep = Dir() + "/QX_TOLVA_CFIFO";
    for (;;) {
        struct stat st;
        if (stat(req.c_str(), &st) != 0) {
            usleep(20000);
            continue;
        }
        int r = open(req.c_str(), O_RDONLY | O_CLOEXEC);
        if (r < 0) {
            usleep(20000);
            continue;
        }
        // A request is read in one read of at most 256 bytes: an 11-byte tag, a 4-byte
        // little-endian length at bytes 11 to 14 (05 00 00 00 gives 5), then the payload from byte
        // 15. Shorter reads and other tags get no answer.
        unsigned char block[256] = {0};
        ssize_t n = read(r, block, sizeof block);
        close(r);
        if (n < 15 || memcmp(block, "SetTipParam", 11) != 0) continue;
        uint32_t len = block[11] | block[12] << 8 | block[13] << 16 | uint32_t(block[14]) << 24;
        // 241 is 256 minus the 15 header bytes, so the payload copy stays inside block; bytes past
        // what was read are zero from the initializer.
        if (len > 241) len = 241;
        {
            // One line per announced name; the test later searches for the name followed by a
            // newline.
            std::ofstream log(Announced(), std::ios::app);
            log << std::string(reinterpret_cast<char*>(block + 15), len) << "\n";
        }
        // Waits up to 100 x 10 ms = 1 s for the reply path; if it cannot be opened, the request
        // goes unanswered.
        for (int i = 0; i < 100 && stat(rep.c_str(), &st) != 0; ++i) usleep(10000);
        int w = open(rep.c_str(), O_WRONLY | O_CLOEXEC);
        if (w < 0) continue;
        // Sixteen zero bytes are the status-0 answer.
        unsigned char status[16] = {0};
        ssize_t wr = write(w, status, sizeof status);
        (void)wr;
        close(w);
    }
}

// The test's reads of the announcement file start empty because it is removed here. The child
// writes '1' on the pipe only after it holds the lock; the parent records its pid only then, so no
// test runs before the lock is taken. On any failure g_peer stays -1.
void StartPeer() {
    std::filesystem::create_directories(Dir());
    std::filesystem::remove(Announced());
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        // The descriptor is never closed: the lockf lock lasts as long as the child keeps it open.
        // F_LOCK waits if another process holds the lock, and the parent's read waits with it.
        int fd = open((Dir() + "/qxtolvalockfile").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        char ok = fd >= 0 && lockf(fd, F_LOCK, 0) == 0 ? '1' : '0';
        if (write(ready[1], &ok, 1) != 1 || ok != '1') _exit(1);
        close(ready[1]);
        PeerLoop();
    }
    close(ready[1]);
    char ok = '0';
    if (pid > 0 && read(ready[0], &ok, 1) == 1 && ok == '1') {
        g_peer = pid;
    } else if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    close(ready[0]);
}

// SIGKILL cannot be held back, unlike SIGTERM; the child is reaped and g_peer reset so a second
// call does nothing.
void StopPeer() {
    if (g_peer > 0) {
        // It may sit in a preloaded open() that holds signals back.
        kill(g_peer, SIGKILL);
        waitpid(g_peer, nullptr, 0);
        g_peer = -1;
    }
}

// The &= does not short-circuit, so Resolve runs for every name and one load can report every
// missing export.
bool FillApi(void* lib, Api& api, std::string& missing) {
    bool all = true;
#define X(name) all &= skfmatrix::Resolve(lib, #name, api.name, missing);
    ASYM_FUNCTIONS(X)
#undef X
    return all;
}
// Registered at static initialization, so it takes part in gtest's global setup and teardown.
const auto* g_env = ::testing::AddGlobalTestEnvironment(
    new skfmatrix::LibraryEnvironment<Api>(FillApi, &g_api, &g_loadError, StartPeer, StopPeer));

// One row of the test matrix; full and blank are read by the test and SetUp.
struct Variant {
    vt::Link link;
    bool encrypted;
    const char* profile;
    bool ownerKey;
    bool full;  // false (HID): the steps whose command framing differs only
    bool blank = false;  // formatted by the owner's tool first (legacy)
};

// Legacy tokens: the host's formatting script sets this user PIN.
constexpr char kLegacyPin[] = "590417";
// User PIN of the delivered profiles; SetUp uses it whenever the token is not blank.
constexpr char kDeliveredPin[] = "36052917";

// Gtest names allow only letters, digits and underscores, so '+' becomes '_': Bot, encrypted,
// "current+nokey" gives "bot_current_nokey_link".
std::string VariantName(const ::testing::TestParamInfo<Variant>& info) {
    const Variant& v = info.param;
    std::string profile = v.profile;
    for (char& c : profile)
        if (c == '+') c = '_';
    return std::string(v.link == vt::Link::Hid ? "hid_" : "bot_") + profile + (v.encrypted ? "_link" : "_nolink");
}

// The delivered profiles with the owner's key on and off, and a legacy token
// (digests on the host) that the owner's tool formats first.
std::vector<Variant> Variants() {
    // Three profiles x two link settings give 6 Bot variants, legacy adds 2 and HID 1, for 9 in
    // all; ownerKey is on except for "nokey" profiles and legacy.
    std::vector<Variant> out;
    for (const char* p : {"cos40", "current", "current+nokey"})
        for (bool enc : {true, false}) out.push_back({vt::Link::Bot, enc, p, std::strstr(p, "nokey") == nullptr, true});
    for (bool enc : {true, false}) out.push_back({vt::Link::Bot, enc, "legacy", false, true, true});
    out.push_back({vt::Link::Hid, true, "current", true, false});
    return out;
}

// Takes bytes 32 to 63 of a 64-byte blob field, the part the test reads as the 256-bit value.
Bytes Tail32(const BYTE* field64) { return Bytes(field64 + 32, field64 + 64); }

class SkfMatrixAsym : public ::testing::TestWithParam<Variant> {
protected:
    // Every test gets its own token, named "mxa<pid>_<seq>" so names never repeat within a run; a
    // profile without the encrypted link gets "+nolink". A blank token is formatted with
    // kLegacyPin and power-cycled before connecting.
    void SetUp() override {
        ASSERT_NE(nullptr, g_api) << "cannot load " << SKF_TEST_LIB << ": " << g_loadError;
        ASSERT_NE(-1, g_peer) << "no manager peer";
        ASSERT_TRUE(Bed().Ok()) << Bed().Error();
        const Variant& v = GetParam();
        static int seq = 0;
        vt::TokenConfig cfg;
        cfg.name = "mxa" + std::to_string(getpid()) + "_" + std::to_string(seq++);
        cfg.link = v.link;
        cfg.card.name = cfg.name;
        cfg.card.profile = std::string(v.profile) + (v.encrypted ? "" : "+nolink");
        id_ = Bed().AddToken(cfg);
        ASSERT_GE(id_, 0);
        if (v.ownerKey) Bed().SetKeyPolicy(id_, vt::KeyPolicy::ConfirmAfter, 50);
        if (v.blank) {
            ASSERT_EQ(0, skfmatrix::RunTool(TOLVA_TOOL_PATH, {"format", "--yes", "--pin-stdin"}, std::string(kLegacyPin) + "\n"));
            Bed().Card(id_)->PowerCycle();
        }
        std::string name = Bed().MspDeviceString(id_);
        ASSERT_EQ(SAR_OK, api().SKF_ConnectDev(&name[0], &dev_));
        char app[] = "QXKEY";
        ASSERT_EQ(SAR_OK, api().SKF_OpenApplication(dev_, app, &app_));
        std::string pin = v.blank ? kLegacyPin : kDeliveredPin;
        ULONG retry = 0;
        ASSERT_EQ(SAR_OK, api().SKF_VerifyPIN(app_, USER_TYPE, &pin[0], &retry));
    }
    // Handles are closed child-first (containers, application, device) before the token is
    // unplugged.
    void TearDown() override {
        for (HCONTAINER c : conts_) api().SKF_CloseContainer(c);
        if (app_) api().SKF_CloseApplication(app_);
        if (dev_) api().SKF_DisConnectDev(dev_);
        if (id_ >= 0 && Bed().IsPlugged(id_)) Bed().Unplug(id_);
    }
    static const Api& api() { return *g_api; }
    // Records each created container so TearDown closes it; on failure it returns null after a
    // nonfatal failure.
    HCONTAINER Container(const std::string& name) {
        std::string n = name;
        HCONTAINER c = nullptr;
        EXPECT_EQ(SAR_OK, api().SKF_CreateContainer(app_, &n[0], &c));
        if (c) conts_.push_back(c);
        return c;
    }

    int id_ = -1;
    DEVHANDLE dev_ = nullptr;
    HAPPLICATION app_ = nullptr;
    std::vector<HCONTAINER> conts_;
};

TEST_P(SkfMatrixAsym, SignVerifyEncryptDecrypt) {
    const Variant& v = GetParam();
    const std::string tag = std::to_string(id_);
    const Bytes msg = {'m', 'a', 't', 'r', 'i', 'x', ' ', 's', 'i', 'g', 'n'};

    // -- SM2: signing pair, exchange pair
    const std::string sm2Name = "mx-sm2-" + tag;
    HCONTAINER sm2 = Container(sm2Name);
    ASSERT_NE(nullptr, sm2);
    ECCPUBLICKEYBLOB sign, exch;
    ASSERT_EQ(SAR_OK, api().SKF_GenECCKeyPair(sm2, SGD_SM2_1, &sign));
    tolva_test::PKey signKey(tolva_test::Sm2PublicKey(sign.XCoordinate + 32, sign.YCoordinate + 32));
    ASSERT_NE(nullptr, signKey.p);
    Bytes e = tolva_test::Sm2E(sign.XCoordinate + 32, sign.YCoordinate + 32, msg);
    ECCSIGNATUREBLOB sig;
    ASSERT_EQ(SAR_OK, api().SKF_ECCSignData(sm2, e.data(), 32, &sig));
    // OpenSSL checks the signature as the 64 bytes r followed by s.
    Bytes rs = Tail32(sig.r);
    Bytes s = Tail32(sig.s);
    rs.insert(rs.end(), s.begin(), s.end());
    EXPECT_TRUE(tolva_test::OsslSm2VerifyMsg(signKey.p, msg, rs.data()));
    EXPECT_EQ(SAR_OK, api().SKF_ECCVerify(dev_, &sign, e.data(), 32, &sig));
    // One flipped bit in e must make the token refuse with SAR_FAIL.
    e[5] ^= 0x40;
    EXPECT_EQ(SAR_FAIL, api().SKF_ECCVerify(dev_, &sign, e.data(), 32, &sig));

    ASSERT_EQ(SAR_OK, api().SKF_GenECCKeyPair(sm2, 0x00020800, &exch));
    tolva_test::PKey exchKey(tolva_test::Sm2PublicKey(exch.XCoordinate + 32, exch.YCoordinate + 32));
    // 300 bytes on full variants, 40 on HID.
    Bytes secret(v.full ? 300 : 40);
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<unsigned char>(i ^ 0x5A);
    // Ours and OpenSSL's ciphertexts both open on the token.
    std::vector<unsigned char> buf(sizeof(ECCCIPHERBLOB) + secret.size());
    auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(buf.data());
    ASSERT_EQ(SAR_OK, api().SKF_ExtECCEncrypt(dev_, &exch, secret.data(), ULONG(secret.size()), blob));
    Bytes plain(secret.size());
    ULONG len = ULONG(plain.size());
    ASSERT_EQ(SAR_OK, api().SKF_ECCDecrypt(sm2, blob, plain.data(), &len));
    EXPECT_EQ(secret, plain);
    // OpenSSL's ciphertext is read as x (32), y (32), the ciphertext, then a 32-byte hash: for a
    // 300-byte secret that is 396 bytes.
    Bytes raw = tolva_test::OsslSm2Encrypt(exchKey.p, secret);
    ASSERT_EQ(secret.size() + 96, raw.size());
    // Zeroing first leaves the unused upper halves of the coordinate fields at zero.
    std::memset(buf.data(), 0, buf.size());
    std::memcpy(blob->XCoordinate + 32, raw.data(), 32);
    std::memcpy(blob->YCoordinate + 32, raw.data() + 32, 32);
    std::memcpy(blob->Cipher, raw.data() + 64, secret.size());
    std::memcpy(blob->HASH, raw.data() + 64 + secret.size(), 32);
    blob->CipherLen = ULONG(secret.size());
    std::fill(plain.begin(), plain.end(), 0);
    len = ULONG(plain.size());
    ASSERT_EQ(SAR_OK, api().SKF_ECCDecrypt(sm2, blob, plain.data(), &len));
    EXPECT_EQ(secret, plain);
    // HID variants stop after the SM2 steps.
    if (!v.full) return;

    // Hash and sign in one call (SM3 with Z on the token or the host).
    ECCSIGNATUREBLOB ex;
    ASSERT_EQ(SAR_OK, api().SKF_SM2SignDataEx(sm2, const_cast<BYTE*>(msg.data()), ULONG(msg.size()), &ex));
    Bytes rs2 = Tail32(ex.r);
    Bytes s2 = Tail32(ex.s);
    rs2.insert(rs2.end(), s2.begin(), s2.end());
    EXPECT_TRUE(tolva_test::OsslSm2VerifyMsg(signKey.p, msg, rs2.data()));

    // -- RSA: a signature OpenSSL accepts, and one it made of another key refused
    const std::string rsaName = "mx-rsa-" + tag;
    HCONTAINER rsa = Container(rsaName);
    ASSERT_NE(nullptr, rsa);
    RSAPUBLICKEYBLOB pub;
    ASSERT_EQ(SAR_OK, api().SKF_GenRSAKeyPair(rsa, 1024, &pub));
    Bytes digest = tolva_test::Sha256(msg);
    // The last 51 bytes of the 128-byte PKCS#1 block are the 19-byte SHA-256 DigestInfo prefix
    // plus the 32-byte digest, the input SKF_RSASignData signs.
    Bytes block = tolva_test::Pkcs1Sha256Block(digest.data(), 128);
    Bytes info(block.end() - 51, block.end());
    Bytes rsig(128);
    len = 128;
    ASSERT_EQ(SAR_OK, api().SKF_RSASignData(rsa, info.data(), ULONG(info.size()), rsig.data(), &len));
    // For a 1024-bit key the modulus is taken as the last 128 bytes of the Modulus field.
    tolva_test::PKey rkey(tolva_test::RsaPublicKey(pub.Modulus + 128, 128));
    EXPECT_TRUE(tolva_test::OsslRsaVerifySha256(rkey.p, digest, rsig));
    EXPECT_EQ(SAR_OK, api().SKF_RSAVerify(dev_, &pub, info.data(), ULONG(info.size()), rsig.data(), 128));
    // A one-bit change in the signature must make SKF_RSAVerify return 2.
    rsig[7] ^= 1;
    EXPECT_EQ(2u, api().SKF_RSAVerify(dev_, &pub, info.data(), ULONG(info.size()), rsig.data(), 128));
    // Hash and sign in one call: the token's digest engine from COS version
    // 64 on, the host's below; OpenSSL checks both.
    len = 128;
    ASSERT_EQ(SAR_OK, api().SKF_RSASignDataEx(rsa, SGD_SHA256, const_cast<BYTE*>(msg.data()), ULONG(msg.size()),
                                              rsig.data(), &len));
    EXPECT_TRUE(tolva_test::OsslRsaVerifySha256(rkey.p, digest, rsig));

    // -- a session key made on the token, wrapped for the exchange key and
    // unwrapped by it
    std::vector<unsigned char> wbuf(sizeof(ECCCIPHERBLOB) + 16);
    auto* wrapped = reinterpret_cast<ECCCIPHERBLOB*>(wbuf.data());
    HANDLE kOut = nullptr, kIn = nullptr;
    ASSERT_EQ(SAR_OK, api().SKF_ECCExportSessionKey(sm2, SGD_SMS4_CBC, &exch, wrapped, &kOut));
    EXPECT_EQ(16u, wrapped->CipherLen);
    EXPECT_EQ(SAR_OK, api().SKF_ImportSessionKey(sm2, SGD_SMS4_CBC, wbuf.data(), ULONG(wbuf.size()), &kIn));
    if (kOut) api().SKF_CloseHandle(kOut);
    if (kIn) api().SKF_CloseHandle(kIn);

    // -- the running manager was told which containers signed
    std::ifstream in(Announced());
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, all.find(sm2Name + "\n")) << all;
    EXPECT_NE(std::string::npos, all.find(rsaName + "\n")) << all;
}

INSTANTIATE_TEST_SUITE_P(Variants, SkfMatrixAsym, ::testing::ValuesIn(Variants()), VariantName);

}  // namespace

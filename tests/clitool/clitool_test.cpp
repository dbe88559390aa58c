// tolva-tool as its users run it: a child process against virtual tokens
// plugged into this process's umockdev testbed, through the real transports.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BSPLower.h"
#include "BSPProvider.h"
#include "KeyPair.h"
#include "Testbed.h"
#include "clitool_run.h"

namespace {

using clitool::Bed;
using clitool::Contains;
using clitool::Result;
using clitool::Tool;

// The n characters after the first `marker` ("" when there are fewer).
std::string After(const std::string& hay, const std::string& marker, size_t n) {
    // Example: hay "X: AB", marker "X: " and n 2 give "AB"; n 3 gives "" because the check counts
    // the marker's length before the n characters.
    size_t p = hay.find(marker);
    if (p == std::string::npos || p + marker.size() + n > hay.size()) return "";
    return hay.substr(p + marker.size(), n);
}

// Only uppercase digits pass, and the length must be exactly n, so a lowercase or truncated value
// fails.
bool IsHex(const std::string& s, size_t n) {
    return s.size() == n && s.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

const char kDefaultPin[] = "36052917";  // user PIN of a delivered token
// Scanned by the PIN test for any trace of a PIN written while it runs.
const char kLogDir[] = "/tmp/qxlogfile";  // the library's logs and the APDU trace

class CliTool : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Bed().Ok()) << Bed().Error(); }
    // Every token Plug added is unplugged here, so a test that does not unplug its own tokens
    // leaves none for the next test.
    void TearDown() override {
        for (int id : ids_) Bed().Unplug(id);
    }
    // Plugs a bulk-only token; its owner presses the key when asked.
    int Plug(const std::string& profile = "current") {
        // The counter spans every test in the process, and together with the pid it keeps each
        // token name unique, even across test processes run at the same time.
        static int seq = 0;
        vt::TokenConfig cfg;
        cfg.name = "cli" + std::to_string(getpid()) + "_" + std::to_string(seq++);
        cfg.card.name = cfg.name;
        cfg.card.profile = profile;
        int id = Bed().AddToken(cfg);
        EXPECT_GE(id, 0) << Bed().Error();
        // Only a token that was really added gets the key policy and is recorded for TearDown.
        if (id >= 0) {
            Bed().SetKeyPolicy(id, vt::KeyPolicy::ConfirmAfter, 100);
            ids_.push_back(id);
        }
        return id;
    }
    std::vector<int> ids_;
};

// ---- token choice and the command line ----

TEST_F(CliTool, NoTokenSeveralTokensAndChoice) {
    // With no token plugged, a command that needs one exits 2, while list still exits 0 and says
    // so.
    Result r = Tool({"info"});
    EXPECT_EQ(2, r.code) << r.all();
    EXPECT_TRUE(Contains(r.err, "no token")) << r.err;
    r = Tool({"list"});
    EXPECT_EQ(0, r.code);
    EXPECT_TRUE(Contains(r.out, "No token")) << r.out;

    int a = Plug(), b = Plug();
    ASSERT_GE(b, 0);
    // Two tokens and no choice are refused the same way, with the count named.
    r = Tool({"info"});
    EXPECT_EQ(2, r.code) << r.all();
    EXPECT_TRUE(Contains(r.err, "2 tokens")) << r.err;
    r = Tool({"list"});
    EXPECT_EQ(0, r.code) << r.all();
    EXPECT_TRUE(Contains(r.out, Bed().DeviceString(a)) && Contains(r.out, Bed().DeviceString(b))) << r.out;
    EXPECT_TRUE(Contains(r.out, "COS 0x42")) << r.out;

    // By device string (with or without the type suffix) and by index.
    for (const std::string& want : {Bed().MspDeviceString(b), Bed().DeviceString(b)}) {
        r = Tool({"info", want});
        EXPECT_EQ(0, r.code) << want << ": " << r.all();
        EXPECT_TRUE(Contains(r.out, Bed().MspDeviceString(b))) << r.out;
    }
    // The index counts from 1: with two tokens "2" is accepted, while "3" and "0" below exit 2
    // like an unknown device path.
    r = Tool({"info", "--token", "2"});
    EXPECT_EQ(0, r.code) << r.all();
    EXPECT_TRUE(Contains(r.out, "Device:")) << r.out;
    for (const char* want : {"3", "0", "/dev/sg-none01"}) {
        r = Tool({"info", "-t", want});
        EXPECT_EQ(2, r.code) << want << ": " << r.all();
    }
}

TEST_F(CliTool, UsageErrors) {
    ASSERT_GE(Plug(), 0);
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"frobnicate"}, "unknown command"},
        {{"gen-key"}, "missing argument"},
        {{"gen-key", "c1"}, "key type"},
        {{"gen-key", "c1", "--sm2", "--rsa2048"}, "one key type"},
        {{"verify-pin", "--pin", "123456"}, "not taken from the command line"},
        {{"verify-pin", "--bogus"}, "unknown option"},
        {{"apdu"}, "missing argument"},
        {{"apdu", "00A4G0"}, "not hexadecimal"},
        {{"apdu", "0084000"}, "odd number"},
        {{"apdu", "0084"}, "at least"},
        // Stdin is a pipe here: no prompt, no confirmation.
        {{"verify-pin"}, "not a terminal"},
        {{"format"}, "--yes"},
        {{"gen-key", "x", "--sm2", "--pin-env", "TOLVA_UNSET_VARIABLE"}, "not set"},
        {{"gen-key", std::string(65, 'n'), "--sm2", "--pin-stdin"}, "1 to 64"},
    };
    // Each usage error exits 1 and names its problem on standard error.
    for (const Case& c : cases) {
        Result r = Tool(c.args);
        EXPECT_EQ(1, r.code) << c.args[0] << " " << r.all();
        EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    }
    // The refused format left the token alone; every command has a help.
    Result r = Tool({"info"});
    // Ten tries left also shows that the refused verify-pin cases used up no try.
    EXPECT_TRUE(Contains(r.out, "10 tries left")) << r.out;
    for (const char* cmd : {"list", "info", "format", "verify-pin", "change-pin", "containers", "apps", "files",
                            "gen-key", "apdu"}) {
        // Each listed command answers --help with exit 0 and a usage line naming itself.
        r = Tool({cmd, "--help"});
        EXPECT_EQ(0, r.code) << cmd;
        EXPECT_TRUE(Contains(r.out, std::string("Usage: tolva-tool ") + cmd)) << r.out;
    }
}

// ---- PINs ----

TEST_F(CliTool, WrongPinShowsTriesLeftUntilLocked) {
    ASSERT_GE(Plug(), 0);
    Result r = Tool({"verify-pin", "--pin-stdin"}, std::string(kDefaultPin) + "\n");
    EXPECT_EQ(0, r.code) << r.all();
    EXPECT_TRUE(Contains(r.out, "User PIN verified")) << r.out;

    // change-pin reads the old PIN and then the new one; a wrong old PIN exits 3 and costs a try,
    // taking 10 to 9.
    r = Tool({"change-pin", "--pin-stdin"}, "000000\n123456\n");
    EXPECT_EQ(3, r.code) << r.all();
    EXPECT_TRUE(Contains(r.err, "wrong PIN, 9 tries left")) << r.err;
    // The next eight wrong tries count 8 down to 1, and the wording turns singular at 1.
    for (int left = 8; left >= 1; --left) {
        // The PIN reaches the child as the environment entry P, named by --pin-env.
        r = Tool({"verify-pin", "--pin-env", "P"}, "", {"P=111111"});
        EXPECT_EQ(3, r.code);
        EXPECT_TRUE(Contains(r.err, "wrong PIN, " + std::to_string(left) + (left == 1 ? " try" : " tries")))
            << r.err;
    }
    // The tenth wrong PIN locks it.
    r = Tool({"verify-pin", "--pin-stdin"}, "111111\n");
    EXPECT_EQ(3, r.code);
    EXPECT_TRUE(Contains(r.err, "locked")) << r.err;
    // Now even the right PIN is refused as locked.
    r = Tool({"verify-pin", "--pin-stdin"}, std::string(kDefaultPin) + "\n");
    EXPECT_EQ(3, r.code);
    EXPECT_TRUE(Contains(r.err, "locked")) << r.err;
    r = Tool({"info"});
    EXPECT_TRUE(Contains(r.out, "User PIN:           locked")) << r.out;
}

// Sizes of the files in the log directory, so that only what is written
// during a test is searched (the shared files grow large).
std::map<std::string, off_t> LogSizes(const std::string& dir) {
    std::map<std::string, off_t> sizes;
    DIR* d = opendir(dir.c_str());
    if (!d) return sizes;
    // "." and "..", subfolders and links all fail S_ISREG and are left out; lstat keeps a link
    // from being followed to its target.
    while (struct dirent* e = readdir(d)) {
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) sizes[path] = st.st_size;
    }
    closedir(d);
    return sizes;
}

// Searches what was appended to the log files since `before` for `needles`.
std::string FindInNewLogText(const std::string& dir, const std::map<std::string, off_t>& before,
                             const std::vector<std::string>& needles) {
    for (const auto& [path, size] : LogSizes(dir)) {
        auto it = before.find(path);
        // A file that is new, or shorter than before because it was rotated or truncated, is read
        // from its start.
        off_t from = it == before.end() || it->second > size ? 0 : it->second;
        std::ifstream f(path, std::ios::binary);
        f.seekg(from);
        std::stringstream ss;
        ss << f.rdbuf();
        for (const auto& n : needles)
            if (Contains(ss.str(), n)) return path + " holds " + n;
    }
    return "";
}

std::string HexOf(const std::string& s) {
    std::string out;
    char b[3];
    for (unsigned char c : s) {
        // Two uppercase digits per byte: "ab" becomes "6162".
        snprintf(b, sizeof b, "%02X", c);
        out += b;
    }
    return out;
}

TEST_F(CliTool, PinsFromStdinNeverShowInLogsOrOutput) {
    ASSERT_GE(Plug(), 0);
    const std::string pin = "Zq7" + std::to_string(getpid()) + "x";  // unique on this machine
    const auto before = LogSizes(kLogDir);
    // change-pin takes the delivered PIN and then the new unique one from stdin, so every later
    // command here must give the new PIN.
    Result a = Tool({"change-pin", "--pin-stdin"}, std::string(kDefaultPin) + "\n" + pin + "\n");
    ASSERT_EQ(0, a.code) << a.all();
    Result b = Tool({"verify-pin", "--pin-stdin"}, pin + "\n");
    EXPECT_EQ(0, b.code) << b.all();
    Result c = Tool({"gen-key", "k", "--sm2", "--pin-stdin"}, pin + "\n");
    EXPECT_EQ(0, c.code) << c.all();
    Result d = Tool({"verify-pin", "--pin-stdin"}, pin + "0\n");  // a wrong one is not echoed either
    EXPECT_EQ(3, d.code);
    // A command carrying a PIN is echoed masked by 'apdu'.
    Result e = Tool({"apdu", "0020000008" + HexOf("98765432")});
    EXPECT_FALSE(Contains(e.out, HexOf("98765432"))) << e.out;
    EXPECT_TRUE(Contains(e.out, "> 0020000008")) << e.out;

    // Neither the plain PIN nor its hex form may show in any output of the four runs.
    for (const Result* r : {&a, &b, &c, &d})
        EXPECT_FALSE(Contains(r->all(), pin) || Contains(r->all(), HexOf(pin))) << r->all();
    // The APDU run above must not have written its PIN bytes to the logs either.
    EXPECT_EQ("", FindInNewLogText(kLogDir, before, {pin, HexOf(pin), HexOf("98765432")}));
}

// ---- formatting, keys and containers ----

// A self-signed certificate (P-256 key made here) with the given CN.
std::vector<unsigned char> Certificate(const char* cn) {
    std::vector<unsigned char> der;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // Version value 2 is X.509 version 3, as the field counts from zero.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    // Valid from now for one hour.
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // The issuer equals the subject and the key signs itself, so the certificate is self-signed.
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_set_pubkey(x, key);
    // A failed signature leaves der empty, which the caller checks.
    if (X509_sign(x, key, EVP_sha256()) > 0) {
        unsigned char* p = nullptr;
        int n = i2d_X509(x, &p);
        if (n > 0) der.assign(p, p + n);
        OPENSSL_free(p);
    }
    X509_free(x);
    EVP_PKEY_free(key);
    return der;
}

bool OnSm2Curve(const std::string& xHex, const std::string& yHex) {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    EC_POINT* p = EC_POINT_new(g);
    // BN_hex2bn returns how many hex digits it read, so requiring 64 rejects a coordinate of any
    // other length; the point must also lie on the SM2 curve.
    bool ok = BN_hex2bn(&x, xHex.c_str()) == 64 && BN_hex2bn(&y, yHex.c_str()) == 64 &&
              EC_POINT_set_affine_coordinates(g, p, x, y, nullptr) == 1 && EC_POINT_is_on_curve(g, p, nullptr) == 1;
    EC_POINT_free(p);
    BN_free(x);
    BN_free(y);
    EC_GROUP_free(g);
    return ok;
}

TEST_F(CliTool, FormatChangePinGenKeyAndContainers) {
    int id = Plug();
    ASSERT_GE(id, 0);
    // Both PINs reach each child only by name through these environment entries.
    const std::vector<std::string> env = {"OLD=" + std::string(kDefaultPin), "NEW=246813"};
    // Something to erase first.
    ASSERT_EQ(0, Tool({"gen-key", "old", "--sm2", "--pin-env", "OLD"}, "", env).code);

    // format needs --yes because stdin is a pipe and no confirmation can be asked for.
    Result r = Tool({"format", "--yes", "--label", "Support bench"});
    ASSERT_EQ(0, r.code) << r.all();
    EXPECT_TRUE(Contains(r.out, "Press the key")) << r.out;  // the current profile asks for it
    r = Tool({"containers"});
    EXPECT_EQ(0, r.code) << r.all();
    // Formatting erased the container made before it.
    EXPECT_TRUE(Contains(r.out, "No containers")) << r.out;
    r = Tool({"info"});
    EXPECT_TRUE(Contains(r.out, "Friendly name:      Support bench")) << r.out;

    r = Tool({"change-pin", "--pin-env", "OLD", "--new-pin-env", "NEW"}, "", env);
    ASSERT_EQ(0, r.code) << r.all();
    // The old PIN is refused after the change, with exit 3 as for any wrong PIN.
    EXPECT_EQ(3, Tool({"verify-pin", "--pin-env", "OLD"}, "", env).code);
    EXPECT_EQ(1, Tool({"change-pin", "--pin-stdin"}, "246813\n12345\n").code);  // new PIN too short

    r = Tool({"gen-key", "signer", "--sm2", "--pin-env", "NEW"}, "", env);
    ASSERT_EQ(0, r.code) << r.all();
    EXPECT_TRUE(Contains(r.out, "Created container \"signer\"")) << r.out;
    // 64 hex digits are 32 bytes per coordinate.
    std::string x = After(r.out, "public key X: ", 64), y = After(r.out, "public key Y: ", 64);
    ASSERT_TRUE(IsHex(x, 64) && IsHex(y, 64)) << r.out;
    EXPECT_TRUE(OnSm2Curve(x, y)) << r.out;
    // A second pair is not put over the first unless asked for.
    r = Tool({"gen-key", "signer", "--sm2", "--pin-env", "NEW"}, "", env);
    EXPECT_EQ(1, r.code) << r.all();
    EXPECT_TRUE(Contains(r.err, "--force")) << r.err;
    // Without --force, an exchange pair is still accepted next to the existing signing pair.
    r = Tool({"gen-key", "signer", "--rsa1024", "--exchange", "--pin-env", "NEW"}, "", env);
    EXPECT_EQ(0, r.code) << r.all();
    EXPECT_TRUE(Contains(r.out, "modulus: ")) << r.out;

    // A certificate stored through the base layer shows by its subject CN.
    {
        // The certificate is written through the BSP layer inside this process, between tool runs,
        // so the check below shows that the tool reads what that layer stores.
        HDEVICE dev = nullptr;
        ASSERT_EQ(0u, BSP_OpenDevice(Bed().MspDeviceString(id).c_str(), &dev));
        const unsigned char pin[] = "246813";
        // The length 6 leaves out the array's terminating zero.
        ASSERT_EQ(0u, BSP_VerifyPIN(dev, 1, 0, pin, 6));
        HCONTAINER h = nullptr;
        ASSERT_EQ(0u, BSP_FindContainer(dev, "signer", &h));
        std::vector<unsigned char> cert = Certificate("Alice Example");
        ASSERT_FALSE(cert.empty());
        EXPECT_EQ(0u, BSP_ImportCert(h, BSP_KEY_SIGN, cert.data(), static_cast<uint32_t>(cert.size())));
        // The container handle is freed before the device holding it is closed.
        BSP_FreeContainer(h);
        BSP_CloseDevice(dev);
    }
    r = Tool({"containers"});
    EXPECT_EQ(0, r.code) << r.all();
    // "(1)" counts containers: only "signer" exists after the format.
    EXPECT_TRUE(Contains(r.out, "Containers on " + Bed().MspDeviceString(id) + " (1)")) << r.out;
    EXPECT_TRUE(Contains(r.out, "signing:  SM2 (256 bits), certificate CN=Alice Example")) << r.out;
    EXPECT_TRUE(Contains(r.out, "exchange: RSA 1024 bits, no certificate")) << r.out;

    r = Tool({"apps"});
    EXPECT_EQ(0, r.code) << r.all();
    EXPECT_TRUE(Contains(r.out, "QXKEY")) << r.out;
    r = Tool({"files"});
    EXPECT_EQ(0, r.code) << r.all();
    EXPECT_TRUE(Contains(r.out, "Files of application QXKEY")) << r.out;
    // An application name the token lacks makes files fail.
    EXPECT_NE(0, Tool({"files", "NOSUCHAPP"}).code);
}

TEST_F(CliTool, BlankLegacyTokenIsFormattedWithANewPin) {
    ASSERT_GE(Plug("legacy"), 0);
    Result r = Tool({"list"});
    EXPECT_TRUE(Contains(r.out, "(no application)")) << r.out;
    r = Tool({"info"});
    EXPECT_EQ(0, r.code) << r.all();
    EXPECT_TRUE(Contains(r.out, "legacy family") && Contains(r.out, "blank")) << r.out;
    r = Tool({"containers"});
    // Container commands exit 4 while the token has no application.
    EXPECT_EQ(4, r.code);
    EXPECT_TRUE(Contains(r.err, "format it first")) << r.err;

    // Formatting a blank token takes the new user PIN from stdin.
    r = Tool({"format", "--yes", "--pin-stdin"}, "135792\n");
    ASSERT_EQ(0, r.code) << r.all();
    r = Tool({"verify-pin", "--pin-stdin"}, "135792\n");
    EXPECT_EQ(0, r.code) << r.all();
    r = Tool({"verify-pin", "--pin-stdin"}, "135790\n");
    EXPECT_EQ(3, r.code);
    EXPECT_TRUE(Contains(r.err, "4 tries left")) << r.err;  // five tries after formatting
}

// ---- raw APDUs ----

TEST_F(CliTool, RawApdus) {
    ASSERT_GE(Plug("current+nolink"), 0);
    // The selection answers 61xx; its GET RESPONSE follows in the same transaction.
    Result r = Tool({"apdu", "0084000008", "00A4000002ADF1", "00 C0 00 00 0D"});
    ASSERT_EQ(0, r.code) << r.all();
    // Le 08 asks for eight bytes, so the answer is 16 hex digits.
    EXPECT_TRUE(IsHex(After(r.out, "> 0084000008\n< ", 16), 16)) << r.out;
    // After those 16 digits come exactly 20 characters: newline, two spaces, "SW 9000: success"
    // and a newline.
    EXPECT_EQ("\n  SW 9000: success\n", After(r.out, "> 0084000008\n< " + After(r.out, "> 0084000008\n< ", 16), 20));
    EXPECT_TRUE(Contains(r.out, "> 00A4000002ADF1\n< (no data)\n  SW 610D")) << r.out;
    // The FCI: 6F 0B, DF name 84 05 "QXKEY", then its size.
    std::string fci = After(r.out, "> 00C000000D\n< ", 26);
    EXPECT_EQ(0u, fci.find("6F0B840551584B4559")) << r.out;
    // The 10 characters after the FCI are the status line up to its description.
    EXPECT_EQ("\n  SW 9000", After(r.out, "> 00C000000D\n< " + fci, 10)) << r.out;

    // A refused command ends the run with 4 unless --keep-going.
    r = Tool({"apdu", "80FF000000", "0084000008"});
    // The refused command ends the run, so the second one is never sent.
    EXPECT_EQ(4, r.code);
    EXPECT_TRUE(Contains(r.out, "SW 6D00: instruction not supported")) << r.out;
    EXPECT_FALSE(Contains(r.out, "> 0084000008")) << r.out;
    // With --keep-going the second command is still sent, yet the exit code stays 4.
    r = Tool({"apdu", "--keep-going", "80FF000000", "0084000008"});
    EXPECT_EQ(4, r.code);
    EXPECT_TRUE(Contains(r.out, "> 0084000008")) << r.out;
}

}  // namespace

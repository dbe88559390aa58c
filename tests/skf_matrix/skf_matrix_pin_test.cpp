// The interactive PIN flow through the shared library, as a program that
// dlopen()s it sees it, on every stack variant: a scripted manager answers
// over the pipes (tries-left tip, PIN dialog, cancel, a dialog that fails),
// and the right PIN never reaches the manager.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Testbed.h"
#include "bridge_peer.h"
#include "skf_matrix_common.h"
#include "skfapi.h"

using namespace bridgetest;
using skfmatrix::Bed;

namespace {

// Only the connect, application and PIN exports; a missing one keeps g_api null and fails every
// SetUp.
#define PIN_FUNCTIONS(X)                                                                                  \
    X(SKF_ConnectDev) X(SKF_DisConnectDev) X(SKF_OpenApplication) X(SKF_CloseApplication) X(SKF_VerifyPIN) \
    X(SKF_GetPINInfo)

struct Api {
#define X(name) decltype(&::name) name = nullptr;
    PIN_FUNCTIONS(X)
#undef X
};
const Api* g_api = nullptr;
std::string g_loadError;
using skfmatrix::g_manager;

bool FillApi(void* lib, Api& api, std::string& missing) {
    bool all = true;
#define X(name) all &= skfmatrix::Resolve(lib, #name, api.name, missing);
    PIN_FUNCTIONS(X)
#undef X
    return all;
}
const auto* g_env =
    ::testing::AddGlobalTestEnvironment(new skfmatrix::LibraryEnvironment<Api>(FillApi, &g_api, &g_loadError));

// This suite's own variant: the profile is a plain name and there is no `full` flag, since every
// step runs on each variant.
struct Variant {
    vt::Link link;
    bool encrypted;
    const char* profile;
    bool blank;           // formatted first (user PIN then "590417")
    const char* userPin;
};

std::string VariantName(const ::testing::TestParamInfo<Variant>& info) {
    const Variant& v = info.param;
    return std::string(v.link == vt::Link::Hid ? "hid_" : "bot_") + v.profile + (v.encrypted ? "_link" : "_nolink");
}

// Six bulk-only variants (three profiles, each with the link on and off) and one HID variant with
// a current token.
std::vector<Variant> Variants() {
    std::vector<Variant> out;
    for (bool enc : {true, false}) {
        out.push_back({vt::Link::Bot, enc, "legacy", true, "590417"});
        out.push_back({vt::Link::Bot, enc, "cos40", false, "36052917"});
        out.push_back({vt::Link::Bot, enc, "current", false, "36052917"});
    }
    out.push_back({vt::Link::Hid, true, "current", false, "36052917"});
    return out;
}

// Replies by keyword, in order (the last repeats).
struct Script {
    // Guards `replies` while operator() picks and consumes a reply.
    std::mutex m;
    std::map<std::string, std::vector<std::optional<std::string>>> replies;
    std::optional<std::string> operator()(const std::string& req) {
        std::lock_guard<std::mutex> g(m);
        // Keys are tried in map order and the first that prefixes the request wins; an empty list
        // or no match gives no reply. Each call takes the front reply and removes it unless it is
        // the last: with {"12", pin}, the first VerifyPIN gets "12" and every later one gets the
        // PIN.
        for (auto& kv : replies) {
            if (req.compare(0, kv.first.size(), kv.first) != 0) continue;
            auto& v = kv.second;
            if (v.empty()) return std::nullopt;
            auto r = v.front();
            if (v.size() > 1) v.erase(v.begin());
            return r;
        }
        return std::nullopt;
    }
};

class SkfMatrixPin : public ::testing::TestWithParam<Variant> {
protected:
    // Plugs the token, formats blank tokens with the user PIN, and connects and opens QXKEY before
    // the scripted manager takes the two FIFOs in the manager directory and answers from script_.
    void SetUp() override {
        ASSERT_NE(nullptr, g_api) << "cannot load " << SKF_TEST_LIB << ": " << g_loadError;
        ASSERT_TRUE(g_manager && g_manager->Running());
        ASSERT_TRUE(Bed().Ok()) << Bed().Error();
        const Variant& v = GetParam();
        static int seq = 0;
        vt::TokenConfig cfg;
        cfg.name = "mp" + std::to_string(getpid()) + "_" + std::to_string(seq++);
        cfg.link = v.link;
        cfg.card.name = cfg.name;
        cfg.card.profile = std::string(v.profile) + (v.encrypted ? "" : "+nolink");
        id_ = Bed().AddToken(cfg);
        ASSERT_GE(id_, 0);
        if (v.blank) {
            ASSERT_EQ(0, skfmatrix::RunTool(TOLVA_TOOL_PATH, {"format", "--yes", "--pin-stdin"}, std::string(v.userPin) + "\n"));
        }
        std::string name = Bed().MspDeviceString(id_);
        ASSERT_EQ(SAR_OK, api().SKF_ConnectDev(&name[0], &dev_));
        char app[] = "QXKEY";
        ASSERT_EQ(SAR_OK, api().SKF_OpenApplication(dev_, app, &app_));
        std::string dir = SKF_MANAGER_DIR;
        peer_ = std::make_unique<ScriptedManager>(dir + "/QX_TOLVA_SFIFO", dir + "/QX_TOLVA_CFIFO",
                                                  [this](const std::string& r) { return script_(r); });
    }
    void TearDown() override {
        // Stops the scripted manager first, then releases the application, the device and the
        // token.
        peer_.reset();
        if (app_) api().SKF_CloseApplication(app_);
        if (dev_) api().SKF_DisConnectDev(dev_);
        if (id_ >= 0 && Bed().IsPlugged(id_)) Bed().Unplug(id_);
    }
    static const Api& api() { return *g_api; }
    ULONG Verify(const std::string& pin, ULONG* retry) {
        // Copied because SKF_VerifyPIN takes a mutable char pointer.
        std::string p = pin;
        return api().SKF_VerifyPIN(app_, USER_TYPE, &p[0], retry);
    }
    ULONG Remaining(ULONG* max = nullptr) {
        ULONG m = 0, remain = 0;
        BOOL def = 0;
        EXPECT_EQ(SAR_OK, api().SKF_GetPINInfo(app_, USER_TYPE, &m, &remain, &def));
        if (max) *max = m;
        return remain;
    }
    // Reduces each recorded request to its leading letters, for example a VerifyPIN request to
    // "VerifyPIN"; the cast keeps isalpha defined for bytes above 127.
    std::vector<std::string> Keywords() {
        std::vector<std::string> k;
        for (auto& r : peer_->Requests()) {
            size_t n = 0;
            while (n < r.size() && isalpha(static_cast<unsigned char>(r[n]))) ++n;
            k.push_back(r.substr(0, n));
        }
        return k;
    }

    // Declared before peer_, so it is destroyed after it; the manager's callback reaches script_
    // through `this`.
    Script script_;
    std::unique_ptr<ScriptedManager> peer_;
    int id_ = -1;
    DEVHANDLE dev_ = nullptr;
    HAPPLICATION app_ = nullptr;
};

TEST_P(SkfMatrixPin, InteractiveFlow) {
    const Variant& v = GetParam();
    ULONG max = 0, retry = 0;
    Remaining(&max);
    // The flow spends two tries, down to max - 2, before the right PIN restores them, so more than
    // three are required.
    ASSERT_GT(max, 3u);

    // The right PIN: nobody is asked.
    EXPECT_EQ(SAR_OK, Verify(v.userPin, &retry));
    // With the right PIN, no request reaches the manager at all.
    EXPECT_EQ(max, retry);
    EXPECT_TRUE(Keywords().empty());

    // A wrong PIN: the tries left, then the PIN dialog (a short entry is asked again).
    script_.replies["RetryTipByFIFO"] = {Block(128, "OK")};
    script_.replies["VerifyPIN"] = {Block(128, "12"), Block(128, v.userPin)};
    EXPECT_EQ(SAR_OK, Verify("00000000", &retry));
    EXPECT_EQ(max, retry);
    auto k = Keywords();
    ASSERT_EQ((std::vector<std::string>{"RetryTipByFIFO", "VerifyPIN", "VerifyPIN"}), k);
    // The tip request carries the tries left after the wrong entry, max - 1, at byte offset 14.
    EXPECT_EQ(max - 1, Le32(peer_->Requests()[0], 14));

    // The owner cancels the dialog: cancelled with the tries left.
    script_.replies["VerifyPIN"] = {Block(128, "Cancel")};
    EXPECT_EQ(SAR_USER_CANCELLED, Verify("00000000", &retry));
    EXPECT_EQ(max - 1, retry);
    EXPECT_EQ(max - 1, Remaining());

    // The manager closes the dialog without an answer: the dialog failed.
    script_.replies["VerifyPIN"] = {std::nullopt};
    EXPECT_EQ(SAR_FAIL, Verify("00000000", &retry));
    EXPECT_EQ(max - 2, retry);

    // The right PIN restores the count.
    EXPECT_EQ(SAR_OK, Verify(v.userPin, &retry));
    EXPECT_EQ(max, Remaining());
}

// One instance for each entry of this file's Variants, named by its VariantName.
INSTANTIATE_TEST_SUITE_P(Variants, SkfMatrixPin, ::testing::ValuesIn(Variants()), VariantName);

}  // namespace

// What the black-box SKF suites share: the token variants, the testbed, a
// stand-in for the running manager, the owner's formatting tool, and the
// loading of the test library with the exports each suite lists.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Testbed.h"
#include "lock_holder.h"
#include "run_tool.h"

namespace skfmatrix {

using tolva_test::RunTool;

inline vt::Testbed& Bed() {
    static vt::Testbed* bed = new vt::Testbed();  // lives for the process
    return *bed;
}

struct Profile {
    const char* base;
    bool ownerKey;        // private-key and erase commands wait for the owner's key
    bool blank;           // delivered without an application
    bool caSerial;        // delivered with the certificate-authority serial (SKF's serial number)
    const char* userPin;  // user PIN after InitUsbKey
    bool digestOnToken;   // COS version 64 or more: the token's digest engine
};

// legacy tokens are formatted by the host's script, which sets its own user
// PIN; cos40 and current return to their factory contents.
constexpr Profile kLegacy{"legacy", false, true, false, "590417", false};
constexpr Profile kCos40{"cos40", true, false, true, "36052917", true};
constexpr Profile kCurrent{"current", true, false, true, "36052917", true};

struct Variant {
    vt::Link link;
    bool encrypted;
    Profile profile;
    bool full;  // false: only the steps whose framing differs by transport
};

inline std::string VariantName(const ::testing::TestParamInfo<Variant>& info) {
    const Variant& v = info.param;
    return std::string(v.link == vt::Link::Hid ? "hid_" : "bot_") + v.profile.base +
           (v.encrypted ? "_link" : "_nolink");
}

inline void PrintTo(const Variant& v, std::ostream* os) { *os << VariantName({v, 0}); }

// Every profile with and without the link over bulk-only; over HID (about
// 0.2 s per command under umockdev) one modern token with the link and one
// old token without.
inline std::vector<Variant> Variants() {
    std::vector<Variant> out;
    for (const Profile& p : {kLegacy, kCos40, kCurrent})
        for (bool enc : {true, false}) out.push_back({vt::Link::Bot, enc, p, true});
    out.push_back({vt::Link::Hid, true, kCurrent, false});
    out.push_back({vt::Link::Hid, false, kLegacy, false});
    return out;
}

// A child process holds the manager's lock file, so that the library
// neither starts the (scratch) manager script nor waits for it.
class ManagerStandIn {
public:
    explicit ManagerStandIn(const std::string& dir)
        : lock_((std::filesystem::create_directories(dir), dir + "/qxtolvalockfile")) {}
    bool Running() const { return lock_.Held(); }

private:
    tolva_test::LockHolder lock_;
};

inline ManagerStandIn* g_manager = nullptr;
inline void StartManagerStandIn() { g_manager = new ManagerStandIn(SKF_MANAGER_DIR); }
inline void StopManagerStandIn() {
    delete g_manager;
    g_manager = nullptr;
}

// Resolves one export into a table slot; an absent name joins `missing`.
template <class Fn>
bool Resolve(void* lib, const char* name, Fn& slot, std::string& missing) {
    slot = reinterpret_cast<Fn>(dlsym(lib, name));
    if (!slot) missing += std::string(" missing ") + name;
    return slot != nullptr;
}

// The test library, loaded once per binary: `start` runs first (by default a
// manager stand-in, so the library neither starts the scratch manager script
// nor waits for it), then the suite's table is filled and published when
// every export was found; `stop` runs after unloading.
template <class Api>
class LibraryEnvironment : public ::testing::Environment {
public:
    using Fill = bool (*)(void* lib, Api& api, std::string& missing);
    LibraryEnvironment(Fill fill, const Api** published, std::string* error,
                       void (*start)() = StartManagerStandIn, void (*stop)() = StopManagerStandIn)
        : fill_(fill), published_(published), error_(error), start_(start), stop_(stop) {}
    void SetUp() override {
        if (start_) start_();
        lib_ = dlopen(SKF_TEST_LIB, RTLD_NOW | RTLD_LOCAL);
        if (!lib_) {
            *error_ = dlerror();
            return;
        }
        if (fill_(lib_, api_, *error_)) *published_ = &api_;
    }
    void TearDown() override {
        *published_ = nullptr;
        if (lib_) dlclose(lib_);
        lib_ = nullptr;
        if (stop_) stop_();
    }

private:
    Fill fill_;
    const Api** published_;
    std::string* error_;
    void (*start_)();
    void (*stop_)();
    Api api_{};
    void* lib_ = nullptr;
};

// Plugs the variant's token; -1 on failure.
inline int PlugVariant(const Variant& v, const std::string& prefix) {
    static int seq = 0;
    vt::TokenConfig cfg;
    cfg.name = prefix + std::to_string(getpid()) + "_" + std::to_string(seq++);
    cfg.link = v.link;
    cfg.card.name = cfg.name;
    cfg.card.profile = std::string(v.profile.base) + (v.encrypted ? "" : "+nolink");
    return Bed().AddToken(cfg);
}

}  // namespace skfmatrix

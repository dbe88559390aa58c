/*
 * Plugs virtual tokens into one testbed shared by the whole process and gives each token a device
 * string with a two-character link suffix. Prepare and FormatLegacy bring a token without an
 * application to a formatted state, using OpenRawDevice for a handle that skips the base layer's
 * open. TokenTest records whether dev_ came from that raw path or from BSP_OpenDevice, and
 * TearDown closes it the matching way before unplugging. The trace helpers filter the testbed's
 * command log by prefix.
 */
#include "bsp_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device.h"
#include "scratch_dir.h"

namespace bsptest {

vt::Testbed& Bed() {
    // Never deleted, so no destructor runs for the testbed at exit.
    static vt::Testbed* bed = new vt::Testbed();  // lives for the process
    return *bed;
}

const char kUserPin[] = "36052917";
const char kSoPin[] = "12345678";

Token Plug(const std::string& profile, bool hid, const std::string& name) {
    static int seq = 0;
    vt::TokenConfig cfg;
    // Default names are unique per process and per call, such as bsp4711_0 and then bsp4711_1.
    cfg.name = name.empty() ? "bsp" + std::to_string(getpid()) + "_" + std::to_string(seq++) : name;
    cfg.link = hid ? vt::Link::Hid : vt::Link::Bot;
    cfg.card.profile = profile;
    cfg.card.name = cfg.name;
    Token t;
    t.id = Bed().AddToken(cfg);
    // Suffix 02 for HID and 01 for bulk-only; deviceStr stays empty when the testbed refused the
    // token.
    if (t.id >= 0) t.deviceStr = Bed().DeviceString(t.id) + (hid ? "02" : "01");
    return t;
}

bool Prepare(const Token& t, const char* userPin, std::string* why) {
    HDEVICE h = nullptr;
    // A successful base-layer open means the application already exists.
    if (BSP_OpenDevice(t.deviceStr.c_str(), &h) == 0) {
        BSP_CloseDevice(h);
        return true;
    }
    // No application yet: a blank legacy token, formatted as the tools do.
    return FormatLegacy(t.id, t.deviceStr, userPin, why);
}

HDEVICE OpenRawDevice(const std::string& devStr) {
    // The last two characters are the link suffix, which is stripped from the stored path below,
    // so shorter strings are refused. MSP_OpenDevice is given a mutable copy.
    if (devStr.size() < 3) return nullptr;
    std::string s = devStr;
    HTOKEN tok = MSP_OpenDevice(&s[0]);
    if (!tok) return nullptr;
    // calloc zeroes every field the code below does not set.
    HDEVICE dev = static_cast<HDEVICE>(calloc(1, sizeof(tagDEVICE)));
    if (!dev) {
        MSP_CloseDevice(tok);
        return nullptr;
    }
    dev->hToken = tok;
    snprintf(dev->szDevicePath, sizeof(dev->szDevicePath), "%s", devStr.substr(0, devStr.size() - 2).c_str());
    CBSPTransaction tx(dev);
    if (!tx.ok()) {
        CloseRawDevice(dev);
        return nullptr;
    }
    // The result of GetDeviceInfo is ignored; when it fails, ulCOSVersion can stay 0 from calloc.
    dev->ulEnTransStatus = MSP_CreateSessionKey(tok);
    GetDeviceInfo(dev);
    return dev;
}

void CloseRawDevice(HDEVICE dev) {
    if (!dev) return;
    MSP_CloseDevice(static_cast<HTOKEN>(dev->hToken));
    free(dev);
}

bool FormatLegacy(int id, const std::string& devStr, const char* userPin, std::string* why) {
    HDEVICE dev = OpenRawDevice(devStr);
    if (!dev) {
        *why = "token cannot be opened";
        return false;
    }
    // A writable copy of the PIN including its terminator; the length passed to FormatDevice
    // excludes the terminator.
    std::vector<char> pin(userPin, userPin + strlen(userPin) + 1);
    // Formats for the COS version read when the raw handle was made.
    const bool ok = FormatDevice(dev, pin.data(), static_cast<int>(strlen(userPin)), dev->ulCOSVersion, nullptr);
    CloseRawDevice(dev);
    if (!ok) {
        *why = "formatting the token failed";
        return false;
    }
    // As after replugging: the authentication of the formatting is gone.
    vt::VirtualCard* card = Bed().Card(id);
    if (card) card->PowerCycle();
    return true;
}

uint32_t SelectApp(HDEVICE hDevice) {
    CBSPTransaction trans(hDevice);
    if (!trans.ok()) return BSP_ERR_TRANSACTION;
    unsigned char resp[256];
    ULONG len = sizeof(resp);
    return ASP_SelectApp(static_cast<HTOKEN>(hDevice->hToken), static_cast<unsigned short>(BSP_APP_DF_ID), resp,
                         &len);
}

std::vector<vt::TraceEntry> Trace(int id) { return Bed().Trace(id); }

// Counts trace entries whose command starts with prefix; an empty prefix counts every entry.
size_t CountCommands(int id, const std::string& prefix) {
    size_t n = 0;
    for (const auto& e : Bed().Trace(id))
        if (e.command.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
}

std::string TmpDir() { return tolva_test::ProcessScratchDir("bsp_"); }

std::string Hex(const std::string& ascii) { return vt::ToHex(vt::Bytes(ascii.begin(), ascii.end())); }

bool TokenTest::PlugToken(const std::string& profile) {
    if (!Bed().Ok()) return false;
    profile_ = profile;
    tok_ = Plug(profile);
    id_ = tok_.id;
    return id_ >= 0;
}

// raw_ tells CloseDev to release dev_ with CloseRawDevice instead of BSP_CloseDevice.
bool TokenTest::OpenRaw(const std::string& profile) {
    if (!PlugToken(profile)) return false;
    dev_ = OpenRawDevice(tok_.deviceStr);
    raw_ = dev_ != nullptr;
    return raw_;
}

bool TokenTest::Open(const std::string& profile) {
    if (!PlugToken(profile)) return false;
    std::string why;
    // Every profile beginning with legacy, including legacy+nolink, is formatted before the
    // base-layer open.
    if (profile.compare(0, 6, "legacy") == 0 && !FormatLegacy(id_, tok_.deviceStr, kUserPin, &why)) return false;
    return BSP_OpenDevice(tok_.deviceStr.c_str(), &dev_) == 0 && dev_ != nullptr;
}

void TokenTest::SetUp() { ASSERT_TRUE(Bed().Ok()) << Bed().Error(); }

void TokenTest::CloseDev() {
    if (dev_ && raw_) {
        CloseRawDevice(dev_);
    } else if (dev_) {
        BSP_CloseDevice(dev_);
    }
    dev_ = nullptr;
    raw_ = false;
}

void TokenTest::TearDown() {
    CloseDev();
    if (id_ >= 0) Bed().Unplug(id_);
    // Resetting id_ to -1 stops a second TearDown from unplugging the token again.
    id_ = -1;
}

// Uses the same prefix match as CountCommands, but on this token's trace, and returns the matching
// command strings.
std::vector<std::string> TokenTest::Commands(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : Trace())
        if (e.command.compare(0, prefix.size(), prefix) == 0) out.push_back(e.command);
    return out;
}

}  // namespace bsptest

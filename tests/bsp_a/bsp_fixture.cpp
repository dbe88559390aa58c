#include "bsp_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <cstring>

#include "BSPLower.h"
#ifdef BSPA_HAVE_INIT
#include "device.h"
#endif

namespace bspa {

vt::Testbed& Bed() {
    static vt::Testbed* bed = new vt::Testbed();  // lives for the process
    return *bed;
}

Token Plug(const std::string& profile, bool hid, const std::string& name) {
    static int seq = 0;
    vt::TokenConfig cfg;
    cfg.name = name.empty() ? "bspa" + std::to_string(getpid()) + "_" + std::to_string(seq++) : name;
    cfg.link = hid ? vt::Link::Hid : vt::Link::Bot;
    cfg.card.profile = profile;
    cfg.card.name = cfg.name;
    Token t;
    t.id = Bed().AddToken(cfg);
    if (t.id >= 0) t.deviceStr = Bed().DeviceString(t.id) + (hid ? "02" : "01");
    return t;
}

bool Prepare(const Token& t, const char* userPin, std::string* why) {
    HDEVICE h = nullptr;
    if (BSP_OpenDevice(t.deviceStr.c_str(), &h) == 0) {
        BSP_CloseDevice(h);
        return true;
    }
#ifdef BSPA_HAVE_INIT
    // A handle without the application: token and path only.
    tagDEVICE dev{};
    snprintf(dev.szDevicePath, sizeof(dev.szDevicePath), "%.*s", static_cast<int>(t.deviceStr.size() - 2),
             t.deviceStr.c_str());
    dev.hToken = MSP_OpenDevice(const_cast<char*>(t.deviceStr.c_str()));
    if (dev.hToken == nullptr) {
        *why = "token cannot be opened";
        return false;
    }
    static const char kEa[] = "474E416C776A4A6D6D5F5857485F5F5F";      // "GNAlwjJmm_XWH___"
    std::string reload;
    for (const char* p = BSP_RELOAD_KEY; *p; ++p) {
        char b[3];
        snprintf(b, sizeof(b), "%02X", static_cast<unsigned char>(*p));
        reload += b;
    }
    bool ok = Init3F00(&dev, kEa, reload.c_str(), userPin, static_cast<int>(strlen(userPin)), "Quorvanta Key 1.2");
    MSP_CloseDevice(static_cast<HTOKEN>(dev.hToken));
    if (!ok) *why = "formatting the token failed";
    return ok;
#else
    (void)userPin;
    *why = "token has no application and this build has no token initialisation";
    return false;
#endif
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

size_t CountCommands(int id, const std::string& prefix) {
    size_t n = 0;
    for (const auto& e : Bed().Trace(id))
        if (e.command.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
}

std::string TmpDir() {
    const char* base = getenv("TOLVA_TEST_TMP");
    std::string root = base && *base ? base : "/tmp";
    mkdir(root.c_str(), 0700);
    std::string dir = root + "/bspa_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    return dir;
}

}  // namespace bspa

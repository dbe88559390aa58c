/*
 * Provides the shared plumbing for the bspa tests. One testbed serves the whole process, and
 * tokens are plugged into it with names unique to each process. Prepare makes sure a token has an
 * application, formatting a blank one as a legacy token. The application can then be selected
 * under a transaction, and each token's command trace read back. Tests plug a token, Prepare it,
 * then open it through its deviceStr.
 */
#include "bsp_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <cstring>

#include "BSPLower.h"
#include "bsp_legacy_format.h"

namespace bspa {

vt::Testbed& Bed() {
    static vt::Testbed* bed = new vt::Testbed();  // lives for the process
    return *bed;
}

Token Plug(const std::string& profile, bool hid, const std::string& name) {
    static int seq = 0;
    vt::TokenConfig cfg;
    // The default name joins the pid and a counter, e.g. bspa1234_0, so forked processes and
    // repeated plugs never collide.
    cfg.name = name.empty() ? "bspa" + std::to_string(getpid()) + "_" + std::to_string(seq++) : name;
    cfg.link = hid ? vt::Link::Hid : vt::Link::Bot;
    cfg.card.profile = profile;
    cfg.card.name = cfg.name;
    Token t;
    t.id = Bed().AddToken(cfg);
    // The suffix picks the link: 02 for HID, 01 for bulk-only.
    if (t.id >= 0) t.deviceStr = Bed().DeviceString(t.id) + (hid ? "02" : "01");
    return t;
}

bool Prepare(const Token& t, const char* userPin, std::string* why) {
    HDEVICE h = nullptr;
    // A successful open means the application already exists; the handle is closed again at once.
    if (BSP_OpenDevice(t.deviceStr.c_str(), &h) == 0) {
        BSP_CloseDevice(h);
        return true;
    }
    // No application yet: a blank legacy token, formatted as the tools do.
    return bsptest::FormatLegacy(Bed(), t.id, t.deviceStr, userPin, why);
}

uint32_t SelectApp(HDEVICE hDevice) {
    CBSPTransaction trans(hDevice);
    // When the transaction cannot start, nothing is sent to the token.
    if (!trans.ok()) return BSP_ERR_TRANSACTION;
    unsigned char resp[256];
    ULONG len = sizeof(resp);
    return ASP_SelectApp(static_cast<HTOKEN>(hDevice->hToken), static_cast<unsigned short>(BSP_APP_DF_ID), resp,
                         &len);
}

std::vector<vt::TraceEntry> Trace(int id) { return Bed().Trace(id); }

// Matches on the leading hex text of each traced command.
size_t CountCommands(int id, const std::string& prefix) {
    size_t n = 0;
    for (const auto& e : Bed().Trace(id))
        if (e.command.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
}

std::string TmpDir() {
    const char* base = getenv("TOLVA_TEST_TMP");
    // An empty variable is treated like an unset one.
    std::string root = base && *base ? base : "/tmp";
    mkdir(root.c_str(), 0700);
    std::string dir = root + "/bspa_" + std::to_string(getpid());
    // mkdir results are ignored, so an existing directory is simply reused.
    mkdir(dir.c_str(), 0700);
    return dir;
}

}  // namespace bspa

/*
 * Supplies the shared virtual-token testbed and the SkfTest fixture that the SKF tests derive
 * from. Plug and PlugAndConnect record every token id and SKF device handle they create, so
 * TearDown can disconnect those handles first and then unplug whichever tokens are still plugged.
 * BspDevice resolves an SKF device handle through the global handle table to the base-layer
 * device, and LoginUser builds on it. FormatBlankLegacy bypasses the SKF exports and drives a
 * blank token through the base layer directly.
 */
#include "skf_fixture.h"

#include <unistd.h>

#include <cstring>

namespace skft {

vt::Testbed& Bed() {
    // Created once and never deleted, so the testbed is never torn down between tests or at exit.
    static vt::Testbed* bed = new vt::Testbed();  // lives for the process
    return *bed;
}

void SkfTest::SetUp() {
    ASSERT_TRUE(Bed().Ok()) << Bed().Error();
    SkfLayerInit();
}

void SkfTest::TearDown() {
    // Handles are disconnected before their tokens are unplugged; a token unplugged by the test
    // itself is skipped below.
    for (DEVHANDLE h : devs_) SKF_DisConnectDev(h);
    devs_.clear();
    for (int id : ids_)
        if (Bed().IsPlugged(id)) Bed().Unplug(id);
    ids_.clear();
}

int SkfTest::Plug(const std::string& profile) {
    // Counter plus process id keeps names unique within and across runs, e.g. "skf4321_0", then
    // "skf4321_1".
    static int seq = 0;
    vt::TokenConfig cfg;
    cfg.name = "skf" + std::to_string(getpid()) + "_" + std::to_string(seq++);
    cfg.link = vt::Link::Bot;
    cfg.card.profile = profile;
    cfg.card.name = cfg.name;
    int id = Bed().AddToken(cfg);
    if (id >= 0) ids_.push_back(id);
    return id;
}

std::string SkfTest::Name(int id) const { return Bed().DeviceString(id) + "01"; }

bool SkfTest::FormatBlankLegacy(int id, const std::string& name) {
    // No application yet: opened below the base layer's open, as formatting is.
    std::string s = name;
    HTOKEN tok = MSP_OpenDevice(&s[0]);
    if (!tok) return false;
    tagDEVICE dev{};
    dev.hToken = tok;
    // The device path is the SKF name minus its last two characters, the "01" that Name appends.
    snprintf(dev.szDevicePath, sizeof(dev.szDevicePath), "%s", name.substr(0, name.size() - 2).c_str());
    {
        // The transaction is scoped so it ends before FormatDevice starts; session key and device
        // info are read inside it.
        CBSPTransaction tx(&dev);
        if (tx.ok()) {
            dev.ulEnTransStatus = MSP_CreateSessionKey(tok);
            GetDeviceInfo(&dev);
        }
    }
    char pin[] = "590417";
    // A COS version of 0 means GetDeviceInfo filled nothing, so formatting is not tried.
    bool ok = dev.ulCOSVersion != 0 && FormatDevice(&dev, pin, 6, dev.ulCOSVersion, nullptr);
    MSP_CloseDevice(tok);
    if (vt::VirtualCard* card = Bed().Card(id)) card->PowerCycle();
    return ok;
}

DEVHANDLE SkfTest::PlugAndConnect(const std::string& profile, int* pId) {
    int id = Plug(profile);
    if (pId) *pId = id;
    if (id < 0) return nullptr;
    std::string name = Name(id);
    DEVHANDLE h = nullptr;
    // Only connected handles are recorded for TearDown; a failed connect returns nullptr with
    // nothing to clean up.
    if (SKF_ConnectDev(&name[0], &h) != SAR_OK) return nullptr;
    devs_.push_back(h);
    return h;
}

HDEVICE SkfTest::BspDevice(DEVHANDLE h) {
    void* obj = nullptr;
    // Yields nullptr for an unknown handle or one whose tag is not DEV_CTX.
    if (!lookup_handle(&g_HandleTable, reinterpret_cast<SKF_HANDLE_VALUE>(h), DEV_CTX, &obj)) return nullptr;
    return static_cast<tagDevCtx*>(obj)->hDev;
}

bool SkfTest::LoginUser(DEVHANDLE h, const char* pin) {
    HDEVICE dev = BspDevice(h);
    return dev && BSP_VerifyPIN(dev, 1, 0, reinterpret_cast<const unsigned char*>(pin),
                                static_cast<uint32_t>(strlen(pin))) == 0;
}

}  // namespace skft

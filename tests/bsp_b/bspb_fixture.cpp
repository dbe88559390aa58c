/*
 * Plugs bulk-only virtual tokens into one process-wide testbed and opens them either through the
 * base layer or as raw handles. Plug records the profile and token id and appends "01" to the
 * device string. CloseDev picks the close matching raw_. TearDown closes before it unplugs.
 */
#include "bspb_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bsp_legacy_format.h"

namespace bspb_test {

vt::Testbed& Bed() {
    // Allocated once and never freed.
    static vt::Testbed* bed = new vt::Testbed();  // lives for the process
    return *bed;
}

const char kUserPin[] = "36052917";

bool TokenTest::Plug(const std::string& profile, std::string* devStr) {
    static int seq = 0;
    if (!Bed().Ok()) return false;
    profile_ = profile;
    vt::TokenConfig cfg;
    // The process id plus a per-process sequence keeps token names distinct within a process and
    // between processes.
    cfg.name = "bspb" + std::to_string(getpid()) + "_" + std::to_string(seq++);
    cfg.link = vt::Link::Bot;
    cfg.card.profile = profile;
    cfg.card.name = cfg.name;
    id_ = Bed().AddToken(cfg);
    if (id_ < 0) return false;
    *devStr = Bed().DeviceString(id_) + "01";
    return true;
}

bool TokenTest::OpenRaw(const std::string& profile) {
    std::string devStr;
    if (!Plug(profile, &devStr)) return false;
    dev_ = bsptest::OpenRawDevice(devStr);
    raw_ = dev_ != nullptr;
    return raw_;
}

bool TokenTest::Open(const std::string& profile) {
    std::string devStr;
    if (!Plug(profile, &devStr)) return false;
    // Matches any profile starting with "legacy", such as "legacy+nolink".
    if (profile.compare(0, 6, "legacy") == 0) {
        std::string why;
        if (!bsptest::FormatLegacy(Bed(), id_, devStr, kUserPin, &why)) return false;
    }
    return BSP_OpenDevice(devStr.c_str(), &dev_) == 0 && dev_ != nullptr;
}

void TokenTest::SetUp() {
    ASSERT_TRUE(Bed().Ok()) << Bed().Error();
}

void TokenTest::CloseDev() {
    if (dev_ && raw_) {
        bsptest::CloseRawDevice(dev_);
    } else if (dev_) {
        BSP_CloseDevice(dev_);
    }
    dev_ = nullptr;
    raw_ = false;
}

void TokenTest::TearDown() {
    CloseDev();
    if (id_ >= 0) Bed().Unplug(id_);
    id_ = -1;
}

std::vector<std::string> TokenTest::Commands(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : Trace())
        if (e.command.compare(0, prefix.size(), prefix) == 0) out.push_back(e.command);
    return out;
}

std::string Hex(const std::string& ascii) {
    return vt::ToHex(vt::Bytes(ascii.begin(), ascii.end()));
}

}  // namespace bspb_test

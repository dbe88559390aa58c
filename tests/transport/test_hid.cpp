// HID transport over emulated hiddev nodes. Each exchange costs ~1000
// emulated ioctls, so only what is specific to HID is tested here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "DeviceList.h"
#include "ScriptCard.h"
#include "TSPHid.h"
#include "Testbed.h"

namespace {

class HidTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tb.Ok()) << tb.Error(); }
    std::vector<std::string> Enum() {
        std::vector<char> list(33147, 0);
        int n = hid.EnumDevices(list.data());
        return Split(list.data(), n);
    }
    vt::Testbed tb;
    CTSPHid hid;
};

struct LayoutCase {
    bool oldKernel;
    bool upperCase;
};

class HidLayoutTest : public HidTest, public ::testing::WithParamInterface<LayoutCase> {};

// Both hiddev subsystem layouts and both idVendor spellings are listed as
// "<usb_device syspath>#<node>" and carry an exchange with the card OS.
TEST_P(HidLayoutTest, ListedAndExchanges) {
    vt::TokenConfig c;
    c.name = "hid";
    c.link = vt::Link::Hid;
    c.hiddevInUsbSubsystem = GetParam().oldKernel;
    c.vendorUpperCase = GetParam().upperCase;
    int id = tb.AddToken(c);
    ASSERT_GE(id, 0) << tb.Error();

    auto list = Enum();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], tb.UsbSysPath(id) + "#" + tb.NodePath(id));

    void* h = hid.OpenDevice(list[0].data());
    ASSERT_NE(h, nullptr);
    char cmd[] = "0084000008";  // GET CHALLENGE
    char reply[2049] = {0};
    int sw = 0;
    EXPECT_EQ(hid.XSendAPDU(h, cmd, reply, &sw), 8);
    EXPECT_EQ(strlen(reply), 16u);
    EXPECT_EQ(sw, 0x9000);
    hid.CloseDevice(h);
}

INSTANTIATE_TEST_SUITE_P(Layouts, HidLayoutTest,
                         ::testing::Values(LayoutCase{false, false}, LayoutCase{true, false},
                                           LayoutCase{false, true}));

TEST_F(HidTest, OtherVendorAndNodelessDevicesAreNotListed) {
    vt::TokenConfig foreign;
    foreign.name = "foreign";
    foreign.link = vt::Link::Hid;
    foreign.vendorId = 0x1234;
    ASSERT_GE(tb.AddToken(foreign, std::make_unique<ScriptCard>()), 0);
    vt::TokenConfig bare;
    bare.name = "bare";
    bare.link = vt::Link::Hid;
    bare.withNode = false;
    ASSERT_GE(tb.AddToken(bare), 0);
    int id = tb.AddHid("mine", std::make_unique<ScriptCard>());
    auto list = Enum();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], tb.DeviceString(id));
}

// A short frame overwrites only its own usages: the tail of the 263-value
// report keeps what was read back. A response whose length field exceeds the
// report is refused.
TEST_F(HidTest, ShortFrameKeepsReportTailAndLongResponseIsRefused) {
    bool tooLong = false;
    int id = tb.AddHid("t", std::make_unique<ScriptCard>([&](const vt::Bytes&) {
        return tooLong ? vt::Bytes(262, 0x11) : vt::Bytes{0x90, 0x00};
    }));
    vt::Bytes preset(263);
    for (size_t i = 0; i < preset.size(); ++i) preset[i] = static_cast<uint8_t>(0xA0 ^ i);
    tb.SetOutputReport(id, preset);

    std::string dev = tb.DeviceString(id);
    void* h = hid.OpenDevice(dev.data());
    ASSERT_NE(h, nullptr);
    char cmd[] = "0084000008";
    char reply[2049] = {0};
    int sw = 0;
    EXPECT_EQ(hid.XSendAPDU(h, cmd, reply, &sw), 0);
    EXPECT_EQ(sw, 0x9000);
    auto st = tb.Stats(id);
    ASSERT_EQ(st.outputReport.size(), 263u);
    vt::Bytes head{0x43, 0x00, 0x05, 0x00, 0x84, 0x00, 0x00, 0x08};
    EXPECT_EQ(vt::Bytes(st.outputReport.begin(), st.outputReport.begin() + 8), head);
    EXPECT_EQ(vt::Bytes(st.outputReport.begin() + 8, st.outputReport.end()),
              vt::Bytes(preset.begin() + 8, preset.end()));

    tooLong = true;  // 262 bytes: more than the 260 a report carries
    EXPECT_EQ(hid.XSendAPDU(h, cmd, reply, &sw), -1);
    hid.CloseDevice(h);
}

TEST_F(HidTest, OversizeApduIsRefusedBeforeAnythingIsSent) {
    auto* card = new ScriptCard();
    int id = tb.AddHid("t", std::unique_ptr<vt::VirtualCard>(card));
    std::string dev = tb.DeviceString(id);
    void* h = hid.OpenDevice(dev.data());
    ASSERT_NE(h, nullptr);
    // 5 header bytes + 256 data bytes: one more than a report carries.
    std::string cmd = "80DA0000FF" + std::string(2 * 256, 'A');
    char reply[2049] = {0};
    int sw = 0;
    EXPECT_EQ(hid.XSendAPDU(h, cmd.data(), reply, &sw), -1);
    EXPECT_EQ(tb.Stats(id).writes, 0u);
    EXPECT_EQ(card->transmits(), 0);
    hid.CloseDevice(h);
}

TEST_F(HidTest, UnplugDuringExchangeFails) {
    auto* hanging = new HangingCard();
    int id = tb.AddHid("t", std::unique_ptr<vt::VirtualCard>(hanging));
    std::string dev = tb.DeviceString(id);
    void* h = hid.OpenDevice(dev.data());
    ASSERT_NE(h, nullptr);
    std::thread owner([&] {
        hanging->WaitInside();
        tb.Unplug(id);
    });
    char cmd[] = "80CA000000";
    char reply[2049] = {0};
    int sw = 0;
    EXPECT_EQ(hid.XSendAPDU(h, cmd, reply, &sw), -1);
    owner.join();
    EXPECT_TRUE(Enum().empty());
    hid.CloseDevice(h);
}

}  // namespace

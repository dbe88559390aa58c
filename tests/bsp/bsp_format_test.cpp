// Token initialisation and formatting, the initial-PIN flag and the user-PIN
// state the manager shows.
#include <cstring>
#include <string>
#include <vector>

#include "GenUtil.h"
#include "device.h"
#include "bsp_fixture.h"

namespace bsptest {
namespace {


class Format : public TokenTest {};

std::string LegacyBlock(const char* pin) {
    char block[17] = {0};
    unsigned long len = sizeof(block);
    CGenUtil::PinToMac(U(pin), strlen(pin), block, &len);
    return std::string(block, 8);
}

TEST_F(Format, LegacyRebuildsTheTokenAndSetsThePin) {
    ASSERT_TRUE(OpenRaw("legacy+nolink"));
    ClearTrace();
    char pin[] = "24681357";
    ASSERT_TRUE(FormatDevice(dev_, pin, 8, dev_->ulCOSVersion, nullptr));

    // The label command is one fixed-size record whatever the label.
    auto label = Commands("00D681004C");
    ASSERT_EQ(1u, label.size());
    EXPECT_EQ(162u, label[0].size());
    EXPECT_EQ("00D681004C0000030005" + Hex("TOLVA") + std::string(132, 'F'), label[0]);
    // Both PINs are installed in the legacy block form, five tries each.
    EXPECT_EQ(1u, Commands("80D401010D3AF0EF5503" + Hex(LegacyBlock("12345678"))).size());
    EXPECT_EQ(1u, Commands("80D401000D3AF0EF5501" + Hex(LegacyBlock("36052917"))).size());
    EXPECT_EQ(1u, Commands("00D684000400070000").size());
    // The token-information record carries exactly the 160 bytes of file 0003.
    auto info = Commands("00D68300A0");
    ASSERT_EQ(1u, info.size());
    EXPECT_EQ(10u + 320u, info[0].size());
    EXPECT_EQ(0u, info[0].find("00D68300A0" + Hex("Quorvanta Key 1.2")));

    // The new PIN works, the default one no longer does.
    EXPECT_EQ(0u, BSP_VerifyPIN(dev_, 1, 0, U(pin), 8));
    EXPECT_EQ(0x63C4u, BSP_VerifyPIN(dev_, 1, 0, U("36052917"), 8));
    EXPECT_EQ(4, CheckUserPinLeft(dev_, dev_->ulCOSVersion));
    EXPECT_FALSE(CheckUserPinLocked(dev_, dev_->ulCOSVersion));
    for (int i = 0; i < 4; ++i) BSP_VerifyPIN(dev_, 1, 0, U("00000000"), 8);
    EXPECT_EQ(0, CheckUserPinLeft(dev_, dev_->ulCOSVersion));
    EXPECT_TRUE(CheckUserPinLocked(dev_, dev_->ulCOSVersion));
}

TEST_F(Format, LegacyApplicationSpaceFallsBackThenFails) {
    ASSERT_TRUE(OpenRaw("legacy+nolink"));
    char pin[] = "24681357";
    // Refused once: the half-size application is made.
    Card()->InjectStatus("80E00100", 0x6A84, 1);
    ClearTrace();
    ASSERT_TRUE(FormatDevice(dev_, pin, 8, dev_->ulCOSVersion, nullptr));
    EXPECT_EQ(1u, Commands("80E001000EADF1F000").size());
    EXPECT_EQ(1u, Commands("80E001000EADF17800").size());
    // Refused twice: formatting fails after the MF was rebuilt.
    Card()->InjectStatus("80E00100", 0x6A84, 2);
    ClearTrace();
    EXPECT_FALSE(FormatDevice(dev_, pin, 8, dev_->ulCOSVersion, nullptr));
    EXPECT_EQ(1u, Commands("80E00000173F00").size());
    EXPECT_TRUE(Commands("80E002000B1E00000800").empty());
}

TEST_F(Format, Cos40ClearsTheApplication) {
    ASSERT_TRUE(Open("cos40+nokey+nolink"));
    ClearTrace();
    char pin[] = "unused";
    ASSERT_TRUE(FormatDevice(dev_, pin, 6, dev_->ulCOSVersion, nullptr));
    EXPECT_EQ(1u, Commands("80EE000000").size());
    EXPECT_EQ(1u, Commands("00D684000400300000").size());
    EXPECT_TRUE(Commands("800E").empty());  // the MF stays
}

// Stand-in for the bridge's press-key prompt: the owner presses the key and
// the prompt formats again.
uint32_t g_promptWait = 0;
int g_promptToken = -1;
uint32_t PressAndRetry(int type, HDEVICE dev, unsigned int wait, void*) {
    g_promptWait = wait;
    if (type != 4) return 0;
    Bed().Press(g_promptToken);
    return Init3F00ForCOS40(dev);
}

TEST_F(Format, KeyPressPromptOn6Cxx) {
    ASSERT_TRUE(Open("current+nolink"));
    char pin[] = "unused";
    SetFormatPromptHandler(nullptr);
    EXPECT_FALSE(FormatDevice(dev_, pin, 6, dev_->ulCOSVersion, nullptr));

    g_promptToken = id_;
    SetFormatPromptHandler(&PressAndRetry);
    ClearTrace();
    EXPECT_TRUE(FormatDevice(dev_, pin, 6, dev_->ulCOSVersion, nullptr));
    SetFormatPromptHandler(nullptr);
    EXPECT_EQ(5u, g_promptWait);
    EXPECT_EQ(1u, Commands("00D684000400300000").size());

    // Only a retried formatting that succeeded (1) counts; a wait that ran
    // out or any other status is no format. The token asks for the key again
    // each time, so every row goes through the prompt.
    struct { uint32_t outcome; bool formatted; } rows[] = {
        {0x9302, false}, {0x6985, false}, {0, false}, {0x6A82, false}, {1, true}};
    for (const auto& row : rows) {
        static uint32_t s_outcome;
        static int s_calls;
        s_outcome = row.outcome;
        s_calls = 0;
        SetFormatPromptHandler([](int, HDEVICE, unsigned int, void*) -> uint32_t {
            ++s_calls;
            return s_outcome;
        });
        EXPECT_EQ(row.formatted, FormatDevice(dev_, pin, 6, dev_->ulCOSVersion, nullptr)) << std::hex << row.outcome;
        EXPECT_EQ(1, s_calls) << std::hex << row.outcome;
    }
    SetFormatPromptHandler(nullptr);

    // The four-argument form asks the manager; without a bridge it fails.
    EXPECT_FALSE(FormatDevice(dev_, pin, 6, dev_->ulCOSVersion));
}

TEST_F(Format, InitialPinFlag) {
    ASSERT_TRUE(OpenRaw("legacy+nolink"));
    char pin[] = "24681357";
    ASSERT_TRUE(FormatDevice(dev_, pin, 8, dev_->ulCOSVersion, nullptr));
    ASSERT_EQ(0u, BSP_VerifyPIN(dev_, 1, 0, U(pin), 8));
    ASSERT_TRUE(WriteInitPinFlg(dev_));
    EXPECT_TRUE(ReadInitPinFlg(dev_, dev_->ulCOSVersion));
    EXPECT_TRUE(IsChangedInitPin(dev_));
    {
        // A missing flag file reads as set.
        CBSPTransaction tx(dev_);
        ASSERT_EQ(0x9000u, ASP_EraseFile(static_cast<HTOKEN>(dev_->hToken), 0x0006));
    }
    EXPECT_TRUE(ReadInitPinFlg(dev_, dev_->ulCOSVersion));
}

TEST(ProcessFlags, SetAndClear) {
    SetNewSetFlg();
    EXPECT_TRUE(g_IsNewSet);
    RemoveNewSetFlg();
    EXPECT_FALSE(g_IsNewSet);
    g_IsVerifyedPIN = true;
    CancelPinStatus();
    EXPECT_FALSE(g_IsVerifyedPIN);
    EXPECT_TRUE(DeleteAllContainer(nullptr, 0));
}

}  // namespace
}  // namespace bsptest

// Opening devices, their identity, the device filter and the label it
// matches, on the virtual token of each card profile.
#include <atomic>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BSPLower.h"
#include "BSPProvider.h"
#include "bsp_fixture.h"
#include "device.h"

extern char g_szFilter[256];

namespace bsptest {
namespace {

const char kProductFilter[] = "Marvole Quorvanta CSP V5.0 For TOLVA;TOLVA;";

class Devices : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        g_szFilter[0] = '\0';
        ASSERT_TRUE(Open(GetParam()));
        ClearTrace();
    }
};

TEST_P(Devices, OpenFillsIdentity) {
    tagDEVICE_INFOMATION info{};
    ASSERT_EQ(0u, BSP_GetDeviceInfo(dev_, &info));
    EXPECT_GT(strlen(info.szKeySerialNumber), 0u);
    EXPECT_GT(strlen(info.szChipSerialNumber), 0u);
    EXPECT_STREQ("TOLVA", info.szVenderLabel);
    EXPECT_NE(0u, info.ulCOSVersion);
    EXPECT_EQ(0x8000000Eu, BSP_GetDeviceInfo(dev_, nullptr));
    // A device string of two characters is refused before the token is touched.
    HDEVICE h = reinterpret_cast<HDEVICE>(1);
    EXPECT_EQ(0x8000000Eu, BSP_OpenDevice("01", &h));
    EXPECT_EQ(nullptr, h);
    EXPECT_TRUE(Trace().empty());
}

TEST_P(Devices, Filter) {
    // No filter: passes without a command.
    EXPECT_TRUE(FilterDevice(tok_.deviceStr.c_str()));
    EXPECT_TRUE(Trace().empty());

    struct Case { const char* filter; bool pass; } cases[] = {
        {kProductFilter, true},
        {"tolva;", true},                  // any case; the element's semicolons match
        {"x;Tolva;y", true},
        {"TOLVA", false},                  // ";TOLVA" lacks the closing semicolon
        {"TOLVAX;", false},                // a longer element
        {"OLVA;", false},                  // a suffix
    };
    for (const Case& c : cases) {
        BSP_SetDeviceFilter(c.filter);
        EXPECT_EQ(c.pass, FilterDevice(tok_.deviceStr.c_str())) << c.filter;
    }
    // A filter of 254 characters is ignored; 253 is taken.
    BSP_SetDeviceFilter("TOLVA;");
    std::string longF(254, 'A');
    BSP_SetDeviceFilter(longF.c_str());
    EXPECT_STREQ(";TOLVA;", g_szFilter);
    longF.resize(253);
    BSP_SetDeviceFilter(longF.c_str());
    EXPECT_EQ(254u, strlen(g_szFilter));
    EXPECT_FALSE(FilterDevice(tok_.deviceStr.c_str()));

    // The application DF answering 6985 passes; any other refusal hides it.
    Bed().Card(tok_.id)->InjectStatus("00A4000002ADF1", 0x6985, 1);
    EXPECT_TRUE(FilterDevice(tok_.deviceStr.c_str()));
    Bed().Card(tok_.id)->InjectStatus("00A4000002ADF1", 0x6A82, 1);
    BSP_SetDeviceFilter(kProductFilter);
    EXPECT_FALSE(FilterDevice(tok_.deviceStr.c_str()));
    Bed().Card(tok_.id)->ClearInjections();

    // Enumeration lists only what passes.
    std::vector<char> list(70000, 0);
    uint32_t count = 0;
    ASSERT_EQ(0u, BSP_EnumDevices(list.data(), &count));
    bool found = false;
    for (const char* p = list.data(); count-- > 0; p += strlen(p) + 1) found |= tok_.deviceStr == p;
    EXPECT_TRUE(found);
    EXPECT_EQ(0x8000000Eu, BSP_EnumDevices(nullptr, &count));
    g_szFilter[0] = '\0';
}

TEST_P(Devices, LabelLengthZeroOrFFPassesAnyFilter) {
    ASSERT_EQ(0u, Login());
    for (unsigned char lenByte : {0x00, 0xFF}) {
        {
            CBSPTransaction t(dev_);
            unsigned char b = lenByte;
            unsigned int one = 1;
            ASSERT_EQ(0u, FSP_WriteBinary(dev_, 0x0001, 4, &b, &one));
        }
        BSP_SetDeviceFilter("NOTHING;");
        EXPECT_TRUE(FilterDevice(tok_.deviceStr.c_str())) << int(lenByte);
    }
    g_szFilter[0] = '\0';
}

// A label filling the whole record (71 bytes): the filter compares all of
// it, the handle keeps the first 63 characters, terminated.
TEST_P(Devices, LongestLabel) {
    ASSERT_EQ(0u, Login());
    std::vector<unsigned char> rec(72, 'L');
    rec[0] = 71;
    rec[71] = 'Z';
    {
        CBSPTransaction t(dev_);
        unsigned int len = static_cast<unsigned int>(rec.size());
        ASSERT_EQ(0u, FSP_WriteBinary(dev_, 0x0001, 4, rec.data(), &len));
    }
    const std::string label = std::string(70, 'L') + "Z";
    BSP_SetDeviceFilter(("x;" + label + ";y").c_str());
    EXPECT_TRUE(FilterDevice(tok_.deviceStr.c_str()));
    BSP_SetDeviceFilter(("x;" + label.substr(0, 63) + ";y").c_str());
    EXPECT_FALSE(FilterDevice(tok_.deviceStr.c_str()));
    g_szFilter[0] = '\0';
    HDEVICE other = nullptr;
    ASSERT_EQ(0u, BSP_OpenDevice(tok_.deviceStr.c_str(), &other));
    EXPECT_EQ(label.substr(0, 63), other->szVenderLabel);
    BSP_CloseDevice(other);
}

TEST(BspDeviceInfo, RecordWithoutTag04StillOpens) {
    ASSERT_TRUE(Bed().Ok()) << Bed().Error();
    for (const char* profile : {"legacy+nolink", "cos40+nolink", "current+nolink"}) {
        SCOPED_TRACE(profile);
        Token tok = Plug(profile);
        ASSERT_GE(tok.id, 0);
        std::string why;
        ASSERT_TRUE(Prepare(tok, kUserPin, &why)) << why;
        HDEVICE dev = nullptr;
        ASSERT_EQ(0u, BSP_OpenDevice(tok.deviceStr.c_str(), &dev));
        const std::string serial = dev->szKeySerialNumber;
        ASSERT_FALSE(serial.empty());
        ASSERT_NE(0u, dev->ulCOSVersion);
        BSP_CloseDevice(dev);
        dev = nullptr;

        // Frame: tag, length (2), then 01 02 .. .. 02 02 .. .. 03 L serial 04 04 ...
        // Counted on the testbed's worker thread.
        auto rewritten = std::make_shared<std::atomic<int>>(0);
        Bed().SetFrameFilter(tok.id, [rewritten](vt::Bytes& f) {
            if (f.size() < 14 || f[3] != 0x01 || f[4] != 0x02 || f[7] != 0x02 || f[8] != 0x02 || f[11] != 0x03)
                return;
            const size_t t4 = 13 + f[12];
            if (t4 + 1 < f.size() && f[t4] == 0x04 && f[t4 + 1] == 0x04) {
                f[t4] = 0x14;
                ++*rewritten;
            }
        });
        ASSERT_EQ(0u, BSP_OpenDevice(tok.deviceStr.c_str(), &dev));
        ASSERT_NE(nullptr, dev);
        EXPECT_GE(rewritten->load(), 1);
        tagDEVICE_INFOMATION info{};
        ASSERT_EQ(0u, BSP_GetDeviceInfo(dev, &info));
        EXPECT_EQ(serial, info.szKeySerialNumber);
        EXPECT_EQ(0u, info.ulCOSVersion);
        EXPECT_EQ(0u, info.ulCOSBranchVersion);
        EXPECT_EQ(0u, info.ulCOSType);
        EXPECT_STREQ("", info.szChipSerialNumber);
        EXPECT_STREQ("TOLVA", info.szVenderLabel);
        {
            CBSPTransaction t(dev);
            EXPECT_EQ(0x8000000Fu, GetDeviceInfo(dev));
        }
        BSP_CloseDevice(dev);
        Bed().SetFrameFilter(tok.id, nullptr);
        Bed().Unplug(tok.id);
    }
}

// A COS version answer of 11 to 14 bytes cannot carry the version at byte
// 14: the device information fails and nothing formats the token as a
// legacy one. From 15 bytes on byte 14 is the version.
TEST(BspDeviceInfo, ShortCosVersionAnswerIsNotALegacyToken) {
    ASSERT_TRUE(Bed().Ok()) << Bed().Error();
    for (const char* profile : {"legacy+nolink", "cos40+nolink"}) {
        SCOPED_TRACE(profile);
        Token tok = Plug(profile);
        ASSERT_GE(tok.id, 0);
        std::string why;
        ASSERT_TRUE(Prepare(tok, kUserPin, &why)) << why;
        HDEVICE dev = OpenRawDevice(tok.deviceStr);
        ASSERT_NE(nullptr, dev);
        const unsigned char version = static_cast<unsigned char>(dev->ulCOSVersion);
        ASSERT_NE(0, version);

        for (size_t n : {11u, 12u, 14u, 15u, 16u}) {
            SCOPED_TRACE(n);
            // The card's 4-byte answer (version 00 branch type) grows to n bytes.
            auto grown = std::make_shared<std::atomic<int>>(0);
            Bed().SetFrameFilter(tok.id, [grown, version, n](vt::Bytes& f) {
                if (f.size() != 9 || f[3] != version || f[4] != 0 || f[7] != 0x90 || f[8] != 0) return;
                vt::Bytes data(n, 0x00);
                data[0] = f[3];
                data[2] = f[5];
                data[3] = f[6];
                if (n > 14) data[14] = version;
                vt::Bytes frame = {f[0], 0, static_cast<unsigned char>(n + 2)};
                frame.insert(frame.end(), data.begin(), data.end());
                frame.push_back(0x90);
                frame.push_back(0x00);
                f = frame;
                ++*grown;
            });
            uint32_t rc = 0;
            {
                CBSPTransaction t(dev);
                rc = GetDeviceInfo(dev);
            }
            Bed().SetFrameFilter(tok.id, nullptr);
            ASSERT_GE(grown->load(), 1);
            if (n > 14) {
                EXPECT_EQ(0u, rc);
                EXPECT_EQ(version, dev->ulCOSVersion);
                continue;
            }
            EXPECT_EQ(0x8000000Fu, rc);
            EXPECT_EQ(0u, dev->ulCOSVersion);
            // Formatting with the unknown version sends nothing.
            Bed().ClearTrace();
            char pin[] = "590417";
            EXPECT_FALSE(FormatDevice(dev, pin, 6, dev->ulCOSVersion, nullptr));
            EXPECT_TRUE(bsptest::Trace(tok.id).empty());
            dev->ulCOSVersion = version;
        }
        CloseRawDevice(dev);
        Bed().Unplug(tok.id);
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, Devices, ::testing::Values("legacy", "cos40", "current"));

}  // namespace
}  // namespace bsptest

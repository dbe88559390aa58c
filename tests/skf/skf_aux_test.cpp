// InitUsbKey, GetUsbkeySN and ListUsbKeyNumber with zero, one and two tokens.
#include <cstring>
#include <string>

#include "skf_fixture.h"

namespace {

using skft::Bed;
using skft::SkfTest;

// No token is plugged at the start, so the count is zero and both SN and Init report that no token
// exists.
TEST_F(SkfTest, AuxiliaryEntryPointsCountTokens) {
    unsigned int len = 64;
    char sn[64];
    EXPECT_EQ(0, ListUsbKeyNumber());
    EXPECT_EQ(static_cast<unsigned>(USBKEY_SN_NO_TOKEN), GetUsbkeySN(sn, &len));
    EXPECT_EQ(static_cast<unsigned>(USBKEY_INIT_NO_TOKEN), InitUsbKey());

    int a = Plug(), b = Plug();
    ASSERT_GE(b, 0);
    EXPECT_EQ(2, ListUsbKeyNumber());
    // After this clear, the trace holds only the commands sent by the two calls below.
    Bed().ClearTrace();
    EXPECT_EQ(static_cast<unsigned>(USBKEY_INIT_MANY_TOKENS), InitUsbKey());
    EXPECT_EQ(static_cast<unsigned>(USBKEY_SN_MANY_TOKENS), GetUsbkeySN(sn, &len));
    // Neither token was opened (listing them filters, which reads the label).
    for (const auto& e : Bed().Trace()) EXPECT_NE(0u, e.command.rfind("80E0", 0)) << e.command;
    Bed().Unplug(b);
    (void)a;
}

TEST_F(SkfTest, SerialNumberOfTheSingleToken) {
    DEVHANDLE h = PlugAndConnect();
    ASSERT_NE(nullptr, h);
    DEVINFO info;
    ASSERT_EQ(SAR_OK, SKF_GetDevInfo(h, &info));
    unsigned int len = 0;
    // A null buffer asks only for the length, which counts no terminator.
    ASSERT_EQ(0u, GetUsbkeySN(nullptr, &len));
    tagDEVICE_INFOMATION raw{};
    ASSERT_EQ(0u, BSP_GetDeviceInfo(BspDevice(h), &raw));
    EXPECT_EQ(strlen(raw.szCFCASerialNumber), static_cast<size_t>(len));
    std::string sn(len + 1, 'x');
    unsigned int exact = len;
    // A buffer of exactly len bytes is refused because the terminating NUL needs one more byte.
    // With len + 1 bytes, the call succeeds and reports len characters.
    EXPECT_EQ(static_cast<unsigned>(USBKEY_SN_BUFFER_TOO_SMALL), GetUsbkeySN(&sn[0], &exact));
    unsigned int room = len + 1;
    ASSERT_EQ(0u, GetUsbkeySN(&sn[0], &room));
    EXPECT_EQ(len, room);
    EXPECT_EQ('\0', sn[len]);
    EXPECT_EQ(std::string(raw.szCFCASerialNumber), sn.substr(0, len));
}

TEST_F(SkfTest, InitUsbKeyFormatsTheSingleToken) {
    DEVHANDLE h = PlugAndConnect("current+nokey");
    ASSERT_NE(nullptr, h);
    ASSERT_TRUE(LoginUser(h));
    char app[] = "QXKEY";
    HAPPLICATION hApp = nullptr;
    ASSERT_EQ(SAR_OK, SKF_OpenApplication(h, app, &hApp));
    char cname[] = "before";
    HCONTAINER hCon = nullptr;
    ASSERT_EQ(SAR_OK, SKF_CreateContainer(hApp, cname, &hCon));
    SKF_CloseContainer(hCon);
    SKF_CloseApplication(hApp);

    // The single plugged token is the one InitUsbKey formats.
    ASSERT_EQ(0u, InitUsbKey());

    // The application is rebuilt: no containers are left.
    ASSERT_EQ(SAR_OK, SKF_OpenApplication(h, app, &hApp));
    ULONG size = 99;
    // A null buffer asks for the size of the container name list; 0 means no names remain.
    EXPECT_EQ(SAR_OK, SKF_EnumContainer(hApp, nullptr, &size));
    EXPECT_EQ(0u, size);
    SKF_CloseApplication(hApp);
}

}  // namespace

// Device exports against virtual tokens over the real transports.
#include <cstring>
#include <string>

#include "skf_fixture.h"

namespace {

using skft::Bed;
using skft::SkfTest;

// Builds a multi-string in which each name ends in NUL and one more NUL ends the list: {"a", "b"}
// gives "a\0b\0\0", 5 bytes.
std::string Join(const std::vector<std::string>& names) {
    std::string s;
    for (const auto& n : names) s += n + '\0';
    return s + '\0';
}

TEST_F(SkfTest, EnumDevListsSizesAndShortBuffers) {
    ULONG size = 99;
    // With no tokens plugged, the reported size is 0, not even one byte for the closing NUL.
    ASSERT_EQ(SAR_OK, SKF_EnumDev(TRUE, nullptr, &size));
    EXPECT_EQ(0u, size);

    int a = Plug(), b = Plug();
    ASSERT_GE(b, 0);
    std::string want = Join({Name(a), Name(b)});
    ASSERT_EQ(SAR_OK, SKF_EnumDev(TRUE, nullptr, &size));
    EXPECT_EQ(want.size(), size);

    // Eight spare 'x' bytes reveal any write past the reported length.
    std::vector<char> buf(size + 8, 'x');
    ULONG len = size;
    ASSERT_EQ(SAR_OK, SKF_EnumDev(TRUE, buf.data(), &len));
    EXPECT_EQ(want, std::string(buf.data(), len));
    EXPECT_EQ('x', buf[len]);

    // A buffer one byte short fails; FALSE for the first argument is refused even with a large
    // enough buffer.
    len = size - 1;
    EXPECT_EQ(SAR_FAIL, SKF_EnumDev(TRUE, buf.data(), &len));
    len = size;
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_EnumDev(FALSE, buf.data(), &len));
}

TEST_F(SkfTest, ConnectUnknownNameFailsAndFreesItsHandle) {
    DEVHANDLE h = PlugAndConnect();
    ASSERT_NE(nullptr, h);
    char bad[] = "/dev/nosuchnode01";
    DEVHANDLE other = nullptr;
    EXPECT_NE(SAR_OK, SKF_ConnectDev(bad, &other));
    EXPECT_EQ(nullptr, other);
    // The slot the failed connect used is free again.
    std::string name = Name(ids_[0]);
    DEVHANDLE second = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ConnectDev(&name[0], &second));
    devs_.push_back(second);
    // Handle values are handed out in sequence: second equals h + 1 only if the failed connect
    // released the slot it took, otherwise it would be h + 2.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h) + 1, reinterpret_cast<uintptr_t>(second));
}

TEST_F(SkfTest, DevInfoCarriesTokenTextsAndConstants) {
    DEVHANDLE h = PlugAndConnect();
    ASSERT_NE(nullptr, h);
    DEVINFO info;
    // Filling with 0xAB makes any field the call leaves unwritten show up in the checks.
    memset(&info, 0xAB, sizeof info);
    ASSERT_EQ(SAR_OK, SKF_GetDevInfo(h, &info));
    tagDEVICE_INFOMATION raw{};
    ASSERT_EQ(0u, BSP_GetDeviceInfo(BspDevice(h), &raw));

    // The friendly name is read up to 31 characters with its trailing spaces stripped, and the
    // result must equal Label.
    std::string label(raw.szFriendName, strnlen(raw.szFriendName, 31));
    while (!label.empty() && label.back() == ' ') label.pop_back();
    EXPECT_EQ(label, std::string(info.Label));
    EXPECT_FALSE(label.empty());
    // The serial number is truncated to 31 characters to match the SerialNumber field.
    EXPECT_EQ(std::string(raw.szCFCASerialNumber).substr(0, 31), std::string(info.SerialNumber));
    EXPECT_STREQ("Marvole", info.Manufacturer);
    EXPECT_EQ(1, info.Version.major);
    EXPECT_EQ(4, info.FirmwareVersion.major);
    EXPECT_EQ(0xF000u, info.TotalSpace);
    EXPECT_EQ(0x7800u, info.FreeSpace);
    EXPECT_EQ(0x1D03u, info.AlgSymCap);
    EXPECT_EQ(0xFA00u, info.MaxBufferSize);
    // Pins the DEVINFO layout: AlgSymCap must sit at byte 200.
    EXPECT_EQ(200u, offsetof(DEVINFO, AlgSymCap));
}

TEST_F(SkfTest, DevStatePresentUndeterminedAbsent) {
    int id = Plug();
    ASSERT_GE(id, 0);
    std::string name = Name(id);
    ULONG state = 99;
    ASSERT_EQ(SAR_OK, SKF_GetDevState(&name[0], &state));
    EXPECT_EQ(DEV_PRESENT_STATE, state);
    // A token that answers GET CHALLENGE with Le 00 by 9000 is not "present".
    Bed().Card(id)->InjectStatus("0084000000", 0x9000, -1);
    ASSERT_EQ(SAR_OK, SKF_GetDevState(&name[0], &state));
    EXPECT_EQ(DEV_UNKNOW_STATE, state);
    Bed().Card(id)->ClearInjections();
    Bed().Unplug(id);
    // An unplugged token still returns SAR_OK and reports its state through the out value.
    ASSERT_EQ(SAR_OK, SKF_GetDevState(&name[0], &state));
    EXPECT_EQ(DEV_ABSENT_STATE, state);
}

TEST_F(SkfTest, LabelNeedsLoginAndFitsThirtyOneCharacters) {
    DEVHANDLE h = PlugAndConnect();
    ASSERT_NE(nullptr, h);
    std::string l31(31, 'L'), l32(32, 'M');
    // The login check comes before the length check: a valid 31-character label is refused until
    // the user is logged in.
    EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_SetLabel(h, &l31[0]));
    ASSERT_TRUE(LoginUser(h));
    EXPECT_EQ(SAR_INDATALENERR, SKF_SetLabel(h, &l32[0]));
    ASSERT_EQ(SAR_OK, SKF_SetLabel(h, &l31[0]));
    char shortLabel[] = "Office key";
    ASSERT_EQ(SAR_OK, SKF_SetLabel(h, shortLabel));
    char read[40] = {0};
    void* obj = nullptr;
    // The label is read back through the device context, bypassing the SKF exports.
    ASSERT_TRUE(lookup_handle(&g_HandleTable, reinterpret_cast<SKF_HANDLE_VALUE>(h), DEV_CTX, &obj));
    ASSERT_EQ(SAR_OK, KDev_GetLabel(static_cast<tagDevCtx*>(obj), read));
    EXPECT_STREQ("Office key", read);
    // The friendly name is read when the device is opened.
    std::string name = Name(ids_[0]);
    DEVHANDLE again = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ConnectDev(&name[0], &again));
    devs_.push_back(again);
    DEVINFO info;
    ASSERT_EQ(SAR_OK, SKF_GetDevInfo(again, &info));
    EXPECT_STREQ("Office key", info.Label);
}

TEST_F(SkfTest, TransmitAnswersHexText) {
    DEVHANDLE h = PlugAndConnect();
    ASSERT_NE(nullptr, h);
    BYTE challenge[] = {0x00, 0x84, 0x00, 0x00, 0x02};
    BYTE out[16];
    memset(out, 'x', sizeof out);
    ULONG len = 4;
    // Two challenge bytes come back as 4 hex characters plus a NUL, so a 4-byte buffer is too
    // small and 5 suffices.
    EXPECT_EQ(SAR_INDATALENERR, SKF_Transmit(h, challenge, sizeof challenge, out, &len));
    len = 5;
    ASSERT_EQ(SAR_OK, SKF_Transmit(h, challenge, sizeof challenge, out, &len));
    // The reported length counts the hex characters but not the NUL.
    EXPECT_EQ(4u, len);
    EXPECT_EQ('\0', out[4]);
    EXPECT_EQ(4u, strspn(reinterpret_cast<char*>(out), "0123456789ABCDEF"));

    BYTE select[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x0B, 0xAD};
    len = sizeof out;
    // The card's file-not-found status becomes SAR_FILE_NOT_EXIST, and a zero-length command is
    // refused before anything is sent.
    EXPECT_EQ(SAR_FILE_NOT_EXIST, SKF_Transmit(h, select, sizeof select, out, &len));
    EXPECT_EQ(SAR_INDATALENERR, SKF_Transmit(h, select, 0, out, &len));
}

TEST_F(SkfTest, LockTwiceUnlockTwiceAndKeepWorking) {
    DEVHANDLE h = PlugAndConnect();
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(SAR_OK, SKF_LockDev(h, 1000));
    ASSERT_EQ(SAR_OK, SKF_LockDev(h, 1000));
    DEVINFO info;
    EXPECT_EQ(SAR_OK, SKF_GetDevInfo(h, &info));
    EXPECT_EQ(SAR_OK, SKF_UnlockDev(h));
    EXPECT_EQ(SAR_OK, SKF_UnlockDev(h));
    // A third unlock after two locks still succeeds, and the device keeps answering.
    EXPECT_EQ(SAR_OK, SKF_UnlockDev(h));
    EXPECT_EQ(SAR_OK, SKF_GetDevInfo(h, &info));
}

TEST_F(SkfTest, ChildHandlesOutliveTheirParents) {
    DEVHANDLE h = PlugAndConnect();
    ASSERT_NE(nullptr, h);
    ASSERT_TRUE(LoginUser(h));
    char app[] = "QXKEY";
    HAPPLICATION hApp = nullptr;
    ASSERT_EQ(SAR_OK, SKF_OpenApplication(h, app, &hApp));
    char cname[] = "outlive";
    HCONTAINER hCon = nullptr;
    ASSERT_EQ(SAR_OK, SKF_CreateContainer(hApp, cname, &hCon));
    ASSERT_EQ(SAR_OK, SKF_CloseApplication(hApp));
    ULONG type = 9;
    EXPECT_EQ(SAR_OK, SKF_GetContainerType(hCon, &type));
    // The container stays usable after its application is closed and reports type 0 here.
    EXPECT_EQ(0u, type);
    // Disconnecting with a container still open works; the container stays usable.
    ASSERT_EQ(SAR_OK, SKF_DisConnectDev(h));
    // devs_ is emptied because h is already disconnected.
    devs_.clear();
    DEVINFO info;
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_GetDevInfo(h, &info));
    EXPECT_EQ(SAR_OK, SKF_GetContainerType(hCon, &type));
    EXPECT_EQ(SAR_OK, SKF_CloseContainer(hCon));
    // The first close freed the handle, so a second close finds nothing.
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_CloseContainer(hCon));
}

}  // namespace

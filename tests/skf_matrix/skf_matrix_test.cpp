// One client flow through the shared library, as a program that dlopen()s it
// sees it, run against every variant of the virtual token: transport
// (bulk-only, HID) x encrypted link (on, off) x card profile (legacy, cos40,
// current). HID costs about 0.2 s per command under umockdev (hundreds of
// ioctls per frame), so only two HID variants run, and those skip the steps
// whose commands do not differ between transports (initialisation,
// containers and certificates, a second read, the serial-number look-up).
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "skf_matrix_fixture.h"

namespace {

using namespace skfmx;

// 400 bytes: more than three 128-byte and two 180-byte chunks.
std::vector<BYTE> FileData() {
    std::vector<BYTE> d(400);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<BYTE>(i * 37 + 11);
    return d;
}

TEST_P(SkfMatrix, ClientFlowAndPersistedState) {
    const Variant& v = GetParam();
    char fileName[] = "matrix.dat";
    char conName[] = "matrix-con";
    const std::vector<BYTE> data = FileData();

    // -- a legacy token comes blank: without an application SKF clients do
    // not see it, and the owner's tool formats it first
    if (v.profile.blank) {
        ULONG rv = 0;
        EXPECT_EQ(std::vector<std::string>{}, List(api().SKF_EnumDev, TRUE, &rv));
        EXPECT_EQ(SAR_OK, rv);
        ASSERT_EQ(0, RunTool({"format", "--yes", "--pin-stdin"}, std::string(v.profile.userPin) + "\n"));
        Bed().Card(id_)->PowerCycle();  // as after replugging: the tool's login is gone
    }

    // -- enumerate, connect, device information
    ASSERT_NO_FATAL_FAILURE(EnumAndConnect());
    DEVINFO info;
    memset(&info, 0xAB, sizeof info);
    ASSERT_EQ(SAR_OK, api().SKF_GetDevInfo(dev_, &info));
    EXPECT_EQ(1, info.Version.major);
    EXPECT_FALSE(Field(info.Manufacturer, sizeof info.Manufacturer).empty());
    EXPECT_LT(strnlen(info.Label, sizeof info.Label), sizeof info.Label);
    EXPECT_LT(strnlen(info.SerialNumber, sizeof info.SerialNumber), sizeof info.SerialNumber);
    EXPECT_GT(info.TotalSpace, 0u);
    EXPECT_LE(info.FreeSpace, info.TotalSpace);
    EXPECT_GT(info.MaxBufferSize, 0u);
    EXPECT_FALSE(Field(info.Label, sizeof info.Label).empty());
    EXPECT_EQ(v.profile.caSerial, !Field(info.SerialNumber, sizeof info.SerialNumber).empty());

    // -- initialisation: the single attached token gets its application back
    // (the same command script over either transport: bulk-only only)
    if (v.full) {
        ASSERT_EQ(0u, api().InitUsbKey());
    }
    ASSERT_NO_FATAL_FAILURE(OpenTheApplication());
    EXPECT_EQ(std::vector<std::string>{}, Containers());

    // -- PIN: a wrong one costs a try and says so, the right one restores it
    ULONG max = 0;
    ASSERT_NO_FATAL_FAILURE(ExpectPinInfo(kAllTries, &max));
    ULONG retry = 99;
    char wrong[] = "11223344";
    // The library offers the owner another try through the manager; the
    // stand-in manager reads no pipe, so the client learns of its wrong PIN.
    EXPECT_EQ(SAR_PIN_INCORRECT, api().SKF_VerifyPIN(app_, USER_TYPE, wrong, &retry));
    EXPECT_EQ(max - 1, retry);
    ASSERT_NO_FATAL_FAILURE(ExpectPinInfo(max - 1));
    std::string pin = v.profile.userPin;
    retry = 99;
    ASSERT_EQ(SAR_OK, api().SKF_VerifyPIN(app_, USER_TYPE, &pin[0], &retry));
    EXPECT_EQ(max, retry);
    ASSERT_NO_FATAL_FAILURE(ExpectPinInfo(max));

    // -- container and certificate (bulk-only only: the file steps below
    // carry the multi-frame data over HID)
    HCONTAINER con = nullptr;
    if (v.full) {
        ASSERT_EQ(SAR_OK, api().SKF_CreateContainer(app_, conName, &con));
        ASSERT_NE(nullptr, con);
        std::vector<BYTE> cert = MakeCertificate("matrix");
        ASSERT_GT(cert.size(), 300u);
        ASSERT_EQ(SAR_OK, api().SKF_ImportCertificate(con, TRUE, cert.data(), static_cast<ULONG>(cert.size())));
        ULONG certLen = 0;
        ASSERT_EQ(SAR_OK, api().SKF_ExportCertificate(con, TRUE, nullptr, &certLen));
        EXPECT_EQ(cert.size(), certLen);
        std::vector<BYTE> back(certLen + 8, 0);
        ASSERT_EQ(SAR_OK, api().SKF_ExportCertificate(con, TRUE, back.data(), &certLen));
        back.resize(certLen);
        EXPECT_EQ(cert, back);
        EXPECT_EQ(std::vector<std::string>{conName}, Containers());
    }

    // -- file round trip, whole and from the middle
    ASSERT_EQ(SAR_OK, api().SKF_CreateFile(app_, fileName, static_cast<ULONG>(data.size()), SECURE_ANYONE_ACCOUNT,
                                           SECURE_USER_ACCOUNT));
    ASSERT_EQ(SAR_OK,
              api().SKF_WriteFile(app_, fileName, 0, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size())));
    EXPECT_EQ(data, ReadAll(fileName, 0, static_cast<ULONG>(data.size())));
    if (v.full) {
        EXPECT_EQ(std::vector<BYTE>(data.begin() + 130, data.begin() + 330), ReadAll(fileName, 130, 200));
        FILEATTRIBUTE attr;
        memset(&attr, 0, sizeof attr);
        ASSERT_EQ(SAR_OK, api().SKF_GetFileInfo(app_, fileName, &attr));
        EXPECT_EQ(data.size(), attr.FileSize);
        EXPECT_STREQ(fileName, attr.FileName);
    }

    // -- raw command: GET CHALLENGE answers 8 bytes as hex text
    BYTE challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    BYTE out1[40], out2[40];
    ULONG len1 = sizeof out1, len2 = sizeof out2;
    ASSERT_EQ(SAR_OK, api().SKF_Transmit(dev_, challenge, sizeof challenge, out1, &len1));
    ASSERT_EQ(SAR_OK, api().SKF_Transmit(dev_, challenge, sizeof challenge, out2, &len2));
    ASSERT_EQ(16u, len1);
    ASSERT_EQ(16u, len2);
    EXPECT_TRUE(IsUpperHex(out1, 16)) << std::string(reinterpret_cast<char*>(out1), 16);
    EXPECT_EQ(0, out1[16]);
    EXPECT_NE(std::string(reinterpret_cast<char*>(out1), 16), std::string(reinterpret_cast<char*>(out2), 16));

    // -- delete the container, disconnect
    if (v.full) {
        EXPECT_EQ(SAR_OK, api().SKF_CloseContainer(con));
        ASSERT_EQ(SAR_OK, api().SKF_DeleteContainer(app_, conName));
        EXPECT_EQ(std::vector<std::string>{}, Containers());
    }
    EXPECT_EQ(SAR_OK, api().SKF_CloseApplication(app_));
    app_ = nullptr;
    ASSERT_EQ(SAR_OK, api().SKF_DisConnectDev(dev_));
    dev_ = nullptr;

    // -- pull the token out and back in: the next connect sees what the
    // token kept (no container, the file and its contents, the PIN tries)
    ASSERT_TRUE(Bed().Unplug(id_));
    ASSERT_TRUE(Bed().Plug(id_));
    ASSERT_NO_FATAL_FAILURE(EnumAndConnect());
    memset(&info, 0, sizeof info);
    ASSERT_EQ(SAR_OK, api().SKF_GetDevInfo(dev_, &info));
    EXPECT_FALSE(Field(info.Label, sizeof info.Label).empty());
    std::string serial = Field(info.SerialNumber, sizeof info.SerialNumber);
    EXPECT_EQ(v.profile.caSerial, !serial.empty());
    if (v.full) {
        char sn[64] = {0};
        unsigned int snLen = sizeof sn;
        ASSERT_EQ(0u, api().GetUsbkeySN(sn, &snLen));
        EXPECT_EQ(serial, std::string(sn, snLen).substr(0, sizeof info.SerialNumber - 1));
    }

    ASSERT_NO_FATAL_FAILURE(OpenTheApplication());
    EXPECT_EQ(std::vector<std::string>{}, Containers());
    ULONG rv = 0;
    std::vector<std::string> files = List(api().SKF_EnumFiles, app_, &rv);
    EXPECT_EQ(SAR_OK, rv);
    EXPECT_EQ(1u, std::set<std::string>(files.begin(), files.end()).count(fileName));
    EXPECT_EQ(data, ReadAll(fileName, 0, static_cast<ULONG>(data.size())));
    ASSERT_NO_FATAL_FAILURE(ExpectPinInfo(max));
}

INSTANTIATE_TEST_SUITE_P(Variants, SkfMatrix, ::testing::ValuesIn(Variants()), VariantName);

}  // namespace

// A second application's life cycle, the certificates of a dual-certificate
// container and the label of a device, through the shared library's exports
// on the variants of the virtual token. Over HID (about 0.3 s a command)
// these flows would take minutes: the modern HID token makes, opens and
// deletes an application; the rest runs on the bulk-only variants, whose
// commands are the same.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "skf_matrix_fixture.h"

namespace {

using namespace skfmx;

class SkfMatrixApps : public SkfMatrix {
protected:
    // Formats a blank token with the owner's tool, connects, opens the first
    // application and logs in there.
    void Ready() {
        const Variant& v = GetParam();
        if (v.profile.blank) {
            ASSERT_EQ(0, RunTool({"format", "--yes", "--pin-stdin"}, std::string(v.profile.userPin) + "\n"));
            Bed().Card(id_)->PowerCycle();
        }
        ASSERT_NO_FATAL_FAILURE(EnumAndConnect());
        ASSERT_NO_FATAL_FAILURE(OpenTheApplication());
        std::string pin = v.profile.userPin;
        ULONG retry = 0;
        ASSERT_EQ(SAR_OK, api().SKF_VerifyPIN(app_, USER_TYPE, &pin[0], &retry));
    }
    std::vector<BYTE> Export(HCONTAINER con, BOOL sign) {
        ULONG len = 0;
        EXPECT_EQ(SAR_OK, api().SKF_ExportCertificate(con, sign, nullptr, &len));
        std::vector<BYTE> out(len + 8, 0);
        EXPECT_EQ(SAR_OK, api().SKF_ExportCertificate(con, sign, out.data(), &len));
        out.resize(len <= out.size() ? len : 0);
        return out;
    }
};

TEST_P(SkfMatrixApps, SecondApplicationLifeCycle) {
    const Variant& v = GetParam();
    if (!v.full && v.profile.blank) GTEST_SKIP() << "HID: the modern token only";
    if (v.full) {
        ASSERT_NO_FATAL_FAILURE(Ready());
    } else {
        ASSERT_NO_FATAL_FAILURE(EnumAndConnect());
    }

    // Made through the base layer, as the SKF set offers no creation.
    void* bsp = nullptr;
    ASSERT_EQ(0u, api().BSP_OpenDevice(TokenName().c_str(), &bsp));
    void* made = nullptr;
    EXPECT_EQ(0u, api().BSP_CreateApplication(bsp, "APP2", "11223344", 6, "55667788", 6, 0xFF, &made));
    if (made) api().BSP_CloseApplication(made);
    api().BSP_CloseDevice(bsp);
    ASSERT_NE(nullptr, made);

    // Opened by its name: its own PIN, container and file.
    char app2Name[] = "APP2";
    HAPPLICATION app2 = nullptr;
    ASSERT_EQ(SAR_OK, api().SKF_OpenApplication(dev_, app2Name, &app2));
    if (!v.full) {
        EXPECT_EQ(SAR_OK, api().SKF_CloseApplication(app2));
        ASSERT_EQ(SAR_OK, api().SKF_DeleteApplication(dev_, app2Name));
        app2 = nullptr;
        EXPECT_EQ(SAR_APPLICATION_NOT_EXISTS, api().SKF_OpenApplication(dev_, app2Name, &app2));
        return;
    }
    char pin[] = "55667788";
    ULONG retry = 0;
    ASSERT_EQ(SAR_OK, api().SKF_VerifyPIN(app2, USER_TYPE, pin, &retry));
    char conName[] = "in-app2";
    HCONTAINER con = nullptr;
    ASSERT_EQ(SAR_OK, api().SKF_CreateContainer(app2, conName, &con));
    EXPECT_EQ(SAR_OK, api().SKF_CloseContainer(con));
    char fileName[] = "app2.dat";
    const std::vector<BYTE> data = {'s', 'e', 'c', 'o', 'n', 'd'};
    ASSERT_EQ(SAR_OK, api().SKF_CreateFile(app2, fileName, 32, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT));
    ASSERT_EQ(SAR_OK, api().SKF_WriteFile(app2, fileName, 0, const_cast<BYTE*>(data.data()),
                                          static_cast<ULONG>(data.size())));
    EXPECT_EQ(SAR_OK, api().SKF_CloseApplication(app2));

    // The first application, opened again, does not see it (calls work in
    // the application opened last).
    EXPECT_EQ(SAR_OK, api().SKF_CloseApplication(app_));
    app_ = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenTheApplication());
    EXPECT_EQ(std::vector<std::string>{}, Containers());

    // Reopened, it kept what it was given.
    app2 = nullptr;
    ASSERT_EQ(SAR_OK, api().SKF_OpenApplication(dev_, app2Name, &app2));
    ULONG rv = 0;
    EXPECT_EQ(std::vector<std::string>{conName}, List(api().SKF_EnumContainer, app2, &rv));
    EXPECT_EQ(SAR_OK, rv);
    std::vector<BYTE> back(data.size());
    ULONG len = static_cast<ULONG>(back.size());
    ASSERT_EQ(SAR_OK, api().SKF_ReadFile(app2, fileName, 0, len, back.data(), &len));
    EXPECT_EQ(data, back);
    EXPECT_EQ(SAR_OK, api().SKF_CloseApplication(app2));

    // Deleted by name, it is gone; the first application stays.
    ASSERT_EQ(SAR_OK, api().SKF_DeleteApplication(dev_, app2Name));
    app2 = nullptr;
    EXPECT_EQ(SAR_APPLICATION_NOT_EXISTS, api().SKF_OpenApplication(dev_, app2Name, &app2));
    EXPECT_EQ(SAR_OK, api().SKF_CloseApplication(app_));
    app_ = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenTheApplication());
}

// The flag chooses the certificate of a dual-certificate container; an empty
// slot falls back to the other one.
TEST_P(SkfMatrixApps, DualCertificateExportFollowsTheFlag) {
    if (!GetParam().full) GTEST_SKIP() << "same commands over either transport";
    ASSERT_NO_FATAL_FAILURE(Ready());
    const std::vector<BYTE> signCert = MakeCertificate("signing");
    const std::vector<BYTE> encCert = MakeCertificate("encryption");
    ASSERT_NE(signCert, encCert);

    // SM2 public keys for the sets of a container, through the base layer
    // (SKF key generation is not offered yet).
    auto giveKeys = [&](const char* name, std::vector<unsigned char> usages) {
        std::vector<BYTE> pub(68);
        for (size_t i = 0; i < pub.size(); ++i) pub[i] = static_cast<BYTE>(i * 7 + 3);
        pub[0] = 0x78, pub[1] = 0x20, pub[34] = 0x79, pub[35] = 0x20;
        void* bsp = nullptr;
        ASSERT_EQ(0u, api().BSP_OpenDevice(TokenName().c_str(), &bsp));
        void* c = nullptr;
        EXPECT_EQ(0u, api().BSP_FindContainer(bsp, name, &c));
        if (c) {
            for (unsigned char usage : usages)
                EXPECT_EQ(0u, api().BSP_ImportKey(c, usage, 0, pub.data(), static_cast<uint32_t>(pub.size()), 15));
            api().BSP_FreeContainer(c);
        }
        api().BSP_CloseDevice(bsp);
    };
    char dual[] = "dual", single[] = "single";
    HCONTAINER con = nullptr;
    ASSERT_EQ(SAR_OK, api().SKF_CreateContainer(app_, dual, &con));
    EXPECT_EQ(SAR_OK, api().SKF_CloseContainer(con));
    ASSERT_NO_FATAL_FAILURE(giveKeys(dual, {2, 1}));

    ASSERT_EQ(SAR_OK, api().SKF_OpenContainer(app_, dual, &con));
    ASSERT_EQ(SAR_OK, api().SKF_ImportCertificate(con, TRUE, const_cast<BYTE*>(signCert.data()),
                                                  static_cast<ULONG>(signCert.size())));
    ASSERT_EQ(SAR_OK, api().SKF_ImportCertificate(con, FALSE, const_cast<BYTE*>(encCert.data()),
                                                  static_cast<ULONG>(encCert.size())));
    EXPECT_EQ(signCert, Export(con, TRUE));
    EXPECT_EQ(encCert, Export(con, FALSE));
    EXPECT_EQ(SAR_OK, api().SKF_CloseContainer(con));

    // An encryption certificate alone answers a request for the signing one.
    ASSERT_EQ(SAR_OK, api().SKF_CreateContainer(app_, single, &con));
    EXPECT_EQ(SAR_OK, api().SKF_CloseContainer(con));
    ASSERT_NO_FATAL_FAILURE(giveKeys(single, {1}));
    ASSERT_EQ(SAR_OK, api().SKF_OpenContainer(app_, single, &con));
    ASSERT_EQ(SAR_OK, api().SKF_ImportCertificate(con, FALSE, const_cast<BYTE*>(encCert.data()),
                                                  static_cast<ULONG>(encCert.size())));
    EXPECT_EQ(encCert, Export(con, TRUE));
    EXPECT_EQ(encCert, Export(con, FALSE));
    EXPECT_EQ(SAR_OK, api().SKF_CloseContainer(con));
}

// A new label shows in the device information of the same handle.
TEST_P(SkfMatrixApps, LabelShowsAtOnce) {
    if (!GetParam().full) GTEST_SKIP() << "same commands over either transport";
    ASSERT_NO_FATAL_FAILURE(Ready());
    char label[] = "relabelled";
    ASSERT_EQ(SAR_OK, api().SKF_SetLabel(dev_, label));
    DEVINFO info;
    memset(&info, 0, sizeof info);
    ASSERT_EQ(SAR_OK, api().SKF_GetDevInfo(dev_, &info));
    EXPECT_EQ("relabelled", Field(info.Label, sizeof info.Label));
    // The next connect reads the same from the token.
    EXPECT_EQ(SAR_OK, api().SKF_CloseApplication(app_));
    app_ = nullptr;
    ASSERT_EQ(SAR_OK, api().SKF_DisConnectDev(dev_));
    dev_ = nullptr;
    ASSERT_NO_FATAL_FAILURE(EnumAndConnect());
    memset(&info, 0, sizeof info);
    ASSERT_EQ(SAR_OK, api().SKF_GetDevInfo(dev_, &info));
    EXPECT_EQ("relabelled", Field(info.Label, sizeof info.Label));
}

INSTANTIATE_TEST_SUITE_P(Variants, SkfMatrixApps, ::testing::ValuesIn(Variants()), VariantName);

}  // namespace

// A second application made with the exported KApp_Create on the device
// context behind an SKF handle, then used and deleted through the SKF
// exports.
#include <cstring>
#include <string>
#include <vector>

#include "skf_fixture.h"

namespace {

using skft::SkfTest;

class SkfAppCreate : public SkfTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SkfAppCreate, MadeUsedAndDeleted) {
    DEVHANDLE dev = PlugAndConnect(GetParam());
    ASSERT_NE(nullptr, dev);
    void* obj = nullptr;
    ASSERT_TRUE(lookup_handle(&g_HandleTable, reinterpret_cast<SKF_HANDLE_VALUE>(dev), DEV_CTX, &obj));
    auto* devCtx = static_cast<tagDevCtx*>(obj);

    tagAppCtx made;
    memset(&made, 0, sizeof made);
    ASSERT_EQ(SAR_OK, KApp_Create(devCtx, "APP3", "11223344", 6, "55667788", 6, SECURE_ANYONE_ACCOUNT, &made));
    EXPECT_STREQ("APP3", made.szAppID);
    ASSERT_NE(nullptr, made.hApp);
    EXPECT_EQ(SAR_OK, KApp_Close(&made));
    skf_release(made.hDevCtx);
    // A second creation of the same name is refused.
    memset(&made, 0, sizeof made);
    EXPECT_EQ(SAR_FAIL, KApp_Create(devCtx, "APP3", "11223344", 6, "55667788", 6, SECURE_ANYONE_ACCOUNT, &made));

    char name[] = "APP3";
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SAR_OK, SKF_OpenApplication(dev, name, &app));
    char pin[] = "55667788";
    ULONG retry = 0;
    ASSERT_EQ(SAR_OK, SKF_VerifyPIN(app, USER_TYPE, pin, &retry));
    char con[] = "made";
    HCONTAINER hCon = nullptr;
    ASSERT_EQ(SAR_OK, SKF_CreateContainer(app, con, &hCon));
    EXPECT_EQ(SAR_OK, SKF_CloseContainer(hCon));
    EXPECT_EQ(SAR_OK, SKF_CloseApplication(app));

    ASSERT_EQ(SAR_OK, SKF_DeleteApplication(dev, name));
    app = nullptr;
    EXPECT_EQ(SAR_APPLICATION_NOT_EXISTS, SKF_OpenApplication(dev, name, &app));
    // The first application is still there.
    char first[] = "QXKEY";
    ASSERT_EQ(SAR_OK, SKF_OpenApplication(dev, first, &app));
    EXPECT_EQ(SAR_OK, SKF_CloseApplication(app));
}

INSTANTIATE_TEST_SUITE_P(Profiles, SkfAppCreate, ::testing::Values("cos40", "current"));

}  // namespace

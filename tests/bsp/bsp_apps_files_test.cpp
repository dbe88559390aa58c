// Applications and the named files of an application, on virtual tokens of
// each profile, through the real transports.
#include <cstring>
#include <string>
#include <vector>

#include "Application.h"
#include "bsp_fixture.h"

namespace bsptest {
namespace {


class NamedFiles : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        ASSERT_TRUE(Open(GetParam()));
        ASSERT_EQ(0u, BSP_VerifyPIN(dev_, 1, 0, reinterpret_cast<const unsigned char*>(kUserPin), 8));
    }
    std::vector<std::string> List() {
        unsigned long size = 0;
        EXPECT_EQ(0u, BSP_EnumFiles(dev_, nullptr, &size));
        std::string buf(size, 'x');
        EXPECT_EQ(0u, BSP_EnumFiles(dev_, &buf[0], &size));
        std::vector<std::string> names;
        for (size_t p = 0; p < size && buf[p]; p += names.back().size() + 1) names.emplace_back(&buf[p]);
        return names;
    }
    // Identifier given to a file by its create command.
    std::string LastCreatedId() {
        auto c = Commands("80E002000B00");
        return c.empty() ? "" : c.back().substr(12, 4);
    }
};

TEST_P(NamedFiles, DirectoryLifecycle) {
    // No directory yet: the listing is empty and deleting finds nothing to do.
    unsigned long size = 0;
    ASSERT_EQ(0u, BSP_EnumFiles(dev_, nullptr, &size));
    EXPECT_EQ(2u, size);
    EXPECT_EQ(0u, BSP_DeleteFile(dev_, "nothing"));

    ClearTrace();
    ASSERT_EQ(0u, BSP_CreateFile(dev_, "f0", 16, 0xF0, 0xF0));
    // The directory is made first, then the file with the first identifier.
    auto creates = Commands("80E002000B00");
    ASSERT_EQ(2u, creates.size());
    EXPECT_EQ("80E002000B00BF000170F0F000000000", creates[0]);
    EXPECT_EQ("80E002000B00BF010010F0F001000000", creates[1]);

    for (int i = 1; i < 10; ++i) ASSERT_EQ(0u, BSP_CreateFile(dev_, ("f" + std::to_string(i)).c_str(), 16, 0xF0, 0xF0));
    EXPECT_EQ(0x80000013u, BSP_CreateFile(dev_, "f10", 16, 0xF0, 0xF0));
    EXPECT_EQ(0x80000012u, BSP_CreateFile(dev_, "f3", 16, 0xF0, 0xF0));
    EXPECT_EQ(10u, List().size());

    // A freed entry takes the next new identifier; BF05 is never handed out again.
    ASSERT_EQ(0u, BSP_DeleteFile(dev_, "f4"));
    EXPECT_EQ(0x80000015u, BSP_DeleteFile(dev_, "f4"));
    ASSERT_EQ(0u, BSP_CreateFile(dev_, "g", 16, 0xF0, 0xF0));
    EXPECT_EQ("BF0B", LastCreatedId());
    auto names = List();
    ASSERT_EQ(10u, names.size());
    EXPECT_EQ("g", names[4]);  // entry order: the freed slot

    // Size query: names plus a zero each, plus one.
    size = 0;
    ASSERT_EQ(0u, BSP_EnumFiles(dev_, nullptr, &size));
    EXPECT_EQ(9u * 3 + 2 + 1, size);
    std::string small(size - 1, 'x');
    unsigned long smallSize = size - 1;
    EXPECT_EQ(0x80006A84u, BSP_EnumFiles(dev_, &small[0], &smallSize));
}

TEST_P(NamedFiles, LongNamesAndContents) {
    const std::string n32(32, 'N');
    const std::string n33 = n32 + "Z";
    ASSERT_EQ(0u, BSP_CreateFile(dev_, n32.c_str(), 300, 0xF0, 0xF0));
    // Only the first 32 characters count.
    EXPECT_EQ(0x80000012u, BSP_CreateFile(dev_, n33.c_str(), 16, 0xF0, 0xF0));
    auto names = List();
    ASSERT_EQ(1u, names.size());
    EXPECT_EQ(n32, names[0]);

    uint32_t fsize = 0, rd = 0, wr = 0;
    ASSERT_EQ(0u, BSP_GetFileInfo(dev_, n33.c_str(), &fsize, &rd, &wr));
    EXPECT_EQ(300u, fsize);
    EXPECT_EQ(0xF0u, rd);
    EXPECT_EQ(0xF0u, wr);
    EXPECT_EQ(0x80000000u, BSP_GetFileInfo(dev_, "missing", &fsize, &rd, &wr));

    std::vector<unsigned char> data(250);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
    ASSERT_EQ(0u, BSP_WriteFile(dev_, n32.c_str(), 40, data.data(), 250));
    unsigned long len = 0;
    ASSERT_EQ(0u, BSP_ReadFile(dev_, n32.c_str(), 40, 250, nullptr, &len));
    EXPECT_EQ(250u, len);
    std::vector<unsigned char> back(250);
    len = 249;
    EXPECT_EQ(0x80006A84u, BSP_ReadFile(dev_, n32.c_str(), 40, 250, back.data(), &len));
    len = back.size();
    ASSERT_EQ(0u, BSP_ReadFile(dev_, n32.c_str(), 40, 250, back.data(), &len));
    EXPECT_EQ(data, back);

    // Beyond the file, beyond the work area, and unknown names.
    len = 400;
    EXPECT_EQ(0x8000000Bu, BSP_ReadFile(dev_, n32.c_str(), 100, 201, back.data(), &len));
    EXPECT_EQ(0x8000000Eu, BSP_ReadFile(dev_, n32.c_str(), 0, 6145, nullptr, &len));
    EXPECT_EQ(0x80000000u, BSP_ReadFile(dev_, "missing", 0, 1, nullptr, &len));
    EXPECT_EQ(0x80000000u, BSP_WriteFile(dev_, "missing", 0, data.data(), 1));
    EXPECT_EQ(0x8000000Eu, BSP_WriteFile(nullptr, n32.c_str(), 0, data.data(), 1));
    EXPECT_EQ(0x80000010u, BSP_CreateFile(nullptr, "x", 1, 0xF0, 0xF0));
}

INSTANTIATE_TEST_SUITE_P(Profiles, NamedFiles, ::testing::Values("legacy+nolink", "current+nolink"));

class Applications : public TokenTest {};

TEST_P(Applications, ListOpenCreateDelete) {
    ASSERT_TRUE(Open(GetParam()));
    unsigned long size = 0;
    ASSERT_EQ(0u, BSP_EnumApplication(dev_, nullptr, &size));
    std::string list(size, 'x');
    ASSERT_EQ(0u, BSP_EnumApplication(dev_, &list[0], &size));
    ASSERT_GE(size, 2u);
    std::string first(list.c_str());
    EXPECT_EQ(first.size() + 2, size);
    EXPECT_EQ('\0', list[size - 1]);

    // Names longer than 16 characters never reach the token.
    HAPPLICATION app = nullptr;
    ClearTrace();
    EXPECT_EQ(0x8000000Eu, BSP_OpenApplication(dev_, "ABCDEFGHIJKLMNOPQ", &app));
    EXPECT_TRUE(Trace().empty());
    // "SM2" is selected by its name padded with FF FF.
    BSP_OpenApplication(dev_, "SM2", &app);
    EXPECT_EQ(1u, Commands("00A4040005534D32FFFF").size());
    if (app) BSP_CloseApplication(app);
    app = nullptr;

    ASSERT_FALSE(first.empty());
    ASSERT_EQ(0u, BSP_OpenApplication(dev_, first.c_str(), &app));
    ASSERT_NE(nullptr, app);
    EXPECT_EQ(0xADF1, app->wAppID);
    EXPECT_STREQ(first.c_str(), app->szAppName);
    EXPECT_EQ(0u, BSP_CloseApplication(app));

    // Argument checks before anything is sent.
    ClearTrace();
    EXPECT_EQ(0x8000000Eu, BSP_CreateApplication(dev_, "APP", "12345678", 16, "12345678", 5, 0xFF, &app));
    EXPECT_EQ(0x8000000Eu, BSP_CreateApplication(dev_, "APP", "", 5, "12345678", 5, 0xFF, &app));
    EXPECT_EQ(0x8000000Eu, BSP_CreateApplication(dev_, "APP", "12345678", 5, "12345678", 0, 0xFF, &app));
    EXPECT_TRUE(Trace().empty());
    EXPECT_EQ(0x8000000Eu, BSP_CloseApplication(nullptr));
}

INSTANTIATE_TEST_SUITE_P(Profiles, Applications, ::testing::Values("legacy+nolink", "cos40+nolink", "current+nolink"));

}  // namespace
}  // namespace bsptest

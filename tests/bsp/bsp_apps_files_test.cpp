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
    // A DF is selected by at most eight bytes of its name: longer names could never be opened.
    EXPECT_EQ(0x8000000Eu, BSP_CreateApplication(dev_, "NINECHARS", "12345678", 5, "12345678", 5, 0xFF, &app));
    EXPECT_TRUE(Trace().empty());
    EXPECT_EQ(0x8000000Eu, BSP_CloseApplication(nullptr));
}

// A second application: made, filled, closed, reopened and deleted, with
// the first application untouched.
TEST_P(Applications, SecondApplicationLifeCycle) {
    ASSERT_TRUE(Open(GetParam()));
    ASSERT_EQ(0u, Login());
    HCONTAINER first = nullptr;
    ASSERT_EQ(0u, BSP_CreateContainer(dev_, "first", &first));
    BSP_FreeContainer(first);

    HAPPLICATION app = nullptr;
    ClearTrace();
    ASSERT_EQ(0u, BSP_CreateApplication(dev_, "APP2", "11223344", 6, "55667788", 6, 0xFF, &app)) << [&] {
        std::string t;
        for (auto& e : Trace()) t += e.command + " -> " + e.response + "\n";
        return t;
    }();
    ASSERT_NE(nullptr, app);
    EXPECT_EQ(0xADF2, app->wAppID);
    EXPECT_STREQ("APP2", app->szAppName);
    // The same name again is refused.
    HAPPLICATION dup = nullptr;
    EXPECT_EQ(0x8000000Eu, BSP_CreateApplication(dev_, "APP2", "11223344", 6, "55667788", 6, 0xFF, &dup));
    EXPECT_EQ(nullptr, dup);
    EXPECT_EQ(0u, BSP_CloseApplication(app));

    // Reopened by its name, it is the new DF, with its own PINs and files.
    app = nullptr;
    ASSERT_EQ(0u, BSP_OpenApplication(dev_, "APP2", &app));
    ASSERT_NE(nullptr, app);
    EXPECT_EQ(0xADF2, app->wAppID);
    ASSERT_EQ(0u, BSP_VerifyPIN(dev_, 1, 0, U("55667788"), 8));
    HCONTAINER c = nullptr;
    ASSERT_EQ(0u, BSP_CreateContainer(dev_, "second", &c));
    BSP_FreeContainer(c);
    ASSERT_EQ(0u, BSP_CreateFile(dev_, "notes", 32, 0xF0, 0xF0));
    const std::string text = "kept in the second application";
    ASSERT_EQ(0u, BSP_WriteFile(dev_, "notes", 0, U(text.c_str()), static_cast<uint32_t>(text.size())));
    EXPECT_EQ(0u, BSP_CloseApplication(app));

    auto containers = [&]() {
        std::vector<char> list(6 * 65, 0);
        uint32_t count = 6;
        EXPECT_EQ(0u, BSP_EnumContainers(dev_, list.data(), &count));
        std::vector<std::string> names;
        for (const char* p = list.data(); count-- > 0; p += strlen(p) + 1) names.emplace_back(p);
        return names;
    };
    // The first application keeps only its own container.
    unsigned long size = 64;
    std::string apps(size, '\0');
    ASSERT_EQ(0u, BSP_EnumApplication(dev_, &apps[0], &size));
    app = nullptr;
    ASSERT_EQ(0u, BSP_OpenApplication(dev_, apps.c_str(), &app));
    EXPECT_EQ(0xADF1, app->wAppID);
    EXPECT_EQ(std::vector<std::string>({"first"}), containers());
    BSP_CloseApplication(app);

    app = nullptr;
    ASSERT_EQ(0u, BSP_OpenApplication(dev_, "APP2", &app));
    EXPECT_EQ(std::vector<std::string>({"second"}), containers());
    std::vector<unsigned char> back(text.size());
    unsigned long len = back.size();
    ASSERT_EQ(0u, BSP_ReadFile(dev_, "notes", 0, static_cast<uint32_t>(text.size()), back.data(), &len));
    EXPECT_EQ(text, std::string(back.begin(), back.end()));

    // Deleted, it can no longer be opened; the first application remains.
    ASSERT_EQ(0u, BSP_DeleteApplication(app));
    EXPECT_EQ(0, app->wAppID);
    BSP_CloseApplication(app);
    app = nullptr;
    EXPECT_NE(0u, BSP_OpenApplication(dev_, "APP2", &app));
    EXPECT_EQ(nullptr, app);
    ASSERT_EQ(0u, BSP_OpenApplication(dev_, apps.c_str(), &app));
    EXPECT_EQ(std::vector<std::string>({"first"}), containers());
    BSP_CloseApplication(app);
}

// A creation that fails half way leaves no DF behind: the next attempt
// takes the same identifier.
TEST_P(Applications, FailedCreationRemovesTheHalfMadeDF) {
    ASSERT_TRUE(Open(GetParam()));
    // Refusals at the key file, the second PIN and the last file.
    const char* steps[] = {"80E002000B1E", "80D401000D", "80E002000B000006"};
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        Card()->InjectStatus(step, 0x6A84, 1);
        HAPPLICATION app = nullptr;
        EXPECT_EQ(0x6A84u, BSP_CreateApplication(dev_, "HALF", "11223344", 6, "55667788", 6, 0xFF, &app));
        EXPECT_EQ(nullptr, app);
        Card()->ClearInjections();
        ClearTrace();
        ASSERT_EQ(0u, BSP_CreateApplication(dev_, "HALF", "11223344", 6, "55667788", 6, 0xFF, &app));
        ASSERT_NE(nullptr, app);
        EXPECT_EQ(0xADF2, app->wAppID);
        ASSERT_EQ(0u, BSP_DeleteApplication(app));
        BSP_CloseApplication(app);
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, Applications, ::testing::Values("legacy+nolink", "cos40+nolink", "current+nolink"));

// A token that answers long reads with fewer bytes than asked: what arrived
// counts and the read goes on from there, so files come back whole.
class ShortPieces : public TokenTest {};

TEST_P(ShortPieces, ReadsComeBackWhole) {
    ASSERT_TRUE(Open(GetParam()));
    ASSERT_EQ(0u, Login());
    std::vector<unsigned char> data(500);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 13 + 5);
    ASSERT_EQ(0u, BSP_CreateFile(dev_, "long", 600, 0xF0, 0xF0));
    ASSERT_EQ(0u, BSP_WriteFile(dev_, "long", 50, data.data(), 500));

    struct Case { uint32_t offset, size; } cases[] = {{50, 500}, {50, 180}, {51, 181}, {100, 99}, {0, 600}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        SCOPED_TRACE(c.size);
        std::vector<unsigned char> back(c.size, 0xEE);
        unsigned long len = back.size();
        ASSERT_EQ(0u, BSP_ReadFile(dev_, "long", c.offset, c.size, back.data(), &len));
        ASSERT_EQ(c.size, len);
        for (uint32_t i = 0; i < c.size; ++i) {
            uint32_t at = c.offset + i;
            unsigned char want = at >= 50 && at < 550 ? data[at - 50] : 0;
            ASSERT_EQ(want, back[i]) << "byte " << at;
        }
    }
    // The base layer's own files read through the same path: the
    // container table keeps its containers.
    HCONTAINER con = nullptr;
    ASSERT_EQ(0u, BSP_CreateContainer(dev_, "after short reads", &con));
    BSP_FreeContainer(con);
    std::vector<char> list(6 * 65, 0);
    uint32_t count = 6;
    ASSERT_EQ(0u, BSP_EnumContainers(dev_, list.data(), &count));
    EXPECT_EQ(1u, count);
    EXPECT_STREQ("after short reads", list.data());
}

INSTANTIATE_TEST_SUITE_P(Profiles, ShortPieces, ::testing::Values("legacy+nolink+shortread", "current+shortread"));

}  // namespace
}  // namespace bsptest

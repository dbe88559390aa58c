// Handle table, status mapping and the handle checks of the export frame.
#include <gtest/gtest.h>

#include <vector>

#include "SKFFrame.h"
#include "SKFInit.h"

namespace {

// Counts destroy callbacks; each test resets it to 0 just before the releases it measures.
int g_destroyed = 0;
void CountingDestroy(tagOBJECTHDR* p) {
    ++g_destroyed;
    free(p);
}

struct Table {
    tagHANDLETABLE* t = nullptr;
    // alloc_handle_table reports success as 1.
    Table() { EXPECT_EQ(1, alloc_handle_table(&t)); }
    ~Table() { release_handle_table(t); }
    SKF_HANDLE_VALUE New(uint32_t tag = DEV_CTX) {
        // Each object is a bare header plus 16 bytes, destroyed through CountingDestroy, with no
        // pointer back to the object.
        return new_object(t, sizeof(tagOBJECTHDR) + 16, tag, CountingDestroy, nullptr);
    }
};

TEST(HandleTable, NumbersGrowthAndReuse) {
    Table tb;
    // Numbers start at 1 (0 is refused below) and the first object sizes the table to 32 slots.
    EXPECT_EQ(1u, tb.New());
    EXPECT_EQ(32u, tb.t->ulCapacity);
    for (SKF_HANDLE_VALUE want = 2; want <= 32; ++want) ASSERT_EQ(want, tb.New());
    EXPECT_EQ(32u, tb.t->ulCapacity);
    // The 33rd object doubles the capacity from 32 to 64.
    EXPECT_EQ(33u, tb.New());
    EXPECT_EQ(64u, tb.t->ulCapacity);

    g_destroyed = 0;
    EXPECT_EQ(1, release_handle(tb.t, 5, DEV_CTX));
    EXPECT_EQ(1, release_handle(tb.t, 3, DEV_CTX));
    EXPECT_EQ(2, g_destroyed);
    EXPECT_EQ(0, is_valid_handle(tb.t, 3, DEV_CTX));
    // Freed numbers come back lowest first: 3 before 5 although 5 was freed first; once both are
    // reused, numbering resumes at 34.
    EXPECT_EQ(3u, tb.New());
    EXPECT_EQ(5u, tb.New());
    EXPECT_EQ(34u, tb.New());
}

TEST(HandleTable, InvalidHandlesAndWrongTags) {
    Table tb;
    SKF_HANDLE_VALUE h = tb.New(APP_CTX);
    void* obj = nullptr;
    // Both 0 and a number past the table fail and leave obj null.
    EXPECT_EQ(0, lookup_handle(tb.t, 0, APP_CTX, &obj));
    EXPECT_EQ(0, lookup_handle(tb.t, 1000, APP_CTX, &obj));
    EXPECT_EQ(nullptr, obj);
    // The tag is part of validity: a close of the other type leaves it alone.
    EXPECT_EQ(0, lookup_handle(tb.t, h, CONT_CTX, &obj));
    EXPECT_EQ(0, release_handle(tb.t, h, CONT_CTX));
    EXPECT_EQ(1, lookup_handle(tb.t, h, APP_CTX, &obj));
    EXPECT_NE(nullptr, obj);

    // A copy keeps the object alive until both handles are gone.
    SKF_HANDLE_VALUE c = SKF_INVALID_HANDLE;
    // The copy gets its own number but shares the object, which is destroyed only with the last
    // handle.
    ASSERT_EQ(1, copy_handle(tb.t, h, APP_CTX, &c));
    EXPECT_NE(h, c);
    g_destroyed = 0;
    EXPECT_EQ(1, release_handle(tb.t, h, APP_CTX));
    EXPECT_EQ(0, g_destroyed);
    EXPECT_EQ(1, release_handle(tb.t, c, APP_CTX));
    EXPECT_EQ(1, g_destroyed);
    // Copying a released handle fails and sets the output to SKF_INVALID_HANDLE.
    EXPECT_EQ(0, copy_handle(tb.t, h, APP_CTX, &c));
    EXPECT_EQ(SKF_INVALID_HANDLE, c);
}

TEST(StatusMapping, Examples) {
    struct Row {
        uint64_t in;
        ULONG out;
    } rows[] = {
        {0x63C3, SAR_PIN_INCORRECT},       {0x63C0, SAR_PIN_LOCKED},     {0x0A000006, 0x0A000006},
        {0x9000, SAR_OK},                  {0, SAR_OK},                  {0x6105, SAR_FAIL},
        {0x6C10, SAR_FAIL},                {0x6982, SAR_USER_NOT_LOGGED_IN}, {0x80006982, SAR_USER_NOT_LOGGED_IN},
        {0x6A82, SAR_FILE_NOT_EXIST},      {0x80000009, SAR_FILE_NOT_EXIST}, {0x80000006, SAR_REACH_MAX_CONTAINER_COUNT},
        {0x80000012, SAR_NO_ROOM},         {0x6A84, SAR_NO_ROOM},        {0x6985, 0x0A000F01},
        {0x8000000F, SAR_DEVICE_REMOVED},  {0x9302, SAR_TIMEOUTERR},     {0x6A8B, SAR_KEYNOTFOUNTERR},
        {0x1234, 0x1234},                  {1, 1},                       {2, 2},
    };
    // PIN status words map to incorrect or locked, 0x8000-prefixed codes map like their short APDU
    // forms, and values the mapping does not know pass through unchanged, e.g. 0x1234, 1 and 2.
    for (const Row& r : rows) EXPECT_EQ(r.out, CF_GetRet(r.in)) << std::hex << r.in;
}

TEST(FilterOutBlank, TrailingBlanksOnly) {
    char a[] = "Key 1  ";
    // Trailing blanks are cut in place; a string of blanks only and an empty string come back as
    // they are.
    EXPECT_STREQ("Key 1", CF_FilterOutBlank(a));
    char b[] = "   ";
    EXPECT_STREQ("   ", CF_FilterOutBlank(b));
    char c[] = "";
    EXPECT_STREQ("", CF_FilterOutBlank(c));
}

// The frame refuses handles of other types without touching them.
TEST(Frame, CloseOfOtherTypesFails) {
    SkfLayerInit();
    void* obj = nullptr;
    // A real device context in the global table, with the library's own destroy callback.
    SKF_HANDLE_VALUE dev = new_object(&g_HandleTable, sizeof(tagDevCtx), DEV_CTX, Destory_Dev_Handle, &obj);
    ASSERT_NE(SKF_INVALID_HANDLE, dev);
    HANDLE h = reinterpret_cast<HANDLE>(dev);
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_CloseHandle(h));
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_CloseApplication(h));
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_CloseContainer(h));
    // After three refused closes of other types, the device handle is still valid.
    EXPECT_EQ(1, is_valid_handle(&g_HandleTable, dev, DEV_CTX));
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_CloseHandle(nullptr));
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_GetDevInfo(nullptr, nullptr));
    DEVINFO info;
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_GetDevInfo(h, nullptr));
    // A number that was never issued is an invalid handle.
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_GetDevInfo(reinterpret_cast<HANDLE>(dev + 7), &info));
    // Null handle is checked before null pointers.
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_Transmit(nullptr, nullptr, 0, nullptr, nullptr));
    // With a null size both enumeration modes answer with a parameter error, and with a size but a
    // null buffer the FALSE mode does too.
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_EnumDev(TRUE, nullptr, nullptr));
    ULONG size = 0;
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_EnumDev(FALSE, nullptr, &size));
    // The PIN calls check their handle before anything reaches a token.
    ULONG retry = 0;
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_VerifyPIN(nullptr, 1, nullptr, &retry));
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_VerifyPIN(h, 1, nullptr, &retry));  // a device handle
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_ClearSecureState(h));
    // Released here so the global table holds nothing from this test.
    EXPECT_EQ(1, release_handle(&g_HandleTable, dev, DEV_CTX));
}

TEST(Frame, UnofferedExportsAnswerNotSupported) {
    BYTE random[8];
    // Random numbers are offered now: a null handle is refused as such.
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_GenRandom(nullptr, random, sizeof random));
    EXPECT_EQ(SAR_NOTSUPPORTYETERR, SKF_DevAuth(nullptr, nullptr, 0));
    EXPECT_EQ(SAR_NOTSUPPORTYETERR, SKF_MacInit(nullptr, nullptr, nullptr));
    EXPECT_EQ(SAR_NOTSUPPORTYETERR, SKF_Mac(nullptr, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(SAR_NOTSUPPORTYETERR, SKF_MacUpdate(nullptr, nullptr, 0));
    EXPECT_EQ(SAR_NOTSUPPORTYETERR, SKF_MacFinal(nullptr, nullptr, nullptr));
    EXPECT_EQ(SAR_NOTSUPPORTYETERR, SKF_CreateApplication(nullptr, nullptr, nullptr, 0, nullptr, 0, 0, nullptr));
}

}  // namespace

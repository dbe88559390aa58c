// The container table: records, names, key-length codes and file identifiers.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BSPLower.h"
#include "BSPProvider.h"
#include "bsp_fixture.h"

// Device filter buffer read by the base layer. SetUp empties it so a filter set elsewhere in the
// process has no effect on these tests.
extern char g_szFilter[256];

namespace bsptest {
namespace {

// Each test gets a token of the parameter's profile, opened through the base layer, with no device
// filter and an empty trace.
class Containers : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        g_szFilter[0] = '\0';
        ASSERT_TRUE(Open(GetParam()));
        ClearTrace();
    }
    // Reads the container file 0x0002 from offset 0 inside its own transaction. Records are 76
    // bytes, so the default of 456 covers six of them (6 * 76). The vector keeps the requested
    // size whatever length the read reports back.
    std::vector<unsigned char> RawTable(uint32_t bytes = 456) {
        std::vector<unsigned char> raw(bytes);
        unsigned int len = bytes;
        CBSPTransaction t(dev_);
        EXPECT_EQ(0u, FSP_ReadBinary(dev_, 0x0002, 0, raw.data(), &len));
        return raw;
    }
};

// Fills the table to six records, checks how names are stored, listed, found and cut to 64
// characters, then empties the table again.
TEST_P(Containers, ContainerTable) {
    ASSERT_EQ(0u, Login());
    std::vector<HCONTAINER> made;
    const std::string name64(64, 'n');
    const std::string name70 = std::string(64, 'm') + "ignored";
    const char* names[] = {"c1", "c2", "c3", "c4", name64.c_str(), name70.c_str()};
    for (const char* n : names) {
        HCONTAINER c = nullptr;
        ASSERT_EQ(0u, BSP_CreateContainer(dev_, n, &c)) << n;
        made.push_back(c);
    }
    HCONTAINER extra = nullptr;
    // A seventh container is refused with 0x80000006, so the table takes exactly six.
    EXPECT_EQ(0x80000006u, BSP_CreateContainer(dev_, "c7", &extra));
    // Six records, the sixth without an end marker; nothing beyond.
    std::vector<unsigned char> raw = RawTable(1140);
    // Record i starts at i * 76 with its 64-byte name; the 71-character name keeps only its first
    // 64 'm' characters.
    EXPECT_EQ(0, memcmp(raw.data() + 4 * 76, name64.data(), 64));
    EXPECT_EQ(0, memcmp(raw.data() + 5 * 76, name70.data(), 64));

    uint32_t count = 6;
    // Room for six names of 64 characters plus a terminator each. count goes in as the capacity
    // and comes back as the number listed.
    std::vector<char> list(6 * 65, 0);
    ASSERT_EQ(0u, BSP_EnumContainers(dev_, list.data(), &count));
    EXPECT_EQ(6u, count);
    // With a capacity of 3, only three of the six names come back, and no error is returned.
    uint32_t three = 3;
    ASSERT_EQ(0u, BSP_EnumContainers(dev_, list.data(), &three));
    EXPECT_EQ(3u, three);

    HCONTAINER f = nullptr;
    ASSERT_EQ(0u, BSP_FindContainer(dev_, name64.c_str(), &f));
    char nm[65];
    // A 64-byte buffer has no room for the terminator after 64 characters, so the call returns
    // 0x8000000E; 65 bytes is enough.
    EXPECT_EQ(0x8000000Eu, BSP_GetContainerName(f, nm, 64));
    ASSERT_EQ(0u, BSP_GetContainerName(f, nm, 65));
    EXPECT_EQ(name64, nm);
    // type starts at 9 so the call must overwrite it: a fresh container reports 0 and counts as
    // empty.
    unsigned char type = 9;
    EXPECT_EQ(0u, BSP_GetContainerType(f, &type));
    EXPECT_EQ(0, type);
    EXPECT_TRUE(bIsEmptyContainer(f));
    BSP_FreeContainer(f);
    ASSERT_EQ(0u, BSP_FindContainer(dev_, name70.c_str(), &f));  // found by its stored 64 characters
    BSP_FreeContainer(f);
    EXPECT_EQ(0x80000009u, BSP_FindContainer(dev_, "nope", &f));

    for (HCONTAINER c : made) {
        EXPECT_EQ(0u, BSP_DeleteContainer(c));
        BSP_FreeContainer(c);
    }
    // Deleting the last one leaves one end-marker record.
    raw = RawTable();
    // Once every container is deleted, record 0 holds 64 bytes of 0xFF, so listing finds none.
    for (int i = 0; i < 64; ++i) ASSERT_EQ(0xFF, raw[i]);
    count = 6;
    ASSERT_EQ(0u, BSP_EnumContainers(dev_, list.data(), &count));
    EXPECT_EQ(0u, count);

    HCONTAINER one = nullptr;
    ASSERT_EQ(0u, BSP_CreateContainer(dev_, "only", &one));
    // Creating a second container under an existing name is refused with 0x80000008.
    EXPECT_EQ(0x80000008u, BSP_CreateContainer(dev_, "only", &extra));
    EXPECT_EQ(0u, BSP_DeleteContainer(one));
    EXPECT_EQ(0x80000009u, BSP_DeleteContainer(one));  // its name is cleared
    BSP_FreeContainer(one);
    raw = RawTable();
    EXPECT_EQ(0xFF, raw[0]);
    EXPECT_EQ(0xFF, raw[63]);
}

// Writes a table directly with UpdateContainerFile, then checks how key lengths are coded, where
// parsing stops, and which file identifiers are handed out next.
TEST_P(Containers, KeyLengthCodesAndFileIds) {
    ASSERT_EQ(0u, Login());
    // The lower-level calls below all run inside this one transaction.
    CBSPTransaction t(dev_);
    tagCONTAINER tab[6] = {};
    tab[0].hDevice = dev_;
    strcpy(tab[0].szContainerName, "keys");
    tab[0].wSignKeyLen = 2048;
    tab[0].wExchangeKeyLen = 15;
    tab[0].bSignPrivateKeyFileID = 0x10;
    tab[1].hDevice = dev_;
    // Record 1, named with 64 bytes of 0xFF, is the end marker, so two records are written.
    memset(tab[1].szContainerName, 0xFF, 64);
    ASSERT_EQ(0u, UpdateContainerFile(tab, 2));
    std::vector<unsigned char> raw = RawTable();
    // Record 0 stores the 2048-bit signature key length as the code 0x04 at offset 68. The
    // exchange length of 15 lands unchanged as 0x0F at offset 73.
    EXPECT_EQ(0x04, raw[68]);
    EXPECT_EQ(0x0F, raw[73]);
    tagCONTAINER back[6];
    uint32_t n = 6;
    ASSERT_EQ(0u, ReadAndParseContainerFile(dev_, back, &n));
    // Parsing stops at the end marker and returns one record.
    ASSERT_EQ(1u, n);
    EXPECT_EQ(2048, back[0].wSignKeyLen);
    unsigned char type = 0;
    BSP_GetContainerType(&back[0], &type);
    EXPECT_EQ(2, type);
    n = 5;
    // A capacity of 5 is refused even though only one record is in use.
    EXPECT_EQ(0x8000000Eu, ReadAndParseContainerFile(dev_, back, &n));

    // Only for COS version 0x40 and later. With 0x10 already held by record 0's signature private
    // key, a first argument of 1 yields 0x12 and a first argument of 0 yields 0x11.
    if (dev_->ulCOSVersion >= 0x40) {
        unsigned char fid = 0;
        ASSERT_EQ(0u, GetCurrentPriFileId(dev_, 1, 0, &fid));
        EXPECT_EQ(0x12, fid);
        ASSERT_EQ(0u, GetCurrentPriFileId(dev_, 0, 0, &fid));
        EXPECT_EQ(0x11, fid);
    }
    // 0x00EF is never handed out.
    ASSERT_EQ(0u, SetCurrentFileID(dev_, 0xEE));
    FILE_ATTR attr{};
    attr.enumFileType = FILE_CLASS_EF_COMMON;
    attr.ulFileSize = 16;
    attr.bCreateOrReadRight = 0xF0;
    attr.bDeleteOrWriteRight = 0xF0;
    // Creating EF 0x00EE after setting the current ID to 0xEE moves the current ID to 0xF0, and
    // file 0x0004 keeps it in byte 1.
    ASSERT_EQ(0x9000u, ASP_CreateFile(static_cast<HTOKEN>(dev_->hToken), 0x00EE, attr));
    unsigned char fid = 0;
    ASSERT_EQ(0u, GetCurrentFileID(dev_, &fid));
    EXPECT_EQ(0xF0, fid);
    unsigned char stored[2] = {0};
    unsigned int two = 2;
    ASSERT_EQ(0u, FSP_ReadBinary(dev_, 0x0004, 0, stored, &two));
    EXPECT_EQ(0xF0, stored[1]);
    ASP_EraseFile(static_cast<HTOKEN>(dev_->hToken), 0x00EE);
    // Put the table back as delivered.
    memset(tab[0].szContainerName, 0xFF, 64);
    // A single record, now an end marker, leaves the table empty.
    UpdateContainerFile(tab, 1);
}

// Only a record of 64 bytes of 0xFF ends the table: a container after a
// record with an empty name is listed and found, and the private-key
// identifiers of both stay taken.
TEST_P(Containers, EmptyNamedRecordDoesNotEndTheTable) {
    ASSERT_EQ(0u, Login());
    // Builds three 76-byte records. Record 0 has an all-zero name and signature key ID 0x10 at
    // offset 65. Record 1 is "after". Record 2, starting at 152, is the end marker.
    std::vector<unsigned char> raw(3 * 76, 0x00);
    raw[65] = 0x10;  // signature private key of the empty-named record
    memcpy(&raw[76], "after", 5);
    raw[76 + 70] = 0x12;  // exchange private key of "after"
    // 0x80 in the exchange key-length byte of "after" reads back below as 1024 bits.
    raw[76 + 73] = 0x80;
    memset(&raw[152], 0xFF, 64);
    {
        CBSPTransaction t(dev_);
        unsigned int len = static_cast<unsigned int>(raw.size());
        ASSERT_EQ(0u, FSP_WriteBinary(dev_, 0x0002, 0, raw.data(), &len));
    }
    std::vector<char> list(6 * 65, 0);
    uint32_t count = 6;
    ASSERT_EQ(0u, BSP_EnumContainers(dev_, list.data(), &count));
    // Both the empty-named record and "after" are counted.
    EXPECT_EQ(2u, count);
    HCONTAINER after = nullptr;
    ASSERT_EQ(0u, BSP_FindContainer(dev_, "after", &after));
    EXPECT_EQ(0x12, after->bExchangePrivateKeyFileID);
    EXPECT_EQ(1024, after->wExchangeKeyLen);
    BSP_FreeContainer(after);

    if (dev_->ulCOSVersion >= 0x40) {
        CBSPTransaction t(dev_);
        unsigned char fid = 0;
        ASSERT_EQ(0u, GetCurrentPriFileId(dev_, 1, 0, &fid));
        // 0x10 and 0x12 are taken, and both lookups agree on 0x14.
        EXPECT_EQ(0x14, fid);
        ASSERT_EQ(0u, GetCurrentPriFileIdEx(dev_, 1, &fid));
        EXPECT_EQ(0x14, fid);
    }
    // A new container goes after both.
    HCONTAINER c = nullptr;
    ASSERT_EQ(0u, BSP_CreateContainer(dev_, "third", &c));
    BSP_FreeContainer(c);
    std::vector<unsigned char> back = RawTable();
    EXPECT_EQ(0, memcmp(&back[76], "after", 5));
    EXPECT_EQ(0, memcmp(&back[152], "third", 5));
    // The new container overwrites the old end marker at 152, while record 0 keeps its key ID
    // 0x10.
    EXPECT_EQ(0x10, back[65]);
}

INSTANTIATE_TEST_SUITE_P(Profiles, Containers, ::testing::Values("legacy", "cos40", "current"));

}  // namespace
}  // namespace bsptest

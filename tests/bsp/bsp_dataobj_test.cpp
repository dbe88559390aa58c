// Data objects (numbered value and attribute files with their bitmap) and
// the attribute files of a container's keys and certificates.
#include <cstring>
#include <string>
#include <vector>

#include "Application.h"
#include "BSPExProvider.h"
#include "KeyPair.h"
#include "bsp_fixture.h"

namespace bsptest {
namespace {


// Opens the token and verifies the user PIN (the 8 characters of kUserPin), so each test starts
// logged in.
class DataObjects : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        ASSERT_TRUE(Open(GetParam()));
        ASSERT_EQ(0u, BSP_VerifyPIN(dev_, 1, 0, reinterpret_cast<const unsigned char*>(kUserPin), 8));
    }
    // Reads the 32-byte bitmap file, one bit per object number: object n is bit (n - 1) % 8 of
    // byte (n - 1) / 8.
    std::vector<unsigned char> Bitmap() {
        CBSPTransaction tx(dev_);
        std::vector<unsigned char> map(32);
        unsigned long len = map.size();
        EXPECT_EQ(0u, ReadFile(dev_, BSPEX_BITMAP_FILE, map.data(), &len));
        EXPECT_EQ(32u, len);
        return map;
    }
    // Writes the value file (second argument 0) of object n; a failure ends the test.
    void Put(unsigned char n, const std::string& value) {
        unsigned long len = value.size();
        ASSERT_EQ(0u, BSPEx_WriteDataFile(dev_, n, 0, reinterpret_cast<const unsigned char*>(value.data()), &len));
    }
};

TEST_P(DataObjects, NumberingAndBitmap) {
    unsigned char n = 0;
    ClearTrace();
    // On a fresh token the first free number is 1, and the trace check below shows this lookup
    // creating the bitmap.
    ASSERT_EQ(0u, BSPEx_FindDataFileID(dev_, &n));
    EXPECT_EQ(1, n);
    // The bitmap is created empty: 32 bytes, read F0, write F1, short id 00.
    if (Plain()) {
        EXPECT_EQ(1u, Commands("80E002000B00BE000020F0F100000000").size());
    }
    EXPECT_EQ(std::vector<unsigned char>(32, 0), Bitmap());

    Put(1, "one");
    Put(2, "two");
    Put(4, "four");
    ASSERT_EQ(0u, BSPEx_FindDataFileID(dev_, &n));
    // Numbers 1, 2 and 4 are used, so the lowest free one is 3.
    EXPECT_EQ(3, n);
    Put(9, "nine");
    auto map = Bitmap();
    // Objects 1, 2 and 4 set bits 0, 1 and 3 of byte 0, giving 0x0B; object 9 sets bit 0 of byte
    // 1.
    EXPECT_EQ(0x0B, map[0]);
    EXPECT_EQ(0x01, map[1]);

    unsigned char list[8];
    unsigned long count = sizeof(list);
    // Lists object numbers in ascending order. count goes in as the capacity of list and comes
    // back as the number written.
    ASSERT_EQ(0u, BSPEx_EnumDataFiles(dev_, list, &count));
    ASSERT_EQ(4u, count);
    EXPECT_EQ(std::vector<unsigned char>({1, 2, 4, 9}), std::vector<unsigned char>(list, list + 4));
    // A capacity of 2 returns the first two of the four numbers, with no error.
    count = 2;
    ASSERT_EQ(0u, BSPEx_EnumDataFiles(dev_, list, &count));
    EXPECT_EQ(2u, count);

    // Deleting object 9 clears bit 0 of byte 1.
    ASSERT_EQ(0u, BSPEx_DeleteDataFile(dev_, 9));
    map = Bitmap();
    EXPECT_EQ(0x0B, map[0]);
    EXPECT_EQ(0x00, map[1]);

    // Value and attribute round trip; a one-byte-short buffer gets the exact size.
    const std::string attr = "attributes of four";
    unsigned long len = attr.size();
    // A second argument of 1 writes the attribute file of object 4; 0 selects its value file.
    ASSERT_EQ(0u, BSPEx_WriteDataFile(dev_, 4, 1, reinterpret_cast<const unsigned char*>(attr.data()), &len));
    std::vector<unsigned char> buf(64);
    len = attr.size() - 1;
    EXPECT_EQ(0x8000000Cu, BSPEx_ReadDataFile(dev_, 4, 1, buf.data(), &len));
    EXPECT_EQ(attr.size(), len);
    ASSERT_EQ(0u, BSPEx_ReadDataFile(dev_, 4, 1, buf.data(), &len));
    EXPECT_EQ(attr, std::string(buf.begin(), buf.begin() + len));
    len = buf.size();
    ASSERT_EQ(0u, BSPEx_ReadDataFile(dev_, 4, 0, buf.data(), &len));
    EXPECT_EQ("four", std::string(buf.begin(), buf.begin() + len));

    // Rewriting replaces the file with one of the new size.
    Put(4, "4");
    len = buf.size();
    ASSERT_EQ(0u, BSPEx_ReadDataFile(dev_, 4, 0, buf.data(), &len));
    EXPECT_EQ(1u, len);

    // A null device and a file kind of 2 are both refused with 0x80006A86.
    EXPECT_EQ(0x80006A86u, BSPEx_WriteDataFile(nullptr, 1, 0, buf.data(), &len));
    EXPECT_EQ(0x80006A86u, BSPEx_WriteDataFile(dev_, 1, 2, buf.data(), &len));
}

// Covers the attribute file of a container's certificate. Writing reports 0x80006A82 both before
// and after the import, yet after the import the file is written and reads back.
TEST_P(DataObjects, KeyAttributeFiles) {
    HCONTAINER con = nullptr;
    ASSERT_EQ(0u, BSP_CreateContainer(dev_, "attrs", &con));
    const std::string a = "cert attributes";
    unsigned long len = a.size();
    const unsigned char* pa = reinterpret_cast<const unsigned char*>(a.data());
    // No certificate yet.
    EXPECT_EQ(0x80006A82u, BSPEx_WriteAttributeFile(con, 2, 1, pa, &len));

    std::vector<unsigned char> cert(300, 0x30);
    ASSERT_EQ(0u, BSP_ImportCert(con, 2, cert.data(), cert.size()));
    // The certificate's attribute file is written, then its public key is missing.
    EXPECT_EQ(0x80006A82u, BSPEx_WriteAttributeFile(con, 2, 1, pa, &len));
    std::vector<unsigned char> buf(64);
    len = buf.size();
    ASSERT_EQ(0u, BSPEx_ReadAttributeFile(con, 2, 1, buf.data(), &len));
    EXPECT_EQ(a, std::string(buf.begin(), buf.begin() + len));
    // The attribute file of certificate 00NN is EBNN.
    if (Plain()) {
        EXPECT_EQ(1u, Commands("80E002000B00EB" + vt::ToHex({con->bSignCertificateFileID})).size());
    }

    // Key type 3 and file kind 4 are both rejected with 0x8000000E.
    EXPECT_EQ(0x8000000Eu, BSPEx_ReadAttributeFile(con, 3, 1, buf.data(), &len));
    EXPECT_EQ(0x8000000Eu, BSPEx_ReadAttributeFile(con, 2, 4, buf.data(), &len));
    // Once the attribute file is deleted, reading it fails.
    ASSERT_EQ(0u, BSPEx_DeleteFile(con, 2, 1));
    len = buf.size();
    EXPECT_NE(0u, BSPEx_ReadAttributeFile(con, 2, 1, buf.data(), &len));
    BSP_FreeContainer(con);
}

// An application the library made itself has a smaller container file than
// a formatted token: data objects and attribute files work there too.
TEST_P(DataObjects, WorkInAnApplicationTheLibraryMade) {
    HAPPLICATION app = nullptr;
    ASSERT_EQ(0u, BSP_CreateApplication(dev_, "OBJS", "11223344", 6, "55667788", 6, 0xFF, &app));
    BSP_CloseApplication(app);
    app = nullptr;
    ASSERT_EQ(0u, BSP_OpenApplication(dev_, "OBJS", &app));
    ASSERT_EQ(0u, BSP_VerifyPIN(dev_, 1, 0, reinterpret_cast<const unsigned char*>("55667788"), 8));

    Put(1, "first object");
    unsigned char n = 0;
    ASSERT_EQ(0u, BSPEx_FindDataFileID(dev_, &n));
    // Only object 1 exists in this application, so the next free number is 2.
    EXPECT_EQ(2, n);
    std::vector<unsigned char> buf(64);
    unsigned long len = buf.size();
    ASSERT_EQ(0u, BSPEx_ReadDataFile(dev_, 1, 0, buf.data(), &len));
    EXPECT_EQ("first object", std::string(buf.begin(), buf.begin() + len));

    HCONTAINER con = nullptr;
    ASSERT_EQ(0u, BSP_CreateContainer(dev_, "small table", &con));
    std::vector<unsigned char> cert(200, 0x30);
    ASSERT_EQ(0u, BSP_ImportCert(con, 2, cert.data(), cert.size()));
    const std::string a = "certificate attributes";
    len = a.size();
    EXPECT_EQ(0x80006A82u,
              BSPEx_WriteAttributeFile(con, 2, 1, reinterpret_cast<const unsigned char*>(a.data()), &len));
    len = buf.size();
    ASSERT_EQ(0u, BSPEx_ReadAttributeFile(con, 2, 1, buf.data(), &len));
    EXPECT_EQ(a, std::string(buf.begin(), buf.begin() + len));
    ASSERT_EQ(0u, BSPEx_DeleteFile(con, 2, 1));
    // The rewritten table still holds the container.
    HCONTAINER found = nullptr;
    ASSERT_EQ(0u, BSP_FindContainer(dev_, "small table", &found));
    BSP_FreeContainer(found);
    BSP_FreeContainer(con);

    // The application is deleted through its handle before that handle is closed.
    ASSERT_EQ(0u, BSP_DeleteApplication(app));
    BSP_CloseApplication(app);
}

// legacy+nolink makes Plain() true, so the trace checks run on that profile only.
INSTANTIATE_TEST_SUITE_P(Profiles, DataObjects, ::testing::Values("legacy+nolink", "current"));

}  // namespace
}  // namespace bsptest

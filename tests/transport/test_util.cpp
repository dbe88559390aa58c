#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Util.h"

namespace {

TEST(UtilTest, HexConversionsRoundTrip) {
    unsigned char bytes[4] = {0};
    char lower[] = "0aFf19c3";
    EXPECT_EQ(CUtil::HexToAsc(bytes, lower, 8), 4);
    EXPECT_EQ(bytes[0], 0x0A);
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_EQ(bytes[3], 0xC3);
    char text[9];
    memset(text, 'x', sizeof text);
    EXPECT_EQ(CUtil::AscToHex(text, bytes, 4), 8);
    EXPECT_STREQ(text, "0AFF19C3");
}

TEST(UtilTest, TrimSpaceWritesOnlyWhenTheBufferIsLargeEnough) {
    char in[] = " 00 84  00 ";
    char out[16] = {0};
    int len = 3;
    EXPECT_EQ(CUtil::TrimSpace(in, static_cast<int>(strlen(in)), out, &len), 6);
    EXPECT_EQ(len, 3);
    EXPECT_STREQ(out, "");
    len = sizeof out;
    EXPECT_EQ(CUtil::TrimSpace(in, static_cast<int>(strlen(in)), out, &len), 6);
    EXPECT_EQ(len, 6);
    EXPECT_EQ(std::string(out, 6), "008400");
    EXPECT_EQ(CUtil::TrimSpace(nullptr, 5, out, &len), 0);
    EXPECT_EQ(CUtil::TrimSpace(in, 0, out, &len), 0);
}

// PIN, PIN-block and key data are starred; the header and other commands
// stay readable.
TEST(UtilTest, MaskApduForTraceHidesSecretDataFields) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"0020000106313233343536", "0020000106************"},        // VERIFY
        {"04200001080102030405060708", "0420000108****************"},  // secure VERIFY
        {"805E01010C313233343536373839303132", "805E01010C************************"},
        {"842400010C1122334455667788AABBCCDD", "842400010C************************"},
        {"80D40100153833333301595F4378757577", "80D4010015************************"},
        {"0082000008A1A2A3A4A5A6A7A8", "0082000008****************"},
        {"E01200010A00112233445566778899", "E01200010A********************"},
        {"00DA000002ABCD", "00DA000002****"},
        {"00200001", "00200001"},                                        // no data field
        {"00A40000023F00", "00A40000023F00"},                            // SELECT stays
        {"0084000008", "0084000008"},
        {"01200001AABBCCDD", "01200001AABBCCDD"},                        // link ciphertext
    };
    for (const auto& c : cases) {
        char out[128];
        EXPECT_STREQ(CUtil::MaskApduForTrace(c.in, out, sizeof out), c.out) << c.in;
    }
    // Bounded output; binary input.
    char small[8];
    EXPECT_STREQ(CUtil::MaskApduForTrace("0020000106313233343536", small, sizeof small), "0020000");
    const unsigned char pin[] = {0x00, 0x20, 0x00, 0x01, 0x02, 0x31, 0x32};
    char out[32];
    EXPECT_STREQ(CUtil::MaskApduForTrace(pin, sizeof pin, out, sizeof out), "0020000102****");
}

// The last MiB of the shared trace file: other processes append to it too.
std::string ReadTraceTail() {
    std::ifstream in("/tmp/qxlogfile/MSP.txt", std::ios::binary);
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    std::streamoff from = size > (1 << 20) ? size - (1 << 20) : 0;
    in.seekg(from);
    std::string text(static_cast<size_t>(size - from), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    return text;
}

TEST(UtilTest, DebugPrintAppendsTimestampedBoundedLines) {
    std::string marker = "util-test-" + std::to_string(getpid());
    CUtil::DebugPrint(2, "%s short", marker.c_str());
    std::string huge(100000, 'Z');  // far beyond one line: cut, never overflows
    CUtil::DebugPrint(1, "%s %s", marker.c_str(), huge.c_str());

    struct stat st;
    ASSERT_EQ(lstat("/tmp/qxlogfile/MSP.txt", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    std::string text = ReadTraceTail();
    size_t at = text.find(marker + " short");
    ASSERT_NE(at, std::string::npos);
    size_t lineStart = text.rfind('\n', at);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    std::string line = text.substr(lineStart, text.find('\n', at) - lineStart);
    // "[YYYY-MM-DD hh:mm:ss Pid:[0x...]]:" then two tabs, then the text.
    ASSERT_GT(line.size(), 22u);
    EXPECT_EQ(line[0], '[');
    EXPECT_EQ(line[5], '-');
    EXPECT_NE(line.find(" Pid:[0x"), std::string::npos);
    EXPECT_NE(line.find("]]:\t\t" + marker), std::string::npos);

    size_t big = text.find(marker + " ZZZ");
    ASSERT_NE(big, std::string::npos);
    size_t end = text.find('\n', big);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LT(end - big, huge.size());
}

}  // namespace

// Certificate display fields, the settings file and the GBK conversions of
// the manager, checked against certificates OpenSSL made and parses.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "GBKToUTF8.h"
#include "Hotplug.h"
#include "UserToolData.h"
#include "X509Cert.h"
#include "mainwindow.h"
#include "test_certs.h"
#include "zini.h"

using uttest::Bytes;
using uttest::CertFields;
using uttest::MakeCert;

namespace {

// Parses the DER with praseCertInforEx, where 1 means success. The structure is returned even when
// parsing fails, so a failed case also shows up in the field checks that follow.
_CertInfo Fields(const Bytes& der) {
    _CertInfo info;
    EXPECT_EQ(1, praseCertInforEx(der.data(), der.size(), &info));
    return info;
}

// GetCertName takes a non-const buffer, so the const is cast away here. It writes a
// zero-terminated text into the 260-byte array, and that text becomes the returned string.
std::string Name(const Bytes& der, _CERT_NAME type = CERT_SUBJECT_NAME) {
    unsigned char name[260];
    MainWindow::GetCertName(const_cast<unsigned char*>(der.data()), static_cast<int>(der.size()), type, name);
    return reinterpret_cast<char*>(name);
}

}  // namespace

// Each case builds a certificate from the default CertFields with one change, then checks the
// texts the manager shows. Dates come out eight hours later without rolling the day over. For
// example, "191231230000Z" gives hour 23+8=31 and is shown as "20191231310000".
TEST(CertFields, SerialDatesAndNamesAsShown) {
    struct Case {
        const char* what;
        CertFields fields;
        const char* serial;
        const char* begin;
        const char* end;
        const char* owner;
    };
    // Starts from default-constructed fields and applies only the case's edit. So the expected
    // serial "0123", the dates 20240101080000/20290101080000 and the owner stay those of the
    // defaults unless the case touches them.
    auto fields = [](auto edit) {
        CertFields s;
        edit(s);
        return s;
    };
    const Case cases[] = {
        {"sign byte dropped", fields([](CertFields& s) { s.serial = {0x8A, 0x3F}; }), "8A3F", "20240101080000",
         "20290101080000", "CN = Alice Example"},
        {"hour 31 keeps the UTC date", fields([](CertFields& s) { s.notBefore = "191231230000Z"; }), "0123",
         "20191231310000", "20290101080000", "CN = Alice Example"},
        {"year 49 is 2049, 50 is 1950",
         fields([](CertFields& s) {
             // Two-digit UTC years pivot at 50: "50" is shown as 1950 and "49" as 2049. Here 12:00
             // becomes 20:00 after the eight-hour shift.
             s.notBefore = "500101000000Z";
             s.notAfter = "491231120000Z";
         }),
         "0123", "19500101080000", "20491231200000", "CN = Alice Example"},
        {"GeneralizedTime after 2049", fields([](CertFields& s) { s.notAfter = "20510630101530Z"; }), "0123",
         "20240101080000", "20510630181530", "CN = Alice Example"},
        {"version 1 certificate", fields([](CertFields& s) { s.version = 1; }), "0123", "20240101080000",
         "20290101080000", "CN = Alice Example"},
        {"locality and e-mail skipped",
         fields([](CertFields& s) {
             // The expected owner text drops the L and emailAddress attributes and keeps C, O and
             // CN in certificate order, joined by commas without blanks.
             s.extraSubject = {{"C", "CN"}, {"L", "Xining"}, {"O", "Qinghe"}, {"emailAddress", "a@b.example"}};
         }),
         "0123", "20240101080000", "20290101080000", "C = CN,O = Qinghe,CN = Alice Example"},
        {"CN after six attributes",
         fields([](CertFields& s) {
             // ST and L are also left out. Both OU values survive in order, and the CN still
             // appears after six attributes.
             s.extraSubject = {{"C", "CN"}, {"ST", "Qinghai"}, {"L", "Xining"}, {"O", "Qinghe"}, {"OU", "Retail"},
                               {"OU", "Online"}};
         }),
         "0123", "20240101080000", "20290101080000",
         "C = CN,O = Qinghe,OU = Retail,OU = Online,CN = Alice Example"},
        {"BMPString CN", fields([](CertFields& s) {
             // A CN stored as a BMPString is still expected back as UTF-8 text.
             s.bmpCN = true;
             s.subjectCN = "张三";
         }),
         "0123", "20240101080000", "20290101080000", "CN = 张三"},
    };
    // SCOPED_TRACE tags each failure with the case name. The issuer text is the same test CA in
    // every case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes der = MakeCert(c.fields);
        ASSERT_FALSE(der.empty());
        _CertInfo info = Fields(der);
        EXPECT_STREQ(c.serial, info.SerialNo);
        EXPECT_STREQ(c.begin, info.CertDateBegin);
        EXPECT_STREQ(c.end, info.CertDateEnd);
        EXPECT_STREQ(c.owner, info.OwnerDN);
        EXPECT_STREQ("C = CN,CN = Qinghe Test CA", info.DN);
    }
}

// GetCertName returns what follows the "=", including the blank after it. GetCertInfo splits the
// start date into separate year, month and day texts. Its day stays 31 even though the shifted
// hour passes 24.
TEST(CertFields, TreeNameIssuerAndDatesFromTheTexts) {
    CertFields s;
    s.subjectCN = "李四 Wang";
    s.issuerO = "Qinghe Rural Credit";
    s.notBefore = "191231230000Z";
    Bytes der = MakeCert(s);
    ASSERT_FALSE(der.empty());
    EXPECT_EQ(" 李四 Wang", Name(der));  // the blank after "=" stays
    _TVCOMCERTDATA c;
    memset(&c, 0, sizeof(c));
    ASSERT_EQ(1, MainWindow::GetCertInfo(der.data(), static_cast<int>(der.size()), &c));
    EXPECT_STREQ(" Qinghe Test CA", c.szCertIssureName);
    EXPECT_STREQ("2019", c.stStartTime.szYear);
    EXPECT_STREQ("12", c.stStartTime.szMonth);
    EXPECT_STREQ("31", c.stStartTime.szDay);
    EXPECT_STREQ("2029", c.stEndTime.szYear);
    EXPECT_STREQ("0123", c.SerialNo);

    // Without an issuer CN the organisation names the issuer.
    s.issuerHasCN = false;
    // With issuerHasCN cleared, the organisation is expected as the issuer name. It keeps the same
    // leading blank.
    der = MakeCert(s);
    memset(&c, 0, sizeof(c));
    ASSERT_EQ(1, MainWindow::GetCertInfo(der.data(), static_cast<int>(der.size()), &c));
    EXPECT_STREQ(" Qinghe Rural Credit", c.szCertIssureName);
}

// srand(7) makes the 40 random certificates the same on every run. Serials are 1 to 16 bytes long,
// and setting the low bit makes the first byte non-zero.
TEST(CertFields, AgreesWithOpenSslOnRandomSerialsAndNames) {
    srand(7);
    for (int i = 0; i < 40; ++i) {
        CertFields s;
        s.serial.resize(1 + rand() % 16);
        for (auto& b : s.serial) b = static_cast<unsigned char>(rand());
        s.serial[0] |= 1;  // no leading zero byte
        s.subjectCN = "user-" + std::to_string(rand());
        Bytes der = MakeCert(s);
        ASSERT_FALSE(der.empty());
        const unsigned char* p = der.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(nullptr, x);
        BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(x), nullptr);
        char* hex = BN_bn2hex(bn);
        std::string want = hex;
        // The expected value is OpenSSL's hex text of the serial. It is padded to a whole number
        // of bytes so it can be compared with the manager's two-digits-per-byte text.
        if (want.size() % 2) want = "0" + want;
        OPENSSL_free(hex);
        BN_free(bn);
        char cn[256];
        // OpenSSL's CN text has no leading blank. The manager's name does, hence the " " added in
        // the comparison.
        X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof(cn));
        X509_free(x);
        _CertInfo info = Fields(der);
        EXPECT_EQ(want, info.SerialNo);
        EXPECT_EQ(std::string(" ") + cn, Name(der));
    }
}

// The result codes are not checked here. The loop only needs each call to stay inside a buffer
// that ends exactly at the cut.
TEST(CertFields, DamagedDerGivesEmptyTextsNotAReadOutside) {
    Bytes der = MakeCert(CertFields());
    ASSERT_FALSE(der.empty());
    // Every truncation: the buffer is copied to its exact size so that ASan
    // catches a read past it.
    for (size_t n = 0; n < der.size(); ++n) {
        std::vector<unsigned char> cut(der.begin(), der.begin() + static_cast<long>(n));
        _CertInfo info;
        praseCertInforEx(cut.data(), cut.size(), &info);
        unsigned char name[260];
        MainWindow::GetCertName(cut.data(), static_cast<int>(cut.size()), CERT_SUBJECT_NAME, name);
    }
    // A length field claiming more than there is.
    Bytes bad = der;
    // 0x84 is the DER long form with four length bytes. 7F7F7F7F then claims about two gigabytes
    // for the outer sequence, so parsing must fail and leave the owner text empty.
    bad[1] = 0x84;
    bad[2] = bad[3] = bad[4] = bad[5] = 0x7F;
    _CertInfo info;
    EXPECT_EQ(0, praseCertInforEx(bad.data(), bad.size(), &info));
    EXPECT_STREQ("", info.OwnerDN);
}

// For the INTEGER 02 03 00 8A 3F, PraseASN1 reports length 2 and idx 3. The leading 00 sign byte
// is skipped, and idx ends at the 0x8A.
TEST(CertFields, WalkerPrimitives) {
    unsigned char intWithSign[] = {0x02, 0x03, 0x00, 0x8A, 0x3F};
    unsigned long idx = 0;
    EXPECT_EQ(2u, PraseASN1(&idx, intWithSign));
    EXPECT_EQ(3u, idx);
    // 30 82 01 00 is the two-byte long form, 0x0100 = 256. The content then starts at offset 4.
    unsigned char longForm[260] = {0x30, 0x82, 0x01, 0x00, 0x02};
    EXPECT_EQ(256u, PraseASN1(&idx, longForm));
    EXPECT_EQ(4u, idx);
    unsigned char four[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    // Only the first four of the five bytes are read, big-endian, giving 0x01020304.
    EXPECT_EQ(0x01020304u, ArraytoUL(four, 5));  // at most four bytes
    char hex[16];
    char src[] = {'\x00', '\xAB', '\x5F'};
    // Three bytes become six uppercase hex digits. The count returned excludes the terminating
    // zero.
    EXPECT_EQ(6, AscToHex(hex, src, 3));
    EXPECT_STREQ("00AB5F", hex);
    char t[32];
    // "49" is read as 2049, and hour 23 plus eight is written as 31 with the date unchanged.
    const unsigned char utc[] = "491231235959Z";
    EXPECT_EQ(1, GetUTCTime(utc, t));
    EXPECT_STREQ("20491231315959", t);
    // 0x17 is the UTCTime tag. Letters in the digit positions make the conversion return 0 and
    // leave an empty text.
    EXPECT_EQ(0, GetTimeText(0x17, reinterpret_cast<const unsigned char*>("49AB31235959Z"), 13, t));
    EXPECT_STREQ("", t);
}

// The issuer bytes are checked against OpenSSL's own encoding of the issuer name. The 00 sign byte
// of the serial 00 8A 3F is expected to be stripped.
TEST(CertFields, IssuerAndSerialCopiesAreBoundedByTheCallersSizes) {
    CertFields s;
    s.serial = {0x00, 0x8A, 0x3F};
    Bytes der = MakeCert(s);
    ASSERT_FALSE(der.empty());
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(nullptr, x);
    unsigned char* issuerDer = nullptr;
    int issuerLen = i2d_X509_NAME(X509_get_issuer_name(x), &issuerDer);
    ASSERT_GT(issuerLen, 0);
    const Bytes wantIssuer(issuerDer, issuerDer + issuerLen);
    OPENSSL_free(issuerDer);
    X509_free(x);

    // On entry the lengths are the buffers' sizes, on return what was copied.
    std::vector<unsigned char> issuer(static_cast<size_t>(issuerLen) + 8, 0xEE), serial(8, 0xEE);
    // Exact-fit capacities: the issuer buffer's own size and 2 for the serial. The 0xEE filler
    // after each copy shows that nothing was written past the count reported.
    int il = issuerLen, sl = 2;
    ASSERT_EQ(1, praseGetIssuerData(der.data(), issuer.data(), &il, serial.data(), &sl));
    EXPECT_EQ(issuerLen, il);
    EXPECT_EQ(wantIssuer, Bytes(issuer.begin(), issuer.begin() + il));
    ASSERT_EQ(2, sl);
    EXPECT_EQ(0x8A, serial[0]);
    EXPECT_EQ(0x3F, serial[1]);
    EXPECT_EQ(0xEE, serial[2]);
    EXPECT_EQ(0xEE, issuer[static_cast<size_t>(issuerLen)]);

    // One byte short: nothing copied, the size needed is given back.
    const struct {
        // The cases are: issuer one byte short, serial one byte short, both zero, and a negative
        // issuer capacity. Each must return 0, write nothing, and report the sizes needed
        // (issuerLen and 2).
        int issuerCap, serialCap;
    } shortCases[] = {{issuerLen - 1, 8}, {issuerLen, 1}, {0, 0}, {-5, 8}};
    for (const auto& c : shortCases) {
        SCOPED_TRACE(std::to_string(c.issuerCap) + "/" + std::to_string(c.serialCap));
        std::fill(issuer.begin(), issuer.end(), 0xEE);
        std::fill(serial.begin(), serial.end(), 0xEE);
        il = c.issuerCap;
        sl = c.serialCap;
        EXPECT_EQ(0, praseGetIssuerData(der.data(), issuer.data(), &il, serial.data(), &sl));
        EXPECT_EQ(issuerLen, il);
        EXPECT_EQ(2, sl);
        EXPECT_EQ(std::vector<unsigned char>(issuer.size(), 0xEE), issuer);
        EXPECT_EQ(std::vector<unsigned char>(serial.size(), 0xEE), serial);
    }
}

// ---- settings file ----

class IniTest : public ::testing::Test {
protected:
    // Each process gets its own directory, under TOLVA_TEST_TMP when that is set and non-empty,
    // otherwise under /tmp.
    void SetUp() override {
        const char* base = getenv("TOLVA_TEST_TMP");
        dir_ = std::string(base && *base ? base : "/tmp") + "/usertool_ini_" + std::to_string(getpid());
        std::string cmd = "mkdir -p '" + dir_ + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
        file_ = dir_ + "/QXTOLVA.ini";
    }
    // Truncates the file so that each case starts from exactly its own text.
    void Write(const std::string& text) { std::ofstream(file_, std::ios::trunc) << text; }
    std::string Read() {
        std::ifstream in(file_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir_, file_;
};

// The default 7 is returned when the key is missing, outside [TOOLS], or has an empty value. A
// non-numeric value yields 0 instead. Blanks, tabs and CRLF around the section, key and value are
// ignored.
TEST_F(IniTest, ReadTable) {
    struct Case {
        const char* text;
        const char* key;
        int want;
    } cases[] = {
        {"[TOOLS]\nInitPinDlg=1\n", "InitPinDlg", 1},
        {"[TOOLS]\n  InitPinDlg  =  1  \n", "InitPinDlg", 1},
        {"[ TOOLS ]\r\nInitPinDlg\t= 1\r\n", "InitPinDlg", 1},
        {"[OTHER]\nInitPinDlg=1\n[TOOLS]\nAutoOpenWeb=1\n", "InitPinDlg", 7},  // other section only
        {"[TOOLS]\nInitPinDlg=\n", "InitPinDlg", 7},                            // empty value: default
        {"[TOOLS]\nInitPinDlgX=1\nInitPinDlg=0\n", "InitPinDlg", 0},            // longer key is another key
        {"[TOOLS]\nAutoOpenWeb=yes\n", "AutoOpenWeb", 0},                      // not a number
        {"", "InitPinDlg", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Write(c.text);
        EXPECT_EQ(c.want, ZIni::readInt("TOOLS", c.key, 7, file_));
    }
    // A file that does not exist also gives the default.
    EXPECT_EQ(7, ZIni::readInt("TOOLS", "InitPinDlg", 7, dir_ + "/missing.ini"));
    Write("[TOOLS]\nRatio = 2.5\n");
    // readDouble takes the default as its last argument, unlike readInt.
    EXPECT_DOUBLE_EQ(2.5, ZIni::readDouble("TOOLS", "Ratio", file_, 1.0));
    std::string spaced = " a b\tc\n";
    // eatSpace removes inner whitespace as well as the surrounding blanks.
    EXPECT_EQ("abc", ZIni::eatSpace(spaced));
}

// writeInt rewrites the file with LF line ends. It replaces an empty value in place, and otherwise
// appends the key at the end of [TOOLS], before the next section. When [TOOLS] is missing, the
// section is added at the end of the file.
TEST_F(IniTest, WriteTable) {
    struct Case {
        const char* before;
        const char* after;
    } cases[] = {
        {"[TOOLS]\r\nInitPinDlg = 0\r\nAutoOpenWeb = 0\r\n", "[TOOLS]\nInitPinDlg = 0\nAutoOpenWeb = 1\n"},
        {"[TOOLS]\nAutoOpenWeb=\n[NEXT]\nx=1\n", "[TOOLS]\nAutoOpenWeb = 1\n[NEXT]\nx=1\n"},
        {"[TOOLS]\nInitPinDlg = 1\n[NEXT]\nx=1\n", "[TOOLS]\nInitPinDlg = 1\nAutoOpenWeb = 1\n[NEXT]\nx=1\n"},
        {"[TOOLS]\nInitPinDlg = 1\n", "[TOOLS]\nInitPinDlg = 1\nAutoOpenWeb = 1\n"},
        {"[OTHER]\nAutoOpenWeb = 0\n", "[OTHER]\nAutoOpenWeb = 0\n[TOOLS]\nAutoOpenWeb = 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        Write(c.before);
        ASSERT_TRUE(ZIni::writeInt("TOOLS", "AutoOpenWeb", 1, file_));
        EXPECT_EQ(c.after, Read());
        EXPECT_EQ(1, ZIni::readInt("TOOLS", "AutoOpenWeb", 0, file_));
    }
    // Only an existing file is written.
    EXPECT_FALSE(ZIni::writeString("TOOLS", "AutoOpenWeb", "1", dir_ + "/missing.ini"));
    // The failed write must not create the missing file either.
    EXPECT_NE(0, access((dir_ + "/missing.ini").c_str(), F_OK));
}

// ---- GBK ----

TEST(Gbk, SizesAndFailures) {
    // "中" in GBK is D6 D0; sixteen of them are 32 bytes.
    std::string gbk;
    // Sixteen two-byte GBK characters each become three UTF-8 bytes: 16×3 = 48.
    for (int i = 0; i < 16; ++i) gbk += "\xD6\xD0";
    char out[64];
    ASSERT_EQ(0, GBKToUTF8(&gbk[0], gbk.size(), out, sizeof(out)));
    EXPECT_EQ(48u, strlen(out));
    EXPECT_EQ(0, memcmp(out, "\xE4\xB8\xAD", 3));
    // 48 bytes and the zero need 49.
    char tight[48];
    // 48 bytes of text plus the terminating zero need 49. A 48-byte buffer fails with -1, and 49
    // fits exactly.
    EXPECT_EQ(-1, GBKToUTF8(&gbk[0], gbk.size(), tight, sizeof(tight)));
    char exact[49];
    EXPECT_EQ(0, GBKToUTF8(&gbk[0], gbk.size(), exact, sizeof(exact)));

    std::string utf8 = "张三Key";
    char g[33];
    // In GBK, 张 and 三 take two bytes each and "Key" takes three, giving the 7 bytes checked below.
    ASSERT_EQ(0, UTFtoGBK(&utf8[0], utf8.size(), g, sizeof(g)));
    EXPECT_EQ(7u, strlen(g));
    char back[64];
    ASSERT_EQ(0, GBKToUTF8(g, strlen(g), back, sizeof(back)));
    EXPECT_EQ(utf8, back);
    // A name that does not fit the 33-byte buffer fails (the friendly-name
    // dialog refuses it before).
    std::string longName;
    // Seventeen 张 are 34 GBK bytes, which with the zero exceed the 33-byte buffer.
    for (int i = 0; i < 17; ++i) longName += "张";
    EXPECT_EQ(-1, UTFtoGBK(&longName[0], longName.size(), g, sizeof(g)));
    // FF FF is not a GBK character, and a lone C3 is an unfinished UTF-8 sequence. Both
    // conversions report -1.
    std::string bad = "\xFF\xFF";
    EXPECT_EQ(-1, GBKToUTF8(&bad[0], bad.size(), out, sizeof(out)));
    std::string badUtf = "\xC3";
    EXPECT_EQ(-1, UTFtoGBK(&badUtf[0], badUtf.size(), g, sizeof(g)));
}

// ---- hot-plug thread without a usable socket ----

TEST(HotplugThread, FailingOrMissingSocketDoesNotSpin) {
    struct Case {
        const char* what;
        // A pipe's read end whose writer is closed at once stands for a descriptor that fails
        // immediately. -1 stands for no socket at all.
        bool failing;  // a descriptor whose every read fails at once; else none at all
    } cases[] = {{"reads fail at once", true}, {"no socket", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = -1;
        if (c.failing) {
            int p[2];
            ASSERT_EQ(0, pipe(p));
            close(p[1]);  // hang-up at once; recv on it fails (not a socket)
            fd = p[0];
        }
        g_bIsDeviceChange = 0;
        struct timespec cpu0, cpu1;
        // Process CPU time is measured across the run, so a busy-looping thread would show up as
        // CPU close to the 2.5 s of wall time.
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
        int raised = 0;
        {
            CHotplugMonitor m;
            ASSERT_TRUE(m.Start(fd));
            for (int t = 0; t < 250; ++t) {  // 2.5 s
                usleep(10000);
                // exchange(0) clears the flag as it is read, so each raise by the monitor is
                // counted once per 10 ms poll.
                if (g_bIsDeviceChange.exchange(0)) ++raised;
            }
        }  // stops and joins
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
        double cpu = (cpu1.tv_sec - cpu0.tv_sec) + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
        printf("%s: %d changes raised, %.3f s CPU in 2.5 s\n", c.what, raised, cpu);
        // Over 250 polls of 10 ms, between one and three raises and under half a second of CPU are
        // expected.
        EXPECT_GE(raised, 1);  // the tick still looks now and then
        EXPECT_LE(raised, 3);  // about once a second, not in a loop
        EXPECT_LT(cpu, 0.5);
    }
}

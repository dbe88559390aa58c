// Base64 against RFC 4648 and OpenSSL, the display-document scanner's
// cases, and the display XML that ParseData builds from such a document.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "engines/KHash.h"
#include "engines_ossl.h"
#include "support/Base64.h"
#include "support/uYXML.h"

namespace {

using enginetest::Bytes;
using enginetest::Pattern;

// Each row is checked four ways: its encoding, the length DecodedLength predicts from the text,
// the decode, and that the decode returns the original string.
TEST(Base64, Rfc4648Vectors) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    CBase64 b64;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.first);
        std::string enc;
        EXPECT_TRUE(b64.Encode(r.first, enc));
        EXPECT_EQ(r.second, enc);
        // The predicted length counts the "=" padding. For example, "Zg==" is four characters but
        // predicts one byte.
        EXPECT_EQ(r.first.size(), b64.DecodedLength(r.second.data(), static_cast<unsigned>(r.second.size())));
        unsigned char out[16];
        // len works both ways. It holds the buffer's capacity going in and the number of bytes
        // written coming out.
        unsigned int len = sizeof out;
        EXPECT_TRUE(b64.Decode(r.second.data(), static_cast<unsigned>(r.second.size()), out, &len));
        EXPECT_EQ(r.first, std::string(reinterpret_cast<char*>(out), len));
    }
}

TEST(Base64, EdgesAndOpenSsl) {
    CBase64 b64;
    unsigned char out[64];
    unsigned int len = sizeof out;
    // Four characters ending in one "=" give two bytes.
    EXPECT_TRUE(b64.Decode("QUI=", 4, out, &len));
    EXPECT_EQ(2u, len);
    EXPECT_EQ(0, memcmp(out, "AB", 2));
    // Too small an output is refused.
    len = 1;
    EXPECT_FALSE(b64.Decode("QUI=", 4, out, &len));
    // Outside the alphabet: decoded as 255, no error.
    len = sizeof out;
    EXPECT_TRUE(b64.Decode("Z!==", 4, out, &len));
    EXPECT_EQ(1u, len);
    // Encoding needs 4 * ceil(n / 3) characters.
    char text[16];
    // Four bytes take two groups of four characters, which is 8. A capacity of 7 is refused and 8
    // is accepted, so Encode needs no room for a terminator.
    EXPECT_FALSE(b64.Encode(reinterpret_cast<const unsigned char*>("abcd"), 4, text, 7));
    EXPECT_TRUE(b64.Encode(reinterpret_cast<const unsigned char*>("abcd"), 4, text, 8));
    // Every length against OpenSSL, and back.
    for (unsigned n = 0; n < 70; ++n) {
        SCOPED_TRACE(n);
        const Bytes in = Pattern(n, n);
        // EVP_EncodeBlock writes a NUL after the w characters it counts, hence the +1. For n = 5
        // that is 8 characters plus 1.
        std::vector<unsigned char> want(4 * ((n + 2) / 3) + 1);
        int w = EVP_EncodeBlock(want.data(), in.data(), static_cast<int>(n));
        std::vector<char> got(static_cast<size_t>(w) + 1, 0);
        // got has one spare zero byte, but Encode is told the exact capacity w. This shows it fits
        // the text in exactly that length.
        ASSERT_TRUE(b64.Encode(in.data(), n, got.data(), static_cast<unsigned>(w)));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(want.data()), static_cast<size_t>(w)), std::string(got.data(), static_cast<size_t>(w)));
        std::vector<unsigned char> back(n + 1);
        // The decode capacity is exactly n. The vector has n + 1 bytes so that data() is still
        // usable when n is 0.
        unsigned int blen = n;
        ASSERT_TRUE(b64.Decode(got.data(), static_cast<unsigned>(w), back.data(), &blen));
        EXPECT_EQ(in, Bytes(back.begin(), back.begin() + blen));
    }
}

// Wraps the inner markup in the KVDFILE, T and M nesting. The "outside the root" row shows that
// markup without this wrapping is not valid.
std::string Doc(const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><KVDFILE><T><M>" + inner + "</M></T></KVDFILE>";
}

// For each row: valid is the expected IsValidXML. display is the expected GetDiaplayStr result,
// the V text. text is the expected GetTextAreaStr result, the K text.
struct XmlRow {
    const char* name;
    std::vector<std::string> pieces;  // fed one ParseALLXML call each
    int lastRv;                       // result of the last call
    bool valid;
    std::string display, text;
};

// Cuts s into pieces of n bytes, with the last piece shorter. For example, 2100 bytes cut by 700
// gives three pieces.
std::vector<std::string> Split(const std::string& s, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < s.size(); i += n) out.push_back(s.substr(i, n));
    return out;
}

TEST(DisplayXml, ScannerCases) {
    const std::string good = Doc("<K>Pay 100.00 to B</K><V>QUJD</V>");
    // 2100 bytes is over the 2048 allowed for the V text. Each 700-byte piece stays under the 1024
    // allowed for a single call, so only the V limit can trip.
    const std::string longV = std::string(2100, 'x');
    // Fed in pieces, each within the input buffer, the V text outgrows its own.
    std::vector<std::string> longPieces = {"<KVDFILE><T><M><K>t</K><V>"};
    for (const std::string& p : Split(longV, 700)) longPieces.push_back(p);
    longPieces.push_back("</V></M></T></KVDFILE>");
    const std::vector<XmlRow> rows = {
        {"whole", {good}, 0, true, "QUJD", "Pay 100.00 to B"},
        {"byte by byte", Split(good, 1), 0, true, "QUJD", "Pay 100.00 to B"},
        {"in pieces of 7", Split(good, 7), 0, true, "QUJD", "Pay 100.00 to B"},
        {"text split by a comment", {Doc("<K>ab<!-- x -->cd</K><V>QUJD</V>")}, 0, true, "QUJD", "abcd"},
        {"no K text", {Doc("<V>QUJD</V>")}, 0, false, "QUJD", ""},
        {"V inside a comment", {Doc("<!--<V>zz</V>--><K>t</K><V>d</V>")}, 0, true, "d", "t"},
        {"V inside CDATA", {Doc("<![CDATA[<V>zz</V>]]><K>t</K><V>d</V>")}, 0, true, "d", "t"},
        {"mismatched end tag", {Doc("<K>t</V><V>d</V>")}, XML_BAD_TAG, false, "", ""},
        {"outside the root", {"<T><M><K>t</K><V>d</V></M></T>"}, 0, false, "", ""},
        {"element left open", {"<KVDFILE><T><M><K>t</K><V>d</V></M></T>"}, 0, false, "d", "t"},
        {"lower-case letters", {"<KVDFILE><t><m><k>t</k><v>d</v></m></t></KVDFILE>"}, 0, true, "d", "t"},
        {"V over 2048 bytes", longPieces, XML_LIMIT, false, "", "t"},
        {"over 1024 bytes at once", {Doc("<K>t</K><V>" + std::string(1100, 'y') + "</V>")}, XML_LIMIT, false, "", ""},
        {"open-tag stack full", {"<KVDFILE>" + std::string("<") + std::string(120, 'n') + ">"}, XML_LIMIT, false, "",
         ""},
        {"empty element in K", {Doc("<K>t<f k=\"Amount\" v=\"1\"/></K><V>d</V>")}, 0, true, "Amount\r\nd", "t"},
        {"empty element without quotes", {Doc("<K>t<f k=Amount/></K><V>d</V>")}, XML_NO_QUOTE, false, "", "t"},
    };
    for (const XmlRow& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row gets a new parser, because state carries over between ParseALLXML calls. Pieces
        // are fed in until the first nonzero result, and that result is what lastRv describes.
        TYXML xml;
        xml.XML_init();
        int rv = 0;
        for (const std::string& p : r.pieces) {
            rv = xml.ParseALLXML(p.data(), static_cast<int>(p.size()));
            if (rv) break;
        }
        EXPECT_EQ(r.lastRv, rv);
        EXPECT_EQ(r.valid, xml.IsValidXML());
        // The display and text buffers are compared only when parsing returned 0.
        if (rv == 0) {
            char buf[XML_TEXT_MAX + 1];
            int n = xml.GetDiaplayStr(buf, sizeof buf);
            EXPECT_EQ(r.display, std::string(buf, static_cast<size_t>(n)));
            // GetDiaplayLen must agree with the length of the copied display string. For example,
            // "Amount\r\nd" gives 9.
            EXPECT_EQ(static_cast<int>(r.display.size()), xml.GetDiaplayLen());
            n = xml.GetTextAreaStr(buf, sizeof buf);
            EXPECT_EQ(r.text, std::string(buf, static_cast<size_t>(n)));
        }
    }
    // A display of white space only is not a display.
    TYXML blank;
    std::string d = Doc("<K>t</K><V> \r\n</V>");
    // The V text holds a space, CR and LF only. The document still parses as valid XML, but its
    // display is reported as not valid.
    ASSERT_EQ(0, blank.ParseALLXML(d.data(), static_cast<int>(d.size())));
    EXPECT_TRUE(blank.IsValidXML());
    EXPECT_FALSE(blank.IsValidDispay());
    // The head and trail hooks recognise Fields.
    EXPECT_EQ(1, blank.SetHeadDisplayStatus("<Fields>", 8));
    EXPECT_EQ(0, blank.SetTrailDisplayStatus("<Field>", 7));
}

TEST(DisplayXml, GenerateFileSignXml) {
    char text[] = "abc";
    std::string hash(64, 'A');
    std::vector<char> out(512);
    int n = GenerateFileSignXML(text, 3, &hash[0], out.data());
    // 134 characters of fixed markup, plus 3 of text and 64 of hash, give 201.
    ASSERT_EQ(201, n);
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"utf-8\"?><T><D><M><v>abc</v></M></D><E><M><k>showType:</k><v>Y</v>"
              "</M><M><k>hashValue</k><v>" + hash + "</v></M></E></T>",
              std::string(out.data(), static_cast<size_t>(n)));
    // A null text pointer, or a null output buffer, makes the function return -1.
    EXPECT_EQ(-1, GenerateFileSignXML(nullptr, 0, &hash[0], out.data()));
    EXPECT_EQ(-1, GenerateFileSignXML(text, 3, &hash[0], nullptr));
}

// A document with both K text and a Base64 digest in V becomes the signing XML. That XML holds the
// K text and the digest as uppercase hex, and its output length comes back in len.
TEST(DisplayXml, ParseData) {
    // A transaction document: K text shown, the Base64 digest in V.
    const Bytes digest = Pattern(32, 1);
    std::vector<unsigned char> b64(64);
    // 32 bytes encode to 4 × ceil(32/3) = 44 characters. bl leaves out the NUL that OpenSSL
    // appends.
    int bl = EVP_EncodeBlock(b64.data(), digest.data(), 32);
    std::string doc = Doc("<K>Pay 7.00</K><V>" + std::string(reinterpret_cast<char*>(b64.data()), bl) + "</V>");
    std::string hex;
    // Two uppercase hex digits per byte, 64 in all. This is the hashValue the expected XML is
    // built from.
    for (uint8_t b : digest) {
        char h[3];
        snprintf(h, sizeof h, "%02X", b);
        hex += h;
    }
    std::vector<unsigned char> out(1024);
    unsigned int len = static_cast<unsigned int>(out.size());
    ASSERT_EQ(0, ParseData(out.data(), &len, reinterpret_cast<unsigned char*>(&doc[0]), static_cast<unsigned>(doc.size())));
    std::string want(512, '\0');
    int n = GenerateFileSignXML(const_cast<char*>("Pay 7.00"), 8, &hex[0], &want[0]);
    want.resize(static_cast<size_t>(n));
    EXPECT_EQ(want, std::string(reinterpret_cast<char*>(out.data()), len));
    // Too small for the result.
    len = 100;
    EXPECT_EQ(-1, ParseData(out.data(), &len, reinterpret_cast<unsigned char*>(&doc[0]), static_cast<unsigned>(doc.size())));

    // Anything that is not such a document passes unchanged.
    for (std::string other : {std::string("plain data to sign"), Doc("<V>QUJD</V>"), std::string(1500, 'z')}) {
        // The 0xEE fill means the comparison relies on the returned len, not on a terminator. A
        // capacity of 3 is smaller than each input and gives -1.
        std::vector<unsigned char> o(2048, 0xEE);
        len = static_cast<unsigned int>(o.size());
        ASSERT_EQ(0, ParseData(o.data(), &len, reinterpret_cast<unsigned char*>(&other[0]),
                               static_cast<unsigned>(other.size())));
        EXPECT_EQ(other, std::string(reinterpret_cast<char*>(o.data()), len));
        len = 3;
        EXPECT_EQ(-1, ParseData(o.data(), &len, reinterpret_cast<unsigned char*>(&other[0]),
                                static_cast<unsigned>(other.size())));
    }
    // A null input, or a zero input length, is rejected with SAR_INVALIDPARAMERR.
    EXPECT_EQ(static_cast<int>(SAR_INVALIDPARAMERR), ParseData(out.data(), &len, nullptr, 4));
    EXPECT_EQ(static_cast<int>(SAR_INVALIDPARAMERR), ParseData(out.data(), &len, out.data(), 0));
}

}  // namespace

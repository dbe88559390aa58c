// The card OS through Transmit only: files, rights, PINs, persistence,
// link, chains, key press, initialisation scripts.
#include "CardHarness.h"

#include <openssl/evp.h>

#include "CardCrypto.h"
#include "OsslHelpers.h"

#include <sys/stat.h>
#include <thread>

namespace vt {
namespace test {
namespace {

constexpr char kUserPin[] = "36052917";

Bytes PinBlock(const std::string& pin) {
    Bytes key, mac;
    FromHex("5C3A91D07E24B86F", key);
    crypto::Mac9797(key, Bytes(8, 0), Bytes(pin.begin(), pin.end()), mac);
    return mac;
}

std::string VerifyCmd(uint8_t id, const Bytes& block) { return "002000" + Hex2(id) + Hex2(block.size()) + Hex(block); }

void SelectAdf1(VirtualCard& card) {
    Answer a = Send(card, "00A4000002ADF1");
    ASSERT_EQ(0x61, a.sw >> 8);
    Answer fci = Send(card, "00C00000" + Hex2(a.sw & 0xFF));
    ASSERT_EQ(0x9000, fci.sw);
}

TEST(CardBasics, AnswersTheFixedCommands) {
    auto card = MakeCard("current");
    struct Case { const char* apdu; uint16_t sw; size_t len; } cases[] = {
        {"0084000000", 0x6700, 0},     // GET CHALLENGE with Le 00: the host's presence probe
        {"0084000008", 0x9000, 8},
        {"80320000FF", 0x6C2E, 0},     // device information: LE pattern
        {"803200002E", 0x9000, 46},
        {"80320004FF", 0x6C04, 0},
        {"8032000404", 0x9000, 4},
        {"80320001FF", 0x6C08, 0},
        {"80FF000000", 0x6D00, 0},     // unknown instruction
        {"C0A4000002ADF1", 0x6E00, 0}, // unknown class
        {"00A4000002ABCD", 0x6A82, 0},
        {"00C0000010", 0x6985, 0},     // nothing pending
        {"00B0000010", 0x6986, 0},     // no current EF
        {"00A4", 0x6700, 0},
        {"00D6000010AA", 0x6700, 0},   // body shorter than Lc
    };
    for (const Case& c : cases) {
        Answer a = Send(*card, c.apdu);
        EXPECT_EQ(c.sw, a.sw) << c.apdu;
        EXPECT_EQ(c.len * 2, a.data.size()) << c.apdu;
    }
    Answer info = Send(*card, "803200002E");
    EXPECT_EQ(0u, info.data.find("0102")) << info.data;
    EXPECT_EQ("0202", info.data.substr(8, 4));
    EXPECT_EQ("0308", info.data.substr(16, 4));
    EXPECT_EQ("0404", info.data.substr(36, 4));
    EXPECT_EQ("0514003000000000", info.data.substr(48, 16));   // device type 0x30
    EXPECT_EQ("5456", info.data.substr(64, 4));   // issuer serial as text: "TV..."
    Answer cos = Send(*card, "8032000404");
    EXPECT_EQ("42", cos.data.substr(0, 2));
}

TEST(CardBasics, SelectReadAndRawExchange) {
    auto card = MakeCard("current");
    Answer a = Send(*card, "00A4000002ADF1");
    ASSERT_EQ(0x61, a.sw >> 8);
    Answer fci = Send(*card, "00C00000" + Hex2(a.sw & 0xFF));
    ASSERT_EQ(0x9000, fci.sw);
    Bytes f = fci.Raw();
    ASSERT_GE(f.size(), 9u);
    EXPECT_EQ(5, f[3]);
    EXPECT_EQ("QXKEY", std::string(f.begin() + 4, f.begin() + 9));
    // by name, partial
    EXPECT_EQ(0x61, Send(*card, "00A4040005515" "84B4559").sw >> 8);
    EXPECT_EQ(0x9000, Send(*card, "00A40000020001").sw);
    Answer label = Send(*card, "00B000004C");
    ASSERT_EQ(0x9000, label.sw);
    EXPECT_EQ("0000030005544F4C5641", label.data.substr(0, 20));
    EXPECT_EQ(0x6C4C, Send(*card, "00B0000050").sw);
    EXPECT_EQ(0x6B00, Send(*card, "00B0005001").sw);
    // short file identifier 3: token information, readable by anyone
    Answer info = Send(*card, "00B0830011");
    EXPECT_EQ(0x9000, info.sw);
    EXPECT_EQ("51756F7276616E7461204B657920312E32", info.data);
    // raw exchange: the whole answer is data (the ATR) and it resets security
    Answer raw = Send(*card, "0000000000");
    EXPECT_EQ(0x9000, raw.sw);
    EXPECT_EQ("3B", raw.data.substr(0, 2));
}

TEST(CardFiles, AccessRightsAndSpace) {
    auto card = MakeCard("current");
    SelectAdf1(*card);
    ASSERT_EQ(0x9000, Send(*card, "00A40000020001").sw);
    EXPECT_EQ(0x6982, Send(*card, "00D6000001AA").sw);                // write F1, nobody logged in
    EXPECT_EQ(0x6982, Send(*card, "80E002000B00BF000170F0F1000000FF").sw); // create right F1
    ASSERT_EQ(0x9000, Send(*card, VerifyCmd(0, PinBlock(kUserPin))).sw);
    EXPECT_EQ("01", Send(*card, "8034030001").data);
    EXPECT_EQ(0x9000, Send(*card, "00D6000001AA").sw);
    // a file of class EF-read (never): the pre-created private-key files
    ASSERT_EQ(0x9000, Send(*card, "00A40000020010").sw);
    EXPECT_EQ(0x6982, Send(*card, "00B0000010").sw);
    // file 0005 is readable only at level 1 exactly (11) and writable at 3 (33)
    ASSERT_EQ(0x9000, Send(*card, "00A40000020005").sw);
    EXPECT_EQ(0x9000, Send(*card, "00B0000004").sw);
    EXPECT_EQ(0x6982, Send(*card, "00D6000001AA").sw);
    // create, describe, records, delete
    ASSERT_EQ(0x9000, Send(*card, "80E002000B00BF000170F0F1000000FF").sw);
    Answer fi = Send(*card, "803401000A");
    ASSERT_EQ(0x9000, fi.sw);
    EXPECT_EQ("0170", fi.data.substr(4, 4));
    EXPECT_EQ("00F0F1", fi.data.substr(12, 6));
    EXPECT_EQ(0x6A89, Send(*card, "80E002000B00BF000170F0F1000000FF").sw);
    EXPECT_EQ(0x6A84, Send(*card, "80E002000B00BF02FFF0F0F1000000FF").sw);   // more than the DF holds
    ASSERT_EQ(0x9000, Send(*card, "80E002000B01BF030010F0F1060000FF").sw);   // fixed records, 16 bytes
    EXPECT_EQ(0x9000, Send(*card, "00E2000004AABBCCDD").sw);
    EXPECT_EQ(0x9000, Send(*card, "00E2000004AABBCCDE").sw);
    EXPECT_EQ(0x6700, Send(*card, "00E2000003AABBCC").sw);
    EXPECT_EQ("AABBCCDE", Send(*card, "00B2023400").data);            // SFI 6, record 2
    EXPECT_EQ(0x6A83, Send(*card, "00B2030400").sw);
    EXPECT_EQ(0x9000, Send(*card, "80EE000102BF00").sw);
    EXPECT_EQ(0x6A82, Send(*card, "00A4000002BF00").sw);
    // clearing the security state takes the rights away again
    EXPECT_EQ(0x9000, Send(*card, "80C4000000").sw);
    ASSERT_EQ(0x9000, Send(*card, "00A40000020001").sw);
    EXPECT_EQ(0x6982, Send(*card, "00D6000001AA").sw);
}

TEST(CardPins, RetryCountersLockAndSecureForms) {
    auto card = MakeCard("current");
    SelectAdf1(*card);
    Bytes good = PinBlock(kUserPin), bad = PinBlock("000000");
    EXPECT_EQ("AA00", Send(*card, "0020000000").data);   // PIN information: 10 of 10, never changed
    for (int left = 9; left >= 1; --left)
        EXPECT_EQ(0x63C0 | left, Send(*card, VerifyCmd(0, bad)).sw);
    EXPECT_EQ(0x9000, Send(*card, VerifyCmd(0, good)).sw);    // resets the counter
    EXPECT_EQ("AA00", Send(*card, "0020000000").data);
    // secure verify: DES of the last challenge under the PIN block
    Answer ch = Send(*card, "0084000008");
    Bytes enc;
    ASSERT_TRUE(crypto::DesEcb(good, ch.Raw(), true, enc));
    EXPECT_EQ(0x9000, Send(*card, "0420000008" + Hex(enc)).sw);
    EXPECT_EQ(0x6985, Send(*card, "0420000008" + Hex(enc)).sw);   // the challenge is used up
    // secure change: old = DES(challenge) under old block, new = DES(new block) under old block
    Bytes newBlock = PinBlock("11223344"), o, n;
    ch = Send(*card, "0084000008");
    crypto::DesEcb(good, ch.Raw(), true, o);
    crypto::DesEcb(good, newBlock, false, n);   // the card deciphers it with the old block
    Bytes wrapped;
    crypto::DesEcb(good, newBlock, true, wrapped);
    EXPECT_EQ(0x9000, Send(*card, "845E010010" + Hex(o) + Hex(wrapped)).sw);
    EXPECT_EQ("AA80", Send(*card, "0020000000").data);   // changed: bit 7, the host's initial-PIN flag
    EXPECT_EQ(0x63C9, Send(*card, VerifyCmd(0, good)).sw);
    EXPECT_EQ(0x9000, Send(*card, VerifyCmd(0, newBlock)).sw);
    // lock: ten wrong answers, then even the right one is refused
    for (int i = 0; i < 10; ++i) Send(*card, VerifyCmd(0, bad));
    EXPECT_EQ(0x6983, Send(*card, VerifyCmd(0, newBlock)).sw);
    EXPECT_EQ("A0", Send(*card, "0020000000").data.substr(0, 2));
    // reload by the SO: triple DES under the reload key, MAC under its halves' XOR
    EXPECT_EQ(0x6982, Send(*card, "805E00000C" + std::string(24, '0')).sw);
    ASSERT_EQ(0x9000, Send(*card, VerifyCmd(1, PinBlock("12345678"))).sw);
    Bytes reload(16), macKey(8), wrappedPin, mac;
    std::string rk = "YD_Cxuujw_Syvn__";
    reload.assign(rk.begin(), rk.end());
    for (int i = 0; i < 8; ++i) macKey[i] = reload[i] ^ reload[i + 8];
    crypto::DesEcb(reload, good, true, wrappedPin);
    crypto::Mac9797(macKey, Bytes(8, 0), wrappedPin, mac);
    Bytes badMac = Slice(mac, 0, 4);
    badMac[0] ^= 1;
    EXPECT_EQ(0x6988, Send(*card, "845E00000C" + Hex(wrappedPin) + Hex(badMac)).sw);
    EXPECT_EQ(0x9000, Send(*card, "845E00000C" + Hex(wrappedPin) + Hex(Slice(mac, 0, 4))).sw);
    EXPECT_EQ(0x9000, Send(*card, VerifyCmd(0, good)).sw);
}

// The host's formatting script for COS below 0x40, row by row.
std::vector<std::string> LegacyInitRows(const std::string& challengeAnswer) {
    std::string ff16(32, 'F');
    auto key = [](const std::string& ascii) { return Hex(Bytes(ascii.begin(), ascii.end())); };
    std::vector<std::string> rows = {
        "0082000008" + challengeAnswer,
        "00A40000023F00",
        "800E000000",
        "446E193375CDABCDCEBBBABCAC",
        "80E00000173F002F00F2F201FFFF315041592E5359532E4444463031",
        "80E002000B1E00000100F0EF011000FF",
        "80D401001539F0F03302" + key("WB_LymtjRcw_TU__"),
        "80E001000EADF1F000F1F18001FF51584B4559",
        "00A4000002ADF1",
        "80E002000B1E00000800F0EF00FF00FF",
        "80D401001539F0F33300" + key("RD_FasbuXjg_QOJ_"),
        "80D401010D3AF0EF5503" + key(Hex(PinBlock("12345678")).substr(0, 8)),
        "80D401000D3AF0EF5501" + key(Hex(PinBlock(kUserPin)).substr(0, 8)),
        "80D401001536F0EF3301" + key("RD_OesaDtb_OYW__"),
        "80D40100153833333301" + key("YD_Cxuujw_Syvn__"),
        "80D401110D30F0F03300FFFFFFFFFFFFFFFF",
        "80D401121530F0F03310" + ff16,
        "80E002000B000001004CF0F1010000FF",
        "80E002000B0000020474F0F1020000FF",
        "80E002000B00000300A0F0F1030000FF",
        "80E002000B0000040004F0F1040000FF",
        "80E002000B00000500201133050000FF",
        "80E002000B0000060020F0F00600FFFF",
        "00D681004C00000300" + std::string("05") + key("TOLVA") + std::string(162 - 18 - 2 - 10, 'F'),
        "00D682004C" + std::string(152, 'F'),
        "803200001E",
        "00D68300A0" + std::string(416, '0'),   // 208 bytes behind a length of 160, as the host sends it
        "00D684000400070000",
    };
    return rows;
}

void RunLegacyInit(VirtualCard& card) {
    Send(card, "0000000000");
    Answer ch = Send(card, "0084000008");
    std::string k = "WB_LymtjRcw_TU__";
    Bytes mfKey(k.begin(), k.end()), enc;
    ASSERT_TRUE(crypto::DesEcb(mfKey, ch.Raw(), true, enc));
    for (const std::string& row : LegacyInitRows(Hex(enc))) {
        Answer a = Send(card, row);
        if (row == "00A40000023F00" || row == "00A4000002ADF1") continue;   // not checked by the host
        ASSERT_EQ(0x9000, a.sw) << row;
    }
}

TEST(CardInit, LegacyScriptBuildsTheToken) {
    auto card = MakeCard("legacy");
    EXPECT_EQ(0x6A82, Send(*card, "00A4000002ADF1").sw);   // blank: no application yet
    EXPECT_EQ(0x6A81, Send(*card, "80343B00FF").sw);       // no default-PIN command below 0x40
    RunLegacyInit(*card);
    // legacy PIN blocks: the first 8 hex characters as ASCII
    std::string legacyUser = Hex(PinBlock(kUserPin)).substr(0, 8);
    Bytes legacyBlock(legacyUser.begin(), legacyUser.end());
    card->PowerCycle();
    SelectAdf1(*card);
    EXPECT_EQ(0x63C5, Send(*card, "0020000000").sw);   // empty verify: the retry state
    EXPECT_EQ(0x63C4, Send(*card, VerifyCmd(0, PinBlock(kUserPin))).sw);
    EXPECT_EQ(0x9000, Send(*card, VerifyCmd(0, legacyBlock)).sw);
    EXPECT_EQ(0x9000, Send(*card, "00A40000020001").sw);
    EXPECT_EQ("0000030005544F4C5641FF", Send(*card, "00B000000B").data);
    // running the script again is refused while the application exists
    EXPECT_EQ(0x6985, Send(*card, "446E193375CDABCDCEBBBABCAC").sw);
}

TEST(CardInit, RefusedRowsAndFallbacks) {
    // The 0xF000 application does not fit a small card; the host retries with 0x7800.
    std::string k = "WB_LymtjRcw_TU__";
    Bytes enc;
    auto card = MakeCard("legacy+small");
    EXPECT_EQ(0x6982, Send(*card, "800E000000").sw) << "erasing the MF needs the main key";
    Send(*card, "0000000000");
    Answer ch = Send(*card, "0084000008");
    crypto::DesEcb(Bytes(k.begin(), k.end()), ch.Raw(), true, enc);
    EXPECT_EQ(0x9000, Send(*card, "0082000008" + Hex(enc)).sw);
    EXPECT_EQ(0x6985, Send(*card, "0082000008" + Hex(enc)).sw);   // one answer per challenge
    for (const char* row : {"800E000000", "446E193375CDABCDCEBBBABCAC",
                            "80E00000173F002F00F2F201FFFF315041592E5359532E4444463031"})
        ASSERT_EQ(0x9000, Send(*card, row).sw) << row;
    EXPECT_EQ(0x6A84, Send(*card, "80E001000EADF1F000F1F18001FF51584B4559").sw);
    EXPECT_EQ(0x9000, Send(*card, "80E001000EADF17800F1F18001FF51584B4559").sw);
    // an injected refusal of one row, by its full text
    auto other = MakeCard("legacy");
    other->InjectStatus("80E001000EADF1F000", 0x6A84);
    EXPECT_EQ(0x6A84, Send(*other, "80E001000EADF1F000F1F18001FF51584B4559").sw);
    EXPECT_EQ(0x6982, Send(*other, "80E001000EADF1F000F1F18001FF51584B4559").sw);   // once only
}

// The host's link set-up, done with OpenSSL.
struct Link {
    Bytes key;
    Bytes Wrap(const std::string& hex) const {
        Bytes apdu, plain;
        FromHex(hex, apdu);
        PutBe16(plain, uint16_t(apdu.size()));
        Append(plain, apdu);
        if (plain.size() % 8) {
            plain.push_back(0x80);
            while (plain.size() % 8) plain.push_back(0);
        }
        Bytes frame = {0x01};
        Append(frame, Evp3Des(key, plain, true));
        return frame;
    }
    // Decrypts a link answer into payload (data then status word).
    bool Unwrap(const Bytes& out, Bytes& payload) const {
        if (out.size() < 9 || (out.size() - 1) % 8) return false;
        Bytes plain = Evp3Des(key, Bytes(out.begin() + 1, out.end()), false);
        size_t len = Be16(plain.data());
        if (len + 2 > plain.size()) return false;
        payload.assign(plain.begin() + 2, plain.begin() + 2 + long(len));
        return true;
    }
};

bool SetUpLink(VirtualCard& card, Link& link) {
    Answer st = Send(card, "80F2030001");
    if (st.sw != 0x9000 || st.data != "01") return false;
    if (Send(card, "80F4020000").sw != 0x9000) return false;
    Answer pub = Send(card, "80F4000087");
    if (pub.sw != 0x9000 || pub.data.size() != 0x87 * 2) return false;
    Pkey rsa = RsaPublicKey(Slice(pub.Raw(), 2, 128));
    link.key = crypto::Random(16);
    Bytes ct = RsaEncryptPkcs1(rsa.get(), link.key);
    return ct.size() == 128 && Send(card, "80F4010080" + Hex(ct)).sw == 0x9000;
}

TEST(CardLink, HandshakeAndEncryptedExchange) {
    auto card = MakeCard("current");
    Link link;
    ASSERT_TRUE(SetUpLink(*card, link));
    Bytes payload;
    // an ordinary command inside the link
    ASSERT_TRUE(link.Unwrap(card->Transmit(link.Wrap("803200002E")), payload));
    ASSERT_EQ(48u, payload.size());
    EXPECT_EQ("9000", Hex(Slice(payload, 46, 2)));
    EXPECT_EQ("0102", Hex(Slice(payload, 0, 2)));
    // the host's check that its stored key is in force: 6E00 inside the link
    ASSERT_TRUE(link.Unwrap(card->Transmit(link.Wrap("00840000")), payload));
    EXPECT_EQ("6E00", Hex(payload));
    // a raw exchange inside the link: all data
    ASSERT_TRUE(link.Unwrap(card->Transmit(link.Wrap("0000000000")), payload));
    EXPECT_EQ(0x3B, payload[0]);
    // an injected status word travels encrypted as well
    card->InjectStatus("80320000", 0x6A88);
    ASSERT_TRUE(link.Unwrap(card->Transmit(link.Wrap("803200001E")), payload));
    EXPECT_EQ("6A88", Hex(payload));
    // after a power cycle the key is gone: a bare refusal
    card->PowerCycle();
    EXPECT_EQ((Bytes{0x69, 0x88}), card->Transmit(link.Wrap("803200001E")));
    // a wrong key does not decrypt to a consistent frame either
    ASSERT_TRUE(SetUpLink(*card, link));
    Link wrong{crypto::Random(16)};
    EXPECT_EQ((Bytes{0x69, 0x88}), card->Transmit(wrong.Wrap("803200001E")));
}

TEST(CardLink, VariantsOfTheLinkRows) {
    struct Case { const char* profile; uint16_t status; const char* state; uint16_t pubKey; } cases[] = {
        {"current+nolink", 0x6D00, "", 0x6D00},
        {"current+linkoff", 0x9000, "00", 0x6985},
        {"current+nolinkkey", 0x9000, "01", 0x6A82},
        {"legacy", 0x9000, "01", 0x9000},
    };
    for (const Case& c : cases) {
        auto card = MakeCard(c.profile);
        Answer st = Send(*card, "80F2030001");
        EXPECT_EQ(c.status, st.sw) << c.profile;
        EXPECT_EQ(c.state, st.data) << c.profile;
        EXPECT_EQ(c.pubKey, Send(*card, "80F4000087").sw) << c.profile;
    }
    auto card = MakeCard("current+nolinkkey");
    EXPECT_EQ(0x9000, Send(*card, "80F6000000").sw);
    Link link;
    EXPECT_TRUE(SetUpLink(*card, link));
    // "keepsession": the key survives a power cycle, so a stored key is still accepted
    auto keep = MakeCard("current+keepsession");
    ASSERT_TRUE(SetUpLink(*keep, link));
    keep->PowerCycle();
    Bytes payload;
    ASSERT_TRUE(link.Unwrap(keep->Transmit(link.Wrap("00840000")), payload));
    EXPECT_EQ("6E00", Hex(payload));
}

TEST(CardState, PersistsAcrossObjectsAndLosesVolatileStateOnPowerCycle) {
    std::string file = ScratchDir() + "/persist.state";
    std::remove(file.c_str());
    Link link;
    {
        auto card = MakeCard("current", file);
        ASSERT_TRUE(SetUpLink(*card, link));
        SelectAdf1(*card);
        ASSERT_EQ(0x9000, Send(*card, VerifyCmd(0, PinBlock(kUserPin))).sw);
        ASSERT_EQ(0x9000, Send(*card, "00A40000020001").sw);
        ASSERT_EQ(0x9000, Send(*card, "00D6000A03414243").sw);
        EXPECT_EQ(0x63C9, Send(*card, VerifyCmd(0, PinBlock("999999"))).sw);
    }
    struct stat st {};
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    auto card = MakeCard("legacy", file);   // the state file's profile wins
    EXPECT_EQ("current", card->ProfileName());
    SelectAdf1(*card);
    EXPECT_EQ("A900", Send(*card, "0020000000").data);   // the counter was kept
    ASSERT_EQ(0x9000, Send(*card, "00A40000020001").sw);
    EXPECT_EQ("414243", Send(*card, "00B0000A03").data);
    EXPECT_EQ(0x6982, Send(*card, "00D6000A0141").sw);   // security state did not persist
    EXPECT_EQ((Bytes{0x69, 0x88}), card->Transmit(link.Wrap("803200001E")));   // nor the session key
    ASSERT_EQ(0x9000, Send(*card, VerifyCmd(0, PinBlock(kUserPin))).sw);
    ASSERT_EQ(0x9000, Send(*card, "00A40000020001").sw);
    EXPECT_EQ(0x9000, Send(*card, "00D6000A0141").sw);
    card->PowerCycle();
    SelectAdf1(*card);
    ASSERT_EQ(0x9000, Send(*card, "00A40000020001").sw);
    EXPECT_EQ(0x6982, Send(*card, "00D6000A0141").sw);
    EXPECT_EQ(0x6985, Send(*card, "00C0000010").sw);
    // a damaged state file is set aside, and the token starts from delivery
    FILE* f = fopen(file.c_str(), "r+b");
    ASSERT_TRUE(f);
    fseek(f, 40, SEEK_SET);
    fputc(0xFF, f);
    fputc(0xFF, f);
    fclose(f);
    auto fresh = MakeCard("current", file);
    EXPECT_EQ(0, stat((file + ".bad").c_str(), &st));
    SelectAdf1(*fresh);
    EXPECT_EQ("AA00", Send(*fresh, "0020000000").data);
}

TEST(CardChains, OutOfSequenceCommandsAreRefused) {
    auto card = MakeCard("current+nokey");
    SelectAdf1(*card);
    ASSERT_EQ(0x9000, Send(*card, VerifyCmd(0, PinBlock(kUserPin))).sw);
    ASSERT_EQ(0x9000, Send(*card, "80E002000B0000410044F0F141000000").sw);
    struct Case { const char* apdu; uint16_t sw; } lone[] = {
        {"80CA030000", 0x6985},                       // SM2 signature without a selected key
        {"80CA030220" "00000000000000000000000000000000" "00000000000000000000000000000000", 0x6985},
        {"80C60100800000", 0x6700},
        {"80EA010104AABBCCDD", 0x6985},               // SM2 encryption block without its start
        {"80E8010204AABBCCDD", 0x6985},
        {"80C0400140" "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000", 0x6985},   // digest update before init
        {"E01200030EC10A00000001000000000000C300", 0x6985},             // PUT DATA without import mode
        {"80CA0100020011", 0x6985},                   // nothing to collect
        {"00C0000080", 0x6985},
    };
    for (const Case& c : lone) EXPECT_EQ(c.sw, Send(*card, c.apdu).sw) << c.apdu;
    // Two hosts interleaving: B's key selection restarts the chain A was in.
    ASSERT_EQ(0x9000, Send(*card, "80CE002503830041").sw);
    EXPECT_EQ(0x9000, Send(*card, "80CA0200020025").sw);   // A
    EXPECT_EQ(0x9000, Send(*card, "80CA030000").sw);       // A
    EXPECT_EQ(0x9000, Send(*card, "80CA0200020025").sw);   // B
    std::string e(64, '1');
    EXPECT_EQ(0x6985, Send(*card, "80CA030220" + e).sw);   // A's last step is out of sequence now
    // digest engine: a different engine in the middle of a digest
    EXPECT_EQ(0x9000, Send(*card, "80C0400000").sw);
    EXPECT_EQ(0x6985, Send(*card, "80C0000F00").sw);
}

TEST(CardKeyPress, WaitConfirmCancelAndTimeout) {
    auto card = MakeCard("current");
    SelectAdf1(*card);
    ASSERT_EQ(0x9000, Send(*card, VerifyCmd(0, PinBlock(kUserPin))).sw);
    ASSERT_EQ(0x9000, Send(*card, "80E002000B0000410044F0F141000000").sw);
    Answer gen = Send(*card, "80CE002503830041");
    ASSERT_EQ(0x9000, gen.sw);
    std::string e(64, 'A');
    auto startSign = [&] {
        EXPECT_EQ(0x9000, Send(*card, "80CA0200020025").sw);
        EXPECT_EQ(0x9000, Send(*card, "80CA030000").sw);
        return Send(*card, "80CA030220" + e).sw;
    };
    EXPECT_EQ(0x6C3C, startSign());                                   // waits 60 seconds for the owner
    EXPECT_EQ(0x6C, Send(*card, "80CA0100020025").sw >> 8);           // still waiting
    card->Press();
    Answer done = Send(*card, "80CA0100020025");
    ASSERT_EQ(0x6140, done.sw);
    EXPECT_EQ(0x9000, Send(*card, "00C0000040").sw);
    EXPECT_EQ(0x6985, Send(*card, "80CA0100020025").sw);             // delivered once

    EXPECT_EQ(0x6C3C, startSign());
    card->CancelPress();
    EXPECT_EQ(0x6985, Send(*card, "80CA0100020025").sw);

    card->SetKeyPolicy(KeyPolicy::NeverAnswer);
    EXPECT_EQ(0x6C3C, startSign());
    EXPECT_EQ(0x9302, Send(*card, "80CA0100020025").sw);

    card->SetKeyPolicy(KeyPolicy::Cancel);
    EXPECT_EQ(0x6C3C, startSign());
    EXPECT_EQ(0x6985, Send(*card, "80CA0100020025").sw);

    card->SetKeyPolicy(KeyPolicy::ConfirmAfter, 0);
    EXPECT_EQ(0x6C3C, startSign());
    EXPECT_EQ(0x6140, Send(*card, "80CA0100020025").sw);

    card->SetKeyPolicy(KeyPolicy::Manual);
    EXPECT_EQ(0x9000, Send(*card, "80C0010A00").sw);                  // wait time 10 seconds
    EXPECT_EQ(0x6C0A, startSign());
    // a key press from another thread (the tool's "ctl press")
    std::thread presser([&] { card->Press(); });
    presser.join();
    EXPECT_EQ(0x6140, Send(*card, "80CA0100020025").sw);

    // erasing the application asks for the key (5 seconds), then returns to factory contents
    SelectAdf1(*card);
    EXPECT_EQ(0x6C05, Send(*card, "80EE000000").sw);
    EXPECT_EQ(0x6C, Send(*card, "80EE000000").sw >> 8);
    card->Press();
    EXPECT_EQ(0x9000, Send(*card, "80EE000000").sw);
    EXPECT_EQ(0x6A82, Send(*card, "00A40000020002").sw);
    EXPECT_EQ(0x9000, Send(*card, "00A40000020001").sw);
    EXPECT_EQ(0x9000, Send(*card, "00A40000020025").sw);              // pre-created files stay
    // the device type 0x20 flavour: 9090, then "80C200000101" collects
    auto old = MakeCard("legacy+key9090");
    EXPECT_EQ(0x9000, Send(*old, "80C0010A00").sw);
}

}  // namespace
}  // namespace test
}  // namespace vt

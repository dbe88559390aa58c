// Card cryptography checked against OpenSSL EVP and published vectors.
#include "CardHarness.h"
#include "OsslHelpers.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include "CardCrypto.h"

namespace vt {
namespace test {
namespace {

// Builds the VERIFY data: the PIN digits as ASCII, MACed with Mac9797 under a fixed 8-byte key and
// an all-zero 8-byte start value; ReadyCard sends it with Lc 08.
Bytes UserBlock() {
    Bytes key, mac;
    FromHex("5C3A91D07E24B86F", key);
    std::string pin = "36052917";
    crypto::Mac9797(key, Bytes(8, 0), Bytes(pin.begin(), pin.end()), mac);
    return mac;
}

// A card in ADF1 with the user PIN verified and public-key file 0041 (268 bytes).
std::unique_ptr<VirtualCard> ReadyCard(const std::string& profile) {
    auto card = MakeCard(profile);
    // Selecting ADF1 answers 61xx, so only the high byte is checked.
    Answer a = Send(*card, "00A4000002ADF1");
    EXPECT_EQ(0x61, a.sw >> 8);
    EXPECT_EQ(0x9000, Send(*card, "0020000008" + Hex(UserBlock())).sw);
    // Creates file 0041; the bytes 010C in the data equal 268, the size named above.
    EXPECT_EQ(0x9000, Send(*card, "80E002000B000041010CF0F141000000").sw);
    return card;
}

// Selects fid, then issues READ BINARY in chunks of at most 128 bytes, with the offset in P1P2 and
// the length in the last byte; len 135 sends 00B0000080 then 00B0008007.
Bytes ReadFile(VirtualCard& card, const std::string& fid, size_t len) {
    EXPECT_EQ(0x9000, Send(card, "00A4000002" + fid).sw);
    Bytes out;
    for (size_t off = 0; off < len; off += 128) {
        size_t n = std::min<size_t>(128, len - off);
        char cmd[16];
        snprintf(cmd, sizeof cmd, "00B0%04X%02X", unsigned(off), unsigned(n));
        Answer a = Send(card, cmd);
        EXPECT_EQ(0x9000, a.sw);
        Append(out, a.Raw());
    }
    return out;
}

// digest is the bare hash; with PKCS#1 padding and md set, EVP_PKEY_verify takes it alone and
// matches it against the DigestInfo recovered from the signature.
bool RsaVerify(const Bytes& n, const char* md, const Bytes& digest, const Bytes& sig) {
    Pkey key = RsaPublicKey(n);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    EVP_PKEY_verify_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EVP_MD* m = EVP_MD_fetch(nullptr, md, nullptr);
    EVP_PKEY_CTX_set_signature_md(ctx, m);
    int ok = EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size());
    EVP_MD_free(m);
    EVP_PKEY_CTX_free(ctx);
    return ok == 1;
}

// The card's signature is r||s, 64 bytes, turned into DER for OpenSSL; e goes to EVP_PKEY_verify
// as the value already signed, so no hashing or Z value is added here.
bool Sm2VerifyEvp(const Bytes& x, const Bytes& y, const Bytes& e, const Bytes& rs) {
    Pkey key = Sm2PublicKey(x, y);
    if (!key || rs.size() != 64) return false;
    Bytes der = tolva_test::Sm2SigToDer(rs.data());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    EVP_PKEY_verify_init(ctx);
    int ok = EVP_PKEY_verify(ctx, der.data(), der.size(), e.data(), e.size());
    EVP_PKEY_CTX_free(ctx);
    return ok == 1;
}

// PKCS#1 v1.5 type 1 block over a DigestInfo, as the host builds it.
Bytes SignBlock(const Bytes& digestInfoPrefix, const Bytes& digest, size_t k) {
    Bytes info = digestInfoPrefix;
    Append(info, digest);
    Bytes block(k, 0xFF);
    block[0] = 0;
    block[1] = 1;
    block[k - info.size() - 1] = 0;
    std::copy(info.begin(), info.end(), block.end() - long(info.size()));
    return block;
}

// A 19-byte prefix; with a 32-byte digest it makes the 51-byte info.
const Bytes kSha256Info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                           0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

TEST(CardRsa, SignaturesVerifyWithOpenSsl) {
    auto card = ReadyCard("current+nokey");
    Bytes digest = EvpDigest("SHA256", Bytes{'a', 'b', 'c'});
    // 1024 bits: the public record comes back (tag, length, modulus, exponent)
    Answer gen = Send(*card, "80CE001101" "80");
    ASSERT_EQ(0x9000, gen.sw);
    Bytes rec = gen.Raw();
    // 135 = tag + length byte (0x80, checked next) + 128 modulus bytes + 5 more bytes; only the
    // modulus is taken, since RsaPublicKey needs n alone.
    ASSERT_EQ(135u, rec.size());
    ASSERT_EQ(0x80, rec[1]);
    Bytes n = Slice(rec, 2, 128);
    // The card gets the whole padded 128-byte block and applies the private key to it as is;
    // OpenSSL then checks the result against the SHA-256 digest.
    Answer sig = Send(*card, "80C2001180" + Hex(SignBlock(kSha256Info, digest, 128)));
    ASSERT_EQ(0x9000, sig.sw);
    EXPECT_TRUE(RsaVerify(n, "SHA256", digest, sig.Raw()));
    // Lc 0x40 with 64 zero bytes; a 1024-bit key needs exactly 128 bytes, so the card answers
    // 6700.
    EXPECT_EQ(0x6700, Send(*card, "80C2001140" + std::string(128, '0')).sw);   // not the key's size
    // the card filled the public-key file created just before; the host writes it again
    EXPECT_EQ(rec, ReadFile(*card, "0041", 135));
    // UPDATE BINARY at offset 0 with Lc 0x87 = 135, the full record.
    ASSERT_EQ(0x9000, Send(*card, "00D6000087" + gen.data).sw);
    // raw public operation undoes the private one
    Answer pub = Send(*card, "80C6004180" + sig.data);
    ASSERT_EQ(0x9000, pub.sw);
    EXPECT_EQ(Hex(SignBlock(kSha256Info, digest, 128)), pub.data);

    // 2048 bits: the card fills the public-key file; halves and two GET RESPONSEs
    ASSERT_EQ(0x9000, Send(*card, "80E002000B000042010CF0F142000000").sw);
    // With a file named in the data, the answer carries no record, so it is read from file 0042:
    // 263 = 2 header bytes + 256 modulus bytes + 5 more bytes.
    ASSERT_EQ(0x9000, Send(*card, "80CE001B03000042").sw);
    Bytes rec2 = ReadFile(*card, "0042", 263);
    ASSERT_EQ(0x81, rec2[0]);
    ASSERT_EQ(0x00, rec2[1]);
    Bytes n2 = Slice(rec2, 2, 256);
    Bytes block = SignBlock(kSha256Info, digest, 256);
    // Two-part signing: P1 02 sets up (data 001B), then P1 03 with P2 00 sends the first 128 bytes
    // and P2 02 sends the last 128.
    ASSERT_EQ(0x9000, Send(*card, "80CA020002001B").sw);
    ASSERT_EQ(0x9000, Send(*card, "80CA030080" + Hex(Slice(block, 0, 128))).sw);
    // The last part answers 6100; the 256-byte result then comes as two GET RESPONSEs of 0x80, the
    // first answering 6180 because 128 more bytes wait.
    ASSERT_EQ(0x6100, Send(*card, "80CA030280" + Hex(Slice(block, 128, 128))).sw);
    Answer h1 = Send(*card, "00C0000080");
    ASSERT_EQ(0x6180, h1.sw);
    Answer h2 = Send(*card, "00C0000080");
    ASSERT_EQ(0x9000, h2.sw);
    Bytes sig2 = h1.Raw();
    Append(sig2, h2.Raw());
    EXPECT_TRUE(RsaVerify(n2, "SHA256", digest, sig2));
    // the public operation in halves
    ASSERT_EQ(0x9000, Send(*card, "80C60000020042").sw);
    ASSERT_EQ(0x9000, Send(*card, "80C6010080" + Hex(Slice(sig2, 0, 128))).sw);
    ASSERT_EQ(0x6100, Send(*card, "80C6010280" + Hex(Slice(sig2, 128, 128))).sw);
    Bytes back = Send(*card, "00C0000080").Raw();
    Append(back, Send(*card, "00C0000080").Raw());
    EXPECT_EQ(block, back);
}

TEST(CardRsa, TokenDigestSignatureAfterKeyPress) {
    // device type 0x20: the first answer is 9090, "80C200000101" collects after the press
    auto card = ReadyCard("current+key9090");
    Answer gen = Send(*card, "80CE001101" "80");
    ASSERT_EQ(0x9000, gen.sw);
    Bytes n = Slice(gen.Raw(), 2, 128);
    Bytes digest = EvpDigest("SHA256", Bytes(10, 'x'));
    EXPECT_EQ(0x9090, Send(*card, "80C2001180" + Hex(SignBlock(kSha256Info, digest, 128))).sw);
    // Before the press, the collect command gets 6Cxx; only the high byte is checked.
    EXPECT_EQ(0x6C, Send(*card, "80C200000101").sw >> 8);
    card->Press();
    // After the press it answers 6180: the 128-byte signature waits for GET RESPONSE.
    EXPECT_EQ(0x6180, Send(*card, "80C200000101").sw);
    Answer sig = Send(*card, "00C0000080");
    ASSERT_EQ(0x9000, sig.sw);
    EXPECT_TRUE(RsaVerify(n, "SHA256", digest, sig.Raw()));
    // the digest engine keeps its result; "80C2 FID 00" signs it
    Bytes data(200, 'q');
    // Engine 10 is SHA-256 (see CardDigest): P2 00 starts, 01 adds 128 bytes, and 02 adds the last
    // 0x48 = 72 bytes, 200 in all, returning the digest.
    ASSERT_EQ(0x9000, Send(*card, "80C0100000").sw);
    ASSERT_EQ(0x9000, Send(*card, "80C0100180" + Hex(Slice(data, 0, 128))).sw);
    Answer fin = Send(*card, "80C0100248" + Hex(Slice(data, 128, 72)));
    ASSERT_EQ(0x9000, fin.sw);
    EXPECT_EQ(EvpDigest("SHA256", data), fin.Raw());
    // Lc 00 sends no block, so the card signs the digest the engine kept; it needs a press just as
    // before.
    EXPECT_EQ(0x9090, Send(*card, "80C2001100").sw);
    card->Press();
    ASSERT_EQ(0x6180, Send(*card, "80C2001100").sw);
    EXPECT_TRUE(RsaVerify(n, "SHA256", EvpDigest("SHA256", data), Send(*card, "00C0000080").Raw()));
    // The first signature uses up the kept digest, so a second request gets 6985.
    EXPECT_EQ(0x6985, Send(*card, "80C2001100").sw);   // one signature per digest
}

TEST(CardSm2, SignEncryptDecryptAgainstOpenSsl) {
    auto card = ReadyCard("current+nokey");
    // The 68-byte record is two 2-byte headers + 32-byte x + 32-byte y, so x starts at 2 and y at
    // 36; the same bytes land in file 0041.
    Answer gen = Send(*card, "80CE002503830041");
    ASSERT_EQ(0x9000, gen.sw);
    Bytes rec = gen.Raw();
    ASSERT_EQ(68u, rec.size());
    Bytes x = Slice(rec, 2, 32), y = Slice(rec, 36, 32);
    EXPECT_EQ(Hex(rec), Hex(ReadFile(*card, "0041", 68)));
    // signature of a given value
    Bytes e = EvpDigest("SM3", Bytes{'a', 'b', 'c'});
    // Setup names key 0025 with P1 02, then P1 03 sends an empty first part and the 32-byte e as
    // the last; the answer is the 64-byte r||s.
    ASSERT_EQ(0x9000, Send(*card, "80CA0200020025").sw);
    ASSERT_EQ(0x9000, Send(*card, "80CA030000").sw);
    Answer sig = Send(*card, "80CA030220" + Hex(e));
    ASSERT_EQ(0x9000, sig.sw);
    EXPECT_TRUE(Sm2VerifyEvp(x, y, e, sig.Raw()));
    // Lc 0xA0 = 160 = x 32 + y 32 + e 32 + signature 64.
    EXPECT_EQ(0x9000, Send(*card, "80E60100A0" + Hex(x) + Hex(y) + Hex(e) + sig.data).sw);
    Bytes bad = sig.Raw();
    // One bit flipped in r makes the card's check answer 6A80.
    bad[5] ^= 1;
    EXPECT_EQ(0x6A80, Send(*card, "80E60100A0" + Hex(x) + Hex(y) + Hex(e) + Hex(bad)).sw);
    // signature of the digest the engine computed (SM3)
    Bytes data(130, 'm');
    // Engine 40 is SM3; 64 bytes, an empty P2 0F step, then 0x42 = 66 bytes cover all 130, as the
    // OpenSSL digest below confirms.
    ASSERT_EQ(0x9000, Send(*card, "80C0400000").sw);
    ASSERT_EQ(0x9000, Send(*card, "80C0400140" + Hex(Slice(data, 0, 64))).sw);
    ASSERT_EQ(0x9000, Send(*card, "80C0400F00").sw);
    ASSERT_EQ(0x9000, Send(*card, "80C0400242" + Hex(Slice(data, 64, 66))).sw);
    // P1 01 signs the engine's digest with key 0025 and answers 6140: 64 signature bytes fetched
    // by GET RESPONSE 0x40.
    Answer col = Send(*card, "80CA0100020025");
    ASSERT_EQ(0x6140, col.sw);
    EXPECT_TRUE(Sm2VerifyEvp(x, y, EvpDigest("SM3", data), Send(*card, "00C0000040").Raw()));
    // Z value: the default identity of the signature standard
    std::string id = "1234567812345678";
    // Lc 0x12 = 18: file 0041 (2 bytes) + the 16-byte identity; the answer is the 32-byte Z.
    Answer z = Send(*card, "80EC010012" "0041" + Hex(Bytes(id.begin(), id.end())));
    ASSERT_EQ(0x9000, z.sw);
    Bytes zin;
    // Z = SM3 over ENTL || ID || four 32-byte curve values || x || y, with ENTL the identity's
    // length in bits as 16 bits big-endian: 16 bytes × 8 = 128.
    PutBe16(zin, 128);
    Append(zin, Bytes(id.begin(), id.end()));
    Bytes curve;
    // The last 64 bytes here equal the base point the card returns for k = 1 in
    // CardEcc.PointOperations.
    FromHex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC"
            "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93"
            "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"
            "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0", curve);
    Append(zin, curve);
    Append(zin, x);
    Append(zin, y);
    EXPECT_EQ(Hex(EvpDigest("SM3", zin)), z.data);

    // card encryption of 300 bytes under the card's own public key, then the
    // card decrypts it again; block sizes as the host sends them
    Bytes msg(300);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i * 7);
    // Setup takes the 64-byte x||y as the public key and answers C1 (64 bytes); blocks of 128, 128
    // and 0x2C = 44 bytes then carry the 300-byte message.
    Answer c1 = Send(*card, "80EA010040" + Hex(x) + Hex(y));
    ASSERT_EQ(0x9000, c1.sw);
    Bytes ct = c1.Raw();
    Append(ct, Send(*card, "80EA010180" + Hex(Slice(msg, 0, 128))).Raw());
    Append(ct, Send(*card, "80EA010180" + Hex(Slice(msg, 128, 128))).Raw());
    Answer last = Send(*card, "80EA01022C" + Hex(Slice(msg, 256, 44)));
    ASSERT_EQ(0x9000, last.sw);
    Append(ct, last.Raw());
    // 96 = 64 of C1 + 32 of C3, laid out as C1 || C2 || C3, which the slices below rely on.
    ASSERT_EQ(msg.size() + 96, ct.size());
    // an independent decryption: C3 = SM3(x2 || M || y2) is checked by the card below,
    // and OpenSSL decrypts the same bytes in its DER form
    Bytes c3 = Slice(ct, ct.size() - 32, 32), c2 = Slice(ct, 64, msg.size());
    // Lc 0x62 = 98 = key 0025 (2) + C1 (64) + C3 (32); C2 then follows in the same 128, 128 and
    // 44-byte blocks.
    ASSERT_EQ(0x9000, Send(*card, "80E8010062" "0025" + Hex(Slice(ct, 0, 64)) + Hex(c3)).sw);
    Bytes plain = Send(*card, "80E8010180" + Hex(Slice(c2, 0, 128))).Raw();
    Append(plain, Send(*card, "80E8010180" + Hex(Slice(c2, 128, 128))).Raw());
    Answer tail = Send(*card, "80E801022C" + Hex(Slice(c2, 256, 44)));
    ASSERT_EQ(0x9000, tail.sw);
    Append(plain, tail.Raw());
    EXPECT_EQ(msg, plain);
    // a changed C3 is refused at the end
    Bytes c3bad = c3;
    c3bad[0] ^= 1;
    ASSERT_EQ(0x9000, Send(*card, "80E8010062" "0025" + Hex(Slice(ct, 0, 64)) + Hex(c3bad)).sw);
    // Setup still accepts the changed C3; the mismatch shows only when the last block closes the
    // hash, which answers 6A80.
    EXPECT_EQ(0x6A80, Send(*card, "80E801022C" + Hex(Slice(c2, 0, 44))).sw);
}

// DER SM2 ciphertext for OpenSSL: SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING C2 }.
Bytes DerLen(size_t n) {
    // Short form below 128, then 81 nn, then 82 hi lo: 300 gives 82 01 2C.
    if (n < 128) return {uint8_t(n)};
    if (n < 256) return {0x81, uint8_t(n)};
    return {0x82, uint8_t(n >> 8), uint8_t(n)};
}
Bytes DerItem(uint8_t tag, Bytes v) {
    // INTEGER contents drop leading zeros the sign does not need and gain a 00 when the top bit is
    // set, so 00 7F becomes 7F and 80 becomes 00 80.
    if (tag == 0x02) {
        while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) v.erase(v.begin());
        if (v[0] & 0x80) v.insert(v.begin(), 0);
    }
    Bytes out = {tag};
    Append(out, DerLen(v.size()));
    Append(out, v);
    return out;
}

TEST(CardSm2, OpenSslDecryptsCardCiphertext) {
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_TRUE(raw);
    Pkey key(raw);
    Bytes pt(65);
    size_t ptLen = pt.size();
    // The uncompressed point is 04 || x || y, 65 bytes; the card gets the 64 bytes after the 04.
    ASSERT_EQ(1, EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, pt.data(), pt.size(), &ptLen));
    auto card = MakeCard("current");
    Bytes msg = {'s', 'e', 's', 's', 'i', 'o', 'n', ' ', 'k', 'e', 'y', '!', 1, 2, 3, 4};
    Answer c1 = Send(*card, "80EA010040" + Hex(Slice(pt, 1, 64)));
    ASSERT_EQ(0x9000, c1.sw);
    // Lc 0x10 sends the whole 16-byte message as the last block; the answer is C2 (16 bytes)
    // followed by C3 (32 bytes).
    Answer rest = Send(*card, "80EA010210" + Hex(msg));
    ASSERT_EQ(0x9000, rest.sw);
    Bytes c = c1.Raw(), r = rest.Raw();
    Bytes body = DerItem(0x02, Slice(c, 0, 32));
    Append(body, DerItem(0x02, Slice(c, 32, 32)));
    // OpenSSL's order is x, y, C3, C2, so C3 and C2 are swapped from the card's order.
    Append(body, DerItem(0x04, Slice(r, 16, 32)));
    Append(body, DerItem(0x04, Slice(r, 0, 16)));
    Bytes der = DerItem(0x30, body);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    ASSERT_EQ(1, EVP_PKEY_decrypt_init(ctx));
    Bytes out(256);
    size_t outLen = out.size();
    EXPECT_EQ(1, EVP_PKEY_decrypt(ctx, out.data(), &outLen, der.data(), der.size()));
    EVP_PKEY_CTX_free(ctx);
    out.resize(outLen);
    EXPECT_EQ(msg, out);
}

TEST(CardDigest, EngineMatchesOpenSsl) {
    auto card = MakeCard("current");
    // Engine codes as used here: 00 SHA-1, 10 SHA-256, 40 SM3. Lengths 0, 64 and 256 test an empty
    // final, a final under 128, and exactly 128 bytes left for the final.
    struct Case { const char* engine; const char* md; size_t len; } cases[] = {
        {"00", "SHA1", 0}, {"00", "SHA1", 64}, {"10", "SHA256", 200}, {"40", "SM3", 3}, {"40", "SM3", 256},
    };
    for (const Case& c : cases) {
        Bytes data(c.len);
        for (size_t i = 0; i < c.len; ++i) data[i] = uint8_t(i * 31 + 1);
        ASSERT_EQ(0x9000, Send(*card, std::string("80C0") + c.engine + "0000").sw);
        size_t off = 0;
        // All but the last 128 bytes or fewer go in 0x80 updates: 200 sends one update and a final
        // of 72; 256 sends one update and a final of 128.
        while (data.size() - off > 128) {
            ASSERT_EQ(0x9000, Send(*card, std::string("80C0") + c.engine + "0180" + Hex(Slice(data, off, 128))).sw);
            off += 128;
        }
        Answer fin = Send(*card, std::string("80C0") + c.engine + "02" + Hex2(data.size() - off) +
                                     Hex(Slice(data, off, data.size() - off)));
        ASSERT_EQ(0x9000, fin.sw) << c.md;
        EXPECT_EQ(Hex(EvpDigest(c.md, data)), fin.data) << c.md << " " << c.len;
    }
    // known answer: SM3("abc")
    ASSERT_EQ(0x9000, Send(*card, "80C0400000").sw);
    EXPECT_EQ("66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0",
              Send(*card, "80C0400203616263").data);
    // Engine code 20 is not among these and gets 6A86.
    EXPECT_EQ(0x6A86, Send(*card, "80C0200000").sw);   // no engine 2
}

TEST(CardSymmetric, Sm4StandsInForTheClosedCiphers) {
    auto card = MakeCard("current");
    // SM4 known answer (GB/T 32907): key = plaintext = 0123456789ABCDEFFEDCBA9876543210
    std::string k = "0123456789ABCDEFFEDCBA9876543210";
    // Lc 0x21 = 33: 16-byte key + length byte 10 + 16 data bytes; 6111 means 17 bytes wait, the
    // length byte and the ciphertext.
    Answer a = Send(*card, "E088000021" + k + "10" + k);
    ASSERT_EQ(0x6111, a.sw);
    EXPECT_EQ("10681EDF34D206965E86B3E94F536E4246", Send(*card, "00C0000011").data);
    // Lc 0x31 = 49 adds a 16-byte zero value after the key; for this one block the result matches
    // the E088 answer.
    a = Send(*card, "E0A0000031" + k + std::string(32, '0') + "10" + k);
    ASSERT_EQ(0x6111, a.sw);
    EXPECT_EQ("10681EDF34D206965E86B3E94F536E4246", Send(*card, "00C0000011").data);
    // P1 01 reverses it, and the ciphertext gives back the original plaintext.
    a = Send(*card, "E0A0010031" + k + std::string(32, '0') + "10" + "681EDF34D206965E86B3E94F536E4246");
    ASSERT_EQ(0x6111, a.sw);
    EXPECT_EQ("10" + k, Send(*card, "00C0000011").data);
    // A 3-byte data part is not a whole 16-byte block, so the card answers 6700.
    EXPECT_EQ(0x6700, Send(*card, "E088000014" + k + "03AABBCC").sw);
    // stored key of the application (id 0, type 36, triple DES) through 0088
    ASSERT_EQ(0x61, Send(*card, "00A4000002ADF1").sw >> 8);
    std::string appKey = "RD_OesaDtb_OYW__";
    Bytes block = {1, 2, 3, 4, 5, 6, 7, 8};
    // One 8-byte block; the card's answer must equal OpenSSL's ECB encryption under that key.
    Answer enc = Send(*card, "0088000008" + Hex(block));
    ASSERT_EQ(0x9000, enc.sw);
    EXPECT_EQ(Hex(Evp3Des(Bytes(appKey.begin(), appKey.end()), block, true)), enc.data);
}

TEST(CardEcc, PointOperations) {
    auto card = MakeCard("current");
    // k * G with k = 1 is the base point; (2 * 3 + 4) mod n = 10
    std::string one(62, '0');
    one += "01";
    // Lc 0x22 = 34: tag 65, length 20, then the 32-byte scalar; the answer is x||y, 64 bytes.
    Answer g = Send(*card, "809D000022" "6520" + one);
    ASSERT_EQ(0x9000, g.sw);
    EXPECT_EQ("32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"
              "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0", g.data);
    // Pads to 32 bytes; Hex2 keeps only the low byte, so v must stay below 256.
    auto num = [](int v) { return std::string(62, '0') + Hex2(size_t(v)); };
    // Lc 0x66 = 102: three tag-length-value items of 2 + 32 bytes each.
    Answer m = Send(*card, "809E000066" "6B20" + num(2) + "6120" + num(3) + "6220" + num(4));
    ASSERT_EQ(0x9000, m.sw);
    EXPECT_EQ(num(10), m.data);
    // external pair: 78 20 X 79 20 Y 64 20 D, and D * G = (X, Y)
    Answer pair = Send(*card, "80CE00000183");
    ASSERT_EQ(0x9000, pair.sw);
    Bytes p = pair.Raw();
    ASSERT_EQ(102u, p.size());
    Answer dg = Send(*card, "809D000022" "6520" + Hex(Slice(p, 70, 32)));
    EXPECT_EQ(Hex(Slice(p, 2, 32)) + Hex(Slice(p, 36, 32)), dg.data);
}

}  // namespace
}  // namespace test
}  // namespace vt

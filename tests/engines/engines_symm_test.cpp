// Symmetric keys through the SKF exports against virtual tokens: results
// checked against OpenSSL, the padding and length rules, the token-side
// ciphers' exchanges, and the identifiers the factory accepts.
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "engines/KeyFactory.h"
#include "engines_ossl.h"
#include "skf_fixture.h"

namespace {

using enginetest::Bytes;
using enginetest::EvpCipher;
using enginetest::Pattern;

constexpr ULONG kSM1 = 0x100, kSSF33 = 0x200, kSM4 = 0x400, kDES = 0x800, k3DES = 0x1000;
constexpr ULONG kECB = 1, kCBC = 2, kCFB = 4;

Bytes KeyFor(ULONG alg) { return Pattern(alg >= k3DES ? 24 : (alg & 0xF00) == kDES ? 8 : 16, alg); }
size_t BlockOf(ULONG alg) { return (alg & ~0xFFu) == kDES || (alg & ~0xFFu) == k3DES ? 8 : 16; }

BLOCKCIPHERPARAM Param(const Bytes& iv, ULONG pad) {
    BLOCKCIPHERPARAM p;
    memset(&p, 0, sizeof p);
    memcpy(p.IV, iv.data(), iv.size());
    p.IVLen = static_cast<ULONG>(iv.size());
    p.PaddingType = pad;
    return p;
}

class SymmTest : public skft::SkfTest {
protected:
    HANDLE Key(DEVHANDLE dev, ULONG alg) {
        Bytes key = KeyFor(alg);
        HANDLE h = nullptr;
        EXPECT_EQ(SAR_OK, SKF_SetSymmKey(dev, key.data(), alg, &h));
        return h;
    }

    // Encrypts in the given pieces with Update calls, then Final.
    static ULONG Pieces(HANDLE h, bool enc, const Bytes& in, const std::vector<size_t>& chunks, Bytes& out) {
        out.assign(in.size() + 64, 0);
        size_t off = 0, w = 0;
        for (size_t c : chunks) {
            ULONG len = static_cast<ULONG>(out.size() - w);
            BYTE* src = const_cast<BYTE*>(in.data()) + off;
            ULONG rv = enc ? SKF_EncryptUpdate(h, src, static_cast<ULONG>(c), out.data() + w, &len)
                           : SKF_DecryptUpdate(h, src, static_cast<ULONG>(c), out.data() + w, &len);
            if (rv) return rv;
            off += c;
            w += len;
        }
        ULONG len = static_cast<ULONG>(out.size() - w);
        ULONG rv = enc ? SKF_EncryptFinal(h, out.data() + w, &len) : SKF_DecryptFinal(h, out.data() + w, &len);
        if (rv) return rv;
        out.resize(w + len);
        return SAR_OK;
    }

    // One-shot, with the length query first.
    static ULONG Whole(HANDLE h, bool enc, const Bytes& in, Bytes& out) {
        ULONG len = 0;
        BYTE* src = const_cast<BYTE*>(in.data());
        ULONG n = static_cast<ULONG>(in.size());
        ULONG rv = enc ? SKF_Encrypt(h, src, n, nullptr, &len) : SKF_Decrypt(h, src, n, nullptr, &len);
        if (rv) return rv;
        out.assign(len, 0);
        rv = enc ? SKF_Encrypt(h, src, n, out.data(), &len) : SKF_Decrypt(h, src, n, out.data(), &len);
        if (rv) return rv;
        if (len > out.size()) return SAR_FAIL;
        out.resize(len);
        return SAR_OK;
    }
};

struct Case {
    const char* evp;      // the same operation in OpenSSL
    ULONG alg;
    ULONG pad;
    std::vector<size_t> chunks;
};

std::string CaseName(const Case& c) { return std::string(c.evp) + (c.pad ? "/pkcs5" : "/nopad"); }

// Host ciphers: several Update calls of odd lengths match OpenSSL, and the
// one-shot decryption returns the plaintext. Mode 4 is full-block CFB.
TEST_F(SymmTest, HostCiphersMatchOpenSsl) {
    DEVHANDLE dev = PlugAndConnect("current");
    ASSERT_NE(nullptr, dev);
    const std::vector<Case> cases = {
        {"SM4-ECB", kSM4 | kECB, 1, {5, 6, 17, 1, 40}},   {"SM4-CBC", kSM4 | kCBC, 1, {5, 6, 17, 1, 40}},
        {"SM4-ECB", kSM4 | kECB, 0, {3, 13, 29, 19}},     {"SM4-CBC", kSM4 | kCBC, 0, {3, 13, 29, 19}},
        {"DES-ECB", kDES | kECB, 1, {1, 2, 3, 7, 20}},    {"DES-CBC", kDES | kCBC, 1, {1, 2, 3, 7, 20}},
        {"DES-CBC", kDES | kCBC, 0, {3, 5, 7, 9, 16}},    {"DES-EDE3-ECB", k3DES | kECB, 1, {9, 9, 9}},
        {"DES-EDE3-CBC", k3DES | kCBC, 1, {9, 9, 9, 4}},  {"DES-EDE3-CBC", k3DES | kCBC, 0, {4, 4, 4, 12}},
        {"DES-CFB", kDES | kCFB, 0, {5, 11, 8}},          {"DES-EDE3-CFB", k3DES | kCFB, 1, {13, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(CaseName(c));
        size_t total = 0;
        for (size_t n : c.chunks) total += n;
        const Bytes plain = Pattern(total, static_cast<unsigned>(c.alg + c.pad));
        const Bytes key = KeyFor(c.alg), iv = Pattern(BlockOf(c.alg), 99);
        const bool ecb = (c.alg & 0xFF) == kECB;
        // Padding is ours in every mode (OpenSSL does not pad CFB): the
        // reference enciphers the padded text without padding.
        Bytes padded = plain;
        if (c.pad == 1) padded.resize(plain.size() + BlockOf(c.alg) - plain.size() % BlockOf(c.alg),
                                      static_cast<uint8_t>(BlockOf(c.alg) - plain.size() % BlockOf(c.alg)));
        bool ok = false;
        const Bytes want = EvpCipher(c.evp, key, ecb ? Bytes() : iv, padded, true, false, &ok);
        ASSERT_TRUE(ok);
        HANDLE h = Key(dev, c.alg);
        ASSERT_NE(nullptr, h);
        ASSERT_EQ(SAR_OK, SKF_EncryptInit(h, Param(iv, c.pad)));
        Bytes got;
        ASSERT_EQ(SAR_OK, Pieces(h, true, plain, c.chunks, got));
        EXPECT_EQ(want, got);
        // The same in one call after a new Init (the chain starts again).
        ASSERT_EQ(SAR_OK, SKF_EncryptInit(h, Param(iv, c.pad)));
        Bytes whole;
        ASSERT_EQ(SAR_OK, Whole(h, true, plain, whole));
        EXPECT_EQ(want, whole);
        ASSERT_EQ(SAR_OK, SKF_DecryptInit(h, Param(iv, c.pad)));
        Bytes back;
        ASSERT_EQ(SAR_OK, Whole(h, false, want, back));
        EXPECT_EQ(plain, back);
        ASSERT_EQ(SAR_OK, SKF_DecryptInit(h, Param(iv, c.pad)));
        ASSERT_EQ(SAR_OK, Pieces(h, false, want, {1, want.size() - 1}, back));
        EXPECT_EQ(plain, back);
        EXPECT_EQ(SAR_OK, SKF_CloseHandle(h));
    }
}

// Known-answer vectors of the standards through the exports (ECB, no padding).
TEST_F(SymmTest, KnownAnswers) {
    DEVHANDLE dev = PlugAndConnect("current");
    ASSERT_NE(nullptr, dev);
    struct Kat {
        ULONG alg;
        const char *key, *plain, *cipher;
    };
    const std::vector<Kat> kats = {
        // GB/T 32907 example 1
        {kSM4 | kECB, "0123456789ABCDEFFEDCBA9876543210", "0123456789ABCDEFFEDCBA9876543210",
         "681EDF34D206965E86B3E94F536E4246"},
        // FIPS 81 / the classic "Now is t" example
        {kDES | kECB, "0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
        // Triple DES with three equal keys is single DES
        {k3DES | kECB, "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    };
    for (const Kat& k : kats) {
        SCOPED_TRACE(k.cipher);
        Bytes key = enginetest::Unhex(k.key), plain = enginetest::Unhex(k.plain);
        const Bytes cipher = enginetest::Unhex(k.cipher);
        HANDLE h = nullptr;
        ASSERT_EQ(SAR_OK, SKF_SetSymmKey(dev, key.data(), k.alg, &h));
        ASSERT_EQ(SAR_OK, SKF_EncryptInit(h, Param(Bytes(16, 0), 0)));
        BYTE out[32];
        ULONG len = sizeof out;
        ASSERT_EQ(SAR_OK, SKF_Encrypt(h, plain.data(), static_cast<ULONG>(plain.size()), out, &len));
        EXPECT_EQ(cipher, Bytes(out, out + len));
        EXPECT_EQ(SAR_OK, SKF_CloseHandle(h));
    }
}

// SM1 and SSF33 run on the token block by block: two exchanges (the
// command and GET RESPONSE) per block, the key never in the clear in a
// trace file. The virtual card computes both with SM4, which gives OpenSSL
// a reference for the chaining done on the host.
TEST_F(SymmTest, TokenCiphersChainOnTheHost) {
    int id = -1;
    // Without the encrypted link the trace shows the commands themselves.
    DEVHANDLE dev = PlugAndConnect("current+nolink", &id);
    ASSERT_NE(nullptr, dev);
    struct TokenCase {
        const char* evp;
        ULONG alg;
        const char* ins;  // CLA INS of the block command
    };
    const std::vector<TokenCase> cases = {
        {"SM4-ECB", kSM1 | kECB, "E0A0"},   {"SM4-CBC", kSM1 | kCBC, "E0A0"},   {"SM4-CFB", kSM1 | kCFB, "E0A0"},
        {"SM4-ECB", kSSF33 | kECB, "E088"}, {"SM4-CBC", kSSF33 | kCBC, "E088"}, {"SM4-CFB", kSSF33 | kCFB, "E088"},
    };
    for (const TokenCase& c : cases) {
        SCOPED_TRACE(std::string(c.ins) + " " + c.evp);
        const Bytes plain = Pattern(40, c.alg), key = KeyFor(c.alg), iv = Pattern(16, 7);
        const bool ecb = (c.alg & 0xFF) == kECB;
        Bytes padded = plain;
        padded.resize(48, 8);  // PKCS#5 of 40 bytes
        const Bytes want = EvpCipher(c.evp, key, ecb ? Bytes() : iv, padded, true, false);
        ASSERT_EQ(48u, want.size());
        HANDLE h = Key(dev, c.alg);
        ASSERT_NE(nullptr, h);
        ASSERT_EQ(SAR_OK, SKF_EncryptInit(h, Param(iv, 1)));
        skft::Bed().ClearTrace();
        Bytes got;
        ASSERT_EQ(SAR_OK, Pieces(h, true, plain, {7, 30, 3}, got));
        EXPECT_EQ(want, got);
        // Three blocks: three block commands, each followed by GET RESPONSE.
        std::vector<vt::TraceEntry> trace = skft::Bed().Trace(id);
        ASSERT_EQ(6u, trace.size());
        for (size_t i = 0; i < trace.size(); ++i)
            EXPECT_EQ(i % 2 ? std::string("00C0") : std::string(c.ins), trace[i].command.substr(0, 4));
        ASSERT_EQ(SAR_OK, SKF_DecryptInit(h, Param(iv, 1)));
        Bytes back;
        ASSERT_EQ(SAR_OK, Pieces(h, false, got, {16, 17, 15}, back));
        EXPECT_EQ(plain, back);
        EXPECT_EQ(SAR_OK, SKF_CloseHandle(h));
    }
}

// The padding rules at the edges of a block, through the exports.
TEST_F(SymmTest, PaddingEdges) {
    DEVHANDLE dev = PlugAndConnect("current");
    ASSERT_NE(nullptr, dev);
    const Bytes key = KeyFor(kSM4 | kCBC), iv = Pattern(16, 3);
    HANDLE h = Key(dev, kSM4 | kCBC);
    ASSERT_NE(nullptr, h);

    // PKCS#5 of 16 bytes: one block from Update, a block of sixteen 0x10 from Final.
    const Bytes sixteen = Pattern(16, 1);
    ASSERT_EQ(SAR_OK, SKF_EncryptInit(h, Param(iv, 1)));
    BYTE out[64];
    ULONG len = sizeof out;
    ASSERT_EQ(SAR_OK, SKF_EncryptUpdate(h, const_cast<BYTE*>(sixteen.data()), 16, out, &len));
    EXPECT_EQ(16u, len);
    ULONG fin = sizeof out - len;
    ASSERT_EQ(SAR_OK, SKF_EncryptFinal(h, out + len, &fin));
    EXPECT_EQ(16u, fin);
    Bytes cipher(out, out + 32);
    EXPECT_EQ(EvpCipher("SM4-CBC", key, iv, sixteen, true, true), cipher);
    // The last block, deciphered alone (its IV is the block before), is padding.
    Bytes lastPlain = EvpCipher("SM4-CBC", key, Bytes(out, out + 16), Bytes(out + 16, out + 32), false, false);
    EXPECT_EQ(Bytes(16, 0x10), lastPlain);

    // Decrypting exactly one block: Update keeps it, Final gives the data.
    const Bytes fifteen = Pattern(15, 2);
    const Bytes oneBlock = EvpCipher("SM4-CBC", key, iv, fifteen, true, true);
    ASSERT_EQ(16u, oneBlock.size());
    ASSERT_EQ(SAR_OK, SKF_DecryptInit(h, Param(iv, 1)));
    len = sizeof out;
    ASSERT_EQ(SAR_OK, SKF_DecryptUpdate(h, const_cast<BYTE*>(oneBlock.data()), 16, out, &len));
    EXPECT_EQ(0u, len);
    len = sizeof out;
    ASSERT_EQ(SAR_OK, SKF_DecryptFinal(h, out, &len));
    EXPECT_EQ(fifteen, Bytes(out, out + len));

    // 5 + 6 bytes output nothing; Final pads the 11 buffered bytes.
    const Bytes eleven = Pattern(11, 4);
    ASSERT_EQ(SAR_OK, SKF_EncryptInit(h, Param(iv, 1)));
    len = sizeof out;
    ASSERT_EQ(SAR_OK, SKF_EncryptUpdate(h, const_cast<BYTE*>(eleven.data()), 5, out, &len));
    EXPECT_EQ(0u, len);
    len = sizeof out;
    ASSERT_EQ(SAR_OK, SKF_EncryptUpdate(h, const_cast<BYTE*>(eleven.data()) + 5, 6, out, &len));
    EXPECT_EQ(0u, len);
    len = sizeof out;
    ASSERT_EQ(SAR_OK, SKF_EncryptFinal(h, out, &len));
    EXPECT_EQ(EvpCipher("SM4-CBC", key, iv, eleven, true, true), Bytes(out, out + len));

    // A last block whose pad byte exceeds the block length: Final gives 4.
    Bytes badPlain = Pattern(16, 5);
    badPlain[15] = 0x11;
    const Bytes bad = EvpCipher("SM4-CBC", key, iv, badPlain, true, false);
    ASSERT_EQ(SAR_OK, SKF_DecryptInit(h, Param(iv, 1)));
    len = sizeof out;
    ASSERT_EQ(SAR_OK, SKF_DecryptUpdate(h, const_cast<BYTE*>(bad.data()), 16, out, &len));
    len = sizeof out;
    EXPECT_EQ(4u, SKF_DecryptFinal(h, out, &len));

    // Without padding a remainder cannot be enciphered.
    ASSERT_EQ(SAR_OK, SKF_EncryptInit(h, Param(iv, 0)));
    len = sizeof out;
    ASSERT_EQ(SAR_OK, SKF_EncryptUpdate(h, const_cast<BYTE*>(fifteen.data()), 15, out, &len));
    EXPECT_EQ(0u, len);
    len = sizeof out;
    EXPECT_EQ(2u, SKF_EncryptFinal(h, out, &len));

    // A padding type other than 0 and 1 has no object: Init gives 3.
    EXPECT_EQ(3u, SKF_EncryptInit(h, Param(iv, 7)));
    EXPECT_EQ(SAR_OK, SKF_CloseHandle(h));
}

// Lengths: the query covers the padding block, and a small buffer is
// refused before anything is consumed.
TEST_F(SymmTest, LengthQueriesAndSmallBuffers) {
    DEVHANDLE dev = PlugAndConnect("current");
    ASSERT_NE(nullptr, dev);
    const Bytes iv = Pattern(16, 3), data = Pattern(16, 8);
    HANDLE h = Key(dev, kSM4 | kECB);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(SAR_OK, SKF_EncryptInit(h, Param(iv, 1)));
    ULONG len = 0;
    ASSERT_EQ(SAR_OK, SKF_Encrypt(h, const_cast<BYTE*>(data.data()), 16, nullptr, &len));
    EXPECT_EQ(32u, len);
    BYTE out[48];
    len = 31;
    EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_Encrypt(h, const_cast<BYTE*>(data.data()), 16, out, &len));
    EXPECT_EQ(32u, len);
    len = 8;
    EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_EncryptUpdate(h, const_cast<BYTE*>(data.data()), 16, out, &len));
    EXPECT_EQ(16u, len);
    // Nothing was consumed: the whole operation still gives the reference.
    len = sizeof out;
    ASSERT_EQ(SAR_OK, SKF_Encrypt(h, const_cast<BYTE*>(data.data()), 16, out, &len));
    EXPECT_EQ(EvpCipher("SM4-ECB", KeyFor(kSM4 | kECB), Bytes(), data, true, true), Bytes(out, out + len));
    // Null arguments and handles of other types.
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_Encrypt(h, nullptr, 16, out, &len));
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_EncryptFinal(h, out, nullptr));
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_EncryptInit(dev, Param(iv, 1)));
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_Encrypt(nullptr, out, 16, out, &len));
    EXPECT_EQ(SAR_OK, SKF_CloseHandle(h));
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_EncryptInit(h, Param(iv, 1)));
}

// The identifiers: family and mode decide the object, Init the mode.
TEST_F(SymmTest, IdentifierTable) {
    DEVHANDLE dev = PlugAndConnect("current");
    ASSERT_NE(nullptr, dev);
    struct Row {
        ULONG alg;
        bool created;      // the factory makes an object
        unsigned keyType;  // its type
        ULONG initRv;      // Init with PKCS#5
    };
    const std::vector<Row> rows = {
        {0x101, true, 7, 0},  {0x103, false, 0, 0}, {0x108, true, 7, 1},  {0x201, true, 6, 0},
        {0x204, true, 6, 0},  {0x401, true, 17, 0}, {0x402, true, 17, 0}, {0x404, true, 17, 1},
        {0x408, true, 17, 1}, {0x409, false, 0, 0}, {0x801, true, 2, 0},  {0x804, true, 2, 0},
        {0x1002, true, 4, 0}, {0x1010, false, 0, 0}, {0x2001, false, 0, 0}, {0x0, false, 0, 0},
    };
    const Bytes key(24, 0x5A), iv(16, 1);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.alg);
        std::unique_ptr<CSymmKeyObj> obj(CKeyFactory::GetInstance()->CreateSymmKeyObj(r.alg));
        ASSERT_EQ(r.created, obj != nullptr);
        HANDLE h = nullptr;
        ULONG rv = SKF_SetSymmKey(dev, const_cast<BYTE*>(key.data()), r.alg, &h);
        if (!r.created) {
            EXPECT_EQ(1u, rv);
            EXPECT_EQ(nullptr, h);
            continue;
        }
        EXPECT_EQ(r.keyType, obj->GetKeyType());
        ASSERT_EQ(SAR_OK, rv);
        EXPECT_EQ(r.initRv, SKF_EncryptInit(h, Param(iv, 1)));
        EXPECT_EQ(SAR_OK, SKF_CloseHandle(h));
    }
    EXPECT_EQ(nullptr, CKeyFactory::GetInstance()->CreatePadObj(2));
    std::unique_ptr<CPadObj> pad(CKeyFactory::GetInstance()->CreatePadObj(1));
    ASSERT_NE(nullptr, pad);
    ASSERT_EQ(0u, pad->Init(0, 16));
    // Padding Update wants room for the input and one block more.
    unsigned char in[16] = {0}, out[40];
    unsigned int len = 31;
    EXPECT_EQ(2u, pad->Update(in, 16, out, &len));
}

// Session keys made by the key objects are random and of the family's length.
TEST_F(SymmTest, GeneratedKeysAndTokenRandom) {
    int id = -1;
    DEVHANDLE dev = PlugAndConnect("current+nolink", &id);
    ASSERT_NE(nullptr, dev);
    std::set<Bytes> seen;
    for (ULONG alg : {kSM4 | kECB, kDES | kCBC, k3DES | kECB}) {
        std::unique_ptr<CSymmKeyObj> obj(CKeyFactory::GetInstance()->CreateSymmKeyObj(alg));
        ASSERT_NE(nullptr, obj);
        unsigned char key[32];
        unsigned int len = 4;
        EXPECT_EQ(2u, obj->GenKey(key, &len));
        len = sizeof key;
        ASSERT_EQ(0u, obj->GenKey(key, &len));
        EXPECT_EQ(KeyFor(alg).size(), len);
        seen.insert(Bytes(key, key + len));
    }
    EXPECT_EQ(3u, seen.size());

    // SKF_GenRandom asks the token (in pieces of at most 128 bytes).
    skft::Bed().ClearTrace();
    BYTE a[300], b[300];
    ASSERT_EQ(SAR_OK, SKF_GenRandom(dev, a, sizeof a));
    ASSERT_EQ(SAR_OK, SKF_GenRandom(dev, b, sizeof b));
    EXPECT_NE(0, memcmp(a, b, sizeof a));
    EXPECT_NE(Bytes(sizeof a, 0), Bytes(a, a + sizeof a));
    size_t challenges = 0;
    for (const vt::TraceEntry& e : skft::Bed().Trace(id)) challenges += e.command.compare(0, 4, "0084") == 0;
    EXPECT_EQ(6u, challenges);
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_GenRandom(dev, nullptr, 8));
}

}  // namespace

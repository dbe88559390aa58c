// Digests through the SKF exports on virtual tokens: on the host below COS
// version 64, on the token's engine from 64 on; results against OpenSSL,
// the states, the 128-byte commands and the SM3 signer prefix.
#include <openssl/core_names.h>

#include <cstring>
#include <string>

#include "engines_ossl.h"
#include "skf_fixture.h"

namespace enginetest {
// engines_legacy.cpp
bool FormatLegacy(vt::Testbed& bed, int id, const std::string& devStr, const char* userPin, std::string* why);
}

namespace {

using enginetest::Bytes;
using enginetest::EvpDigest;
using enginetest::Pattern;
using enginetest::Unhex;

struct Alg {
    ULONG id;
    const char* evp;
    size_t size;
};
const Alg kAlgs[] = {{1, "SM3", 32}, {2, "SHA1", 20}, {4, "SHA256", 32}};

size_t DigestCommands(int id) {
    size_t n = 0;
    for (const vt::TraceEntry& e : skft::Bed().Trace(id)) n += e.command.compare(0, 4, "80C0") == 0;
    return n;
}

class HashTest : public skft::SkfTest {
protected:
    // Legacy tokens come blank: formatted first, as the owner's tool does.
    DEVHANDLE Connect(const std::string& profile, int* pId = nullptr) {
        if (profile != "legacy") return PlugAndConnect(profile, pId);
        int id = Plug(profile);
        if (pId) *pId = id;
        std::string why, name = Name(id);
        if (id < 0 || !enginetest::FormatLegacy(skft::Bed(), id, name, skft::kUserPin, &why)) {
            ADD_FAILURE() << "format: " << why;
            return nullptr;
        }
        DEVHANDLE h = nullptr;
        if (SKF_ConnectDev(&name[0], &h) != SAR_OK) return nullptr;
        devs_.push_back(h);
        return h;
    }

    static Bytes Final(HANDLE h, ULONG* rv) {
        Bytes out(64);
        ULONG len = static_cast<ULONG>(out.size());
        *rv = SKF_DigestFinal(h, out.data(), &len);
        out.resize(*rv == SAR_OK ? len : 0);
        return out;
    }
};

// Each algorithm on each kind of token, split across updates and in one
// call; the token's engine is used exactly when the COS version is 64 or more.
TEST_F(HashTest, DigestsMatchOpenSslOnHostAndToken) {
    struct Token {
        const char* profile;
        bool onToken;
    };
    for (const Token& t : {Token{"legacy", false}, Token{"cos40+nolink", true}, Token{"current+nolink", true}}) {
        int id = -1;
        DEVHANDLE dev = Connect(t.profile, &id);
        ASSERT_NE(nullptr, dev) << t.profile;
        for (const Alg& a : kAlgs) {
            SCOPED_TRACE(std::string(t.profile) + " " + a.evp);
            const Bytes data = Pattern(300, static_cast<unsigned>(a.id));
            const Bytes want = EvpDigest(a.evp, data);
            ASSERT_EQ(a.size, want.size());
            skft::Bed().ClearTrace();
            HANDLE h = nullptr;
            ASSERT_EQ(SAR_OK, SKF_DigestInit(dev, a.id, nullptr, nullptr, 0, &h));
            size_t off = 0;
            for (size_t n : {1, 127, 72, 0, 100}) {
                ASSERT_EQ(SAR_OK, SKF_DigestUpdate(h, const_cast<BYTE*>(data.data()) + off, static_cast<ULONG>(n)));
                off += n;
            }
            ULONG len = 0;
            ASSERT_EQ(SAR_OK, SKF_DigestFinal(h, nullptr, &len));
            EXPECT_EQ(a.size, len);
            ULONG rv = 0;
            EXPECT_EQ(want, Final(h, &rv));
            EXPECT_EQ(SAR_OK, rv);
            EXPECT_EQ(t.onToken, DigestCommands(id) > 0);
            EXPECT_EQ(SAR_OK, SKF_CloseHandle(h));

            ASSERT_EQ(SAR_OK, SKF_DigestInit(dev, a.id, nullptr, nullptr, 0, &h));
            Bytes one(64);
            len = static_cast<ULONG>(one.size());
            ASSERT_EQ(SAR_OK, SKF_Digest(h, const_cast<BYTE*>(data.data()), 300, one.data(), &len));
            one.resize(len);
            EXPECT_EQ(want, one);
            EXPECT_EQ(SAR_OK, SKF_CloseHandle(h));
        }
    }
}

// A context goes 0 (initialised), 1 (data added), 2 (finished).
TEST_F(HashTest, States) {
    DEVHANDLE dev = PlugAndConnect("current");
    ASSERT_NE(nullptr, dev);
    BYTE data[10] = {1, 2, 3}, out[64];
    ULONG len = sizeof out;
    HANDLE h = nullptr;
    // Final straight after Init.
    ASSERT_EQ(SAR_OK, SKF_DigestInit(dev, 4, nullptr, nullptr, 0, &h));
    EXPECT_EQ(SAR_HASHERR, SKF_DigestFinal(h, out, &len));
    ASSERT_EQ(SAR_OK, SKF_DigestUpdate(h, data, sizeof data));
    // One-shot after an update.
    len = sizeof out;
    EXPECT_EQ(SAR_HASHERR, SKF_Digest(h, data, sizeof data, out, &len));
    // A small buffer is refused before the digest is finished.
    len = 19;
    EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_DigestFinal(h, out, &len));
    EXPECT_EQ(32u, len);
    len = sizeof out;
    ASSERT_EQ(SAR_OK, SKF_DigestFinal(h, out, &len));
    EXPECT_EQ(EvpDigest("SHA256", Bytes(data, data + sizeof data)), Bytes(out, out + len));
    // After the end: update gives 1, final and one-shot the state error.
    EXPECT_EQ(1u, SKF_DigestUpdate(h, data, sizeof data));
    len = sizeof out;
    EXPECT_EQ(SAR_HASHERR, SKF_DigestFinal(h, out, &len));
    EXPECT_EQ(SAR_HASHERR, SKF_Digest(h, data, sizeof data, out, &len));
    EXPECT_EQ(SAR_OK, SKF_CloseHandle(h));
    // One-shot twice.
    ASSERT_EQ(SAR_OK, SKF_DigestInit(dev, 2, nullptr, nullptr, 0, &h));
    len = sizeof out;
    ASSERT_EQ(SAR_OK, SKF_Digest(h, data, sizeof data, out, &len));
    EXPECT_EQ(20u, len);
    EXPECT_EQ(SAR_HASHERR, SKF_Digest(h, data, sizeof data, out, &len));
    EXPECT_EQ(SAR_OK, SKF_CloseHandle(h));
    // Unknown identifiers and missing arguments.
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_DigestInit(dev, 3, nullptr, nullptr, 0, &h));
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_DigestInit(dev, 1, nullptr, data, 4, &h));
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_DigestInit(dev, 1, nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_DigestUpdate(dev, data, 1));
}

// The token's engine takes whole 128-byte commands: SHA-1 of 200 bytes
// sends 128 at the update and the other 72 with the final.
TEST_F(HashTest, TokenSendsWhole128ByteBlocks) {
    int id = -1;
    DEVHANDLE dev = PlugAndConnect("current+nolink", &id);
    ASSERT_NE(nullptr, dev);
    const Bytes data = Pattern(200, 9);
    skft::Bed().ClearTrace();
    HANDLE h = nullptr;
    ASSERT_EQ(SAR_OK, SKF_DigestInit(dev, 2, nullptr, nullptr, 0, &h));
    ASSERT_EQ(SAR_OK, SKF_DigestUpdate(h, const_cast<BYTE*>(data.data()), 200));
    ULONG rv = 0;
    EXPECT_EQ(EvpDigest("SHA1", data), Final(h, &rv));
    std::vector<std::string> cmds;
    for (const vt::TraceEntry& e : skft::Bed().Trace(id))
        if (e.command.compare(0, 4, "80C0") == 0) cmds.push_back(e.command);
    ASSERT_EQ(3u, cmds.size());
    EXPECT_EQ("80C0000000", cmds[0]);
    EXPECT_EQ("80C0000180", cmds[1].substr(0, 10));
    EXPECT_EQ(10u + 2 * 128, cmds[1].size());
    EXPECT_EQ("80C0000248", cmds[2].substr(0, 10));
    EXPECT_EQ(10u + 2 * 72, cmds[2].size());
    EXPECT_EQ(SAR_OK, SKF_CloseHandle(h));
}

// The token keeps one digest at a time: a second digest started on the same
// token takes the engine over, and the first one then refuses to go on
// rather than give a digest over mixed data.
TEST_F(HashTest, SecondTokenDigestTakesTheEngineOver) {
    DEVHANDLE dev = PlugAndConnect("current");
    ASSERT_NE(nullptr, dev);
    const Bytes a = Pattern(200, 1), b = Pattern(300, 2);
    HANDLE first = nullptr, second = nullptr;
    ASSERT_EQ(SAR_OK, SKF_DigestInit(dev, 4, nullptr, nullptr, 0, &first));
    ASSERT_EQ(SAR_OK, SKF_DigestUpdate(first, const_cast<BYTE*>(a.data()), 150));
    ASSERT_EQ(SAR_OK, SKF_DigestInit(dev, 4, nullptr, nullptr, 0, &second));
    EXPECT_EQ(SAR_HASHOBJERR, SKF_DigestUpdate(first, const_cast<BYTE*>(a.data()) + 150, 50));
    ASSERT_EQ(SAR_OK, SKF_DigestUpdate(second, const_cast<BYTE*>(b.data()), 300));
    ULONG rv = 0;
    EXPECT_EQ(EvpDigest("SHA256", b), Final(second, &rv));
    EXPECT_EQ(SAR_OK, rv);
    Final(first, &rv);
    EXPECT_EQ(SAR_HASHOBJERR, rv);
    EXPECT_EQ(SAR_OK, SKF_CloseHandle(first));
    EXPECT_EQ(SAR_OK, SKF_CloseHandle(second));
    // Host digests have no such limit.
    DEVHANDLE legacy = Connect("legacy");
    ASSERT_NE(nullptr, legacy);
    ASSERT_EQ(SAR_OK, SKF_DigestInit(legacy, 4, nullptr, nullptr, 0, &first));
    ASSERT_EQ(SAR_OK, SKF_DigestInit(legacy, 4, nullptr, nullptr, 0, &second));
    ASSERT_EQ(SAR_OK, SKF_DigestUpdate(first, const_cast<BYTE*>(a.data()), 200));
    ASSERT_EQ(SAR_OK, SKF_DigestUpdate(second, const_cast<BYTE*>(b.data()), 300));
    EXPECT_EQ(EvpDigest("SHA256", a), Final(first, &rv));
    EXPECT_EQ(EvpDigest("SHA256", b), Final(second, &rv));
    EXPECT_EQ(SAR_OK, SKF_CloseHandle(first));
    EXPECT_EQ(SAR_OK, SKF_CloseHandle(second));
}

// Z of GB/T 32918 computed here from the curve's constants.
Bytes ZValue(const Bytes& x, const Bytes& y, const std::string& id) {
    Bytes in;
    const size_t bits = id.size() * 8;
    in.push_back(static_cast<uint8_t>(bits >> 8));
    in.push_back(static_cast<uint8_t>(bits));
    in.insert(in.end(), id.begin(), id.end());
    for (const char* hex : {"FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC",
                            "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93",
                            "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7",
                            "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0"}) {
        Bytes c = Unhex(hex);
        in.insert(in.end(), c.begin(), c.end());
    }
    in.insert(in.end(), x.begin(), x.end());
    in.insert(in.end(), y.begin(), y.end());
    return EvpDigest("SM3", in);
}

// SM3 with a signer's public key starts with Z; without one it is plain.
TEST_F(HashTest, Sm3SignerPrefix) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(enginetest::Libctx(), nullptr, "SM2");
    ASSERT_NE(nullptr, key);
    unsigned char point[65];
    size_t plen = 0;
    ASSERT_EQ(1, EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &plen));
    EVP_PKEY_free(key);
    ASSERT_EQ(65u, plen);
    const Bytes x(point + 1, point + 33), y(point + 33, point + 65);
    ECCPUBLICKEYBLOB pub;
    memset(&pub, 0, sizeof pub);
    pub.BitLen = 256;
    memcpy(pub.XCoordinate + 32, x.data(), 32);
    memcpy(pub.YCoordinate + 32, y.data(), 32);
    std::string id = "1234567812345678";
    const Bytes msg = Pattern(77, 3);
    Bytes zm = ZValue(x, y, id);
    zm.insert(zm.end(), msg.begin(), msg.end());
    const Bytes withZ = EvpDigest("SM3", zm), plain = EvpDigest("SM3", msg);
    for (const char* profile : {"legacy", "current"}) {
        SCOPED_TRACE(profile);
        DEVHANDLE dev = Connect(profile);
        ASSERT_NE(nullptr, dev);
        HANDLE h = nullptr;
        ASSERT_EQ(SAR_OK, SKF_DigestInit(dev, 1, &pub, reinterpret_cast<unsigned char*>(&id[0]),
                                         static_cast<ULONG>(id.size()), &h));
        BYTE out[32];
        ULONG len = sizeof out;
        ASSERT_EQ(SAR_OK, SKF_Digest(h, const_cast<BYTE*>(msg.data()), static_cast<ULONG>(msg.size()), out, &len));
        EXPECT_EQ(withZ, Bytes(out, out + len));
        EXPECT_EQ(SAR_OK, SKF_CloseHandle(h));
        ASSERT_EQ(SAR_OK, SKF_DigestInit(dev, 1, nullptr, nullptr, 0, &h));
        len = sizeof out;
        ASSERT_EQ(SAR_OK, SKF_Digest(h, const_cast<BYTE*>(msg.data()), static_cast<ULONG>(msg.size()), out, &len));
        EXPECT_EQ(plain, Bytes(out, out + len));
        EXPECT_EQ(SAR_OK, SKF_CloseHandle(h));
    }
}

}  // namespace

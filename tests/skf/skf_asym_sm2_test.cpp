// SM2 exports against virtual tokens, checked with OpenSSL both ways.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstring>

#include "skf_asym_util.h"

namespace skft {
namespace {

// Fixture for the SM2 tests. SetUp runs the base class setup first and then opens the token as
// "current+nokey", so every test starts with an open device and application.
class SkfSm2 : public SkfAsymTest {
protected:
    void SetUp() override {
        SkfAsymTest::SetUp();
        Open("current+nokey");
    }
    // Creates a container and generates its signing pair with SGD_SM2_1. Only when exch is given
    // does it also generate a pair with 0x00020800, which is the pair the container later exports
    // with FALSE. Any failure returns nullptr, so callers ASSERT_NE on the result.
    HCONTAINER Sm2Container(const char* name, ECCPUBLICKEYBLOB* sign, ECCPUBLICKEYBLOB* exch = nullptr) {
        HCONTAINER c = NewContainer(name);
        if (!c || SKF_GenECCKeyPair(c, SGD_SM2_1, sign) != SAR_OK) return nullptr;
        if (exch && SKF_GenECCKeyPair(c, 0x00020800, exch) != SAR_OK) return nullptr;
        return c;
    }
};

TEST_F(SkfSm2, GenerationAndPublicKeyExport) {
    HCONTAINER c = NewContainer("gen");
    ASSERT_NE(nullptr, c);
    ECCPUBLICKEYBLOB sign, exch, out;
    // SGD_SM2_3 is refused for generation before any pair exists; the valid calls below must still
    // succeed afterwards.
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_GenECCKeyPair(c, SGD_SM2_3, &sign));
    ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(c, SGD_SM2_1, &sign));
    ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(c, 0x00020800, &exch));
    ULONG type = 0;
    // Once the container holds SM2 pairs, its type reads back as 2.
    ASSERT_EQ(SAR_OK, SKF_GetContainerType(c, &type));
    EXPECT_EQ(2u, type);
    for (const ECCPUBLICKEYBLOB* b : {&sign, &exch}) {
        EXPECT_EQ(256u, b->BitLen);
        // Coordinates sit right-aligned in 64-byte fields. The first 32 bytes of X and Y must be
        // zero, and the 256-bit value is in the last 32, which is why the rest of the file reads
        // from offset +32.
        for (int i = 0; i < 32; ++i) ASSERT_EQ(0, b->XCoordinate[i] | b->YCoordinate[i]);
        // A point of the curve.
        PKey k(tolva_test::Sm2PublicKey(XY(*b)));
        EXPECT_NE(nullptr, k.p);
    }
    // The two generations give distinct pairs, so the TRUE/FALSE export checks below can tell them
    // apart.
    EXPECT_NE(XY(sign), XY(exch));
    ULONG len = 0;
    // A null buffer is a length query; it reports the size of the whole blob.
    ASSERT_EQ(SAR_OK, SKF_ExportPublicKey(c, TRUE, nullptr, &len));
    EXPECT_EQ(sizeof(ECCPUBLICKEYBLOB), len);
    // A buffer one byte short fails with 1 and still writes back the full size needed.
    len = sizeof out - 1;
    EXPECT_EQ(1u, SKF_ExportPublicKey(c, TRUE, reinterpret_cast<BYTE*>(&out), &len));
    EXPECT_EQ(sizeof out, len);
    // TRUE selects the signing pair and FALSE the exchange pair; each export must match its
    // generated blob byte for byte.
    for (BOOL flag : {TRUE, FALSE}) {
        len = sizeof out;
        ASSERT_EQ(SAR_OK, SKF_ExportPublicKey(c, flag, reinterpret_cast<BYTE*>(&out), &len));
        EXPECT_EQ(0, std::memcmp(flag ? &sign : &exch, &out, sizeof out));
    }
    HCONTAINER empty = NewContainer("none");
    len = sizeof out;
    // A container with no key pair has nothing to export and fails with 1.
    EXPECT_EQ(1u, SKF_ExportPublicKey(empty, TRUE, reinterpret_cast<BYTE*>(&out), &len));
}

TEST_F(SkfSm2, SignaturesCrossVerifyWithOpenSsl) {
    ECCPUBLICKEYBLOB pub;
    HCONTAINER c = Sm2Container("sig", &pub);
    ASSERT_NE(nullptr, c);
    PKey opub(tolva_test::Sm2PublicKey(XY(pub)));
    // Lengths include 0, for an empty message, and 1000, which spans many hash blocks.
    for (size_t n : {0u, 5u, 64u, 1000u}) {
        SCOPED_TRACE(n);
        Bytes msg(n, static_cast<unsigned char>(n));
        // The token signs the 32-byte value Sm2E derives from the public key's coordinates and the
        // message. OpenSSL verifies against the message itself, so both sides must hash the same
        // way.
        Bytes e = Sm2E(pub.XCoordinate + 32, pub.YCoordinate + 32, msg);
        ECCSIGNATUREBLOB sig;
        ASSERT_EQ(SAR_OK, SKF_ECCSignData(c, e.data(), 32, &sig));
        // r and s use the same right-aligned 64-byte layout as the coordinates.
        for (int i = 0; i < 32; ++i) ASSERT_EQ(0, sig.r[i] | sig.s[i]);
        EXPECT_TRUE(OsslSm2VerifyMsg(opub.p, msg, RS(sig).data()));
        EXPECT_EQ(SAR_OK, SKF_ECCVerify(dev_, &pub, e.data(), 32, &sig));
        // The combined call hashes Z and the message itself.
        ECCSIGNATUREBLOB ex;
        // For n = 0 the empty vector's data() may be null. A pointer into e is passed instead,
        // with length 0.
        ASSERT_EQ(SAR_OK, SKF_SM2SignDataEx(c, msg.empty() ? e.data() : msg.data(), ULONG(n), &ex));
        EXPECT_TRUE(OsslSm2VerifyMsg(opub.p, msg, RS(ex).data()));
    }
    // OpenSSL's signature verified by us; a changed digest is refused.
    ECCPUBLICKEYBLOB xpub;
    ECCPRIVATEKEYBLOB xpri;
    // SGD_SM2_2 with the Ex call hands both halves of a fresh pair to the caller, giving an
    // external key that OpenSSL can also hold.
    ASSERT_EQ(SAR_OK, SKF_GenECCKeyPairEx(c, SGD_SM2_2, &xpub, &xpri));
    PKey pair(tolva_test::Sm2KeyPair(xpri.PrivateKey + 32, xpub.XCoordinate + 32, xpub.YCoordinate + 32));
    ASSERT_NE(nullptr, pair.p);
    Bytes msg = {'o', 'r', 'd', 'e', 'r'};
    Bytes rs = OsslSm2SignMsg(pair.p, msg);
    ASSERT_EQ(64u, rs.size());
    ECCSIGNATUREBLOB osig;
    // Zeroing first keeps the high halves of r and s at zero. OpenSSL's 64-byte r‖s output then
    // goes into the low 32 bytes of each field.
    std::memset(&osig, 0, sizeof osig);
    std::memcpy(osig.r + 32, rs.data(), 32);
    std::memcpy(osig.s + 32, rs.data() + 32, 32);
    Bytes e = Sm2E(xpub.XCoordinate + 32, xpub.YCoordinate + 32, msg);
    EXPECT_EQ(SAR_OK, SKF_ECCVerify(dev_, &xpub, e.data(), 32, &osig));
    EXPECT_EQ(SAR_OK, SKF_ExtECCVerify(dev_, &xpub, e.data(), 32, &osig));
    // One flipped bit in e makes verification return SAR_FAIL. The next step flips it back before
    // the external signing check.
    e[0] ^= 1;
    EXPECT_EQ(SAR_FAIL, SKF_ECCVerify(dev_, &xpub, e.data(), 32, &osig));
    // The external private key signs as OpenSSL expects.
    e[0] ^= 1;
    ECCSIGNATUREBLOB xs;
    ASSERT_EQ(SAR_OK, SKF_ExtECCSign(dev_, &xpri, e.data(), 32, &xs));
    EXPECT_TRUE(OsslSm2VerifyMsg(pair.p, msg, RS(xs).data()));
}

TEST_F(SkfSm2, SigningRefusals) {
    HCONTAINER rsa = NewContainer("rsa");
    RSAPUBLICKEYBLOB rpub;
    ASSERT_EQ(SAR_OK, SKF_GenRSAKeyPair(rsa, 1024, &rpub));
    Bytes e(32, 3);
    ECCSIGNATUREBLOB sig;
    // An RSA container and, below, an empty one both fail ECC signing with 1.
    EXPECT_EQ(1u, SKF_ECCSignData(rsa, e.data(), 32, &sig));
    // No key in the container.
    HCONTAINER empty = NewContainer("empty");
    EXPECT_EQ(1u, SKF_ECCSignData(empty, e.data(), 32, &sig));
    // Without a PIN cached in this process.
    ECCPUBLICKEYBLOB pub;
    HCONTAINER c = Sm2Container("nopin", &pub);
    ASSERT_NE(nullptr, c);
    // With the PIN cache flag cleared, the combined sign reports the user as not logged in.
    g_bIsCachePIN = 0;
    EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_SM2SignDataEx(c, e.data(), 32, &sig));
    // An administrator PIN in the cache is never presented as the user PIN.
    char so[] = "12345678";
    ULONG retry = 0;
    // This puts the administrator PIN into the cache for the next sign attempt.
    ASSERT_EQ(SAR_OK, SKF_VerifyPIN(app_, ADMIN_TYPE, so, &retry));
    EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_SM2SignDataEx(c, e.data(), 32, &sig));
    ULONG max = 0, left = 0;
    BOOL def = FALSE;
    ASSERT_EQ(SAR_OK, SKF_GetPINInfo(app_, USER_TYPE, &max, &left, &def));
    // The user PIN still has all its retries, so no failed user-PIN attempt was made with the
    // administrator PIN.
    EXPECT_EQ(max, left);
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_ECCSignData(c, e.data(), 32, nullptr));
    // The Ex generation refuses SGD_SM2_1 whether or not a private blob is supplied; only
    // SGD_SM2_2 is accepted in these tests.
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_GenECCKeyPairEx(c, SGD_SM2_1, &pub, nullptr));
    ECCPRIVATEKEYBLOB pri;
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_GenECCKeyPairEx(c, SGD_SM2_1, &pub, &pri));
    // Agreement is not offered.
    HANDLE h = nullptr;
    // All three agreement calls return SAR_NOTSUPPORTYETERR. The last one is passed h while it is
    // still nullptr.
    EXPECT_EQ(SAR_NOTSUPPORTYETERR, SKF_GenerateAgreementDataWithECC(c, SGD_SM2_3, &pub, e.data(), 16, &h));
    EXPECT_EQ(SAR_NOTSUPPORTYETERR,
              SKF_GenerateAgreementDataAndKeyWithECC(c, SGD_SM2_3, &pub, &pub, &pub, e.data(), 16, e.data(), 16, &h));
    EXPECT_EQ(SAR_NOTSUPPORTYETERR, SKF_GenerateKeyWithECC(h, &pub, &pub, e.data(), 16, &h));
}

TEST_F(SkfSm2, EncryptionCrossChecksWithOpenSsl) {
    ECCPUBLICKEYBLOB sign, exch;
    HCONTAINER c = Sm2Container("enc", &sign, &exch);
    ASSERT_NE(nullptr, c);
    ECCPUBLICKEYBLOB xpub;
    ECCPRIVATEKEYBLOB xpri;
    ASSERT_EQ(SAR_OK, SKF_GenECCKeyPairEx(c, SGD_SM2_2, &xpub, &xpri));
    PKey pair(tolva_test::Sm2KeyPair(xpri.PrivateKey + 32, xpub.XCoordinate + 32, xpub.YCoordinate + 32));
    PKey exchPub(tolva_test::Sm2PublicKey(XY(exch)));
    for (size_t n : {1u, 16u, 200u, 900u}) {
        SCOPED_TRACE(n);
        Bytes msg(n);
        for (size_t i = 0; i < n; ++i) msg[i] = static_cast<unsigned char>(i * 7);
        // Ours opened by OpenSSL.
        std::vector<unsigned char> buf(sizeof(ECCCIPHERBLOB) + n);
        auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(buf.data());
        ASSERT_EQ(SAR_OK, SKF_ExtECCEncrypt(dev_, &xpub, msg.data(), ULONG(n), blob));
        // CipherLen equals the plaintext length, e.g. 200 for the 200-byte case.
        EXPECT_EQ(n, blob->CipherLen);
        EXPECT_EQ(msg, OsslSm2Decrypt(pair.p, RawOfBlob(blob)));
        // OpenSSL's opened by the external key and by the container's key.
        auto ext = CipherBlob(OsslSm2Encrypt(pair.p, msg));
        auto* eb = reinterpret_cast<ECCCIPHERBLOB*>(ext.data());
        ULONG len = 0;
        // A null output buffer returns the plaintext length without decrypting.
        ASSERT_EQ(SAR_OK, SKF_ExtECCDecrypt(dev_, &xpri, eb, nullptr, &len));
        EXPECT_EQ(n, len);
        Bytes plain(n);
        ASSERT_EQ(SAR_OK, SKF_ExtECCDecrypt(dev_, &xpri, eb, plain.data(), &len));
        EXPECT_EQ(msg, plain);
        // Encrypting to the exchange public key lets SKF_ECCDecrypt on the container open it,
        // which shows that the container decrypts with its exchange pair.
        auto tok = CipherBlob(OsslSm2Encrypt(exchPub.p, msg));
        auto* tb = reinterpret_cast<ECCCIPHERBLOB*>(tok.data());
        len = 0;
        ASSERT_EQ(SAR_OK, SKF_ECCDecrypt(c, tb, nullptr, &len));
        EXPECT_EQ(n, len);
        Bytes plain2(n);
        ASSERT_EQ(SAR_OK, SKF_ECCDecrypt(c, tb, plain2.data(), &len));
        EXPECT_EQ(msg, plain2);
    }
    // A C2 that does not fit the software work area, and short buffers.
    auto big = CipherBlob(OsslSm2Encrypt(pair.p, Bytes(1000, 1)));
    auto* bb = reinterpret_cast<ECCCIPHERBLOB*>(big.data());
    Bytes plain(1000);
    ULONG len = 1000;
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_ExtECCDecrypt(dev_, &xpri, bb, plain.data(), &len));
    auto small = CipherBlob(OsslSm2Encrypt(pair.p, Bytes(20, 2)));
    // 19 is one byte short of the 20-byte plaintext. The call reports SAR_BUFFER_TOO_SMALL and
    // writes back 20.
    len = 19;
    EXPECT_EQ(SAR_BUFFER_TOO_SMALL,
              SKF_ExtECCDecrypt(dev_, &xpri, reinterpret_cast<ECCCIPHERBLOB*>(small.data()), plain.data(), &len));
    EXPECT_EQ(20u, len);
    // A tampered ciphertext does not open.
    reinterpret_cast<ECCCIPHERBLOB*>(small.data())->Cipher[0] ^= 1;
    len = 20;
    EXPECT_EQ(SAR_FAIL,
              SKF_ExtECCDecrypt(dev_, &xpri, reinterpret_cast<ECCCIPHERBLOB*>(small.data()), plain.data(), &len));
}

TEST_F(SkfSm2, SessionKeysRoundTrip) {
    ECCPUBLICKEYBLOB sign, exch;
    HCONTAINER c = Sm2Container("sess", &sign, &exch);
    ASSERT_NE(nullptr, c);
    std::vector<unsigned char> buf(sizeof(ECCCIPHERBLOB) + 32);
    auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(buf.data());
    HANDLE out = nullptr;
    // Algorithm 0x403 is refused with 1, and no handle is created.
    EXPECT_EQ(1u, SKF_ECCExportSessionKey(c, 0x403, &exch, blob, &out));
    EXPECT_EQ(nullptr, out);
    // An SMS4_ECB session key is 16 bytes, so the wrapped blob carries 16 cipher bytes.
    ASSERT_EQ(SAR_OK, SKF_ECCExportSessionKey(c, SGD_SMS4_ECB, &exch, blob, &out));
    EXPECT_EQ(16u, blob->CipherLen);
    HANDLE in = nullptr;
    // The length passed is sizeof(ECCCIPHERBLOB) + 15 for 16 cipher bytes. The enveloped blobs
    // below follow the same sizing: +15 for 16 bytes, +95 for 96.
    ASSERT_EQ(SAR_OK, SKF_ImportSessionKey(c, SGD_SMS4_ECB, buf.data(), ULONG(sizeof(ECCCIPHERBLOB) + 15), &in));
    void* a = nullptr;
    void* b = nullptr;
    // Both handles are looked up in the handle table so the raw key bytes can be compared. The
    // exported key and the imported key must be the same 16 bytes.
    ASSERT_TRUE(lookup_handle(&g_HandleTable, reinterpret_cast<SKF_HANDLE_VALUE>(out), KEY_CTX, &a));
    ASSERT_TRUE(lookup_handle(&g_HandleTable, reinterpret_cast<SKF_HANDLE_VALUE>(in), KEY_CTX, &b));
    auto* ka = static_cast<tagKeyCtx*>(a);
    auto* kb = static_cast<tagKeyCtx*>(b);
    ASSERT_EQ(16u, kb->ulKeyLen);
    EXPECT_EQ(Bytes(ka->bKey, ka->bKey + 16), Bytes(kb->bKey, kb->bKey + 16));
    SKF_CloseHandle(out);
    SKF_CloseHandle(in);
    // A blob cut short is refused; a container without keys has none to use.
    HANDLE h = nullptr;
    // 100 bytes is shorter than the blob's header and cipher, so the import is refused.
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_ImportSessionKey(c, SGD_SMS4_ECB, buf.data(), 100, &h));
    HCONTAINER empty = NewContainer("empty");
    // A container without keys fails with 1 and leaves h null.
    EXPECT_EQ(1u, SKF_ImportSessionKey(empty, SGD_SMS4_ECB, buf.data(), ULONG(buf.size()), &h));
    EXPECT_EQ(nullptr, h);
}

// Enveloped pairs: the session key wrapped for the signing key, the private
// key under it; the first form replaces the exchange pair.
TEST_F(SkfSm2, EnvelopedImport) {
    ECCPUBLICKEYBLOB sign;
    HCONTAINER c = Sm2Container("env", &sign);
    ASSERT_NE(nullptr, c);
    PKey signPub(tolva_test::Sm2PublicKey(XY(sign)));
    ECCPUBLICKEYBLOB xpub;
    ECCPRIVATEKEYBLOB xpri;
    ASSERT_EQ(SAR_OK, SKF_GenECCKeyPairEx(c, SGD_SM2_2, &xpub, &xpri));
    PKey pair(tolva_test::Sm2KeyPair(xpri.PrivateKey + 32, xpub.XCoordinate + 32, xpub.YCoordinate + 32));
    Bytes sk(16, 0x5C);
    Bytes wrapped = OsslSm2Encrypt(signPub.p, sk);
    // The wrapped session key is 16 bytes plus 96 bytes of fixed SM2 overhead.
    ASSERT_EQ(16u + 96u, wrapped.size());
    // The extra 16 bytes let the embedded cipher blob hold its 16 cipher bytes past the
    // structure's end.
    std::vector<unsigned char> buf(sizeof(ENVELOPEDKEYBLOB) + 16, 0);
    auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(buf.data());
    env->Version = 1;
    env->ulSymmAlgID = SGD_SMS4_ECB;
    env->ulBits = 256;
    // All 64 bytes of the private key field, zero high half included, are encrypted as four SM4
    // blocks. That exactly fills the 64 bytes copied into cbEncryptedPriKey.
    Bytes d(xpri.PrivateKey, xpri.PrivateKey + 64);
    Bytes encD = OsslSm4Ecb(sk, d);
    std::memcpy(env->cbEncryptedPriKey, encD.data(), 64);
    env->PubKey = xpub;
    auto cb = CipherBlob(wrapped);
    std::memcpy(&env->ECCCipherBlob, cb.data(), sizeof(ECCCIPHERBLOB) + 15);

    // The lambda runs before the call, so ImportECCKeyPair2 sees SGD_SMS4_CBC and refuses it. The
    // next line restores ECB for the real imports.
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_ImportECCKeyPair2(c, [&] {
                  env->ulSymmAlgID = SGD_SMS4_CBC;
                  return env;
              }()));
    env->ulSymmAlgID = SGD_SMS4_ECB;
    // The first form replaces the exchange pair, as the FALSE export of xpub confirms.
    ASSERT_EQ(SAR_OK, SKF_ImportECCKeyPair(c, env));
    ECCPUBLICKEYBLOB now;
    ULONG len = sizeof now;
    ASSERT_EQ(SAR_OK, SKF_ExportPublicKey(c, FALSE, reinterpret_cast<BYTE*>(&now), &len));
    EXPECT_EQ(XY(xpub), XY(now));
    // The container decrypts with the imported key.
    Bytes msg = {'k', 'e', 'y'};
    auto ct = CipherBlob(OsslSm2Encrypt(pair.p, msg));
    Bytes plain(3);
    len = 3;
    ASSERT_EQ(SAR_OK, SKF_ECCDecrypt(c, reinterpret_cast<ECCCIPHERBLOB*>(ct.data()), plain.data(), &len));
    EXPECT_EQ(msg, plain);
    // The second form replaces the signing pair: the container signs with it.
    ECCPUBLICKEYBLOB p2;
    ECCPRIVATEKEYBLOB d2;
    ASSERT_EQ(SAR_OK, SKF_GenECCKeyPairEx(c, SGD_SM2_2, &p2, &d2));
    PKey pair2(tolva_test::Sm2KeyPair(d2.PrivateKey + 32, p2.XCoordinate + 32, p2.YCoordinate + 32));
    Bytes encD2 = OsslSm4Ecb(sk, Bytes(d2.PrivateKey, d2.PrivateKey + 64));
    std::memcpy(env->cbEncryptedPriKey, encD2.data(), 64);
    env->PubKey = p2;
    // The same wrapped session key is reused, now with a new encrypted private key and public key.
    // This second form replaces the signing pair.
    ASSERT_EQ(SAR_OK, SKF_ImportECCKeyPair2(c, env));
    len = sizeof now;
    ASSERT_EQ(SAR_OK, SKF_ExportPublicKey(c, TRUE, reinterpret_cast<BYTE*>(&now), &len));
    EXPECT_EQ(XY(p2), XY(now));
    Bytes e = Sm2E(p2.XCoordinate + 32, p2.YCoordinate + 32, msg);
    ECCSIGNATUREBLOB sig;
    ASSERT_EQ(SAR_OK, SKF_ECCSignData(c, e.data(), 32, &sig));
    EXPECT_TRUE(OsslSm2VerifyMsg(pair2.p, msg, RS(sig).data()));

    // Without a session key: X ‖ Y ‖ D encrypted for the exchange key.
    ECCPUBLICKEYBLOB p3;
    ECCPRIVATEKEYBLOB d3;
    ASSERT_EQ(SAR_OK, SKF_GenECCKeyPairEx(c, SGD_SM2_2, &p3, &d3));
    PKey pair3(tolva_test::Sm2KeyPair(d3.PrivateKey + 32, p3.XCoordinate + 32, p3.YCoordinate + 32));
    Bytes xyd = XY(p3);
    xyd.insert(xyd.end(), d3.PrivateKey + 32, d3.PrivateKey + 64);
    PKey exchNow(tolva_test::Sm2PublicKey(XY(xpub)));  // the exchange pair imported above
    auto wrappedPair = CipherBlob(OsslSm2Encrypt(exchNow.p, xyd));
    std::vector<unsigned char> buf3(sizeof(ENVELOPEDKEYBLOB) + 96, 0);
    auto* env3 = reinterpret_cast<ENVELOPEDKEYBLOB*>(buf3.data());
    // An algorithm of 0 means no session key: the cipher blob carries X‖Y‖D, 96 bytes, encrypted
    // to the exchange key that is current at this point (xpub from the first import).
    env3->ulSymmAlgID = 0;
    env3->ulBits = 256;
    env3->PubKey = p3;
    std::memcpy(&env3->ECCCipherBlob, wrappedPair.data(), sizeof(ECCCIPHERBLOB) + 95);
    ASSERT_EQ(SAR_OK, SKF_ImportECCKeyPair(c, env3));
    len = sizeof now;
    ASSERT_EQ(SAR_OK, SKF_ExportPublicKey(c, FALSE, reinterpret_cast<BYTE*>(&now), &len));
    EXPECT_EQ(XY(p3), XY(now));
    auto ct3 = CipherBlob(OsslSm2Encrypt(pair3.p, msg));
    len = 3;
    ASSERT_EQ(SAR_OK, SKF_ECCDecrypt(c, reinterpret_cast<ECCCIPHERBLOB*>(ct3.data()), plain.data(), &len));
    EXPECT_EQ(msg, plain);

    // An RSA container takes no SM2 pair.
    HCONTAINER rsa = NewContainer("rsa");
    RSAPUBLICKEYBLOB rpub;
    ASSERT_EQ(SAR_OK, SKF_GenRSAKeyPair(rsa, 1024, &rpub));
    // The RSA container refuses both import forms with 1.
    EXPECT_EQ(1u, SKF_ImportECCKeyPair(rsa, env));
    EXPECT_EQ(1u, SKF_ImportECCKeyPair2(rsa, env));
}

TEST_F(SkfSm2, PointOperationsMatchOpenSsl) {
    ECCPUBLICKEYBLOB sign;
    HCONTAINER c = Sm2Container("pt", &sign);
    ASSERT_NE(nullptr, c);
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX* bc = BN_CTX_new();
    // Builds an OpenSSL point from the low 32 bytes of each coordinate. The caller owns and frees
    // the returned point.
    auto toPoint = [&](const ECCPUBLICKEYBLOB& b) {
        EC_POINT* p = EC_POINT_new(g);
        BIGNUM* x = BN_bin2bn(b.XCoordinate + 32, 32, nullptr);
        BIGNUM* y = BN_bin2bn(b.YCoordinate + 32, 32, nullptr);
        EC_POINT_set_affine_coordinates(g, p, x, y, bc);
        BN_free(x);
        BN_free(y);
        return p;
    };
    ECCPUBLICKEYBLOB p2;
    ECCPRIVATEKEYBLOB unused;
    ASSERT_EQ(SAR_OK, SKF_GenECCKeyPairEx(c, SGD_SM2_2, &p2, &unused));
    ECCPRIVATEKEYBLOB k;
    std::memset(&k, 0, sizeof k);
    k.BitLen = 256;
    // Both set bytes lie in the low 32 bytes, so the scalar OpenSSL reads from offset +32 is the
    // same one the token uses.
    k.PrivateKey[63] = 7;
    k.PrivateKey[40] = 0x31;
    ECCPUBLICKEYBLOB r;
    // With 0 as the second argument, the call computes k·P1 + P2, and the OpenSSL steps below
    // reproduce that. A value of 3 and a null output are refused further down.
    ASSERT_EQ(SAR_OK, SKF_ECCMultAdd(c, 0, &k, &sign, &p2, &r));
    // OpenSSL: k * P1 + P2.
    EC_POINT* e = EC_POINT_new(g);
    BIGNUM* kb = BN_bin2bn(k.PrivateKey + 32, 32, nullptr);
    EC_POINT* p1 = toPoint(sign);
    EC_POINT* q = toPoint(p2);
    // A null generator scalar makes EC_POINT_mul compute only k·P1.
    EC_POINT_mul(g, e, nullptr, p1, kb, bc);
    EC_POINT_add(g, e, e, q, bc);
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    EC_POINT_get_affine_coordinates(g, e, x, y, bc);
    Bytes want(64);
    // Padding to 32 bytes keeps leading zero bytes, so the result lines up with XY(r).
    BN_bn2binpad(x, want.data(), 32);
    BN_bn2binpad(y, want.data() + 32, 32);
    EXPECT_EQ(want, XY(r));
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_ECCMultAdd(c, 3, &k, &sign, &p2, &r));
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_ECCMultAdd(c, 0, &k, &sign, &p2, nullptr));

    // k * a + b modulo the order.
    ECCPRIVATEKEYBLOB a = k, b = k, out;
    a.PrivateKey[50] = 0x99;
    b.PrivateKey[33] = 0x12;
    ASSERT_EQ(SAR_OK, SKF_ECCModMultAdd(c, &k, &a, &b, &out));
    BIGNUM* ab = BN_bin2bn(a.PrivateKey + 32, 32, nullptr);
    BIGNUM* bb = BN_bin2bn(b.PrivateKey + 32, 32, nullptr);
    BIGNUM* res = BN_new();
    BN_mod_mul(res, kb, ab, EC_GROUP_get0_order(g), bc);
    BN_mod_add(res, res, bb, EC_GROUP_get0_order(g), bc);
    Bytes want2(32);
    BN_bn2binpad(res, want2.data(), 32);
    EXPECT_EQ(want2, Bytes(out.PrivateKey + 32, out.PrivateKey + 64));
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_ECCModMultAdd(c, &k, nullptr, &b, &out));
    // Every OpenSSL object created in this test is freed here.
    for (BIGNUM* n : {kb, x, y, ab, bb, res}) BN_free(n);
    EC_POINT_free(e);
    EC_POINT_free(p1);
    EC_POINT_free(q);
    BN_CTX_free(bc);
    EC_GROUP_free(g);
}

}  // namespace
}  // namespace skft

namespace skft {
namespace {

TEST_F(SkfSm2, SignHashOfTokenDigest) {
    ECCPUBLICKEYBLOB pub;
    HCONTAINER c = Sm2Container("hash", &pub);
    ASSERT_NE(nullptr, c);
    PKey opub(tolva_test::Sm2PublicKey(XY(pub)));
    Bytes msg(300, 0x77);
    // The 16-character ID is passed with length 16, without its terminator.
    unsigned char id[] = "1234567812345678";
    HANDLE h = nullptr;
    // Giving SM3 with a public key and ID makes the token's digest the same value Sm2E yields, as
    // the check after SKF_Digest confirms.
    ASSERT_EQ(SAR_OK, SKF_DigestInit(dev_, SGD_SM3, &pub, id, 16, &h));
    ECCSIGNATUREBLOB sig;
    // The hash must be finished before it can be signed.
    EXPECT_EQ(SAR_HASHOBJERR, SKF_ECCSignHash(c, TRUE, h, &sig));  // not finished
    Bytes e(32);
    ULONG el = 32;
    ASSERT_EQ(SAR_OK, SKF_Digest(h, msg.data(), ULONG(msg.size()), e.data(), &el));
    EXPECT_EQ(Sm2E(pub.XCoordinate + 32, pub.YCoordinate + 32, msg), e);
    ASSERT_EQ(SAR_OK, SKF_ECCSignHash(c, TRUE, h, &sig));
    EXPECT_TRUE(OsslSm2VerifyMsg(opub.p, msg, RS(sig).data()));
    SKF_CloseHandle(h);

    // Not SM3, or an RSA container.
    ASSERT_EQ(SAR_OK, SKF_DigestInit(dev_, SGD_SHA256, nullptr, nullptr, 0, &h));
    ASSERT_EQ(SAR_OK, SKF_Digest(h, msg.data(), ULONG(msg.size()), e.data(), &el));
    // A SHA-256 hash handle is refused with SAR_HASHOBJERR.
    EXPECT_EQ(SAR_HASHOBJERR, SKF_ECCSignHash(c, TRUE, h, &sig));
    SKF_CloseHandle(h);
    HCONTAINER rsa = NewContainer("rsa");
    RSAPUBLICKEYBLOB rp;
    ASSERT_EQ(SAR_OK, SKF_GenRSAKeyPair(rsa, 1024, &rp));
    ASSERT_EQ(SAR_OK, SKF_DigestInit(dev_, SGD_SM3, &pub, id, 16, &h));
    ASSERT_EQ(SAR_OK, SKF_Digest(h, msg.data(), ULONG(msg.size()), e.data(), &el));
    // With a valid SM3 handle, the RSA container fails instead on key type, with
    // SAR_KEYINFOTYPEERR.
    EXPECT_EQ(SAR_KEYINFOTYPEERR, SKF_ECCSignHash(rsa, TRUE, h, &sig));
    SKF_CloseHandle(h);
}

}  // namespace
}  // namespace skft

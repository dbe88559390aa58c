// RSA exports against virtual tokens, checked with OpenSSL both ways.
#include <cstring>

#include "skf_asym_util.h"

namespace skft {
namespace {

class SkfRsa : public SkfAsymTest {
protected:
    void SetUp() override {
        SkfAsymTest::SetUp();
        Open("current+nokey");
    }
    // A container with a generated signing key pair of the given length.
    HCONTAINER SignContainer(const char* name, ULONG bits, RSAPUBLICKEYBLOB* pub) {
        HCONTAINER c = NewContainer(name);
        if (!c) return nullptr;
        return SKF_GenRSAKeyPair(c, bits, pub) == SAR_OK ? c : nullptr;
    }
};

Bytes ModulusOf(const RSAPUBLICKEYBLOB& b) { return Bytes(b.Modulus + 256 - b.BitLen / 8, b.Modulus + 256); }

TEST_F(SkfRsa, SignaturesCrossVerifyWithOpenSsl) {
    for (ULONG bits : {1024u, 2048u}) {
        SCOPED_TRACE(bits);
        RSAPUBLICKEYBLOB pub;
        std::string name = "rsa" + std::to_string(bits);
        HCONTAINER c = SignContainer(name.c_str(), bits, &pub);
        ASSERT_NE(nullptr, c);
        EXPECT_EQ(bits, pub.BitLen);
        EXPECT_EQ(0x00010000u, pub.AlgID);
        const unsigned char e[4] = {0, 1, 0, 1};
        EXPECT_EQ(0, std::memcmp(e, pub.PublicExponent, 4));
        for (size_t i = 0; i < 256 - bits / 8; ++i) ASSERT_EQ(0, pub.Modulus[i]) << i;

        // Ours verified by OpenSSL: the data are a SHA-256 DigestInfo.
        Bytes msg = {'p', 'a', 'y', ' ', '1', '0', '0'};
        Bytes digest = Sha256(msg);
        Bytes block = tolva_test::Pkcs1Sha256Block(digest.data(), 128);
        Bytes info(block.end() - 51, block.end());  // DigestInfo (19) + digest (32)
        ULONG len = 0;
        ASSERT_EQ(SAR_OK, SKF_RSASignData(c, info.data(), static_cast<ULONG>(info.size()), nullptr, &len));
        ASSERT_EQ(bits / 8, len);
        Bytes sig(len);
        ASSERT_EQ(SAR_OK, SKF_RSASignData(c, info.data(), static_cast<ULONG>(info.size()), sig.data(), &len));
        PKey opub(tolva_test::RsaPublicKey(ModulusOf(pub)));
        EXPECT_TRUE(OsslRsaVerifySha256(opub.p, digest, sig));
        EXPECT_EQ(SAR_OK, SKF_RSAVerify(dev_, &pub, info.data(), static_cast<ULONG>(info.size()), sig.data(), len));

        // OpenSSL's signature verified by us; a signature of another key is 2.
        PKey other(OsslRsaGenerate(bits));
        Bytes osig = OsslRsaSignSha256(other.p, digest);
        RSAPUBLICKEYBLOB otherPub = RsaPubBlob(OsslRsaModulus(other.p));
        EXPECT_EQ(SAR_OK, SKF_RSAVerify(dev_, &otherPub, info.data(), static_cast<ULONG>(info.size()), osig.data(),
                                        static_cast<ULONG>(osig.size())));
        EXPECT_EQ(2u, SKF_RSAVerify(dev_, &pub, info.data(), static_cast<ULONG>(info.size()), osig.data(),
                                    static_cast<ULONG>(osig.size())));
    }
}

TEST_F(SkfRsa, SignDataLengthRules) {
    RSAPUBLICKEYBLOB pub;
    HCONTAINER c = SignContainer("lens", 1024, &pub);
    ASSERT_NE(nullptr, c);
    PKey opub(tolva_test::RsaPublicKey(ModulusOf(pub)));
    Bytes data(200, 0x5A);
    struct Case {
        ULONG dataLen, sigCap;
        ULONG expect;
    } cases[] = {
        {117, 128, 2},                  // not shorter than the key length - 11
        {116, 128, SAR_OK},             // the longest that is signed
        {1, 128, SAR_OK},
        {20, 127, SAR_INDATALENERR},    // signature buffer too small
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.dataLen);
        Bytes sig(256);
        ULONG len = k.sigCap;
        ASSERT_EQ(k.expect, SKF_RSASignData(c, data.data(), k.dataLen, sig.data(), &len));
        if (k.expect != SAR_OK) continue;
        ASSERT_EQ(128u, len);
        // The signature opens to the data under PKCS#1 type 1.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(opub.p, nullptr);
        Bytes rec(128);
        size_t n = rec.size();
        ASSERT_EQ(1, EVP_PKEY_verify_recover_init(ctx));
        ASSERT_EQ(1, EVP_PKEY_verify_recover(ctx, rec.data(), &n, sig.data(), len));
        EVP_PKEY_CTX_free(ctx);
        EXPECT_EQ(Bytes(data.begin(), data.begin() + k.dataLen), Bytes(rec.begin(), rec.begin() + long(n)));
    }
}

TEST_F(SkfRsa, WrongContainersAndKeys) {
    // An SM2 container and an empty one are not RSA: 1.
    HCONTAINER sm2 = NewContainer("sm2");
    ASSERT_NE(nullptr, sm2);
    ECCPUBLICKEYBLOB ep;
    ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(sm2, SGD_SM2_1, &ep));
    HCONTAINER empty = NewContainer("empty");
    ASSERT_NE(nullptr, empty);
    Bytes data(20, 1), sig(256);
    ULONG len = 256;
    EXPECT_EQ(1u, SKF_RSASignData(sm2, data.data(), 20, sig.data(), &len));
    EXPECT_EQ(1u, SKF_RSASignData(empty, data.data(), 20, sig.data(), &len));
    // 15 is the SM2 marker, not an RSA length.
    RSAPUBLICKEYBLOB pub;
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_GenRSAKeyPair(empty, 15, &pub));
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_RSASignData(nullptr, data.data(), 20, sig.data(), &len));
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_RSASignData(sm2, data.data(), 20, sig.data(), nullptr));
}

TEST_F(SkfRsa, ExternalKeyGenerationAndOperations) {
    RSAPRIVATEKEYBLOB pri;
    EXPECT_EQ(SAR_MODULUSLENERR, SKF_GenExtRSAKey(dev_, 1536, &pri));
    for (ULONG bits : {1024u, 2048u}) {
        SCOPED_TRACE(bits);
        ASSERT_EQ(SAR_OK, SKF_GenExtRSAKey(dev_, bits, &pri));
        const size_t K = bits / 8, H = K / 2;
        EXPECT_EQ(bits, pri.BitLen);
        EXPECT_NE(0, pri.Modulus[256 - K] & 0x80);  // the modulus has its full length
        for (size_t i = 0; i < 256 - K; ++i) ASSERT_EQ(0, pri.Modulus[i]);
        for (BYTE b : pri.PrivateExponent) ASSERT_EQ(0, b);
        // The key as OpenSSL sees it (CRT parts; d derived from p and q).
        Bytes crt(pri.Modulus + 256 - K, pri.Modulus + 256);
        for (const BYTE* f : {pri.Prime1, pri.Prime2, pri.Prime1Exponent, pri.Prime2Exponent, pri.Coefficient})
            crt.insert(crt.end(), f + 128 - H, f + 128);
        PKey key(tolva_test::RsaKeyPairFromCrt(crt.data(), bits));
        ASSERT_NE(nullptr, key.p);

        // Raw private operation = OpenSSL's signature of the same block.
        Bytes digest = Sha256(Bytes{1, 2, 3});
        Bytes block = tolva_test::Pkcs1Sha256Block(digest.data(), K);
        ULONG len = 0;
        ASSERT_EQ(SAR_OK, SKF_ExtRSAPriKeyOperation(dev_, &pri, block.data(), ULONG(K), nullptr, &len));
        ASSERT_EQ(K, len);
        Bytes out(K);
        ASSERT_EQ(SAR_OK, SKF_ExtRSAPriKeyOperation(dev_, &pri, block.data(), ULONG(K), out.data(), &len));
        EXPECT_EQ(OsslRsaSignSha256(key.p, digest), out);

        // Raw public operation: the signature opens to the block; an
        // OpenSSL PKCS#1 ciphertext opens to a type-2 block of the message.
        RSAPUBLICKEYBLOB pub = RsaPubBlob(OsslRsaModulus(key.p));
        len = 0;
        ASSERT_EQ(SAR_OK, SKF_ExtRSAPubKeyOperation(dev_, &pub, out.data(), ULONG(K), nullptr, &len));
        EXPECT_EQ(K, len);
        Bytes opened(K);
        ASSERT_EQ(SAR_OK, SKF_ExtRSAPubKeyOperation(dev_, &pub, out.data(), ULONG(K), opened.data(), &len));
        EXPECT_EQ(block, opened);
        // A type-2 block is encrypted; OpenSSL decrypts it.
        Bytes t2(K, 0x33);
        t2[0] = 0;
        t2[1] = 2;
        t2[K - 5] = 0;
        ASSERT_EQ(SAR_OK, SKF_ExtRSAPubKeyOperation(dev_, &pub, t2.data(), ULONG(K), opened.data(), &len));
        EXPECT_EQ(Bytes(4, 0x33), OsslRsaDecrypt(key.p, opened));
    }
}

TEST_F(SkfRsa, PublicBlobWithOtherExponentIsRefused) {
    PKey key(OsslRsaGenerate(1024, 3));
    RSAPUBLICKEYBLOB pub = RsaPubBlob(OsslRsaModulus(key.p));
    pub.PublicExponent[1] = 0;
    pub.PublicExponent[3] = 3;
    Bytes data(16, 7), sig(128, 1), out(128);
    ULONG len = 128;
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_RSAVerify(dev_, &pub, data.data(), 16, sig.data(), 128));
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_ExtRSAPubKeyOperation(dev_, &pub, sig.data(), 128, out.data(), &len));
    RSAPUBLICKEYBLOB gen;
    HCONTAINER c = SignContainer("exp", 1024, &gen);
    ASSERT_NE(nullptr, c);
    HANDLE hKey = nullptr;
    len = 128;
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_RSAExportSessionKey(c, SGD_SMS4_ECB, &pub, out.data(), &len, &hKey));
    EXPECT_EQ(nullptr, hKey);
}

TEST_F(SkfRsa, SessionKeyExportAlgorithms) {
    RSAPUBLICKEYBLOB gen;
    HCONTAINER c = SignContainer("sess", 1024, &gen);
    ASSERT_NE(nullptr, c);
    PKey key(OsslRsaGenerate(2048));
    RSAPUBLICKEYBLOB pub = RsaPubBlob(OsslRsaModulus(key.p));
    struct Case {
        ULONG alg;
        ULONG expect;
        size_t keyLen;
    } cases[] = {
        {0x403, 1, 0}, {0x410, 1, 0}, {0x2001, 1, 0},
        {SGD_SMS4_ECB, SAR_OK, 16}, {SGD_SM1_CBC, SAR_OK, 16}, {0x801, SAR_OK, 8}, {0x1002, SAR_OK, 24},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.alg);
        Bytes out(256);
        ULONG len = 256;
        HANDLE hKey = nullptr;
        ASSERT_EQ(k.expect, SKF_RSAExportSessionKey(c, k.alg, &pub, out.data(), &len, &hKey));
        if (k.expect != SAR_OK) {
            EXPECT_EQ(nullptr, hKey);
            continue;
        }
        ASSERT_EQ(256u, len);
        Bytes plain = OsslRsaDecrypt(key.p, out);
        ASSERT_EQ(k.keyLen, plain.size());
        // The handle holds the same key.
        void* obj = nullptr;
        ASSERT_TRUE(lookup_handle(&g_HandleTable, reinterpret_cast<SKF_HANDLE_VALUE>(hKey), KEY_CTX, &obj));
        auto* kc = static_cast<tagKeyCtx*>(obj);
        EXPECT_EQ(k.alg, kc->ulAlgID);
        EXPECT_EQ(plain, Bytes(kc->bKey, kc->bKey + kc->ulKeyLen));
        EXPECT_EQ(SAR_OK, SKF_CloseHandle(hKey));
    }
    // A short output buffer: the length needed, no handle.
    Bytes out(255);
    ULONG len = 255;
    HANDLE hKey = nullptr;
    EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_RSAExportSessionKey(c, SGD_SMS4_ECB, &pub, out.data(), &len, &hKey));
    EXPECT_EQ(256u, len);
    EXPECT_EQ(nullptr, hKey);
}

// The decrypted private key replaces the exchange pair: the container then
// signs and decrypts with it.
TEST_F(SkfRsa, ImportedKeyPairSignsAndDecrypts) {
    RSAPUBLICKEYBLOB signPub;
    HCONTAINER c = SignContainer("imp", 1024, &signPub);
    ASSERT_NE(nullptr, c);
    PKey signKey(tolva_test::RsaPublicKey(ModulusOf(signPub)));
    Bytes sk(16);
    for (size_t i = 0; i < sk.size(); ++i) sk[i] = static_cast<unsigned char>(0xA0 + i);
    Bytes wrapped = OsslRsaEncrypt(signKey.p, sk);
    ASSERT_EQ(128u, wrapped.size());

    for (unsigned bits : {1024u, 2048u}) {
        SCOPED_TRACE(bits);
        PKey imported(OsslRsaGenerate(bits));
        Bytes der = OsslRsaPrivateDer(imported.p);
        der.resize((der.size() + 15) / 16 * 16, 0);
        Bytes enc = OsslSm4Ecb(sk, der);
        ASSERT_EQ(SAR_OK, SKF_ImportRSAKeyPair(c, SGD_SMS4_ECB, wrapped.data(), ULONG(wrapped.size()), enc.data(),
                                               ULONG(enc.size())));
        // The exchange public key is the imported one.
        RSAPUBLICKEYBLOB exch;
        ULONG len = sizeof exch;
        ASSERT_EQ(SAR_OK, SKF_ExportPublicKey(c, FALSE, reinterpret_cast<BYTE*>(&exch), &len));
        EXPECT_EQ(OsslRsaModulus(imported.p), ModulusOf(exch));
        // The signing pair is untouched.
        RSAPUBLICKEYBLOB sign2;
        len = sizeof sign2;
        ASSERT_EQ(SAR_OK, SKF_ExportPublicKey(c, TRUE, reinterpret_cast<BYTE*>(&sign2), &len));
        EXPECT_EQ(ModulusOf(signPub), ModulusOf(sign2));

        // Decrypting with it: a session key wrapped by OpenSSL comes back.
        Bytes sk2(16, 0x42);
        Bytes w2 = OsslRsaEncrypt(imported.p, sk2);
        HANDLE hKey = nullptr;
        ASSERT_EQ(SAR_OK, SKF_ImportSessionKey(c, SGD_SMS4_CBC, w2.data(), ULONG(w2.size()), &hKey));
        void* obj = nullptr;
        ASSERT_TRUE(lookup_handle(&g_HandleTable, reinterpret_cast<SKF_HANDLE_VALUE>(hKey), KEY_CTX, &obj));
        auto* kc = static_cast<tagKeyCtx*>(obj);
        EXPECT_EQ(sk2, Bytes(kc->bKey, kc->bKey + kc->ulKeyLen));
        SKF_CloseHandle(hKey);

        // Signing with it on the token (exchange set) verifies with OpenSSL.
        Bytes digest = Sha256(Bytes{9, 9});
        Bytes block = tolva_test::Pkcs1Sha256Block(digest.data(), bits / 8);
        Bytes sig(256);
        unsigned int sigLen = 256;
        ASSERT_EQ(0u, FSP_RSAPriKeyOperate(BspContainer(c), 1, block.data(), bits / 8, sig.data(), &sigLen, nullptr));
        sig.resize(sigLen);
        EXPECT_TRUE(OsslRsaVerifySha256(imported.p, digest, sig));
    }

    // An exponent other than 65537 and a wrong session key are refused.
    PKey e3(OsslRsaGenerate(1024, 3));
    Bytes der = OsslRsaPrivateDer(e3.p);
    der.resize((der.size() + 15) / 16 * 16, 0);
    Bytes enc = OsslSm4Ecb(sk, der);
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_ImportRSAKeyPair(c, SGD_SMS4_ECB, wrapped.data(), ULONG(wrapped.size()),
                                                        enc.data(), ULONG(enc.size())));
    Bytes bad = OsslSm4Ecb(Bytes(16, 0x11), der);
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_ImportRSAKeyPair(c, SGD_SMS4_ECB, wrapped.data(), ULONG(wrapped.size()),
                                                        bad.data(), ULONG(bad.size())));
    EXPECT_EQ(1u, SKF_ImportRSAKeyPair(c, 0x1234, wrapped.data(), ULONG(wrapped.size()), enc.data(),
                                       ULONG(enc.size())));
}

TEST_F(SkfRsa, CombinedHashAndSign) {
    RSAPUBLICKEYBLOB pub;
    HCONTAINER c = SignContainer("ex", 2048, &pub);
    ASSERT_NE(nullptr, c);
    PKey opub(tolva_test::RsaPublicKey(ModulusOf(pub)));
    Bytes msg(300, 0x61);  // more than two digest blocks of the token
    ULONG len = 256;
    Bytes sig(256);
    ASSERT_EQ(SAR_OK, SKF_RSASignDataEx(c, SGD_SHA256, msg.data(), ULONG(msg.size()), sig.data(), &len));
    ASSERT_EQ(256u, len);
    EXPECT_TRUE(OsslRsaVerifySha256(opub.p, Sha256(msg), sig));
    // Without a PIN cached in this process: not logged in.
    g_bIsCachePIN = 0;
    EXPECT_EQ(SAR_USER_NOT_LOGGED_IN,
              SKF_RSASignDataEx(c, SGD_SHA256, msg.data(), ULONG(msg.size()), sig.data(), &len));
}

}  // namespace
}  // namespace skft

namespace skft {
namespace {

// A digest the token's engine computed (COS version 64 and above) is signed
// by the token after it; the hash handle's rules come first.
TEST_F(SkfRsa, SignHashOfTokenDigest) {
    RSAPUBLICKEYBLOB pub;
    HCONTAINER c = SignContainer("hash", 1024, &pub);
    ASSERT_NE(nullptr, c);
    PKey opub(tolva_test::RsaPublicKey(ModulusOf(pub)));
    Bytes msg(150, 0x21);
    HANDLE h = nullptr;
    ASSERT_EQ(SAR_OK, SKF_DigestInit(dev_, SGD_SHA256, nullptr, nullptr, 0, &h));
    Bytes sig(128);
    ULONG len = 128;
    EXPECT_EQ(SAR_HASHOBJERR, SKF_RSASignHash(c, TRUE, h, sig.data(), &len));  // not finished
    Bytes dg(32);
    ULONG dl = 32;
    ASSERT_EQ(SAR_OK, SKF_Digest(h, msg.data(), ULONG(msg.size()), dg.data(), &dl));
    EXPECT_EQ(Sha256(msg), dg);
    len = 0;
    ASSERT_EQ(SAR_OK, SKF_RSASignHash(c, TRUE, h, nullptr, &len));
    EXPECT_EQ(128u, len);
    ASSERT_EQ(SAR_OK, SKF_RSASignHash(c, TRUE, h, sig.data(), &len));
    EXPECT_TRUE(OsslRsaVerifySha256(opub.p, dg, sig));
    SKF_CloseHandle(h);

    // SM3 is refused; so is a container of the other family.
    ASSERT_EQ(SAR_OK, SKF_DigestInit(dev_, SGD_SM3, nullptr, nullptr, 0, &h));
    ASSERT_EQ(SAR_OK, SKF_Digest(h, msg.data(), ULONG(msg.size()), dg.data(), &dl));
    EXPECT_EQ(SAR_HASHOBJERR, SKF_RSASignHash(c, TRUE, h, sig.data(), &len));
    SKF_CloseHandle(h);
    HCONTAINER sm2 = NewContainer("sm2");
    ECCPUBLICKEYBLOB ep;
    ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(sm2, SGD_SM2_1, &ep));
    ASSERT_EQ(SAR_OK, SKF_DigestInit(dev_, SGD_SHA1, nullptr, nullptr, 0, &h));
    ASSERT_EQ(SAR_OK, SKF_Digest(h, msg.data(), ULONG(msg.size()), dg.data(), &dl));
    EXPECT_EQ(SAR_KEYINFOTYPEERR, SKF_RSASignHash(sm2, TRUE, h, sig.data(), &len));
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_RSASignHash(c, TRUE, nullptr, sig.data(), &len));
    SKF_CloseHandle(h);
}

}  // namespace
}  // namespace skft

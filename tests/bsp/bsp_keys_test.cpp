// Key pairs, certificates and key files of containers on each card profile.
#include <cstring>
#include <string>
#include <vector>

#include "BSPProvider_ECC.h"
#include "KeyPair.h"
#include "bsp_fixture.h"
#include "bsp_openssl.h"

namespace bsptest {
namespace {

// Fixture run once per card profile given to INSTANTIATE_TEST_SUITE_P below; each test starts with
// the user PIN verified and an empty container "c1" open in con_.
class Keys : public TokenTest {
protected:
    // The profile string from GetParam picks the emulated card; a failed ASSERT here stops the
    // test before its body runs.
    void SetUp() override {
        TokenTest::SetUp();
        ASSERT_TRUE(Open(GetParam()));
        ASSERT_EQ(0u, BSP_VerifyPIN(dev_, 1, 0, reinterpret_cast<const unsigned char*>(kUserPin), 8));
        ASSERT_EQ(0u, BSP_CreateContainer(dev_, "c1", &con_));
    }
    // The container handle is freed before the base tear-down runs.
    void TearDown() override {
        if (con_) BSP_FreeContainer(con_);
        TokenTest::TearDown();
    }
    // Profiles whose COS version is below 0x40; the tests use it to skip the file-ID expectations
    // that only hold for pre-created private-key files.
    bool Legacy() const { return dev_->ulCOSVersion < 0x40; }
    // Stays null until BSP_CreateContainer succeeds, so TearDown only frees a real handle.
    HCONTAINER con_ = nullptr;
};

// Key spec 2 is the signing set and spec 1 the exchange set, as the file-ID fields checked after
// each call show.
TEST_P(Keys, GenerationReusesFilesAndRecordsLengths) {
    ASSERT_EQ(0u, BSP_GenerateKeyPair(con_, 1024, 2));
    uint32_t bits = 0;
    ASSERT_EQ(0u, BSP_GetKeyLen(con_, 2, &bits));
    EXPECT_EQ(1024u, bits);
    ASSERT_EQ(0u, BSP_GetKeyLen(con_, 1, &bits));
    // The untouched exchange set reports 0 bits, not an error.
    EXPECT_EQ(0u, bits);
    const uint8_t pub = con_->bSignPublicKeyFileID, pri = con_->bSignPrivateKeyFileID;
    ASSERT_NE(0, pub);
    ASSERT_NE(0, pri);
    if (!Legacy()) {
        EXPECT_EQ(0x11, pri);  // first free odd pre-created file
    }

    // The same set again: the public file (and a legacy private file) is reused.
    ClearTrace();
    // Regenerating the same set keeps the public file ID; on the plain profile the trace holds
    // exactly one 80EE command naming that public file.
    ASSERT_EQ(0u, BSP_GenerateKeyPair(con_, 1024, 2));
    EXPECT_EQ(pub, con_->bSignPublicKeyFileID);
    if (Plain()) {
        EXPECT_EQ(1u, Commands("80EE000102" + vt::ToHex({0, pub})).size());
    }
    if (Legacy()) {
        EXPECT_EQ(pri, con_->bSignPrivateKeyFileID);
    }

    // The table on the token says the same as the handle.
    HCONTAINER found = nullptr;
    // BSP_FindContainer reads the container table back from the token, so these checks prove the
    // IDs and the 1024 length were written, not only kept in the handle.
    ASSERT_EQ(0u, BSP_FindContainer(dev_, "c1", &found));
    EXPECT_EQ(con_->bSignPublicKeyFileID, found->bSignPublicKeyFileID);
    EXPECT_EQ(con_->bSignPrivateKeyFileID, found->bSignPrivateKeyFileID);
    EXPECT_EQ(1024, found->wSignKeyLen);
    BSP_FreeContainer(found);

    // 15 is the length code used throughout this file for SM2; BSP_GetKeyLen turns it into 256
    // bits, and with an SM2 exchange pair the container type reads 2.
    ASSERT_EQ(0u, BSP_GenerateKeyPair(con_, 15, 1));
    ASSERT_EQ(0u, BSP_GetKeyLen(con_, 1, &bits));
    EXPECT_EQ(256u, bits);
    unsigned char type = 0;
    ASSERT_EQ(0u, BSP_GetContainerType(con_, &type));
    EXPECT_EQ(2, type);

    // Deleting the signing set clears both its recorded length and its public file ID.
    ASSERT_EQ(0u, BSP_DeleteKeySet(con_, 2));
    ASSERT_EQ(0u, BSP_GetKeyLen(con_, 2, &bits));
    EXPECT_EQ(0u, bits);
    EXPECT_EQ(0, con_->bSignPublicKeyFileID);

    // All three refusals give 0x8000000E: a 4096-bit request, key spec 3, and a 192-byte public
    // operation on the exchange set, which holds the SM2 key here.
    EXPECT_EQ(0x8000000Eu, BSP_GenerateKeyPair(con_, 4096, 2));
    EXPECT_EQ(0x8000000Eu, BSP_GenerateKeyPair(con_, 1024, 3));
    unsigned char in[192] = {0}, out[256];
    uint32_t outLen = sizeof(out);
    EXPECT_EQ(0x8000000Eu, BSP_RSAPubKeyOperate(con_, 1, in, sizeof(in), out, &outLen));
}

// 2048-bit private keys take odd files starting at 0x1B: the exchange key gets 0x1B, so the next
// signing key skips to 0x1D.
TEST_P(Keys, Rsa2048TakesTheFirstFreeOddFileFrom1B) {
    if (Legacy()) GTEST_SKIP() << "no pre-created private-key files below COS 0x40";
    ASSERT_EQ(0u, BSP_GenerateKeyPair(con_, 2048, 1));
    EXPECT_EQ(0x1B, con_->bExchangePrivateKeyFileID);
    ASSERT_EQ(0u, BSP_GenerateKeyPair(con_, 2048, 2));
    EXPECT_EQ(0x1D, con_->bSignPrivateKeyFileID);
}

// BSP_CERT_AREA - 2 bytes is the largest certificate accepted; one byte more is refused with
// 0x8000000E.
TEST_P(Keys, CertificateArea) {
    std::vector<unsigned char> cert(BSP_CERT_AREA - 2);
    // A non-repeating byte pattern, so a shifted or truncated read-back fails the comparison.
    for (size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<unsigned char>(i * 13 + 1);
    EXPECT_EQ(0x8000000Eu, BSP_ImportCert(con_, 2, cert.data(), BSP_CERT_AREA - 1));
    ASSERT_EQ(0u, BSP_ImportCert(con_, 2, cert.data(), cert.size()));
    uint32_t len = 0;
    // A null buffer only asks for the length.
    ASSERT_EQ(0u, BSP_ExportCert(con_, 2, nullptr, &len));
    EXPECT_EQ(cert.size(), len);  // the length prefix is not counted
    std::vector<unsigned char> back(cert.size());
    len = back.size() - 1;
    // One byte short gives 0x8000000C and still writes the needed length into len, which the next
    // call reuses.
    EXPECT_EQ(0x8000000Cu, BSP_ExportCert(con_, 2, back.data(), &len));
    EXPECT_EQ(cert.size(), len);
    ASSERT_EQ(0u, BSP_ExportCert(con_, 2, back.data(), &len));
    EXPECT_EQ(cert, back);

    // A shorter certificate replaces it in the same file.
    const uint8_t id = con_->bSignCertificateFileID;
    // The 100-byte import goes into the existing file, and the export then reports 100, not the
    // old length.
    ASSERT_EQ(0u, BSP_ImportCert(con_, 2, cert.data(), 100));
    EXPECT_EQ(id, con_->bSignCertificateFileID);
    len = back.size();
    ASSERT_EQ(0u, BSP_ExportCert(con_, 2, back.data(), &len));
    EXPECT_EQ(100u, len);
    EXPECT_TRUE(std::equal(cert.begin(), cert.begin() + 100, back.begin()));
    // No exchange certificate.
    len = back.size();
    // No exchange certificate was imported, so any export of spec 1 must fail.
    EXPECT_NE(0u, BSP_ExportCert(con_, 1, back.data(), &len));
}

TEST_P(Keys, GeneratedRsaKeySignsForOpenSSL) {
    for (uint32_t bits : {1024u, 2048u}) {
        SCOPED_TRACE(bits);
        ASSERT_EQ(0u, BSP_GenerateKeyPair(con_, bits, 2));
        std::vector<unsigned char> pub(600);
        uint32_t len = pub.size();
        // Part 0 is the public half (imports below use 0 for public, 1 for private); 600 bytes
        // leaves room for a 256-byte modulus plus the record around it.
        ASSERT_EQ(0u, BSP_ExportKey(con_, 2, 0, pub.data(), &len));
        pub.resize(len);
        Bytes n = RsaModulusFromRecord(pub, bits / 8);
        ASSERT_EQ(bits / 8, n.size());

        const std::string msg = "data signed by the token";
        // The block is padded to the full modulus length because FSP_RSAPriKeyOperate does a raw
        // private operation; its output is the finished signature.
        Bytes block = Pkcs1Sha256Block(msg, bits / 8);
        Bytes sig(bits / 8);
        unsigned int sigLen = sig.size();
        ASSERT_EQ(0u, FSP_RSAPriKeyOperate(con_, 2, block.data(), block.size(), sig.data(), &sigLen, nullptr));
        ASSERT_EQ(bits / 8, sigLen);
        EXPECT_TRUE(RsaVerifySha256(n, msg, sig));
        // Flipping one bit must make verification fail, which shows the verifier is not accepting
        // everything.
        sig[5] ^= 1;
        EXPECT_FALSE(RsaVerifySha256(n, msg, sig));
    }
}

TEST_P(Keys, GeneratedSm2KeySignsForOpenSSL) {
    ASSERT_EQ(0u, BSP_GenerateKeyPair(con_, 15, 2));
    std::vector<unsigned char> pub(100);
    uint32_t len = pub.size();
    ASSERT_EQ(0u, BSP_ExportKey(con_, 2, 0, pub.data(), &len));
    pub.resize(len);
    Bytes xy = Sm2PointFromRecord(pub);
    ASSERT_EQ(64u, xy.size());

    // BSP_ECC_SignData signs the 32-byte digest as given; the signature is 64 bytes.
    Bytes digest(32);
    for (int i = 0; i < 32; ++i) digest[i] = static_cast<unsigned char>(0xA0 + i);
    unsigned char sig[64];
    uint32_t sigLen = sizeof(sig);
    ASSERT_EQ(0u, BSP_ECC_SignData(con_, 2, digest.data(), 32, sig, &sigLen));
    ASSERT_EQ(64u, sigLen);
    EXPECT_TRUE(Sm2VerifyDigest(xy, digest, Bytes(sig, sig + 64)));
    digest[0] ^= 1;
    EXPECT_FALSE(Sm2VerifyDigest(xy, digest, Bytes(sig, sig + 64)));

    // The token's own verification agrees.
    digest[0] ^= 1;
    // Verification takes the device and an explicit 64-byte public point, not a container key.
    EXPECT_EQ(0u, BSP_ECC_VerifySign(dev_, xy.data(), 64, digest.data(), 32, sig, 64));
}

TEST_P(Keys, ImportedSm2KeyDecryptsOpenSSLCiphertext) {
    Bytes d, xy;
    ASSERT_TRUE(Sm2NewKey(&d, &xy));
    Bytes priRec = Sm2PrivateRecord(d), pubRec = Sm2PublicRecord(xy);
    // Public half (part 0) first, then private (part 1), both with length code 15.
    ASSERT_EQ(0u, BSP_ImportKey(con_, 1, 0, pubRec.data(), pubRec.size(), 15));
    ASSERT_EQ(0u, BSP_ImportKey(con_, 1, 1, priRec.data(), priRec.size(), 15));
    uint32_t bits = 0;
    ASSERT_EQ(0u, BSP_GetKeyLen(con_, 1, &bits));
    EXPECT_EQ(256u, bits);
    if (!Legacy()) {
        // Imported private keys land on even files, unlike the odd files generation uses (0x11,
        // 0x1B, 0x1D).
        EXPECT_EQ(0, con_->bExchangePrivateKeyFileID % 2);  // importable files are even
    }

    const std::string msg = "a message for the imported key, longer than one block of 32 bytes";
    Bytes ct = Sm2EncryptRaw(xy, msg);  // C1 || C2 || C3
    // The ciphertext is the message length plus 96 bytes of C1 and C3 around C2.
    ASSERT_EQ(msg.size() + 96, ct.size());
    std::vector<unsigned char> pt(ct.size());
    uint32_t ptLen = pt.size();
    // ptLen comes back as the plaintext length, smaller than the ct-sized buffer.
    ASSERT_EQ(0u, BSP_ECC_AsyDecrypt(con_, 1, ct.data(), ct.size(), pt.data(), &ptLen));
    EXPECT_EQ(msg, std::string(pt.begin(), pt.begin() + ptLen));
}

// An RSA pair made by OpenSSL and imported as records decrypts (raw private
// operation) what OpenSSL encrypted to its public half.
TEST_P(Keys, ImportedRsaKeyDecryptsOpenSSLCiphertext) {
    for (unsigned bits : {1024u, 2048u}) {
        SCOPED_TRACE(bits);
        Bytes pubRec, priRec, n;
        ASSERT_TRUE(RsaNewKey(bits, &pubRec, &priRec, &n));
        // The private record is 2.5 modulus lengths plus 10: 1024 bits gives 128*5/2+10 = 330
        // bytes, 2048 bits gives 650.
        ASSERT_EQ(bits / 8 * 5 / 2 + 10, priRec.size());
        ASSERT_EQ(0u, BSP_ImportKey(con_, 1, 0, pubRec.data(), pubRec.size(), bits));
        ASSERT_EQ(0u, BSP_ImportKey(con_, 1, 1, priRec.data(), priRec.size(), bits));
        uint32_t got = 0;
        ASSERT_EQ(0u, BSP_GetKeyLen(con_, 1, &got));
        EXPECT_EQ(bits, got);
        if (!Legacy()) {
            EXPECT_EQ(0, con_->bExchangePrivateKeyFileID % 2);  // importable files are even
        }

        const std::string msg = "session key material for the imported pair";
        Bytes ct = RsaEncryptPkcs1(n, msg);
        ASSERT_EQ(bits / 8, ct.size());
        Bytes em(bits / 8);
        unsigned int emLen = em.size();
        // A raw private operation returns the whole PKCS#1 v1.5 encoded block, whose layout the
        // checks below walk.
        ASSERT_EQ(0u, FSP_RSAPriKeyOperate(con_, 1, ct.data(), ct.size(), em.data(), &emLen, nullptr));
        ASSERT_EQ(bits / 8, emLen);
        // 00 02 nonzero padding 00 message
        EXPECT_EQ(0x00, em[0]);
        EXPECT_EQ(0x02, em[1]);
        // At least 11 bytes of overhead must precede the message, so the zero separator index
        // below stays inside the block.
        ASSERT_GT(em.size(), msg.size() + 11);
        EXPECT_EQ(0x00, em[em.size() - msg.size() - 1]);
        EXPECT_EQ(msg, std::string(em.end() - msg.size(), em.end()));

        // The token's public operation with the imported half agrees with OpenSSL's key.
        std::vector<unsigned char> enc(bits / 8);
        uint32_t encLen = enc.size();
        // Re-encrypting the recovered block with the imported public half must give back OpenSSL's
        // ciphertext byte for byte.
        ASSERT_EQ(0u, BSP_RSAPubKeyOperate(con_, 1, em.data(), emLen, enc.data(), &encLen));
        EXPECT_EQ(ct, Bytes(enc.begin(), enc.begin() + encLen));
    }
}

// An SM2 signing pair imported as records: the container records its key
// length (type SM2), and the key signs what OpenSSL verifies.
TEST_P(Keys, ImportedSm2SigningPairIsRecorded) {
    Bytes d, xy;
    ASSERT_TRUE(Sm2NewKey(&d, &xy));
    Bytes priRec = Sm2PrivateRecord(d), pubRec = Sm2PublicRecord(xy);
    ASSERT_EQ(0u, BSP_ImportKey(con_, 2, 0, pubRec.data(), pubRec.size(), 15));
    ASSERT_EQ(0u, BSP_ImportKey(con_, 2, 1, priRec.data(), priRec.size(), 15));
    // The container stores the code 15, while BSP_GetKeyLen reports 256.
    EXPECT_EQ(15, con_->wSignKeyLen);
    uint32_t bits = 0;
    ASSERT_EQ(0u, BSP_GetKeyLen(con_, 2, &bits));
    EXPECT_EQ(256u, bits);

    // As another caller finds it on the token.
    HCONTAINER found = nullptr;
    // A fresh handle read from the token table, so the checks below see what another caller would
    // see.
    ASSERT_EQ(0u, BSP_FindContainer(dev_, "c1", &found));
    EXPECT_EQ(15, found->wSignKeyLen);
    EXPECT_EQ(0, found->wExchangeKeyLen);
    unsigned char type = 0;
    ASSERT_EQ(0u, BSP_GetContainerType(found, &type));
    EXPECT_EQ(2, type);
    EXPECT_FALSE(bIsEmptyContainer(found));

    Bytes digest(32);
    for (int i = 0; i < 32; ++i) digest[i] = static_cast<unsigned char>(0x51 * i + 7);
    unsigned char sig[64];
    uint32_t sigLen = sizeof(sig);
    // Signing through the found handle shows the table record alone is enough to reach the private
    // key.
    ASSERT_EQ(0u, BSP_ECC_SignData(found, 2, digest.data(), 32, sig, &sigLen));
    ASSERT_EQ(64u, sigLen);
    EXPECT_TRUE(Sm2VerifyDigest(xy, digest, Bytes(sig, sig + 64)));
    BSP_FreeContainer(found);
}

// Once the identifier counter has run out, files freed by deletions are
// used again; identifiers that the container table names stay taken even
// when their file is gone; the counter file is left as it is.
TEST_P(Keys, FreedPublicIdentifiersAreReusedAfterTheCounterRunsOut) {
    // Reads the two-byte counter in file 0x0004 big-endian in its own transaction; bytes 00 F8
    // give 0xF8.
    auto counter = [&]() {
        CBSPTransaction t(dev_);
        unsigned char b[2] = {0};
        unsigned int len = 2;
        EXPECT_EQ(0u, FSP_ReadBinary(dev_, 0x0004, 0, b, &len));
        return b[0] << 8 | b[1];
    };
    // A file exists when selecting its ID returns 0x9000.
    auto exists = [&](uint8_t id) {
        CBSPTransaction t(dev_);
        return ASP_SelectFile(static_cast<HTOKEN>(dev_->hToken), id) == 0x9000;
    };
    std::vector<unsigned char> cert(120, 0x5A);
    // A certificate while the counter works, then the counter runs out.
    ASSERT_EQ(0u, BSP_ImportCert(con_, 2, cert.data(), cert.size()));
    const uint8_t early = con_->bSignCertificateFileID;
    {
        CBSPTransaction t(dev_);
        // Writes 0xF8 into the counter; the checks after both rounds expect it to stay 0xF8 while
        // identifiers keep being handed out.
        ASSERT_EQ(0u, SetCurrentFileID(dev_, 0xF8));
    }
    // A record naming an identifier whose file is missing keeps it taken.
    uint8_t named = 0;
    // Finds the first absent ID from 0x07 upward that is not the early certificate's, to be named
    // in the table without a file behind it.
    for (uint8_t id = 0x07; id < 0xF0 && !named; ++id)
        if (id != early && !exists(id)) named = id;
    ASSERT_NE(0, named);
    HCONTAINER holder = nullptr;
    ASSERT_EQ(0u, BSP_CreateContainer(dev_, "holder", &holder));
    {
        CBSPTransaction t(dev_);
        tagCONTAINER tab[6];
        uint32_t n = 6;
        // The table holds exactly c1 and holder; holder's record is changed, and a record whose 64
        // name bytes are 0xFF is written as the third entry.
        ASSERT_EQ(0u, ReadAndParseContainerFile(dev_, tab, &n));
        ASSERT_EQ(2u, n);
        tab[1].bExchangeCertificateFileID = named;
        tagCONTAINER end{};
        end.hDevice = dev_;
        memset(end.szContainerName, 0xFF, 64);
        tab[2] = end;
        ASSERT_EQ(0u, UpdateContainerFile(tab, 3));
    }
    BSP_FreeContainer(holder);

    std::vector<uint8_t> handed;
    // Each new certificate must avoid the named ID, the early one, 0xEF and every ID already
    // handed out, and must read back intact.
    for (int i = 0; i < 3; ++i) {
        HCONTAINER c = nullptr;
        const std::string name = "late" + std::to_string(i);
        ASSERT_EQ(0u, BSP_CreateContainer(dev_, name.c_str(), &c));
        ASSERT_EQ(0u, BSP_ImportCert(c, 1, cert.data(), cert.size())) << name;
        const uint8_t id = c->bExchangeCertificateFileID;
        EXPECT_NE(named, id);
        EXPECT_NE(early, id);
        EXPECT_NE(0xEF, id);
        for (uint8_t other : handed) EXPECT_NE(other, id);
        handed.push_back(id);
        std::vector<unsigned char> back(cert.size());
        uint32_t len = back.size();
        ASSERT_EQ(0u, BSP_ExportCert(c, 1, back.data(), &len));
        EXPECT_EQ(cert, back);
        BSP_FreeContainer(c);
    }
    EXPECT_EQ(0xF8, counter());

    // Deleting a container frees its file; the next certificate takes it.
    HCONTAINER gone = nullptr;
    // Deleting late0 frees its exchange certificate file; a signing certificate in a new container
    // then takes that same ID.
    ASSERT_EQ(0u, BSP_FindContainer(dev_, "late0", &gone));
    ASSERT_EQ(0u, BSP_DeleteContainer(gone));
    BSP_FreeContainer(gone);
    HCONTAINER again = nullptr;
    ASSERT_EQ(0u, BSP_CreateContainer(dev_, "again", &again));
    ASSERT_EQ(0u, BSP_ImportCert(again, 2, cert.data(), cert.size()));
    EXPECT_EQ(handed[0], again->bSignCertificateFileID);
    BSP_FreeContainer(again);
    EXPECT_EQ(0xF8, counter());
}

// Every Keys test runs on a legacy profile, a COS 0x40 profile and the current profile.
INSTANTIATE_TEST_SUITE_P(Profiles, Keys, ::testing::Values("legacy+nolink", "cos40+nokey+nolink", "current+nokey"));

}  // namespace
}  // namespace bsptest

// DER toolkit, certificate fields, attribute records and the module's tables,
// cross-checked with OpenSSL where it has the same answer.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "pkcs11/algtables.h"
#include "pkcs11/der/uASN1.h"
#include "pkcs11/der/uGetCerInfo.h"
#include "pkcs11/objstore.h"

namespace {

using Bytes = std::vector<uint8_t>;

// This reads hex pairs and skips single spaces. Stepping back one before the loop's += 2 moves
// past the space alone. A trailing odd character is ignored.
Bytes Hex(const std::string& h) {
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        if (h[i] == ' ') {
            --i;
            continue;
        }
        b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    }
    return b;
}

// The rows cover both length forms. Below 128 the length takes one byte; 128 needs 81 80; 300 =
// 0x012C gives 82 01 2C; 70000 = 0x011170 gives 83 01 11 70.
TEST(Der, ComposeHeaders) {
    struct Row {
        uint32_t len;
        Bytes header;
    } rows[] = {
        {5, Hex("0405")},          {127, Hex("047F")},         {128, Hex("048180")},
        {200, Hex("0481C8")},      {300, Hex("0482012C")},     {70000, Hex("0483011170")},
    };
    for (const Row& r : rows) {
        Bytes content(r.len, 0xAB), out(r.len + 8);
        const int n = ComposeDEROCTString(content.data(), r.len, out.data());
        ASSERT_EQ(static_cast<int>(r.header.size() + r.len), n) << r.len;
        EXPECT_EQ(r.header, Bytes(out.begin(), out.begin() + static_cast<long>(r.header.size()))) << r.len;
        EXPECT_EQ(n, ComposeDEROCTString(content.data(), r.len, nullptr)) << "length only";
        // The parser reads back what the builder wrote.
        // (The descriptor holds 16 bits of length: a longer element is refused.)
        tagPVASN1 d{};
        const int rc = GetOneASNInfo(out.data(), static_cast<uint32_t>(n), &d);
        if (r.len <= 0xFFFF) {
            ASSERT_EQ(0, rc) << r.len;
            EXPECT_EQ(r.len, d.wLen);
        } else {
            EXPECT_EQ(-4, rc) << r.len;
        }
    }
    uint8_t out[8];
    EXPECT_EQ(3, ComposeDERNULL(out));
    EXPECT_EQ(Hex("050100"), Bytes(out, out + 3));
    EXPECT_EQ(3, ComposeDERBoolean(true, out));
    EXPECT_EQ(Hex("0101FF"), Bytes(out, out + 3));
    const uint8_t bits[] = {0xA5};
    // The third argument is the unused-bit count and becomes the first content byte: 03 02 03 A5.
    EXPECT_EQ(4, ComposeDERBITString(bits, 1, 3, out));
    EXPECT_EQ(Hex("030203A5"), Bytes(out, out + 4));
    // Context class, constructed, tag 0 combine to 0xA0; with no content the element is two bytes.
    EXPECT_EQ(2, ComposeDER(nullptr, 0, 0, ASN_CONTEXT, ASN_CONSTRUCTED, out));
    EXPECT_EQ(0xA0, out[0]);
    EXPECT_EQ(-1, ComposeDER(nullptr, 0, 31, ASN_UNIVERSAL, ASN_PRIMITIVE, out)) << "tag 31 has no low form";
}

// Return codes: 0 for success, -1 for the high-tag-number form, -3 for five length bytes, and -4
// for anything reaching past the buffer or using indefinite length.
TEST(Der, HeaderReaderRejects) {
    struct Row {
        const char* hex;
        int rc;
        const char* what;
    } rows[] = {
        {"3003020105", 0, "sequence"},
        {"1F0100", -1, "high tag number, primitive"},
        {"3F0100", -1, "high tag number, constructed"},
        {"048500000000010000", -3, "five length bytes"},
        {"0405010203", -4, "content beyond the buffer"},
        {"048201", -4, "length bytes beyond the buffer"},
        {"0480", -4, "indefinite length"},
        {"04", -4, "one byte"},
    };
    for (const Row& r : rows) {
        const Bytes b = Hex(r.hex);
        tagPVASN1 d{};
        EXPECT_EQ(r.rc, GetOneASNInfo(b.data(), static_cast<uint32_t>(b.size()), &d)) << r.what;
    }
}

// Paths are 1-based: the first index picks a top-level element of the root, then each index a
// child. {1, 2, 1} reaches OCTET STRING 01 02, and GetInfo copies its two content bytes. Index 0
// and the absent third child fail.
TEST(Der, TreeAndPaths) {
    // SEQUENCE { INTEGER 5, SEQUENCE { OCTET STRING 01 02, NULL } }
    const Bytes b = Hex("300C020105300704020102050100");
    int err = 0;
    tagPVASN1* root = ParseASN(b.data(), static_cast<uint32_t>(b.size()), &err);
    ASSERT_NE(nullptr, root) << err;
    const int p1[] = {1, 2, 1};
    uint8_t dst[8];
    EXPECT_EQ(2, GetInfo(root, p1, 3, b.data(), static_cast<uint32_t>(b.size()), dst));
    EXPECT_EQ(Hex("0102"), Bytes(dst, dst + 2));
    const int bad[] = {1, 3};
    EXPECT_EQ(-1, GetInfo(root, bad, 2, b.data(), static_cast<uint32_t>(b.size()), nullptr));
    const int zero[] = {0};
    EXPECT_EQ(nullptr, GetOneNodeInfo(root, zero, 1));
    ReleaseASN(root);

    // A sequence that does not fill its length, and one of 101 children.
    const Bytes shortSeq = Hex("30040201050000");
    // Only 3 of the 7 bytes are passed, so the declared length of 4 runs past the input.
    EXPECT_EQ(nullptr, ParseASN(shortSeq.data(), 3, &err));
    // 0xCA is 202 content bytes, or 101 two-byte NULLs. 0xC8 is 200, holding 100, and that count
    // is accepted. The root's first child is the sequence itself.
    Bytes many = {0x30, 0x81, 0xCA};
    for (int i = 0; i < 101; ++i) many.insert(many.end(), {0x05, 0x00});
    EXPECT_EQ(nullptr, ParseASN(many.data(), static_cast<uint32_t>(many.size()), &err)) << "101 children";
    Bytes hundred = {0x30, 0x81, 0xC8};
    for (int i = 0; i < 100; ++i) hundred.insert(hundred.end(), {0x05, 0x00});
    root = ParseASN(hundred.data(), static_cast<uint32_t>(hundred.size()), &err);
    ASSERT_NE(nullptr, root) << "100 children fit";
    EXPECT_EQ(100, root->pChild[0]->wChildren);
    ReleaseASN(root);
}

// PraseASN1 returns the content length and sets the header length. For an INTEGER starting with
// 00, the zero is counted in the header: 0x21 = 33 bytes read as 32 with a 3-byte header. The
// OCTET STRING row also starts with 00 but keeps it: 200 bytes, header 04 81 C8.
TEST(Der, IntegerHeaderReader) {
    struct Row {
        std::string hex;
        int len, header;
    } rows[] = {
        {"022100" + std::string(64, '8'), 32, 3},
        {"0220" + std::string(64, '1'), 32, 2},
        {"0481C8" + std::string(400, '0'), 200, 3},
        {"02820101" + std::string(514, '7'), 257, 4},
    };
    for (const Row& r : rows) {
        const Bytes b = Hex(r.hex);
        int hdr = 0;
        EXPECT_EQ(r.len, PraseASN1(&hdr, b.data())) << r.hex.substr(0, 8);
        EXPECT_EQ(r.header, hdr) << r.hex.substr(0, 8);
    }
}

TEST(Der, ObjectIdentifiers) {
    const uint32_t sm2[] = {1, 2, 156, 10197, 1, 301};
    uint8_t out[32];
    const int n = ComposeDEROID(sm2, 6, out);
    // The encoded arcs must equal both the module's SM2 parameters and OpenSSL's encoding of the
    // same text.
    EXPECT_EQ(p11::Sm2EcParams(), Bytes(out, out + n));
    ASN1_OBJECT* o = OBJ_txt2obj("1.2.156.10197.1.301", 1);
    unsigned char* der = nullptr;
    const int dn = i2d_ASN1_OBJECT(o, &der);
    EXPECT_EQ(Bytes(der, der + dn), Bytes(out, out + n)) << "same as OpenSSL";
    OPENSSL_free(der);
    ASN1_OBJECT_free(o);
    // Invalid inputs: a first arc above 2, a second arc of 40 under first arc 1, and a lone arc.
    const uint32_t bad1[] = {3, 1}, bad2[] = {1, 40}, one[] = {2};
    EXPECT_EQ(-1, ComposeDEROID(bad1, 2, out));
    EXPECT_EQ(-1, ComposeDEROID(bad2, 2, out));
    EXPECT_EQ(-1, ComposeDEROID(one, 1, out));
    const uint32_t big[] = {2, 999, 16383};
    ASSERT_GT(ComposeDEROID(big, 3, out), 0);
    // 2.999 folds to 40*2 + 999 = 1079 = 8*128 + 55, i.e. 88 37; 16383 = 127*128 + 127 is FF 7F.
    EXPECT_EQ(Hex("06048837FF7F"), Bytes(out, out + 6)) << "2.999 is 1079, 16383 two bytes";
    EXPECT_EQ(16383, GetOIDValue(out + 4, 2));
    EXPECT_EQ(-1, GetOIDValue(out + 4, 1)) << "continuation without an end";
    const uint32_t rel[] = {8571, 1};
    // Relative OIDs take tag 0D and no first-arc folding: 8571 = 66*128 + 123 gives C2 7B, then
    // 01. Zero arcs fail.
    ASSERT_EQ(5, ComposeDERROID(rel, 2, out));
    EXPECT_EQ(Hex("0D03C27B01"), Bytes(out, out + 5));
    EXPECT_EQ(-1, ComposeDERROID(rel, 0, out));
}

TEST(Der, Sm2SignatureEncoding) {
    uint8_t r[32], s[32], der[80], rs[64];
    // r starts at 0x80, so its INTEGER needs a leading 00. That gives 2+33 plus 2+32 = 69 = 0x45
    // content bytes, 71 with the SEQUENCE header. s starts at 0x10 and needs no leading zero.
    for (int i = 0; i < 32; ++i) r[i] = static_cast<uint8_t>(0x80 + i), s[i] = static_cast<uint8_t>(0x10 + i);
    int n = EncodeSM2SignatureDER(r, s, der);
    ASSERT_EQ(71, n);
    EXPECT_EQ(Hex("3045022100"), Bytes(der, der + 5));
    // OpenSSL reads the same two numbers.
    const unsigned char* p = der;
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, n);
    ASSERT_NE(nullptr, sig);
    uint8_t back[32];
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), back, 32);
    EXPECT_EQ(Bytes(r, r + 32), Bytes(back, back + 32));
    ECDSA_SIG_free(sig);
    ASSERT_TRUE(DecodeSM2SignatureDER(der, static_cast<uint32_t>(n), rs));
    EXPECT_EQ(Bytes(s, s + 32), Bytes(rs + 32, rs + 64));
    // A value with a leading zero byte is written minimally, which OpenSSL requires.
    r[0] = 0x00;
    r[1] = 0x7F;
    // With r = 00 7F ..., the zero is dropped and the 31 remaining bytes give 2+31+2+32 = 67
    // content bytes, 69 in all. Decoding left-pads r back to 32 bytes in rs.
    n = EncodeSM2SignatureDER(r, s, der);
    EXPECT_EQ(69, n);
    p = der;
    sig = d2i_ECDSA_SIG(nullptr, &p, n);
    EXPECT_NE(nullptr, sig);
    ECDSA_SIG_free(sig);
    ASSERT_TRUE(DecodeSM2SignatureDER(der, static_cast<uint32_t>(n), rs));
    EXPECT_EQ(Bytes(r, r + 32), Bytes(rs, rs + 32));
    EXPECT_FALSE(DecodeSM2SignatureDER(der, static_cast<uint32_t>(n - 1), rs)) << "truncated";
}

// A certificate made by OpenSSL; version 3 unless told otherwise.
Bytes MakeCert(bool v3, EVP_PKEY** keyOut) {
    // Version value 2 encodes v3 and 0 encodes v1, which leaves out the explicit version element.
    // The caller owns the key returned through keyOut.
    EVP_PKEY* key = EVP_RSA_gen(1024);
    X509* x = X509_new();
    X509_set_version(x, v3 ? 2 : 0);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 0x1234567);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME* subj = X509_NAME_new();
    X509_NAME_add_entry_by_txt(subj, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Subject"), -1, -1, 0);
    X509_NAME* iss = X509_NAME_new();
    X509_NAME_add_entry_by_txt(iss, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Issuer CA"), -1, -1, 0);
    X509_set_subject_name(x, subj);
    X509_set_issuer_name(x, iss);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    X509_NAME_free(subj);
    X509_NAME_free(iss);
    X509_free(x);
    *keyOut = key;
    return out;
}

// Runs an OpenSSL i2d function that allocates its output, copies the DER into a vector and frees
// the buffer.
template <class T, class F>
Bytes I2d(T* obj, F f) {
    unsigned char* der = nullptr;
    const int n = f(obj, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

TEST(Der, CertificateFieldsMatchOpenSSL) {
    EVP_PKEY* key = nullptr;
    const Bytes cert = MakeCert(true, &key);
    const unsigned char* p = cert.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
    ASSERT_NE(nullptr, x);
    const auto n = static_cast<uint32_t>(cert.size());
    struct Row {
        const char* name;
        int (*get)(const uint8_t*, uint32_t, uint8_t*, uint32_t*);
        Bytes want;
    } rows[] = {
        {"serial", GetCerSerialNumber, I2d(X509_get_serialNumber(x), i2d_ASN1_INTEGER)},
        {"issuer", GetCerIsUser, I2d(X509_get_issuer_name(x), i2d_X509_NAME)},
        {"subject", GetCerSubject, I2d(X509_get_subject_name(x), i2d_X509_NAME)},
        {"version", GetCerVersion, Hex("020102")},
    };
    // Each getter is called twice: with a null buffer it returns the field's total size and sets
    // len, then it fills a buffer of that len. Version 020102 is INTEGER 2, i.e. v3.
    for (const Row& r : rows) {
        uint32_t len = 0;
        const int total = r.get(cert.data(), n, nullptr, &len);
        ASSERT_EQ(static_cast<int>(r.want.size()), total) << r.name;
        Bytes out(len);
        r.get(cert.data(), n, out.data(), &len);
        EXPECT_EQ(r.want, out) << r.name;
    }
    uint8_t mod[520];
    const int m = GetPublicModuleFromCert(cert.data(), n, mod);
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, "n", &bn);
    Bytes want(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, want.data());
    ASSERT_GT(m, 0);
    Bytes got(mod, mod + m);
    // The module's modulus may keep the INTEGER's leading zero byte, which BN_bn2bin omits, so one
    // leading 00 is dropped before comparing.
    if (got.size() == want.size() + 1 && got[0] == 0) got.erase(got.begin());
    EXPECT_EQ(want, got);
    BN_free(bn);
    // Truncated and hostile certificates fail instead of reading past the end.
    uint32_t len = 0;
    // n - 1 cuts off the final byte, and a length of 1 leaves only the outer tag.
    EXPECT_LT(GetCerSubject(cert.data(), n - 1, nullptr, &len), 0);
    EXPECT_LT(GetCerSubject(cert.data(), 1, nullptr, &len), 0);

    // Without the explicit version every path lands one element off.
    EVP_PKEY* key1 = nullptr;
    const Bytes v1 = MakeCert(false, &key1);
    uint8_t buf[2048];
    const int s = GetCerSerialNumber(v1.data(), static_cast<uint32_t>(v1.size()), buf, &len);
    ASSERT_GT(s, 0);
    EXPECT_EQ(0x30, buf[0]) << "the signature algorithm, not the serial";
    X509_free(x);
    EVP_PKEY_free(key);
    EVP_PKEY_free(key1);
}

// The 300-byte label comes back as 256 bytes. Four bytes are appended as a further entry whose
// claimed length exceeds the single byte after it. Parsing stops there but keeps id, and with only
// 4 record bytes the first entry is cut and dropped.
TEST(AttrRecord, ParseStopsAtOverrun) {
    p11::AttrRecord r;
    r.id = {'0', '1'};
    r.label = Bytes(300, 'L');
    r.objectId = {0x06, 0x01};
    Bytes rec = p11::BuildAttrRecord(r);
    p11::AttrRecord back = p11::ParseAttrRecord(rec.data(), rec.size());
    EXPECT_EQ(r.id, back.id);
    EXPECT_EQ(Bytes(256, 'L'), back.label) << "values are cut to 256 bytes";
    EXPECT_EQ(r.objectId, back.objectId);
    EXPECT_TRUE(back.application.empty());
    // The last entry claims more bytes than there are: the parse stops, earlier entries stay.
    rec.push_back(0xF3);
    rec.push_back(0x10);
    rec.push_back(0x00);
    rec.push_back('a');
    back = p11::ParseAttrRecord(rec.data(), rec.size());
    EXPECT_EQ(r.id, back.id);
    EXPECT_TRUE(back.application.empty());
    back = p11::ParseAttrRecord(rec.data(), 4);
    EXPECT_TRUE(back.id.empty()) << "an entry cut by the record's end is dropped";
}

// Checks the table size and its first and last entries, and maps seven mechanism codes to hash id
// and digest length. It also checks that unknown or hashless codes give null or
// CK_UNAVAILABLE_INFORMATION.
TEST(Tables, MechanismsAndLookups) {
    ASSERT_EQ(27, PV_MECHANISM_COUNT);
    EXPECT_EQ(0x5u, g_ProvEnumMECHANISM[0].type);
    EXPECT_STREQ("MD5_RSA_PKCS", g_ProvEnumMECHANISM[0].szName);
    EXPECT_EQ(0x80000081u, g_ProvEnumMECHANISM[26].type);
    EXPECT_EQ(static_cast<CK_FLAGS>(CKF_GENERATE_KEY_PAIR), FindMechanism(CKM_RSA_PKCS_KEY_PAIR_GEN)->flags);
    struct Row {
        CK_MECHANISM_TYPE mech;
        long hash;
        unsigned len;
    } hashes[] = {{0x210, HASH_MD5, 16}, {0x220, HASH_SHA1, 20}, {0x250, HASH_SHA256, 32}, {0x42, HASH_SHA512, 64},
                  {0x10005, HASH_SM3, 32}, {0x80000081, HASH_SM3, 32}, {0x271, HASH_SHA512, 64}};
    for (const Row& r : hashes) {
        const tagHASH_ALG* h = GetHashAlgFromMechanish(r.mech);
        ASSERT_NE(nullptr, h) << std::hex << r.mech;
        EXPECT_EQ(r.hash, h->lHashId);
        EXPECT_EQ(r.len, h->uDigestLen);
    }
    EXPECT_EQ(nullptr, GetHashAlgFromMechanish(CKM_RSA_PKCS));
    EXPECT_EQ(nullptr, GetKeyAlgFromMechanish(0x9999));
    EXPECT_EQ(0x6603u, GetKeyAlgFromMechanish(0x136)->uAlgId);
    EXPECT_EQ(1u, GetKeyAlgFromMechanish(0x136)->uFlag);
    EXPECT_EQ(static_cast<CK_KEY_TYPE>(CKK_DES3), getAlgIdFromType(0x6603));
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, getAlgIdFromType(0x1234));
    EXPECT_EQ(1, GetPBEMechansim(0x3A8)->nDerive);
    EXPECT_EQ(0, GetPBEMechansim(0x3A1)->nDerive);
    EXPECT_EQ(nullptr, GetPBEMechansim(0x122));
}

}  // namespace

#include <openssl/pkcs12.h>
// OpenSSL names its UTF-8 variant with this macro; ours is the derivation itself.
#undef PKCS12_key_gen

#include "pkcs11/swcrypto.h"

namespace {

// For 1 and 1000 iterations, the module's PKCS#12 derivation (id 1, 24 bytes) must match OpenSSL's
// with SHA-1, which takes the password as ASCII text. EVP_BytesToKey for DES-CBC uses one 16-byte
// MD5 block: 8 key bytes then 8 IV bytes, the two halves of PBKDF1's output.
TEST(SoftwareCrypto, KeyDerivationsMatchOpenSSL) {
    const Bytes pw = {'s', 'e', 'c', 'r', 'e', 't'};
    const Bytes salt = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int iter : {1, 1000}) {
        Bytes key;
        ASSERT_TRUE(p11::PKCS12_key_gen(pw, salt, static_cast<unsigned>(iter), 1, 24, &key));
        unsigned char want[24];
        ASSERT_EQ(1, PKCS12_key_gen_asc("secret", 6, const_cast<unsigned char*>(salt.data()), 8, 1, iter, 24, want,
                                        EVP_sha1()));
        EXPECT_EQ(Bytes(want, want + 24), key) << iter;
        // PBKDF1 with MD5 is what EVP_BytesToKey does for one 16-byte block.
        Bytes dk;
        ASSERT_TRUE(p11::PBKDF1(HASH_MD5, pw, salt, static_cast<unsigned>(iter), 16, &dk));
        unsigned char k[8], iv[8];
        ASSERT_EQ(8, EVP_BytesToKey(EVP_des_cbc(), EVP_md5(), salt.data(), pw.data(), 6, iter, k, iv));
        EXPECT_EQ(Bytes(k, k + 8), Bytes(dk.begin(), dk.begin() + 8)) << iter;
        EXPECT_EQ(Bytes(iv, iv + 8), Bytes(dk.begin() + 8, dk.end())) << iter;
    }
    Bytes dk;
    EXPECT_FALSE(p11::PBKDF1(HASH_MD5, pw, salt, 1, 17, &dk)) << "longer than the digest";
}

// 37 data bytes pad to 40 under PKCS#7. Splitting the input into 10 and 27 bytes checks that
// partial blocks carry over between Update calls.
TEST(SoftwareCrypto, TripleDesCbcPaddedMatchesOpenSSL) {
    Bytes key(24), iv(8), data(37);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<uint8_t>(0xA0 + i);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    auto enc = p11::CSecretCipher::Create(ALG_3DES, 1, true, key, iv, true);
    ASSERT_TRUE(enc);
    Bytes out;
    ASSERT_TRUE(enc->Update(data.data(), 10, &out));
    ASSERT_TRUE(enc->Update(data.data() + 10, data.size() - 10, &out));
    ASSERT_TRUE(enc->Final(&out));
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    Bytes want(64);
    int n1 = 0, n2 = 0;
    EVP_EncryptInit_ex(c, EVP_des_ede3_cbc(), nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(c, want.data(), &n1, data.data(), static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(c, want.data() + n1, &n2);
    EVP_CIPHER_CTX_free(c);
    want.resize(static_cast<size_t>(n1 + n2));
    EXPECT_EQ(want, out);
    auto dec = p11::CSecretCipher::Create(ALG_3DES, 1, true, key, iv, false);
    Bytes back;
    ASSERT_TRUE(dec->Update(out.data(), out.size(), &back));
    ASSERT_TRUE(dec->Final(&back));
    EXPECT_EQ(data, back);
    // A damaged pad is refused.
    out.back() ^= 0x01;
    auto bad = p11::CSecretCipher::Create(ALG_3DES, 1, true, key, iv, false);
    Bytes junk;
    ASSERT_TRUE(bad->Update(out.data(), out.size(), &junk));
    EXPECT_FALSE(bad->Final(&junk));
    // Seven bytes are too short for a DES key, so Create returns null.
    EXPECT_EQ(nullptr, p11::CSecretCipher::Create(ALG_DES, 1, false, Bytes(7), iv, true)) << "short key";
}

}  // namespace

// Private keys brought in from outside: C_CreateObject of SM2 and RSA keys
// made by OpenSSL, C_UnwrapKey of an RSA key wrapped by the caller, the
// templates the module refuses. Every signature is checked by OpenSSL.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <functional>
#include <memory>

#include "ossl_keys.h"
#include "p11_fixture.h"

namespace p11t {
namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// With bits 0 the type's default size is used, as SM2 needs; a failed keygen yields a Pkey holding
// null, which the tests check before use.
Pkey Gen(const char* type, size_t bits = 0) {
    EVP_PKEY* k = bits ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, bits) : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
    return Pkey(k, EVP_PKEY_free);
}

// Returns the value big-endian; with pad it is left-filled with zeros to that width, e.g. an SM2
// private key whose top byte is zero still comes out as 32 bytes. Without pad the minimal length
// is used. Failure gives an empty result, and BN_clear_free wipes the copy.
Bytes Bn(const EVP_PKEY* k, const char* name, size_t pad = 0) {
    BIGNUM* b = nullptr;
    if (EVP_PKEY_get_bn_param(k, name, &b) != 1) return {};
    Bytes v(pad ? pad : static_cast<size_t>(BN_num_bytes(b)));
    BN_bn2binpad(b, v.data(), static_cast<int>(v.size()));
    BN_clear_free(b);
    return v;
}

// 04 || X || Y of an SM2 key.
Bytes Point(const EVP_PKEY* k) {
    // Sized for the 65-byte uncompressed form, then cut to the length OpenSSL reports; failure
    // returns empty.
    Bytes p(65);
    size_t n = 0;
    if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, p.data(), p.size(), &n) != 1) return {};
    p.resize(n);
    return p;
}

Bytes Der(EVP_PKEY* k, bool pkcs8) { return tolva_test::PrivateKeyDer(k, pkcs8); }

// The output has room for one extra 16-byte block of padding. With pad false the input must be a
// whole number of cipher blocks or the final step fails; any failure returns empty. An empty iv
// passes null, which ECB needs.
Bytes Cipher(const EVP_CIPHER* c, const Bytes& key, const Bytes& iv, const Bytes& in, bool pad) {
    EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    bool ok = EVP_EncryptInit_ex(x, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data()) == 1 &&
              EVP_CIPHER_CTX_set_padding(x, pad ? 1 : 0) == 1 &&
              EVP_EncryptUpdate(x, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_EncryptFinal_ex(x, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(x);
    out.resize(ok ? static_cast<size_t>(n + m) : 0);
    return out;
}

// The ciphertext is as long as the modulus, e.g. 128 bytes for the 1024-bit wrapping key, which
// the unwrap test asserts.
Bytes RsaPkcs1Encrypt(const Bytes& modulus, const Bytes& in) {
    EVP_PKEY* key = tolva_test::RsaPublicKey(modulus);
    EVP_PKEY_CTX* ec = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    Bytes out(modulus.size());
    size_t len = out.size();
    const bool ok = ec && EVP_PKEY_encrypt_init(ec) > 0 && EVP_PKEY_CTX_set_rsa_padding(ec, RSA_PKCS1_PADDING) > 0 &&
                    EVP_PKEY_encrypt(ec, out.data(), &len, in.data(), in.size()) > 0;
    EVP_PKEY_CTX_free(ec);
    EVP_PKEY_free(key);
    out.resize(ok ? len : 0);
    return out;
}

// DER bytes used as CKA_EC_PARAMS for SM2 imports and compared byte for byte with what the module
// reports back.
const Bytes kSm2Params = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};

// A template the test edits row by row; values live in the object.
struct Tmpl {
    // Build points attributes at these fields and at the values rows, so its array is valid only
    // while this Tmpl lives and until the next Set or Drop, which may move the rows.
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE kt = CKK_RSA;
    CK_BBOOL token = CK_TRUE;
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> values;

    // Replaces an existing row in place, keeping its position, and appends otherwise, so a type
    // appears at most once.
    void Set(CK_ATTRIBUTE_TYPE t, const Bytes& v) {
        for (auto& e : values)
            if (e.first == t) {
                e.second = v;
                return;
            }
        values.push_back({t, v});
    }
    // Removes the first matching row only, which is enough because Set never adds a duplicate; an
    // absent type leaves the template unchanged.
    void Drop(CK_ATTRIBUTE_TYPE t) {
        for (auto it = values.begin(); it != values.end(); ++it)
            if (it->first == t) {
                values.erase(it);
                return;
            }
    }
    // Class and token always come first; the key type can be left out so a row can test a template
    // missing it.
    std::vector<CK_ATTRIBUTE> Build(bool withKeyType = true) {
        std::vector<CK_ATTRIBUTE> a = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &token, sizeof token}};
        if (withKeyType) a.push_back({CKA_KEY_TYPE, &kt, sizeof kt});
        for (auto& e : values) a.push_back({e.first, e.second.data(), e.second.size()});
        return a;
    }
};

// Copies the characters without the terminator, matching the lengths the module stores for CKA_ID
// and CKA_LABEL.
Bytes Str(const char* s) { return Bytes(s, s + std::strlen(s)); }
// a is taken by value, so both operands stay unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Fills all eight RSA components from the OpenSSL key, each at its minimal length, on top of the
// defaults of a private RSA token key.
Tmpl RsaTemplate(EVP_PKEY* k, const char* id, const char* label) {
    Tmpl t;
    t.Set(CKA_ID, Str(id));
    t.Set(CKA_LABEL, Str(label));
    t.Set(CKA_MODULUS, Bn(k, OSSL_PKEY_PARAM_RSA_N));
    t.Set(CKA_PUBLIC_EXPONENT, Bn(k, OSSL_PKEY_PARAM_RSA_E));
    t.Set(CKA_PRIVATE_EXPONENT, Bn(k, OSSL_PKEY_PARAM_RSA_D));
    t.Set(CKA_PRIME_1, Bn(k, OSSL_PKEY_PARAM_RSA_FACTOR1));
    t.Set(CKA_PRIME_2, Bn(k, OSSL_PKEY_PARAM_RSA_FACTOR2));
    t.Set(CKA_EXPONENT_1, Bn(k, OSSL_PKEY_PARAM_RSA_EXPONENT1));
    t.Set(CKA_EXPONENT_2, Bn(k, OSSL_PKEY_PARAM_RSA_EXPONENT2));
    t.Set(CKA_COEFFICIENT, Bn(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
    return t;
}

// Switches the key type to EC; the private value is padded to 32 bytes so a key with leading zero
// bytes still has the full length.
Tmpl Sm2Template(EVP_PKEY* k, const char* id, const char* label) {
    Tmpl t;
    t.kt = CKK_EC;
    t.Set(CKA_ID, Str(id));
    t.Set(CKA_LABEL, Str(label));
    t.Set(CKA_EC_PARAMS, kSm2Params);
    t.Set(CKA_VALUE, Bn(k, OSSL_PKEY_PARAM_PRIV_KEY, 32));
    return t;
}

Bytes Data(size_t n) {
    Bytes d(n);
    // A fixed pattern, e.g. 5, 18, 31 for the first three bytes, wrapping modulo 256, so each run
    // signs the same data.
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<unsigned char>(i * 13 + 5);
    return d;
}

class ImportTest : public P11Test {
protected:
    CK_RV Create(CK_SESSION_HANDLE s, Tmpl& t, CK_OBJECT_HANDLE* h, bool withKeyType = true) {
        auto a = t.Build(withKeyType);
        // t must outlive this call, since the attribute array points into it.
        return F()->C_CreateObject(s, a.data(), a.size(), h);
    }
    // Token objects of every class on the slot.
    size_t TokenObjects(CK_SESSION_HANDLE s) {
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE t = {CKA_TOKEN, &yes, sizeof yes};
        if (F()->C_FindObjectsInit(s, &t, 1) != CKR_OK) return 0;
        CK_OBJECT_HANDLE h[64];
        CK_ULONG n = 0;
        F()->C_FindObjects(s, h, 64, &n);
        F()->C_FindObjectsFinal(s);
        return n;
    }
    CK_ULONG Ulong(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t) {
        const Bytes v = Attr(F(), s, o, t);
        // All ones marks a value whose length is not that of a CK_ULONG.
        CK_ULONG r = ~0UL;
        if (v.size() == sizeof r) std::memcpy(&r, v.data(), sizeof r);
        return r;
    }
};

TEST_F(ImportTest, Sm2KeyFromOpenSSLSignsOnTheTokenAndInTheSession) {
    const int id = Plug();
    CK_SESSION_HANDLE s = Open(SlotOf(id));
    ASSERT_NE(0u, s);
    Pkey k = Gen("SM2");
    ASSERT_TRUE(k);
    const Bytes point = Point(k.get());
    ASSERT_EQ(65u, point.size());
    // Wraps the point as the module reports CKA_EC_POINT: tag 0x04, length 0x41, then the 65
    // bytes, 67 in all.
    Bytes ecPoint = {0x04, 0x41};
    ecPoint.insert(ecPoint.end(), point.begin(), point.end());
    const Bytes data = Data(777);

    // Token key: the pair lands in a container, its public half beside it.
    Tmpl t = Sm2Template(k.get(), "sm2-01", "sm2imp");
    CK_OBJECT_HANDLE pri = 0;
    ASSERT_EQ(CKR_OK, Create(s, t, &pri));
    EXPECT_EQ(Str("sm2-01"), Attr(F(), s, pri, CKA_ID));
    EXPECT_EQ(Str("sm2imp"), Attr(F(), s, pri, CKA_LABEL));
    EXPECT_EQ(Bytes{CK_TRUE}, Attr(F(), s, pri, CKA_TOKEN));
    EXPECT_EQ(kSm2Params, Attr(F(), s, pri, CKA_EC_PARAMS));
    // The public half is found by class and the same ID the private key was given.
    const CK_OBJECT_HANDLE pub = FindOne(F(), s, CKO_PUBLIC_KEY, Str("sm2-01"));
    ASSERT_NE(CK_INVALID_HANDLE, pub);
    EXPECT_EQ(ecPoint, Attr(F(), s, pub, CKA_EC_POINT));
    EXPECT_EQ(Str("sm2imp"), Attr(F(), s, pub, CKA_LABEL));
    // Each of the two mechanisms must give a signature that OpenSSL accepts against the imported
    // public point.
    for (CK_MECHANISM_TYPE mech : {0x80000081UL, 0x10004UL}) {
        CK_RV rv;
        const Bytes sig = Sign(s, mech, pri, data, &rv);
        ASSERT_EQ(CKR_OK, rv);
        EXPECT_TRUE(Sm2Verify(ecPoint, data, sig)) << std::hex << mech;
    }
    // The key survives the session: a new session finds and uses it.
    F()->C_CloseAllSessions(SlotOf(id));
    s = Open(SlotOf(id));
    ASSERT_NE(0u, s);
    pri = FindOne(F(), s, CKO_PRIVATE_KEY, Str("sm2-01"));
    ASSERT_NE(CK_INVALID_HANDLE, pri);
    CK_RV rv;
    EXPECT_TRUE(Sm2Verify(ecPoint, data, Sign(s, 0x80000081UL, pri, data, &rv)));

    // Session key: the token does not change, the key signs in the module.
    const size_t before = TokenObjects(s);
    Pkey k2 = Gen("SM2");
    Tmpl st = Sm2Template(k2.get(), "sm2-s", "sess");
    st.token = CK_FALSE;
    CK_OBJECT_HANDLE spri = 0;
    ASSERT_EQ(CKR_OK, Create(s, st, &spri));
    EXPECT_EQ(before, TokenObjects(s));
    EXPECT_EQ(Bytes{CK_FALSE}, Attr(F(), s, spri, CKA_TOKEN));
    Bytes ecPoint2 = {0x04, 0x41};
    const Bytes p2 = Point(k2.get());
    ecPoint2.insert(ecPoint2.end(), p2.begin(), p2.end());
    // The public point is derived from the private value and reported on the private object
    // itself.
    EXPECT_EQ(ecPoint2, Attr(F(), s, spri, CKA_EC_POINT));
    const Bytes sig = Sign(s, 0x80000081UL, spri, data, &rv);
    ASSERT_EQ(CKR_OK, rv);
    EXPECT_TRUE(Sm2Verify(ecPoint2, data, sig));
    // A token key with neither ID nor label gets a container named from its public key.
    Pkey k3 = Gen("SM2");
    Tmpl bare = Sm2Template(k3.get(), "", "");
    // Both rows are dropped rather than left empty, so the template has neither attribute at all.
    bare.Drop(CKA_ID);
    bare.Drop(CKA_LABEL);
    CK_OBJECT_HANDLE bpri = 0;
    ASSERT_EQ(CKR_OK, Create(s, bare, &bpri));
    const Bytes name = Attr(F(), s, bpri, CKA_LABEL);
    // The generated label is 20 bytes: the four-byte prefix followed by 16 more.
    EXPECT_EQ(Str("p11-"), Bytes(name.begin(), name.begin() + 4));
    EXPECT_EQ(20u, name.size());
    EXPECT_TRUE(Sm2Verify(Bytes{0x04, 0x41} + Point(k3.get()), data, Sign(s, 0x80000081UL, bpri, data, &rv)));
    // The private value is not readable.
    CK_ATTRIBUTE a = {CKA_VALUE, nullptr, 0};
    EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, F()->C_GetAttributeValue(s, spri, &a, 1));
    EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, a.ulValueLen);
}

TEST_F(ImportTest, RsaSessionKeySignsWithoutTheToken) {
    const int id = Plug();
    CK_SESSION_HANDLE s = Open(SlotOf(id));
    ASSERT_NE(0u, s);
    Pkey k = Gen("RSA", 1024);
    // The count before import; it must stay the same because the key is a session object.
    const size_t before = TokenObjects(s);
    Tmpl t = RsaTemplate(k.get(), "r1", "rs");
    t.token = CK_FALSE;
    CK_OBJECT_HANDLE pri = 0;
    ASSERT_EQ(CKR_OK, Create(s, t, &pri));
    EXPECT_EQ(before, TokenObjects(s));
    const Bytes mod = Bn(k.get(), OSSL_PKEY_PARAM_RSA_N);
    EXPECT_EQ(mod, Attr(F(), s, pri, CKA_MODULUS));
    // The test expects an imported key to report neither CKA_ALWAYS_SENSITIVE nor CKA_LOCAL as
    // true.
    EXPECT_EQ(Bytes{CK_FALSE}, Attr(F(), s, pri, CKA_ALWAYS_SENSITIVE));
    EXPECT_EQ(Bytes{CK_FALSE}, Attr(F(), s, pri, CKA_LOCAL));
    const Bytes data = Data(500);
    CK_RV rv;
    const Bytes sig = Sign(s, CKM_SHA256_RSA_PKCS, pri, data, &rv);
    ASSERT_EQ(CKR_OK, rv);
    EXPECT_TRUE(RsaVerify(mod, "SHA256", data, sig));
    // And decrypts what OpenSSL encrypted for it.
    const Bytes secret = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // A 1024-bit modulus gives 128 bytes of ciphertext, and the 128-byte plaintext buffer is large
    // enough for the 16-byte secret.
    Bytes ct = RsaPkcs1Encrypt(mod, secret);
    CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, F()->C_DecryptInit(s, &m, pri));
    Bytes pt(128);
    CK_ULONG n = pt.size();
    ASSERT_EQ(CKR_OK, F()->C_Decrypt(s, ct.data(), ct.size(), pt.data(), &n));
    pt.resize(n);
    EXPECT_EQ(secret, pt);
    // Gone with its session.
    ASSERT_EQ(CKR_OK, F()->C_CloseSession(s));
    s = Open(SlotOf(id));
    EXPECT_EQ(CK_INVALID_HANDLE, FindOne(F(), s, CKO_PRIVATE_KEY, Str("r1")));
}

TEST_F(ImportTest, UnwrappedRsaKeySigns) {
    const int id = Plug();
    CK_SESSION_HANDLE s = Open(SlotOf(id));
    ASSERT_NE(0u, s);
    // The unwrapping key: an exchange pair on the token.
    CK_OBJECT_HANDLE wpub, wpri, spub, spri;
    // Two pairs with the same label: w2 is used for unwrapping, and the private key of w1 serves
    // as a key the module must refuse to unwrap with.
    ASSERT_EQ(CKR_OK, GenPair(s, CKM_RSA_PKCS_KEY_PAIR_GEN, "w2", "wrapper", 1024, &wpub, &wpri));
    ASSERT_EQ(CKR_OK, GenPair(s, CKM_RSA_PKCS_KEY_PAIR_GEN, "w1", "wrapper", 1024, &spub, &spri));
    const Bytes wmod = Attr(F(), s, wpub, CKA_MODULUS);
    ASSERT_EQ(128u, wmod.size());

    Pkey k = Gen("RSA", 2048);
    const Bytes mod = Bn(k.get(), OSSL_PKEY_PARAM_RSA_N);
    const Bytes data = Data(900);
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE kt = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    char keyId[] = "unw1", label[] = "unwrapped";
    // The lengths 4 and 9 count the characters of keyId and label without their terminators.
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_KEY_TYPE, &kt, sizeof kt},
                           {CKA_TOKEN, &yes, sizeof yes},
                           {CKA_ID, keyId, 4},
                           {CKA_LABEL, label, 9}};

    // CKM_RSA_PKCS: a triple-DES key for the exchange key, the PKCS#1 key under it in ECB.
    Bytes tdes(16);
    ASSERT_EQ(1, RAND_bytes(tdes.data(), 16));
    Bytes der = Der(k.get(), false);
    // ECB without padding needs whole 8-byte blocks, so the DER is zero-filled, e.g. 1190 bytes
    // become (1190 + 7) / 8 * 8 = 1192.
    der.resize((der.size() + 7) / 8 * 8, 0);
    // The wrapped blob is the 128-byte RSA block holding the 16-byte triple-DES key, followed by
    // the ECB body.
    Bytes wrapped = RsaPkcs1Encrypt(wmod, tdes);
    ASSERT_EQ(128u, wrapped.size());
    const Bytes body = Cipher(EVP_des_ede_ecb(), tdes, {}, der, false);
    ASSERT_EQ(der.size(), body.size());
    wrapped.insert(wrapped.end(), body.begin(), body.end());
    CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
    // Only the private exchange key unwraps.
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT,
              F()->C_UnwrapKey(s, &rsa, spri, wrapped.data(), wrapped.size(), tmpl, 5, &h));
    Bytes bad = wrapped;
    // Offset 200 lies past the 128-byte RSA block, at byte 72 of the body, so the key decrypts but
    // the DER under it is changed and must be refused.
    bad[200] ^= 0x40;
    EXPECT_EQ(CKR_WRAPPED_KEY_INVALID, F()->C_UnwrapKey(s, &rsa, wpri, bad.data(), bad.size(), tmpl, 5, &h));
    ASSERT_EQ(CKR_OK, F()->C_UnwrapKey(s, &rsa, wpri, wrapped.data(), wrapped.size(), tmpl, 5, &h));
    EXPECT_EQ(Str("unw1"), Attr(F(), s, h, CKA_ID));
    EXPECT_EQ(mod, Attr(F(), s, h, CKA_MODULUS));
    CK_RV rv;
    Bytes sig = Sign(s, CKM_SHA256_RSA_PKCS, h, data, &rv);
    ASSERT_EQ(CKR_OK, rv);
    EXPECT_TRUE(RsaVerify(mod, "SHA256", data, sig));
    // The unwrapping key is still there and still decrypts.
    EXPECT_EQ(wmod, Attr(F(), s, FindOne(F(), s, CKO_PUBLIC_KEY, Str("w2")), CKA_MODULUS));

    // A secret key and its padded cipher over PKCS#8, into a session object.
    Bytes key3(24);
    ASSERT_EQ(1, RAND_bytes(key3.data(), 24));
    CK_OBJECT_CLASS sc = CKO_SECRET_KEY;
    CK_KEY_TYPE des3 = CKK_DES3;
    CK_ATTRIBUTE st[] = {{CKA_CLASS, &sc, sizeof sc}, {CKA_KEY_TYPE, &des3, sizeof des3},
                         {CKA_VALUE, key3.data(), key3.size()}};
    CK_OBJECT_HANDLE hk = 0;
    ASSERT_EQ(CKR_OK, F()->C_CreateObject(s, st, 3, &hk));
    Bytes iv(8, 0x5A);
    Pkey k2 = Gen("RSA", 1024);
    // The PKCS#8 encoding is padded by the cipher, and the mechanism below carries the same iv.
    const Bytes w2 = Cipher(EVP_des_ede3_cbc(), key3, iv, Der(k2.get(), true), true);
    CK_BBOOL no = CK_FALSE;
    // tmpl[2] is CKA_TOKEN; pointing it at false makes this unwrap create a session object.
    tmpl[2].pValue = &no;
    CK_MECHANISM cbc = {CKM_DES3_CBC_PAD, iv.data(), iv.size()};
    ASSERT_EQ(CKR_OK, F()->C_UnwrapKey(s, &cbc, hk, const_cast<unsigned char*>(w2.data()), w2.size(), tmpl, 5, &h));
    const Bytes mod2 = Bn(k2.get(), OSSL_PKEY_PARAM_RSA_N);
    sig = Sign(s, CKM_SHA1_RSA_PKCS, h, data, &rv);
    ASSERT_EQ(CKR_OK, rv);
    EXPECT_TRUE(RsaVerify(mod2, "SHA1", data, sig));
}

TEST_F(ImportTest, UnwrappedSm2KeyInBothEncodingsSigns) {
    const int id = Plug();
    CK_SESSION_HANDLE s = Open(SlotOf(id));
    ASSERT_NE(0u, s);
    // Fixed bytes for the secret key and iv, used for both encodings and for the refused curve.
    Bytes key3(24, 0x3C), iv(8, 0x11);
    CK_OBJECT_CLASS sc = CKO_SECRET_KEY;
    CK_KEY_TYPE des3 = CKK_DES3;
    CK_ATTRIBUTE st[] = {{CKA_CLASS, &sc, sizeof sc}, {CKA_KEY_TYPE, &des3, sizeof des3},
                         {CKA_VALUE, key3.data(), key3.size()}};
    CK_OBJECT_HANDLE hk = 0;
    ASSERT_EQ(CKR_OK, F()->C_CreateObject(s, st, 3, &hk));
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE kt = CKK_EC;
    CK_BBOOL no = CK_FALSE;
    char keyId[] = "e1";
    // Four rows with a session token flag and no label; each unwrap below reuses the template.
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &kt, sizeof kt},
                           {CKA_TOKEN, &no, sizeof no}, {CKA_ID, keyId, 2}};
    CK_MECHANISM cbc = {CKM_DES3_CBC_PAD, iv.data(), iv.size()};
    const Bytes data = Data(321);
    // ECPrivateKey as OpenSSL writes it, and PKCS#8.
    for (bool pkcs8 : {false, true}) {
        Pkey k = Gen("SM2");
        Bytes ecPoint = {0x04, 0x41};
        const Bytes point = Point(k.get());
        ecPoint.insert(ecPoint.end(), point.begin(), point.end());
        const Bytes w = Cipher(EVP_des_ede3_cbc(), key3, iv, Der(k.get(), pkcs8), true);
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(CKR_OK, F()->C_UnwrapKey(s, &cbc, hk, const_cast<unsigned char*>(w.data()), w.size(), tmpl, 4, &h))
            << pkcs8;
        // The public point is computed from the unwrapped private value and must match OpenSSL's.
        EXPECT_EQ(ecPoint, Attr(F(), s, h, CKA_EC_POINT));
        CK_RV rv;
        EXPECT_TRUE(Sm2Verify(ecPoint, data, Sign(s, 0x80000081UL, h, data, &rv))) << pkcs8;
    }
    // A key of another curve is not taken for an SM2 key.
    Pkey p256(EVP_EC_gen("P-256"), EVP_PKEY_free);
    ASSERT_TRUE(p256);
    const Bytes w = Cipher(EVP_des_ede3_cbc(), key3, iv, Der(p256.get(), true), true);
    CK_OBJECT_HANDLE h = 0;
    // A correctly wrapped P-256 key decrypts and parses but must still be refused as a wrapped
    // key.
    EXPECT_EQ(CKR_WRAPPED_KEY_INVALID,
              F()->C_UnwrapKey(s, &cbc, hk, const_cast<unsigned char*>(w.data()), w.size(), tmpl, 4, &h));
}

TEST_F(ImportTest, RefusedTemplates) {
    const int id = Plug();
    CK_SESSION_HANDLE s = Open(SlotOf(id));
    ASSERT_NE(0u, s);
    Pkey rsa = Gen("RSA", 1024);
    Pkey sm2 = Gen("SM2");
    const Bytes n = Bn(rsa.get(), OSSL_PKEY_PARAM_RSA_N);
    const Bytes p = Bn(rsa.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
    const Bytes q = Bn(rsa.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
    Bytes n2 = n;
    n2.back() ^= 2;  // still odd, still 1024 bits, not p * q
    Bytes d2 = Bn(rsa.get(), OSSL_PKEY_PARAM_RSA_D);
    // Flipping one low bit changes d, so it no longer belongs to the key and the module must
    // detect this.
    d2.back() ^= 2;
    // Every refused create below must leave this count unchanged.
    const size_t before = TokenObjects(s);
    struct Row {
        const char* what;
        bool sm2;
        std::function<void(Tmpl&)> edit;
        CK_RV want;
        bool noKeyType;
    } rows[] = {
        {"no modulus", false, [](Tmpl& t) { t.Drop(CKA_MODULUS); }, CKR_TEMPLATE_INCOMPLETE, false},
        {"no public exponent", false, [](Tmpl& t) { t.Drop(CKA_PUBLIC_EXPONENT); }, CKR_TEMPLATE_INCOMPLETE, false},
        {"no private exponent", false, [](Tmpl& t) { t.Drop(CKA_PRIVATE_EXPONENT); }, CKR_TEMPLATE_INCOMPLETE, false},
        {"no prime 2", false, [](Tmpl& t) { t.Drop(CKA_PRIME_2); }, CKR_TEMPLATE_INCOMPLETE, false},
        {"no coefficient", false, [](Tmpl& t) { t.Drop(CKA_COEFFICIENT); }, CKR_TEMPLATE_INCOMPLETE, false},
        {"no key type", false, [](Tmpl&) {}, CKR_TEMPLATE_INCOMPLETE, true},
        {"modulus of 100 bytes", false, [](Tmpl& t) { t.Set(CKA_MODULUS, Bytes(100, 0xC3)); },
         CKR_ATTRIBUTE_VALUE_INVALID, false},
        {"exponent 3", false, [](Tmpl& t) { t.Set(CKA_PUBLIC_EXPONENT, Bytes{3}); }, CKR_ATTRIBUTE_VALUE_INVALID,
         false},
        {"prime longer than half the modulus", false, [](Tmpl& t) { t.Set(CKA_PRIME_1, Bytes(65, 0x8F)); },
         CKR_ATTRIBUTE_VALUE_INVALID, false},
        {"modulus not p * q", false, [&](Tmpl& t) { t.Set(CKA_MODULUS, n2); }, CKR_ATTRIBUTE_VALUE_INVALID, false},
        {"private exponent not of the key", false, [&](Tmpl& t) { t.Set(CKA_PRIVATE_EXPONENT, d2); },
         CKR_ATTRIBUTE_VALUE_INVALID, false},
        {"primes swapped", false, [&](Tmpl& t) { t.Set(CKA_PRIME_1, q); t.Set(CKA_PRIME_2, p); },
         CKR_ATTRIBUTE_VALUE_INVALID, false},
        {"DSA key type", false, [](Tmpl& t) { t.kt = CKK_DSA; }, CKR_ATTRIBUTE_VALUE_INVALID, false},
        {"SM2 without value", true, [](Tmpl& t) { t.Drop(CKA_VALUE); }, CKR_TEMPLATE_INCOMPLETE, false},
        {"EC without curve", true, [](Tmpl& t) { t.Drop(CKA_EC_PARAMS); }, CKR_TEMPLATE_INCOMPLETE, false},
        {"P-256 curve", true,
         [](Tmpl& t) { t.Set(CKA_EC_PARAMS, Bytes{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}); },
         CKR_ATTRIBUTE_VALUE_INVALID, false},
        {"SM2 value of 33 bytes", true, [](Tmpl& t) { t.Set(CKA_VALUE, Bytes(33, 0x11)); },
         CKR_ATTRIBUTE_VALUE_INVALID, false},
        {"SM2 value 0", true, [](Tmpl& t) { t.Set(CKA_VALUE, Bytes(32, 0)); }, CKR_ATTRIBUTE_VALUE_INVALID, false},
        {"SM2 value n", true,
         [](Tmpl& t) {
             t.Set(CKA_VALUE, Bytes{0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6,
                                    0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x23});
         },
         CKR_ATTRIBUTE_VALUE_INVALID, false},
    };
    // Each row is tried for a token and a session key, starting from a fresh template so one row's
    // edits never carry into the next; both must fail with the same code.
    for (Row& r : rows) {
        for (CK_BBOOL token : {CK_TRUE, CK_FALSE}) {
            Tmpl t = r.sm2 ? Sm2Template(sm2.get(), "x1", "refused") : RsaTemplate(rsa.get(), "x1", "refused");
            t.token = token;
            r.edit(t);
            CK_OBJECT_HANDLE h = 0;
            // noKeyType removes CKA_KEY_TYPE from the template built for the row.
            EXPECT_EQ(r.want, Create(s, t, &h, !r.noKeyType)) << r.what << (token ? " (token)" : " (session)");
        }
    }
    EXPECT_EQ(before, TokenObjects(s));
    // Without a login nothing is created, on the token or in the session.
    CK_SESSION_HANDLE anon = Open(SlotOf(id), false);
    ASSERT_EQ(CKR_OK, F()->C_Logout(s));
    for (CK_BBOOL token : {CK_TRUE, CK_FALSE}) {
        Tmpl t = RsaTemplate(rsa.get(), "x1", "refused");
        t.token = token;
        CK_OBJECT_HANDLE h = 0;
        // The flag is printed as a number rather than as a raw byte character.
        EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, Create(anon, t, &h)) << int{token};
    }
}

}  // namespace
}  // namespace p11t

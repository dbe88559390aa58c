// The DER forms of imported key pairs, read by the token frame: OpenSSL's
// encodings are understood, every truncation and every single-byte change of
// them is either refused or still the same key, and nothing is read outside
// the buffer (the ASan build checks that).
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <vector>

#include "ossl_keys.h"
#include "pkcs11/token_import.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Der(EVP_PKEY* k, bool pkcs8) { return tolva_test::PrivateKeyDer(k, pkcs8); }

Bytes Bn(const EVP_PKEY* k, const char* name, size_t pad = 0) {
    BIGNUM* b = nullptr;
    if (EVP_PKEY_get_bn_param(k, name, &b) != 1) return {};
    Bytes v(pad ? pad : static_cast<size_t>(BN_num_bytes(b)));
    BN_bn2binpad(b, v.data(), static_cast<int>(v.size()));
    BN_free(b);
    return v;
}

// Runs the parser on an exact-size heap copy, so ASan sees any read past it.
template <class F>
bool OnCopy(const Bytes& d, size_t n, F parse) {
    std::unique_ptr<uint8_t[]> p(new uint8_t[n ? n : 1]);
    if (n) std::memcpy(p.get(), d.data(), n);
    return parse(p.get(), static_cast<uint32_t>(n));
}

TEST(ImportDer, RsaEncodingsOfOpenSSL) {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{512});
    ASSERT_NE(nullptr, k);
    const Bytes n = Bn(k, OSSL_PKEY_PARAM_RSA_N), q = Bn(k, OSSL_PKEY_PARAM_RSA_FACTOR2);
    for (bool pkcs8 : {false, true}) {
        const Bytes der = Der(k, pkcs8);
        KRsaKey key;
        ASSERT_TRUE(KParseRSAPrivateDER(der.data(), static_cast<uint32_t>(der.size()), &key)) << pkcs8;
        EXPECT_EQ(n, key.n);
        EXPECT_EQ(q, key.q);
        std::vector<uint8_t> blob;
        EXPECT_EQ(0, KCheckRSAKey(key, &blob));
        EXPECT_EQ(7u * 64 / 2, blob.size());
        // Our own encoding reads back the same.
        const Bytes again = KComposeRSAPrivateDER(key);
        if (!pkcs8) {
            EXPECT_EQ(der, again);
        }
        for (size_t len = 0; len < der.size(); ++len) {
            KRsaKey t;
            EXPECT_FALSE(OnCopy(der, len, [&](const uint8_t* p, uint32_t m) { return KParseRSAPrivateDER(p, m, &t); }))
                << len;
        }
        for (size_t i = 0; i < der.size(); ++i) {
            Bytes bad = der;
            bad[i] ^= 0x81;
            KRsaKey t;
            if (OnCopy(bad, bad.size(), [&](const uint8_t* p, uint32_t m) { return KParseRSAPrivateDER(p, m, &t); })) {
                EXPECT_NE(0, KCheckRSAKey(t, nullptr)) << "changed byte " << i << " taken for a key";
            }
        }
    }
    EVP_PKEY_free(k);
}

TEST(ImportDer, Sm2EncodingsOfOpenSSL) {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(nullptr, k);
    const Bytes d = Bn(k, OSSL_PKEY_PARAM_PRIV_KEY, 32);
    Bytes point(65);
    size_t plen = 0;
    ASSERT_EQ(1, EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &plen));
    for (bool pkcs8 : {false, true}) {
        const Bytes der = Der(k, pkcs8);
        uint8_t gd[32], xy[64];
        ASSERT_TRUE(KParseSM2PrivateDER(der.data(), static_cast<uint32_t>(der.size()), gd, xy)) << pkcs8;
        EXPECT_EQ(d, Bytes(gd, gd + 32));
        EXPECT_EQ(Bytes(point.begin() + 1, point.end()), Bytes(xy, xy + 64));
        if (!pkcs8) {
            EXPECT_EQ(der, KComposeSM2PrivateDER(gd, xy));
        }
        for (size_t len = 0; len < der.size(); ++len)
            EXPECT_FALSE(OnCopy(der, len, [&](const uint8_t* p, uint32_t m) { return KParseSM2PrivateDER(p, m, gd, xy); }))
                << len;
        for (size_t i = 0; i < der.size(); ++i) {
            Bytes bad = der;
            bad[i] ^= 0x81;
            // A changed d no longer matches the public key in the encoding; anything else is structure.
            EXPECT_FALSE(OnCopy(bad, bad.size(), [&](const uint8_t* p, uint32_t m) {
                return KParseSM2PrivateDER(p, m, gd, xy);
            })) << "changed byte " << i;
        }
    }
    EVP_PKEY_free(k);
}

}  // namespace

/*
 * Builds the DER form of an X.509 certificate from a CertFields description, using OpenSSL. Each
 * call generates a fresh P-256 key, then sets the version, serial and validity and builds the
 * subject: the extra entries first, then the CN as UTF-8 or BMPString. The issuer is built from C,
 * then the optional O and CN, and the certificate is signed with the same key using SHA-256. Any
 * failing step clears ok, so the result is then empty, and the key, certificate and temporary
 * objects are freed on every path.
 */
#include "test_certs.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace uttest {

namespace {

// Returns false if allocation or parsing of the text fails; ASN1_TIME_set_string takes UTCTime (13
// characters) or GeneralizedTime (15 characters). The set1 setters store their own copy, so the
// temporary is freed either way.
bool SetTime(X509* x, const std::string& t, bool before) {
    ASN1_TIME* at = ASN1_TIME_new();
    bool ok = at && ASN1_TIME_set_string(at, t.c_str()) == 1;
    if (ok) ok = (before ? X509_set1_notBefore(x, at) : X509_set1_notAfter(x, at)) == 1;
    ASN1_TIME_free(at);
    return ok;
}

}  // namespace

Bytes MakeCert(const CertFields& s) {
    Bytes out;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    if (!key || !x) {
        EVP_PKEY_free(key);
        X509_free(x);
        return out;
    }
    bool ok = true;
    // The X.509 version field is zero-based, so version 3 is stored as 2; for version 1 the field
    // is left at its default and DER leaves it out.
    if (s.version != 1) ok &= X509_set_version(x, s.version - 1) == 1;
    // The bytes are read as a big-endian magnitude: the default {0x01, 0x23} gives serial 291.
    BIGNUM* bn = BN_bin2bn(s.serial.data(), static_cast<int>(s.serial.size()), nullptr);
    ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
    ok &= serial && X509_set_serialNumber(x, serial) == 1;
    ASN1_INTEGER_free(serial);
    BN_free(bn);
    ok &= SetTime(x, s.notBefore, true) && SetTime(x, s.notAfter, false);

    X509_NAME* subj = X509_get_subject_name(x);
    // Appended in the given order, so the CN added below always comes last in the subject.
    for (const auto& kv : s.extraSubject)
        ok &= X509_NAME_add_entry_by_txt(subj, kv.first.c_str(), MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(kv.second.c_str()), -1, -1, 0) == 1;
    if (s.bmpCN) {
        // The value as a BMPString element (UTF-16BE).
        X509_NAME_ENTRY* e = X509_NAME_ENTRY_create_by_NID(nullptr, NID_commonName, V_ASN1_BMPSTRING, nullptr, 0);
        ASN1_STRING* v = e ? X509_NAME_ENTRY_get_data(e) : nullptr;
        std::string u16;
        // UTF-8 to UTF-16BE for the BMP plane.
        const std::string& t = s.subjectCN;
        // Each 1-, 2- or 3-byte UTF-8 sequence becomes one code point written as two big-endian
        // bytes; for example, "é" (C3 A9) gives cp = (0x03 << 6) | 0x29 = 0xE9, which is written
        // as 00 E9.
        for (size_t i = 0; i < t.size();) {
            unsigned c = static_cast<unsigned char>(t[i]);
            unsigned cp;
            if (c < 0x80) { cp = c; i += 1; }
            else if (c < 0xE0) { cp = ((c & 0x1F) << 6) | (t[i + 1] & 0x3F); i += 2; }
            else { cp = ((c & 0x0F) << 12) | ((t[i + 1] & 0x3F) << 6) | (t[i + 2] & 0x3F); i += 3; }
            u16.push_back(static_cast<char>(cp >> 8));
            u16.push_back(static_cast<char>(cp & 0xFF));
        }
        ok &= v && ASN1_STRING_set(v, u16.data(), static_cast<int>(u16.size())) == 1;
        ok &= e && X509_NAME_add_entry(subj, e, -1, 0) == 1;
        // X509_NAME_add_entry stores its own copy, so the local entry is freed whether or not it
        // was added.
        X509_NAME_ENTRY_free(e);
    } else {
        ok &= X509_NAME_add_entry_by_txt(subj, "CN", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(s.subjectCN.c_str()), -1, -1, 0) == 1;
    }
    X509_NAME* iss = X509_NAME_new();
    // The issuer always starts with C; O and CN follow only when issuerO is non-empty and
    // issuerHasCN is set, which lets a test build an issuer without a CN.
    ok &= X509_NAME_add_entry_by_txt(iss, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("CN"), -1, -1, 0) == 1;
    if (!s.issuerO.empty())
        ok &= X509_NAME_add_entry_by_txt(iss, "O", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(s.issuerO.c_str()), -1, -1, 0) == 1;
    if (s.issuerHasCN)
        ok &= X509_NAME_add_entry_by_txt(iss, "CN", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(s.issuerCN.c_str()), -1, -1, 0) == 1;
    // X509_set_issuer_name copies the name, so iss is freed right after.
    ok &= X509_set_issuer_name(x, iss) == 1;
    X509_NAME_free(iss);
    ok &= X509_set_pubkey(x, key) == 1;
    // X509_sign returns the signature length, so only a positive value counts as success.
    ok &= X509_sign(x, key, EVP_sha256()) > 0;
    if (ok) {
        // The first call with a null buffer only measures the length; the second call writes into
        // out and moves p past the end.
        int n = i2d_X509(x, nullptr);
        if (n > 0) {
            out.resize(static_cast<size_t>(n));
            unsigned char* p = out.data();
            i2d_X509(x, &p);
        }
    }
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

}  // namespace uttest

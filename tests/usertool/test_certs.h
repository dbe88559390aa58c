// Certificates made with OpenSSL for the manager's tests: the fields the
// tree and the certificate dialog show, and the odd forms they must survive.
#pragma once

#include <string>
#include <vector>

namespace uttest {

using Bytes = std::vector<unsigned char>;

struct CertFields {
    std::string subjectCN = "Alice Example";
    std::string issuerCN = "Qinghe Test CA";
    std::string issuerO = "";          // issuer organisation (added before the CN when set)
    bool issuerHasCN = true;
    std::vector<std::pair<std::string, std::string>> extraSubject;  // (short name, value) before the CN
    Bytes serial = {0x01, 0x23};       // content bytes as OpenSSL stores them (sign byte added by DER)
    std::string notBefore = "240101000000Z";  // UTCTime (13) or GeneralizedTime (15) text
    std::string notAfter = "290101000000Z";
    int version = 3;                   // 1: the version field is left out
    bool bmpCN = false;                // subject CN as BMPString
};

// DER of a certificate signed by a fresh P-256 key; empty on failure.
Bytes MakeCert(const CertFields& fields);

}  // namespace uttest

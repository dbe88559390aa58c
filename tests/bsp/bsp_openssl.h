// Independent cryptography for cross-checking the token: OpenSSL EVP only.
#pragma once

#include <string>
#include <vector>

namespace bsptest {

using Bytes = std::vector<unsigned char>;

// 00 01 FF.. 00 DigestInfo(SHA-256(msg)), k bytes.
Bytes Pkcs1Sha256Block(const std::string& msg, size_t k);
// RSA (e = 65537) PKCS#1 v1.5 SHA-256 verification.
bool RsaVerifySha256(const Bytes& n, const std::string& msg, const Bytes& sig);
// SM2 verification of r || s over a given digest e.
bool Sm2VerifyDigest(const Bytes& xy, const Bytes& e, const Bytes& rs);
bool Sm2NewKey(Bytes* d, Bytes* xy);
// SM2 encryption to X || Y, as C1 (X || Y) || C2 || C3.
Bytes Sm2EncryptRaw(const Bytes& xy, const std::string& msg);

// A new RSA key (e = 65537) as the token's records: public 81 L n 82 03 01 00 01,
// private C1..C5 (p, q, dp, dq, qinv, each bits/16 bytes).
bool RsaNewKey(unsigned bits, Bytes* pubRec, Bytes* priRec, Bytes* n);
// RSA PKCS#1 v1.5 encryption to the modulus n (e = 65537).
Bytes RsaEncryptPkcs1(const Bytes& n, const std::string& msg);

// The token's key-file records.
Bytes RsaModulusFromRecord(const Bytes& rec, size_t k);
Bytes Sm2PointFromRecord(const Bytes& rec);
Bytes Sm2PrivateRecord(const Bytes& d);
Bytes Sm2PublicRecord(const Bytes& xy);

}  // namespace bsptest

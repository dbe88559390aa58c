// The card's own arithmetic, all on OpenSSL so that the virtual token stays
// independent of the host's cryptography. Every function reports failure by
// its return value; nothing throws.
#pragma once

#include "CardTypes.h"

namespace vt {
namespace crypto {

bool Random(uint8_t* out, size_t len);
Bytes Random(size_t len);

// DES (8-byte key) or two-key triple DES (16-byte key), ECB, no padding.
// The data length must be a multiple of 8.
bool DesEcb(const Bytes& key, const Bytes& in, bool encrypt, Bytes& out);
// ISO/IEC 9797-1 padding method 2 (0x80 then zeros, always added).
Bytes Pad80(const Bytes& in, size_t block = 8);
// Removes method-2 padding; false when none is found.
bool Unpad80(Bytes& data);
// CBC-MAC of ISO/IEC 9797-1 (method 2 padding): MAC algorithm 1 with an
// 8-byte key, algorithm 3 (triple DES on the last block) with a 16-byte key.
bool Mac9797(const Bytes& key, const Bytes& iv, const Bytes& data, Bytes& mac);

// SM4 stands in for SM1, SSF33 and SCB2 (not public): 16-byte key.
bool Sm4(const Bytes& key, const Bytes& iv, bool cbc, const Bytes& in, bool encrypt, Bytes& out);

// Digest engine codes of the card: 0 SHA-1, 1 SHA-256, 4 SM3.
const char* DigestName(int code);
bool Digest(const char* name, const Bytes& in, Bytes& out);

// Incremental digest (the card's digest engine).
class Hasher {
public:
    Hasher() = default;
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;
    bool Init(const char* name);
    bool Update(const Bytes& in);
    bool Final(Bytes& out);
    void Reset();
    bool Active() const { return ctx_ != nullptr; }
private:
    void* ctx_ = nullptr;   // EVP_MD_CTX
};

// RSA with the key held as CRT parts (p, q, dp, dq, qinv), e = 65537.
struct RsaKey {
    Bytes n, p, q, dp, dq, qinv;
    bool Valid() const { return !n.empty() && !p.empty(); }
};
bool RsaGenerate(int bits, RsaKey& key);
bool RsaFromCrt(RsaKey& key);   // recomputes n from p and q
// Raw operations (no padding): input exactly the modulus length.
bool RsaPrivate(const RsaKey& key, const Bytes& in, Bytes& out);
bool RsaPublic(const Bytes& n, const Bytes& in, Bytes& out);
// PKCS#1 v1.5 decryption (block type 2) with the private key.
bool RsaDecryptPkcs1(const RsaKey& key, const Bytes& in, Bytes& out);
// PKCS#1 v1.5 signature block (type 1) over a DigestInfo of the digest.
bool RsaSignDigest(const RsaKey& key, int engineCode, const Bytes& digest, Bytes& sig);

// SM2 over the recommended curve. Keys: d (32 bytes), X and Y (32 bytes each).
struct Sm2Key {
    Bytes d, x, y;
};
bool Sm2Generate(Sm2Key& key);
bool Sm2PublicFromPrivate(Sm2Key& key);
// Signature of the 32-byte value e: r || s.
bool Sm2Sign(const Bytes& d, const Bytes& e, Bytes& rs);
bool Sm2Verify(const Bytes& x, const Bytes& y, const Bytes& e, const Bytes& rs);
// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA).
bool Sm2Z(const Bytes& x, const Bytes& y, const Bytes& id, Bytes& z);

// SM2 encryption and decryption done in pieces so that a long message can
// travel in blocks: the KDF stream is produced as far as needed.
class Sm2Stream {
public:
    // Encryption: picks k, gives C1 = kG (X || Y).
    bool BeginEncrypt(const Bytes& x, const Bytes& y, Bytes& c1);
    // Decryption: C1 (X || Y) and the private key; false if C1 is not a point.
    bool BeginDecrypt(const Bytes& d, const Bytes& c1);
    // XORs the next part of the message with the key stream.
    Bytes Process(const Bytes& in, bool encrypting);
    // C3 = SM3(x2 || M || y2) over the message seen so far.
    Bytes C3() const;
    size_t Total() const { return message_.size(); }
    bool Active() const { return active_; }
    void Reset();
private:
    bool Derive(const Bytes& px, const Bytes& py);
    bool NextBlock();
    Bytes x2_, y2_, stream_, message_;
    size_t streamPos_ = 0;
    uint32_t counter_ = 1;
    bool active_ = false;
};

// Point arithmetic for the on-card ECC commands (coordinates 32 bytes).
// Result = k * P + Q; P defaults to the base point when empty, Q may be empty.
bool Sm2MultAdd(const Bytes& k, const Bytes& px, const Bytes& py,
                const Bytes& qx, const Bytes& qy, Bytes& rx, Bytes& ry);
// (k * a + b) mod n of the curve; k defaults to 1, b to 0.
bool Sm2ModMultAdd(const Bytes& k, const Bytes& a, const Bytes& b, Bytes& r);

void Cleanse(Bytes& b);

}  // namespace crypto
}  // namespace vt
